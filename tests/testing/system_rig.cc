/*
 * Starts a NATS server, a fake Quorvex and a number of fake cache nodes whose answers follow a
 * switchable health. It then runs the router binary as a process whose DNS backend, HTTP and
 * management ports are free loopback ports, and optionally a PowerDNS in front of it. Start
 * succeeds only once the router heartbeats, takes its UID and answers on the DNS backend, and
 * every other method assumes that. Config builds routing configurations over the nodes, and Push
 * deploys one and waits for a heartbeat with its SHA. The other methods query the router through
 * its backend, HTTP, dig, the NATS monitor and /proc.
 */
#include "tests/testing/system_rig.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/helpers/textfmt.h"

namespace helmix::testing {

namespace {

// Together these make the bus name "7-sys", under which Quorvex trusts the token and heartbeats
// are matched.
constexpr uint64_t kRouterTokenID = 7;
constexpr const char* kRouterName = "sys";

// The values of every `"key":"<value>"` in `text` (no escapes in the values read here).
std::vector<std::string> StringValues(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  const std::string needle = "\"" + std::string(key) + "\":\"";
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    size_t start = at + needle.size();
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) {
      break;
    }
    out.emplace_back(text.substr(start, end - start));
  }
  return out;
}

// The router started with the calling thread's CPU set narrowed to `cpus` (the child inherits
// it), the thread's own set restored afterwards.
std::unique_ptr<RouterProcess> StartRouter(const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           const std::vector<int>& cpus) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  // The set is narrowed only when CPUs are given and the current set could be saved, so it can
  // always be restored.
  const bool pin = !cpus.empty() && sched_getaffinity(0, sizeof(saved), &saved) == 0;
  if (pin) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
      CPU_SET(c, &set);
    }
    (void)sched_setaffinity(0, sizeof(set), &set);
  }
  // The child is started while the narrowed set is in force, so it inherits that set. Other
  // threads of the test keep their own sets.
  auto router = std::make_unique<RouterProcess>(args, env);
  if (pin) {
    (void)sched_setaffinity(0, sizeof(saved), &saved);
  }
  return router;
}

}  // namespace

