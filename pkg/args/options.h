// The option set of the product's five components: the records of every component's options,
// the per-component lists and name indices, start-up parsing from the command line, the
// environment and the INI file, the generated configuration, and the overrides from Quorvex.
// The program uses the process-wide set Global(); tests make sets of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/args/arg.h"
#include "pkg/args/value.h"
#include "pkg/helpers/result.h"

namespace helmix::ds {
struct Config;
}  // namespace helmix::ds

namespace helmix::args {

// One network interface as the host reports it (loopback excluded).
struct HostInterface {
  std::string name;
  std::string ipv4;  // empty when none
  std::string ipv6;  // empty when none
};

// What start-up parsing reads from and writes to the process. Every member has a default
// that uses the real process (environment, host name, standard output and error, exit).
struct ParseEnv {
  std::string program = "corvane-router";
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<Result<std::string>()> hostname;
  std::function<std::vector<HostInterface>()> interfaces;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Ends the process; when it returns, ParseFlags returns an error naming the status.
  std::function<void(int)> exit;
};

// Set in the environment of a child that a root start re-executed as the router's user: the
// number of the inherited descriptor that holds the file named by -config, which that user may
// not be able to open itself. Start-up parsing reads the file from there.
inline constexpr const char* kConfigFDEnv = "CORVANE_HELMIX_CONFIG_FD";
// Set to "true" in the environment of that child: its parent parsed the same command line,
// environment and INI file and gave their warnings ("WARNING: ..." lines, a file that cannot
// be read or parsed), which the child's start-up parsing then leaves out.
inline constexpr const char* kWarnedByParentEnv = "CORVANE_HELMIX_WARNED_BY_PARENT";

// Removed options, dropped from the command line and accepted (and ignored) in overrides.
bool IsRemovedOption(std::string_view name);

// Refuses an option value holding a line feed, a carriage return or a NUL byte (from any
// source): such a value would add lines to the generated configuration and forge log lines.
Status CheckValueText(std::string_view name, std::string_view value);

// "CORVANE_HELMIX_" and the name in capitals with "_" for "-".
std::string GetEnvName(std::string_view name);

// Keys of the options that have a typed accessor.
enum class Key : uint16_t {
  kNatsTimeout,
  kNatsReconnectTime,
  kNatsServer,
  kNatsCA,
  kNatsClientCert,
  kNatsClientKey,
  kNatsInsecureTLS,
  kNatsToken,
  kNatsPingInterval,
  kNatsPingOuts,
  kLog,
  kHbRate,
  kStatusRate,
  kTLSCert,
  kTLSKey,
  kCorvaneHost,
  kCorvanePort,
  kVersion,
  kGenConfigFile,
  kUser,
  kGroup,
  kConfigFile,
  kPprof,
  kPprofHostPort,
  kLogTimestamp,
  kPrivateToken,
  kSecureCreateFSPerms,
  kTags,
  kLoadFromDisk,
  kIPv4,
  kIPv6,
  kMgmt,
  kMgmtPort,
  kMgmtHost,
  kMgmtTLS,
  kAgentInvalidationHost,
  kAgentInvalidationPort,
  kAgentName,
  kStatsInterval,
  kAgentBaseURL,
  kAgentCNAME,
  kRouterBaseDir,
  kRouterName,
  kRouterHTTPPort,
  kRouterHTTPHost,
  kRouterHTTPSPort,
  kRouterHTTPSHost,
  kRouterDNSPort,
  kRouterDNSHost,
  kRouterRequestLog,
  kRouterUseHTTPRouting,
  kRouterUseHTTPSRouting,
  kRouterUseDNSRouting,
  kRouterUseProxyHeaders,
  kRouterMmdbFile,
  kRouterMmdbASNFile,
  kRouterMmdbFileWatcher,
  kRouterHistoryReaperInterval,
  kRouterHistoryMaxEntries,
  kRouterDNSTLS,
  kRouterEPGrace,
  kRouterSOATTL,
  kRouterSOAMasterNS,
  kRouterNS,
  kRouterSOAContact,
  kRouterSOARefresh,
  kRouterSOARetry,
  kRouterSOAExpire,
  kRouterSOAMinimum,
  kRouterConcurrency,
  kRouterMaintHostPort,
  kRouterMaintFile,
  kQuorvexMaxJWTKeyAge,
  kTrustedProxyCIDRs,
  kCount,
};

class Options {
 public:
  Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // The ordered list of a component ("agent", "router", "api-gw", "quorvex", "ui-server");
  // empty for any other text.
  const std::vector<Arg*>& List(std::string_view component) const;
  // The record of a component's option, or null.
  Arg* Find(std::string_view component, std::string_view name) const;

