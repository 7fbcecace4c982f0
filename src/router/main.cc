// corvane-router: the request router's program. Start-up reads the options, applies the log
// settings, answers -version and -generate-config, and a process started as root re-executes
// itself as the configured user and group and waits for that child.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pkg/args/args.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/priv/priv.h"

namespace helmix::reqrouter {

namespace {

constexpr const char* kVersion = "7.6.0";

// Drops root privileges: the child runs the same command line as the configured user and
// group, with the TLS certificate and key on descriptors 3 and 4 when TLS is in use.
Status DropPrivileges() {
  auto ids = priv::GetUserGroup(args::GetUser(), args::GetGroup());
  if (!ids.ok()) {
    return Errorf("failed to get uid:guid, %w", ids.error());
  }
  std::string cert;
  std::string key;
  if (args::GetRouterUseHTTPSRouting() || args::GetRouterDNSTLS() || args::GetMgmtTLS()) {
    std::string path = args::GetTLSCert();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      cert = path;
      key = args::GetTLSKey();
    } else if (errno != ENOENT) {
      return Errorf("Could not read certificate file: %s", path);
    }
  }
  if (Status s = priv::dropPriv(ids->first, ids->second, "", cert, key); !s.ok()) {
    return Errorf("failed to drop privileges, %w", s.error());
  }
  return OkStatus();
}

}  // namespace

// Runs the start-up; true when the process should go on as the router, false when it is done
// (version, generated configuration, parent of a privilege drop).
Result<bool> RouterMain(const std::vector<std::string>& argv) {
  args::ParseEnv env;
  if (!argv.empty()) {
    env.program = argv[0];
  }
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (Status s = args::Global().ParseFlags("router", rest, env); !s.ok()) {
    return s.error();
  }
  log::SetLogLevel(log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());
  if (args::GetGenConfigFile()) {
    return false;
  }
  if (args::GetVersion()) {
    std::string text = Sprintf("Version:  %s\nRevision: %s\n", kVersion, HELMIX_GIT_REVISION);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return false;
  }
  if (::getuid() == 0) {
    if (Status s = DropPrivileges(); !s.ok()) {
      return s.error();
    }
    return false;
  }
  // The TLS container, Setup and Run of the router follow here.
  return true;
}

}  // namespace helmix::reqrouter

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto r = helmix::reqrouter::RouterMain(args);
  if (!r.ok()) {
    std::string line = r.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
