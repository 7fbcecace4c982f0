// The typed accessors of the options: each reads its option's current value at the moment of
// the call, so an override from Quorvex takes effect at the next read. A copy of an overridable
// value is taken again whenever the options are re-read (the router's OnOptionsReload).
// Durations are std::chrono::nanoseconds (the record holds the count); ints are 64-bit. They
// read the process-wide option set Global(); the member forms (Options::Str/Bool/Int/Dur with a
// Key) read a set of one's own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/args/options.h"

namespace helmix::args {

// A duration option of the process-wide set, converted where it is read.
inline std::chrono::nanoseconds DurationOption(Key k) {
  // Dur returns the stored nanosecond count as int64; wrapping it here turns every duration
  // accessor into a std::chrono value.
  return std::chrono::nanoseconds(Global().Dur(k));
}

inline std::chrono::nanoseconds GetNatsTimeout() { return DurationOption(Key::kNatsTimeout); }
inline std::chrono::nanoseconds GetNatsReconnectTime() {
  return DurationOption(Key::kNatsReconnectTime);
}
// An empty value given as an argument fails the parse as a missing parameter; an empty environment
// value leaves the default.
inline std::string GetNatsServer() { return Global().Str(Key::kNatsServer); }
inline std::string GetNatsCA() { return Global().Str(Key::kNatsCA); }
inline std::string GetNatsClientCert() { return Global().Str(Key::kNatsClientCert); }
inline std::string GetNatsClientKey() { return Global().Str(Key::kNatsClientKey); }
inline bool GetNatsInsecureTLS() { return Global().Bool(Key::kNatsInsecureTLS); }
// Hidden in reports; unlike the server, an empty value is accepted.
inline std::string GetNatsToken() { return Global().Str(Key::kNatsToken); }
inline std::chrono::nanoseconds GetNatsPingInterval() {
  return DurationOption(Key::kNatsPingInterval);
}
inline int64_t GetNatsPingOuts() { return Global().Int(Key::kNatsPingOuts); }
// Default "warning"; the parse refuses unknown levels and accepts known ones in any case, e.g.
// "DEBUG".
inline std::string GetLog() { return Global().Str(Key::kLog); }
// Default 3s. A value of 0s fails the parse, and so does an environment value that cannot be read,
// since it falls to zero.
inline std::chrono::nanoseconds GetHbRate() { return DurationOption(Key::kHbRate); }
// A negative rate reads as 0 (off).
inline std::chrono::nanoseconds GetStatusRate() {
  // Example: "-status-rate=-5s" gives max(-5s, 0) = 0.
  return std::max(DurationOption(Key::kStatusRate), std::chrono::nanoseconds::zero());
}
inline std::string GetTLSCert() { return Global().Str(Key::kTLSCert); }
inline std::string GetTLSKey() { return Global().Str(Key::kTLSKey); }
// On the agent, a "host:port" value given here is split: the host stays here and the port goes to
// the port option. The host also fills the invalidation and admin hosts, and the port fills the
// invalidation port.
inline std::string GetCorvaneHost() { return Global().Str(Key::kCorvaneHost); }
// Checked at parse: 70000 is refused as out of range.
inline int64_t GetCorvanePort() { return Global().Int(Key::kCorvanePort); }
inline bool GetVersion() { return Global().Bool(Key::kVersion); }
inline bool GetGenConfigFile() { return Global().Bool(Key::kGenConfigFile); }
inline std::string GetUser() { return Global().Str(Key::kUser); }
inline std::string GetGroup() { return Global().Str(Key::kGroup); }
inline std::string GetConfigFile() { return Global().Str(Key::kConfigFile); }
inline bool GetPprof() { return Global().Bool(Key::kPprof); }
inline std::string GetPprofHostPort() { return Global().Str(Key::kPprofHostPort); }
inline bool GetLogTimestamp() { return Global().Bool(Key::kLogTimestamp); }
inline std::string GetPrivateToken() { return Global().Str(Key::kPrivateToken); }
inline bool GetSecureCreateFSPerms() { return Global().Bool(Key::kSecureCreateFSPerms); }
inline bool GetLoadFromDisk() { return Global().Bool(Key::kLoadFromDisk); }
// A comma-separated list. Empty pieces are accepted, and every other piece must be an address of
// that family. The addresses of the host's interfaces are recorded as detected values.
inline std::string GetIPv4() { return Global().Str(Key::kIPv4); }
inline std::string GetIPv6() { return Global().Str(Key::kIPv6); }
inline bool GetMgmt() { return Global().Bool(Key::kMgmt); }
inline int64_t GetMgmtPort() { return Global().Int(Key::kMgmtPort); }
inline std::string GetMgmtHost() { return Global().Str(Key::kMgmtHost); }
inline bool GetMgmtTLS() { return Global().Bool(Key::kMgmtTLS); }
inline std::string GetAgentInvalidationHost() { return Global().Str(Key::kAgentInvalidationHost); }
inline int64_t GetAgentInvalidationPort() { return Global().Int(Key::kAgentInvalidationPort); }
// When unset on the agent, this is derived from the host name with the same rewriting as the
// router name.
inline std::string GetAgentName() { return Global().Str(Key::kAgentName); }
// A negative rate reads as 0 (off).
inline std::chrono::nanoseconds GetStatsInterval() {
  // Example: "-stats-interval -1m" reads as 0.
  return std::max(DurationOption(Key::kStatsInterval), std::chrono::nanoseconds::zero());
}
// Must start with a scheme and parse as a URL; a port is allowed.
inline std::string GetAgentBaseURL() { return Global().Str(Key::kAgentBaseURL); }
inline std::string GetAgentCNAME() { return Global().Str(Key::kAgentCNAME); }
inline std::string GetRouterBaseDir() { return Global().Str(Key::kRouterBaseDir); }
// When unset, this is derived from the host name, so "web_01.local" becomes "web-01-local". A host
// name from which no valid name results fails the parse.
inline std::string GetRouterName() { return Global().Str(Key::kRouterName); }
inline int64_t GetRouterHTTPPort() { return Global().Int(Key::kRouterHTTPPort); }
inline std::string GetRouterHTTPHost() { return Global().Str(Key::kRouterHTTPHost); }
inline int64_t GetRouterHTTPSPort() { return Global().Int(Key::kRouterHTTPSPort); }
inline std::string GetRouterHTTPSHost() { return Global().Str(Key::kRouterHTTPSHost); }
inline int64_t GetRouterDNSPort() { return Global().Int(Key::kRouterDNSPort); }
inline std::string GetRouterDNSHost() { return Global().Str(Key::kRouterDNSHost); }
inline bool GetRouterRequestLog() { return Global().Bool(Key::kRouterRequestLog); }
inline bool GetRouterUseHTTPRouting() { return Global().Bool(Key::kRouterUseHTTPRouting); }
inline bool GetRouterUseHTTPSRouting() { return Global().Bool(Key::kRouterUseHTTPSRouting); }
inline bool GetRouterUseDNSRouting() { return Global().Bool(Key::kRouterUseDNSRouting); }
// Overridable: a value stored with SetValForFlag shows at the next call.
inline bool GetRouterUseProxyHeaders() { return Global().Bool(Key::kRouterUseProxyHeaders); }
inline std::string GetRouterMmdbFile() { return Global().Str(Key::kRouterMmdbFile); }
inline std::string GetRouterMmdbASNFile() { return Global().Str(Key::kRouterMmdbASNFile); }
inline std::chrono::nanoseconds GetRouterMmdbFileWatcher() {
  return DurationOption(Key::kRouterMmdbFileWatcher);
}
inline std::chrono::nanoseconds GetRouterHistoryReaperInterval() {
  return DurationOption(Key::kRouterHistoryReaperInterval);
}
inline int64_t GetRouterHistoryMaxEntries() { return Global().Int(Key::kRouterHistoryMaxEntries); }
inline bool GetRouterDNSTLS() { return Global().Bool(Key::kRouterDNSTLS); }
inline bool GetRouterEPGrace() { return Global().Bool(Key::kRouterEPGrace); }
// The SOA options hold durations; soa-expire defaults to 168h and is overridable.
inline std::chrono::nanoseconds GetRouterSOATTL() { return DurationOption(Key::kRouterSOATTL); }
// Follows the name server when only that is given, so "-ns ns1" makes this "ns1"; with neither
// given, it is the host name.
inline std::string GetRouterSOAMasterNS() { return Global().Str(Key::kRouterSOAMasterNS); }
// Defaults to the host name as it is, without the rewriting applied to the router name.
inline std::string GetRouterNS() { return Global().Str(Key::kRouterNS); }
inline std::string GetRouterSOAContact() { return Global().Str(Key::kRouterSOAContact); }
inline std::chrono::nanoseconds GetRouterSOARefresh() {
  return DurationOption(Key::kRouterSOARefresh);
}
inline std::chrono::nanoseconds GetRouterSOARetry() { return DurationOption(Key::kRouterSOARetry); }
inline std::chrono::nanoseconds GetRouterSOAExpire() {
  return DurationOption(Key::kRouterSOAExpire);
}
inline std::chrono::nanoseconds GetRouterSOAMinimum() {
  return DurationOption(Key::kRouterSOAMinimum);
}
// Default 262144. A file value that cannot be read leaves 0 with a warning, and the parse still
// succeeds.
inline int64_t GetRouterConcurrency() { return Global().Int(Key::kRouterConcurrency); }
inline std::string GetRouterMaintHostPort() { return Global().Str(Key::kRouterMaintHostPort); }
inline std::string GetRouterMaintFile() { return Global().Str(Key::kRouterMaintFile); }
// Checked at parse to be at least one hour: 30m is refused and 2h is accepted.
inline std::chrono::nanoseconds GetQuorvexMaxJWTKeyAge() {
  return DurationOption(Key::kQuorvexMaxJWTKeyAge);
}
// The same record as the ui-server's option of that name, so both components read one value.
inline std::string GetTrustedProxyCIDRs() { return Global().Str(Key::kTrustedProxyCIDRs); }
// The static tags: the text of "tags" split at every ","; an empty text gives no tags.
std::vector<std::string> GetStaticTags();
// The same on a given option set.
std::vector<std::string> StaticTagsOf(const Options& o);

}  // namespace helmix::args
