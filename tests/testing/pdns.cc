/*
 * Starts a pdns_server child for a test from a configuration it writes into a fresh temporary
 * directory. Start writes fixed run settings with every cache turned off, then one backend
 * section. The caller's own backend lines win, then the remote HTTP backend at remoteURL, and
 * otherwise the bind backend made from the zones. Thread counts and extra lines go last. The
 * server gets the directory as its configuration directory, and Start returns once the log shows
 * it is ready. Dig runs the dig tool through a shell against the server's port.
 */
#include "tests/testing/pdns.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/testing/nats_server.h"  // FreePort
#include "tests/testing/shell.h"

namespace helmix::testing {

Result<std::unique_ptr<PowerDNS>> PowerDNS::Start(Options opts) {
  std::unique_ptr<PowerDNS> s(new PowerDNS());
  s->port_ = FreePort();
  if (s->port_ == 0) {
    return Error("no free port");
  }
  char tmpl[] = "/tmp/helmix-pdns-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return Error("mkdtemp failed");
  }
  s->dir_ = tmpl;
  // socket-dir points into the object's own directory, so the server's control socket does not
  // meet any system-wide instance. The cache TTLs of 0 send every query on to the backend.
  std::vector<std::string> conf = {
      "local-address=127.0.0.1",
      "local-port=" + std::to_string(s->port_),
      "socket-dir=" + s->dir_,
      "guardian=no",
      "daemon=no",
      "disable-syslog=yes",
      "write-pid=no",
      "log-timestamp=no",
      "loglevel=4",
      "webserver=no",
      "api=no",
      "cache-ttl=0",
      "negquery-cache-ttl=0",
      "query-cache-ttl=0",
      "zone-cache-refresh-interval=0",
      "edns-subnet-processing=yes",
      "security-poll-suffix=",
  };
  // With backend, remoteURL and zones all empty, the last branch still runs and writes an empty
  // named.conf for the bind backend.
  if (!opts.backend.empty()) {
    conf.insert(conf.end(), opts.backend.begin(), opts.backend.end());
  } else if (!opts.remoteURL.empty()) {
    conf.push_back("launch=remote");
    conf.push_back("remote-connection-string=http:url=" + opts.remoteURL +
                   ",post=1,post_json=1,timeout=5000");
  } else {
    std::string named;
    for (const auto& [zone, text] : opts.zones) {
      // The zone name is joined straight to "zone". For example, zone "example.com." is written to
      // "<dir>/example.com.zone".
      std::string file = s->dir_ + "/" + zone + "zone";
      std::ofstream(file) << text;
      named.append("zone \"").append(zone).append("\" { type master; file \"");
      named.append(file).append("\"; };\n");
    }
    std::ofstream(s->dir_ + "/named.conf") << named;
    conf.push_back("launch=bind");
    conf.push_back("bind-config=" + s->dir_ + "/named.conf");
  }
  if (opts.distributorThreads > 0) {
    conf.push_back("distributor-threads=" + std::to_string(opts.distributorThreads));
  }
  if (opts.receiverThreads > 0) {
    conf.push_back("receiver-threads=" + std::to_string(opts.receiverThreads));
  }
  conf.insert(conf.end(), opts.extra.begin(), opts.extra.end());
  {
    std::ofstream f(s->dir_ + "/pdns.conf");
    for (const std::string& line : conf) {
      f << line << "\n";
    }
  }
  std::vector<std::string> args = {"pdns_server", "--config-dir=" + s->dir_};
  // pdns_server lives in /usr/sbin, which a test's PATH may lack.
  if (std::filesystem::exists("/usr/sbin/pdns_server")) {
    args[0] = "/usr/sbin/pdns_server";
  }
  if (Status st = s->proc_.Start(args); !st.ok()) {
    return st.error();
  }
  if (!s->proc_.WaitForLog("ready to distribute questions", std::chrono::seconds(30))) {
    std::string log = s->proc_.Log();
    s->Stop();
    return Error("pdns_server did not start: " + log);
  }
  return s;
}

void PowerDNS::Stop() { proc_.Stop(); }

PowerDNS::~PowerDNS() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> Dig(int port, const std::vector<std::string>& args) {
  std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +time=5 +tries=1";
  for (const std::string& a : args) {
    cmd += " '" + a + "'";  // test-made arguments without quotes
  }
  // Standard error is merged into the output, so the error on a non-zero exit holds dig's own
  // complaint.
  cmd += " 2>&1";
  ShellOutcome r = RunShell(cmd);
  if (r.status != 0) {
    return Error("dig failed: " + r.out);
  }
  return r.out;
}

}  // namespace helmix::testing