  // Start-up parsing of one component's options (args without the program name).
  Status ParseFlags(std::string_view component, const std::vector<std::string>& args,
                    ParseEnv env = {});

  // Overrides and reports.
  Status ValidateFlag(std::string_view name, std::string_view component,
                      const ds::Config& record) const;
  // The override file is the process's own: written by rename, and read without following a
  // symbolic link at its name.
  Status WriteOverrideConfig(std::string_view component, const std::string& path,
                             const std::vector<ds::Config>& records) const;
  Result<int> LoadOverrideConfig(std::string_view component, const std::string& path);
  void SetValForFlag(std::string_view name, const Value& value, std::string from,
                     std::string_view component, int64_t config_set_id);
  std::vector<ds::Config> GetCurrent(std::string_view component) const;
  std::map<std::string, std::map<std::string, std::string>> GetFlagSettings(
      std::string_view component) const;

  // Typed reads of the options (the accessors of args.h read Global() through these).
  const Arg& Rec(Key k) const { return *keyed_[static_cast<size_t>(k)]; }
  Arg& Rec(Key k) { return *keyed_[static_cast<size_t>(k)]; }
  std::string Str(Key k) const { return Rec(k).GetString(); }
  bool Bool(Key k) const { return Rec(k).GetBool(); }
  int64_t Int(Key k) const { return Rec(k).GetInt(); }
  int64_t Dur(Key k) const { return Rec(k).GetDuration(); }
  double Float(Key k) const { return Rec(k).GetFloat(); }

 private:
  // The flags of a record, given in the table row that declares it.
  enum RowFlag : unsigned { kOverridable = 1, kHideValue = 2, kSkip = 4, kAllowEmpty = 8 };
  Arg* Make(std::string name, Value def, std::string descr, unsigned flags = 0);
  void BuildTable();
  void BuildOthers();
  void AttachRouterHooks();
  void AttachOtherHooks();
  Status ValidateConfig(const std::vector<ds::Config>& records, std::string_view component) const;
  std::string ReportValue(const Arg& a, const Value& v) const;
  std::string PrintConfig(const std::vector<Arg*>& list, std::string_view component) const;
  std::vector<std::string> RewriteArgs(const std::vector<std::string>& args,
                                       const std::set<std::string>& registered,
                                       std::string_view component, const ParseEnv& env) const;
  std::pair<std::string, std::string> LegacyEnv(std::string_view name, std::string_view component,
                                                const ParseEnv& env) const;

  std::vector<std::unique_ptr<Arg>> records_;
  std::map<std::string, std::vector<Arg*>, std::less<>> lists_;
  std::map<std::string, std::map<std::string, Arg*, std::less<>>, std::less<>> index_;
  // Per-component defaults that replace a record's default for that component only.
  std::map<std::string, std::map<std::string, Value>, std::less<>> componentDefaults_;
  std::array<Arg*, static_cast<size_t>(Key::kCount)> keyed_{};
  // The host name source of the fill hooks (set by ParseFlags).
  std::function<Result<std::string>()> hostname_;
  // Standard output of the fill hooks' warnings (set by ParseFlags).
  std::function<void(std::string_view)> out_;
};

// The process-wide option set of the program.
Options& Global();

}  // namespace helmix::args