// Takes the number after "key:", so a line "Threads:   5" gives 5. atoll skips the leading
// whitespace and stops at any unit. The result is -1 when the file cannot be read or the key is
// absent.
int64_t ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream f(Sprintf("/proc/%d/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key + ":")) {
      return std::atoll(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// The agent token ID is 100+i, as PrivateTokenID in Config, so node 2 is "102-node2".
std::string SystemRig::AgentBusName(int i) { return Sprintf("%d-node%d", 100 + i, i); }
// Node 0 is 192.0.2.10. NodeOfAddress maps an address back to its node, and gives -1 for any other
// address.
std::string SystemRig::NodeAddress(int i) { return Sprintf("192.0.2.%d", 10 + i); }

int SystemRig::NodeOfAddress(const std::string& address) const {
  for (int i = 0; i < NodeCount(); ++i) {
    if (address == NodeAddress(i)) {
      return i;
    }
  }
  return -1;
}

int SystemRig::NodeOfLocation(const std::string& location) const {
  for (int i = 0; i < NodeCount(); ++i) {
    if (location.starts_with(NodeBaseURL(i) + "/")) {
      return i;
    }
  }
  return -1;
}

std::vector<std::string> SystemRig::RouterArgs(const Options& opts) const {
  std::vector<std::string> args = {"-base-dir",
                                   dir_,
                                   "-router-name",
                                   kRouterName,
                                   "-nats-server",
                                   nats_->URL(),
                                   "-private-token",
                                   token_,
                                   "-ns",
                                   "ns1.system.test",
                                   "-dns-routing",
                                   "-http-routing",
                                   "-dns-host",
                                   "127.0.0.1",
                                   "-dns-port",
                                   std::to_string(dnsPort_),
                                   "-http-host",
                                   "127.0.0.1",
                                   "-http-port",
                                   std::to_string(httpPort_),
                                   "-enable-mgmt",
                                   "-mgmt-host",
                                   "127.0.0.1",
                                   "-mgmt-port",
                                   std::to_string(mgmtPort_),
                                   "-log",
                                   opts.logLevel};
  // With no hbRate, no -hb-rate flag is passed and the router uses its own rate.
  if (!opts.hbRate.empty()) {
    args.insert(args.end(), {"-hb-rate", opts.hbRate});
  }
  AppendUnprivileged(args);
  // Extra arguments go last, after the privilege-drop flags.
  args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  return args;
}

Result<std::unique_ptr<SystemRig>> SystemRig::Start(const Options& opts) {
  std::unique_ptr<SystemRig> rig(new SystemRig());
  auto nats = NatsServer::Start();
  if (!nats.ok()) {
    return nats.error();
  }
  rig->nats_ = std::move(nats.value());
  auto q = FakeQuorvex::Connect(rig->nats_->URL());
  if (!q.ok()) {
    return q.error();
  }
  rig->quorvex_ = std::move(q.value());

  for (int i = 0; i < opts.nodes; ++i) {
    // The health is shared with the handler, which reads it at every request, so SetHealth changes
    // the answers of a running node.
    auto health = std::make_shared<std::atomic<NodeHealth>>(NodeHealth::Healthy);
    auto node = std::make_unique<FakeCacheNode>();
    node->SetHandler([health](const RecordedRequest&) {
      FakeAnswer a;
      switch (health->load()) {
        case NodeHealth::Healthy:
          a.contentType = "text/plain";
          a.body = "OK\n";
          break;
        case NodeHealth::Failing:
          a.status = 500;
          a.contentType = "text/plain";
          a.body = "failing\n";
          break;
        // Status is left at its default, with a health-check content type but a malformed body.
        case NodeHealth::Garbage:
          a.contentType = "application/vnd.router.healthcheck+json";
          a.body = "{\"version\":1,\"status\":\x01\xff garbage";
          break;
      }
      return a;
    });
    rig->health_.push_back(std::move(health));
    rig->nodes_.push_back(std::move(node));
  }

  char tmpl[] = "/tmp/helmix-system-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return Error("mkdtemp failed");
  }
  rig->dir_ = tmpl;
  // mkdtemp makes the directory for its owner alone. Opening it to all users lets a router that
  // dropped privileges write there.
  std::filesystem::permissions(rig->dir_, std::filesystem::perms::all);  // a dropped user writes
  rig->token_ = NewPrivateToken(kRouterTokenID);
  rig->busName_ = Sprintf("%d-%s", kRouterTokenID, kRouterName);
  rig->quorvex_->TrustToken(rig->busName_, rig->token_);
  // A port found free may be taken (by another listener, or as a client's source port) before
  // the router binds it: a start that fails on that is retried on fresh ports.
  auto heartbeat = [&] {
    return rig->quorvex_
        ->WaitForHeartbeat(
            [&](const FakeQuorvex::Heartbeat& h) {
              return h.subject.find(rig->busName_) != std::string::npos;
            },
            std::chrono::seconds(1))
        .has_value();
  };
  // Each attempt takes three fresh ports and starts a router. It then makes up to 40 one-second
  // heartbeat waits, and stops early once Wait(0) returns an exit status, meaning the process
  // ended.
  for (int attempt = 1;; ++attempt) {
    rig->dnsPort_ = FreePort();
    rig->httpPort_ = FreePort();
    rig->mgmtPort_ = FreePort();
    rig->router_ = StartRouter(rig->RouterArgs(opts), opts.routerEnv, opts.routerCPUs);
    bool up = false;
    bool exited = false;
    for (int i = 0; i < 40 && !up && !exited; ++i) {
      up = heartbeat();
      exited = !up && rig->router_->Wait(std::chrono::seconds(0)) != -1;
    }
    if (up) {
      break;
    }
    std::string out = rig->router_->Output();
    // A new attempt follows only when the router exited, said "Address already in use", and fewer
    // than three attempts ran. A router still running without heartbeats fails at once. Replacing
    // router_ on a retry kills the previous one.
    if (!exited || attempt == 3 || out.find("Address already in use") == std::string::npos) {
      return Error("no heartbeat from the router: " + out);
    }
  }
  // The UID is given only after the first heartbeat. The next wait takes only a heartbeat that
  // carries it, and waits up to 30 s.
  if (Status s = rig->quorvex_->SetUID(rig->busName_, rig->uid_); !s.ok()) {
    return s.error();
  }
  auto verified = rig->quorvex_->WaitForHeartbeat(
      [&](const FakeQuorvex::Heartbeat& h) { return h.hb.UID == rig->uid_; },
      std::chrono::seconds(30));
  if (!verified) {
    return Error("the router did not take its UID: " + rig->router_->Output());
  }
  // Posts {} to /dns until RawHTTP gets a reply of any status, which shows that the backend
  // listens.
  bool up = WaitFor([&] { return RawHTTP(rig->dnsPort_, PostRequest("/dns", "{}")).ok(); });
  if (!up) {
    return Error("the DNS backend does not answer: " + rig->router_->Output());
  }
  // PowerDNS uses the router's /dns endpoint as its remote backend, so DigA goes through it.
  if (opts.powerDNS) {
    PowerDNS::Options po;
    po.remoteURL = Sprintf("http://127.0.0.1:%d/dns", rig->dnsPort_);
    auto pdns = PowerDNS::Start(po);
    if (!pdns.ok()) {
      return pdns.error();
    }
    rig->pdns_ = std::move(pdns.value());
  }
  return rig;
}

// PowerDNS stops before the router it queries. The router stops before Quorvex, the nodes and
// NATS. The directory goes last, once nothing writes to it, and errors on removal are ignored.
SystemRig::~SystemRig() {
  if (pdns_) {
    pdns_->Stop();
  }
  router_.reset();
  quorvex_.reset();
  for (auto& n : nodes_) {
    n->Stop();
  }
  nats_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// at() throws for an index outside the nodes that were started.
void SystemRig::SetHealth(int i, NodeHealth h) { health_.at(static_cast<size_t>(i))->store(h); }

// Publishes a heartbeat under node i's agent bus name, with the rig's UID and the given Mbps.
Status SystemRig::SetUtilization(int i, double mbps) {
  ds::Heartbeat hb;
  hb.UID = uid_;
  hb.Mbps = mbps;
  return quorvex_->AgentHeartbeat(AgentBusName(i), hb);
}

ds::RoutingConfig SystemRig::Config(const std::string& sha,
                                    const std::vector<SetSpec>& sets) const {
  ds::RoutingConfig c;
  c.SHA = sha;
  c.UID = uid_;
  // Agents are made only for nodes that some set uses, once each even when sets share a node, in
  // index order. The agent ID is index+1, so node 0 is agent 1.
  std::set<int> used;
  for (const auto& s : sets) {
    used.insert(s.nodes.begin(), s.nodes.end());
  }
  for (int i : used) {
    ds::Agent a;
    a.ID = i + 1;
    a.Name = Sprintf("node%d", i);
    a.PrivateTokenID = 100 + i;
    a.Config.AgentID = a.ID;
    a.Config.BaseURL = NodeBaseURL(i);
    a.Config.IPv4 = NodeAddress(i);
    a.Config.MaxMbpsHard = 100000;
    c.Agents.push_back(a);
  }
  for (const auto& s : sets) {
    ds::RoutingSet rs;
    rs.CCLGroupID = s.group;
    rs.Rule.ID = s.group * 10;
    rs.Rule.Name = Sprintf("rule%d", s.group);
    rs.Rule.HTTP = true;
    rs.Rule.DNS = true;
    rs.Rule.DNSNoOfReplies = 1;
    rs.Rule.HealthCheck.HealthCheckMethod = "GET";
    rs.Rule.HealthCheck.HealthCheckPath = "/health";
    rs.Rule.HealthCheck.HealthCheckStatus = 200;
    rs.Rule.HealthCheck.HealthCheckWindowSize = 3;
    rs.Rule.HealthCheck.HealthCheckThreshold = 2;
    rs.Rule.HealthCheck.HealthCheckStartHealthy = true;
    // Durations are in nanoseconds: a 200 ms interval and a 2 s time-out.
    rs.Rule.HealthCheck.HealthCheckInterval = ds::Duration{200'000'000};
    rs.Rule.HealthCheck.HealthCheckTimeout = ds::Duration{2'000'000'000};
    for (const auto& l : s.lookup) {
      rs.Rule.LookupOrder.push_back(l);
    }
    // Domain IDs count up from group*100, so group 3's domains get 301, 302 and so on. Groups must
    // differ for the IDs to stay apart.
    int64_t domain_id = s.group * 100;
    for (const auto& d : s.domains) {
      ds::Domain dom;
      dom.FQDN = d;
      dom.ID = ++domain_id;
      rs.Domains.push_back(dom);
    }
    for (int n : s.nodes) {
      rs.Agents.push_back(n + 1);
    }
    // A set with a pluginAddress gets one grpc plugin, whose JSON names that address with 2 s
    // connect and request time-outs.
    if (!s.pluginAddress.empty()) {
      ds::RoutingPlugin p;
      p.ID = 5;
      p.Name = "picker";
      p.PluginType = "grpc";
      p.Plugin.text = "{\"id\":5,\"uri\":\"" + s.pluginAddress +
                      "\",\"connectTimeout\":\"2s\",\"requestTimeout\":\"2s\"}";
      rs.Plugins.push_back(p);
    }
    c.RoutingSets.push_back(rs);
  }
  return c;
}

Status SystemRig::Push(const ds::RoutingConfig& c, bool gzip) {
  if (Status s = quorvex_->Deploy(busName_, c, gzip); !s.ok()) {
    return s;
  }
  if (!WaitDeployed(c.SHA)) {
    return Error("not deployed: " + c.SHA);
  }
  return OkStatus();
}

// Only a heartbeat whose subject holds the router's bus name counts, so agent heartbeats on other
// subjects never match.
bool SystemRig::WaitDeployed(const std::string& sha, std::chrono::milliseconds timeout) {
  return quorvex_
      ->WaitForHeartbeat(
          [&](const FakeQuorvex::Heartbeat& h) {
            return h.hb.SHA == sha && h.subject.find(busName_) != std::string::npos;
          },
          timeout)
      .has_value();
}

// Builds a remote-backend lookup of qtype ANY for `name`, adding a trailing dot, with
// `real_remote` as the real-remote parameter. It is posted straight to the DNS port.
Result<RawReply> SystemRig::BackendLookup(const std::string& name, const std::string& real_remote) {
  std::string body = Sprintf(
      R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"%s.","remote":"127.0.0.1",)"
      R"("local":"127.0.0.1","real-remote":"%s","zone-id":-1}})",
      name, real_remote);
  return RawHTTP(dnsPort_, PostRequest("/dns", body));
}

// Spaces and newlines are removed so that keys match whatever the spacing, though spaces inside
// values go too. The search for '{' starts at 1, which skips an outer object opening at 0. Each
// inner record runs to the next '}'.
std::vector<std::string> SystemRig::Records(const std::string& body, const std::string& qtype) {
  std::string compact;
  for (char ch : body) {
    if (ch != ' ' && ch != '\n') {
      compact += ch;
    }
  }
  // Each record is one object; keep the contents of those of the type.
  std::vector<std::string> out;
  const std::string want = "\"qtype\":\"" + qtype + "\"";
  size_t at = 0;
  while ((at = compact.find('{', at + 1)) != std::string::npos) {
    size_t end = compact.find('}', at);
    std::string_view rec(compact.data() + at,
                         (end == std::string::npos ? compact.size() : end) - at);
    if (rec.find(want) != std::string_view::npos) {
      auto v = StringValues(rec, "content");
      out.insert(out.end(), v.begin(), v.end());
    }
  }
  return out;
}

Result<std::vector<std::string>> SystemRig::BackendA(const std::string& name, int* status) {
  auto r = BackendLookup(name);
  if (!r.ok()) {
    return r.error();
  }
  // The reply status is given back only to callers that pass a pointer.
  if (status != nullptr) {
    *status = r->status;
  }
  return Records(r->body, "A");
}

Result<std::vector<std::string>> SystemRig::DigA(const std::string& name) {
  if (!pdns_) {
    return Error("no PowerDNS in this rig");
  }
  // dig +short prints one answer per line. Empty lines are dropped.
  auto out = Dig(pdns_->Port(), {"+short", name, "A"});
  if (!out.ok()) {
    return out.error();
  }
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) {
      lines.push_back(l);
    }
  }
  return lines;
}

Result<RawReply> SystemRig::Get(const std::string& host, const std::string& target) {
  return RawHTTP(httpPort_, GetRequest(target, {"Host: " + host}));
}

std::optional<std::vector<std::string>> SystemRig::RouterSubscriptions() {
  // Reads the NATS monitor's connection list with subscriptions. It gives nullopt when the monitor
  // fails or no connection has a name starting "router-sys-", and an empty list when that
  // connection lists no subscriptions.
  auto body = nats_->Monitor("/connz?subs=1");
  if (!body.ok()) {
    return std::nullopt;
  }
  std::string b;
  for (char ch : *body) {
    if (ch != ' ' && ch != '\n') {
      b += ch;
    }
  }
  // Whitespace was stripped above, so this compact pattern matches however the monitor spaces its
  // JSON.
  size_t at = b.find("\"name\":\"router-" + std::string(kRouterName) + "-");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // The connection's object ends where the next one starts.
  size_t next = b.find("\"cid\":", at);
  std::string_view conn(b.data() + at, (next == std::string::npos ? b.size() : next) - at);
  std::vector<std::string> subs;
  size_t list = conn.find("\"subscriptions_list\":[");
  if (list == std::string_view::npos) {
    return subs;
  }
  size_t start = list + std::string_view("\"subscriptions_list\":[").size();
  size_t end = conn.find(']', start);
  std::string_view items = conn.substr(start, end - start);
  size_t pos = 0;
  while ((pos = items.find('"', pos)) != std::string_view::npos) {
    size_t close = items.find('"', pos + 1);
    if (close == std::string_view::npos) {
      break;
    }
    std::string_view subject = items.substr(pos + 1, close - pos - 1);
    // Reply inboxes are left out, so only the router's own subjects remain.
    if (!subject.starts_with("_INBOX.")) {
      subs.emplace_back(subject);
    }
    pos = close + 1;
  }
  return subs;
}

// When the router dropped privileges, the serving process is the started one's child, read from
// /proc. With no child listed, the started process itself is returned.
pid_t SystemRig::ServingPid() {
  pid_t pid = router_->Pid();
  std::ifstream children(Sprintf("/proc/%d/task/%d/children", pid, pid));
  pid_t child = 0;
  if (children >> child && child > 0) {
    return child;
  }
  return pid;
}

}  // namespace helmix::testing
