// The option table: every component's records in list order, their flags and defaults.
#include <cstdint>
#include <string>

#include "pkg/args/options.h"
#include "pkg/helpers/duration.h"

namespace helmix::args {

namespace {

Value S(const char* s) { return Value::String(s); }
Value B(bool b) { return Value::Bool(b); }
Value I(int64_t i) { return Value::Int(i); }
Value D(int64_t ns) { return Value::Duration(ns); }
Value F(double f) { return Value::Float64(f); }

}  // namespace

// Appends a new record owned by records_ and returns a raw pointer to it. The pointer stays valid
// as records_ grows, because only the unique_ptr moves and the Arg it owns stays put. That is what
// lets one record be placed in several component lists below. Each of the four flag bits sets one
// field on its own, and bits other than these four are not read. A flags argument of 0 sets all
// four fields to false.
Arg* Options::Make(std::string name, Value def, std::string descr, unsigned flags) {
  records_.push_back(std::make_unique<Arg>(std::move(name), std::move(def), std::move(descr)));
  Arg* a = records_.back().get();
  a->Overridable = (flags & kOverridable) != 0;
  a->hideValue = (flags & kHideValue) != 0;
  a->skip = (flags & kSkip) != 0;
  a->allowEmpty = (flags & kAllowEmpty) != 0;
  return a;
}

// Works in three stages: it builds the per-component lists, then the per-component name indices
// from those lists, then the keyed_ slots from the indices. The key lambda reads index_, so it
// must run after the index loop. Records kept in local variables are created once and pushed into
// several lists. A field change on such a record therefore shows in every list that holds it.
void Options::BuildTable() {
  // The 25 records that the agent, router, API gateway and Quorvex lists begin with.
  std::vector<Arg*> common = {
      Make("nats-token", S(""), "NATS token for authentication.", kHideValue),
      Make("nats-ca", S(""), "Use own CA certificate for NATS TLS connection."),
      Make("nats-client-cert", S(""), "NATS client TLS certificate."),
      Make("nats-client-key", S(""), "NATS client TLS key."),
      Make("nats-insecure-tls", B(false), "NATS insecure TLS (Not for production)."),
      Make("nats-ping-interval", D(2 * kSecond),
           "Time between pings towards NATS servers to identify connection problems."),
      Make("nats-ping-outs", I(2), "Number of missed pings before reconnecting to NATS servers."),
      Make("nats-server", S("localhost:4222"),
           "host:port to the NATS server (user:pass@host:port)."),
      Make("nats-timeout", D(10 * kSecond), "Timeout for sending messages over NATS."),
      Make("nats-reconnect-time", D(5 * kSecond), "Max time between each NATS connection retry."),
      Make("user", S("corvane-helmix"), "User to run as."),
      Make("group", S("corvane-helmix"), "Group to run as."),
      Make("config", S(""), "Configuration file.", kSkip),
      Make("generate-config", B(false), "Print configuration file with parameters.", kSkip),
      Make("version", B(false), "Show version and exit.", kSkip),
      Make("log", S("warning"), "Loglevel, Valid: debug, info, warning, error, quiet.",
           kOverridable),
      Make("log-timestamp", B(true), "Add timestamp to logs.", kOverridable),
      Make("enable-pprof", B(false), "Enable pprof profiling endpoints in monitoring host."),
      Make("pprof", S(""), "Host:Port for running pprof debug (e.g. localhost:6060)."),
      Make("enable-mgmt", B(false), "Enable management interface."),
      Make("mgmt-port", I(8092), "Management port to listen on."),
      Make("mgmt-host", S("localhost"), "Management host to listen on."),
      Make("mgmt-tls", B(false), "Use TLS for management endpoint."),
      Make("cert", S("server.crt"), "TLS public key for server."),
      Make("key", S("server.key"), "TLS private key for server."),
  };

  // Records the router shares with other components.
  Arg* secure_create = Make(
      "secure-create-fs-perms", B(true),
      "Create files/directories managed by this component with secure filesystem permissions. "
      "When enabled, files are created as 0640 and directories as 0770. For the agent, corvaned "
      "must be able to read these paths, which requires running as the same user or belonging "
      "to the same group as the agent.",
      kOverridable);
  // Router and agent hold this same record. Router adds hb-rate before status-rate and agent adds
  // it after, so the two lists differ in order.
  Arg* hb_rate = Make("hb-rate", D(3 * kSecond), "Heartbeat sending rate.", kOverridable);
  Arg* status_rate =
      Make("status-rate", D(kMinute), "Interval for status collection and deployment verification.",
           kOverridable);
  // Shared by router and agent, and flagged kHideValue like nats-token and db-pass.
  Arg* private_token = Make("private-token", S(""),
                            "Private token for taking ownership of this component. If no token is "
                            "specified, the component becomes available system wide.",
                            kHideValue);
  Arg* ipv4 = Make("ipv4", S(""), "External IPv4 address for this server (for request routing).",
                   kOverridable);
  Arg* ipv6 = Make("ipv6", S(""), "External IPv6 address for this server (for request routing).",
                   kOverridable);
  // Longitude and latitude both default to a float64 zero. Router adds longitude before latitude,
  // while agent adds latitude first.
  Arg* longitude =
      Make("longitude", F(0), "Longitude where this server is located (for request routing).",
           kOverridable);
  Arg* latitude =
      Make("latitude", F(0), "Latitude where this server is located (for request routing).",
           kOverridable);
  Arg* tags = Make("tags", S(""),
                   "Static tags created and added upon start to this specific component, as csv "
                   "(eg. EU,Storage).");
  Arg* load_from_disk = Make("load-from-disk", B(true),
                             "Load configuration from previous deployments even if no connection "
                             "exists to NATS or Quorvex.");
  Arg* stats_interval =
      Make("stats-interval", D(kMinute),
           "Time between statistics fetch statistics (0s to turn it off).", kOverridable);
  // One record shared by the router, api-gw and ui-server lists. Its default is the empty string,
  // which the description gives as trusting no proxy.
  Arg* trusted_proxies = Make(
      "trusted-proxy-cidrs", S(""),
      "Comma-separated list of trusted proxy CIDRs (e.g. 10.0.0.0/8,192.168.0.0/16). When a "
      "request arrives from an address in this list, the client IP is taken from X-Forwarded-For "
      "(skipping addresses that are themselves trusted proxies). Empty (default) makes "
      "X-Forwarded-For fully untrusted.");

  // ns and soa-master-ns go only into the router list, which places them right after the common
  // records.
  Arg* ns = Make("ns", S(""),
                 "Name server, fully qualified with its trailing dot as PowerDNS asks for it "
                 "(ns1.example.com.) (defaults to hostname).",
                 kOverridable);
  Arg* soa_master =
      Make("soa-master-ns", S(""),
           "SOA master name server, with its trailing dot (defaults to same as ns).", kOverridable);

  // Copies the pointers, not the records. Router starts with the common records in their order and
  // then appends its own, so a common record is the same object in every list built from common.
  std::vector<Arg*> router = common;
  // The lambda captures router by reference, so each add call appends in call order. That order is
  // the list order stored in lists_.
  auto add = [&router](Arg* a) { router.push_back(a); };
  add(ns);
  add(soa_master);
  // Each component makes its own base-dir record with its own default path. The router, agent,
  // quorvex and ui-server lists therefore each hold a different record named base-dir.
  add(Make("base-dir", S("/var/lib/corvane-helmix/corvane-helmix-router/"),
           "Absolute path to base dir for generated files of the router."));
  add(secure_create);
  add(hb_rate);
  add(status_rate);
  add(private_token);
  add(ipv4);
  add(ipv6);
  add(longitude);
  add(latitude);
  add(tags);
  add(load_from_disk);
  add(stats_interval);
  add(Make("router-name", S(""),
           "System wide unique name of the router instance (default is hostname)."));
  add(Make("endpoint-grace", B(true),
           "Keep using endpoint that is responding to health check even if removed.",
           kOverridable));
  add(Make("dns-tls", B(false), "Use TLS for DNS router endpoint."));
  // http-port and http-host here are router-only records defaulting to 8090 and localhost. api-gw
  // and ui-server share separate records under the same names. The names do not clash because
  // index_ is kept per component.
  add(Make("http-port", I(8090), "HTTP request routing port to listen on."));
  add(Make("http-host", S("localhost"), "HTTP request routing host to listen on."));
  add(Make("https-port", I(8093), "HTTPS request routing port to listen on."));
  add(Make("https-host", S("localhost"), "HTTPS request routing host to listen on."));
  add(Make("dns-port", I(8091), "DNS request routing port to listen on."));
  add(Make("dns-host", S("localhost"), "DNS request routing host to listen on."));
  add(Make("request-log", B(false), "Log routing requests to stdout.", kOverridable));
  add(Make("http-proxy-headers", B(false),
           "Deprecated: if enabled, the first IP in X-Forwarded-For header is used as client IP "
           "(spoofable). Prefer setting trusted-proxy-cidrs; when set, this flag is ignored and "
           "X-Forwarded-For is honored only from trusted peers.",
           kOverridable));
  // The same trusted_proxies record that api-gw and ui-server hold.
  add(trusted_proxies);
  add(Make("mmdb-file", S(""),
           "GeoIP database file (MaxMind GeoIP Database), leave empty to disable GeoIP routing."));
  add(Make("mmdb-asn-file", S(""),
           "ASN database file (MaxMind ASN Database), leave empty to disable ASN routing."));
  // 24 * kHour gives a one-day interval. The description gives 0s as turning the watcher off.
  add(Make("mmdb-file-watcher", D(24 * kHour),
           "How often to check for new mmdb files during runtime. If the mmdb has been changed "
           "the mmdb will be reinitialized. Set to 0s to inactivate watcher."));
  add(Make("history-reap-interval", D(30 * kSecond),
           "How often to remove old entries from history lookup table."));
  // At the 200 B to 1 KiB per entry quoted in the description, the default cap of 3000000 entries
  // comes to roughly 600 MB up to about 3 GB.
  add(Make("history-max-entries", I(3000000),
           "Max number of unique keys in the per-rule history routing cache. When the cap is "
           "reached, the oldest entry is evicted to make room for a new one. Prevents unique-key "
           "flood from OOM-ing the router. Higher values use more memory (roughly 200 B-1 KiB per "
           "entry) but reduce history cache misses under very large client populations."));
  add(Make("dns-routing", B(false), "Enable DNS routing."));
  add(Make("http-routing", B(true), "Enable HTTP routing."));
  add(Make("https-routing", B(false), "Enable HTTPS routing."));
  add(Make("soa-ttl", D(kMinute), "SOA Record TTL.", kOverridable));
  add(Make("soa-contact", S("hostmaster.corvane-helmix.invalid"),
           "SOA Contact e-mail (replace '@' with '.').", kOverridable));
  add(Make("soa-refresh", D(4 * kHour), "SOA refresh time.", kOverridable));
  add(Make("soa-retry", D(kHour), "SOA retry time.", kOverridable));
  // 168 hours is seven days.
  add(Make("soa-expire", D(168 * kHour), "SOA expire time.", kOverridable));
  add(Make("soa-minimum", D(5 * kMinute), "SOA minimum time.", kOverridable));
  // 262144 is 2 to the 18th.
  add(Make("concurrency", I(262144),
           "The maximum number of concurrent connections the server may serve."));
  add(Make("maint-host-port", S(""),
           "TCP host:port for router maintenance (Used together with maintenance-file)."));
  add(Make("maint-file", S("/var/lib/corvane-helmix/corvane-helmix-router/maintenance.enable"),
           "If this file exists, the router will close the tcp-maintenance-port and "
           "automatically enable the port if the file is gone."));
  // Stores a copy of the pointer vector under the key router.
  lists_["router"] = router;

  // The agent.
  std::vector<Arg*> agent = common;
  auto ag = [&agent](Arg* a) { agent.push_back(a); };
  // Agent starts from the same common pointers as router. Its own records follow, with the shared
  // records from above placed between them at fixed points.
  ag(Make("corvane-host", S("localhost"), "Host (and optional port) of the cache server."));
  ag(Make("corvane-port", I(6081), "Port of the cache server."));
  ag(Make("corvane-invalidation-host", S(""),
          "Host (and optional port) for invalidations towards the cache server."));
  ag(Make("corvane-invalidation-port", I(6081),
          "Port for invalidations towards the cache server."));
  ag(Make("corvane-admin-host", S("localhost"), "Administration host of the cache server."));
  ag(status_rate);
  ag(hb_rate);
  ag(load_from_disk);
  ag(Make("corvane-secret", S("/etc/corvane/secret"),
          "Secret file for the administration interface of the cache server."));
  ag(Make("corvane-admin-port", I(6082), "Administration port of the cache server."));
  ag(Make("corvane-name", S(""), "Instance name of the cache server."));
  ag(private_token);
  ag(tags);
  ag(latitude);
  ag(longitude);
  ag(ipv4);
  ag(ipv6);
  ag(stats_interval);
  ag(Make("agent-name", S(""), "System wide unique name of the agent (default is hostname)."));
  ag(Make("base-dir", S("/var/lib/corvane-helmix/corvane-helmix-agent/"),
          "Absolute path to base dir for generated files of the agent."));
  ag(Make("corvane-invalidation-tls", B(false), "Use TLS for invalidations."));
  ag(Make("corvane-invalidation-tls-verify", B(true),
          "Verify the TLS certificate of invalidations."));
  ag(Make("util-nics", S(""), "Network interfaces used for utilization, as csv."));
  ag(Make("util-samples", I(10), "Number of samples for utilization."));
  ag(Make("max-backups", I(10), "Max number of configuration backups."));
  ag(Make("read-only", B(false), "Run the agent in read-only mode."));
  ag(secure_create);
  ag(Make("secure-create-fs-group", S(""), "Group for files and directories created securely."));
  ag(Make("stats-filter", S("MAIN.*,SMA.*,VBE.*"), "Statistics counters to collect, as csv."));
  ag(Make("domain-stats", B(false), "Collect statistics per domain."));
  ag(Make("default-ccl", S(""), "Default CCL."));
  // The two -show records carry kSkip, as do config, generate-config and version in common.
  ag(Make("default-ccl-show", B(false), "Show the default CCL.", kSkip));
  ag(Make("root-ccl", S(""), "Root CCL."));
  ag(Make("root-ccl-show", B(false), "Show the root CCL.", kSkip));
  ag(Make("base-url", S(""), "Base URL of this cache node."));
  ag(Make("cname", S(""), "CNAME of this cache node."));
  // max-mbps-hard and nic-max-mbps both default to the float64 zero made by F, not an integer
  // zero.
  ag(Make("max-mbps-hard", F(0), "Hard bandwidth limit in Mbps (0 for none)."));
  ag(Make("custom-ccl-template", S(""), "Custom CCL template."));
  ag(Make("nic-max-mbps", F(0), "Bandwidth of the network interfaces in Mbps."));
  ag(Make("score-file", S(""), "File with the node's score."));
  ag(Make("maintenance-file", S(""), "If this file exists, the node is in maintenance."));
  lists_["agent"] = agent;

  // The API gateway and the UI server share these.
  Arg* http_host = Make("http-host", S("localhost"), "Host to listen on.");
  // http_host, http_port, tls and compile_timeout are each one record held by both api-gw and
  // ui-server. ui-server's 8080 port default is kept apart in componentDefaults_ rather than as a
  // second record.
  Arg* http_port = Make("http-port", I(8000), "Port to listen on.");
  Arg* tls = Make("tls", B(false), "Use TLS.");
  Arg* compile_timeout = Make("compile-timeout", D(30 * kSecond), "Timeout for compilations.");

  // api-gw starts from the common pointers and appends with push_back directly. It holds none of
  // the heartbeat, status, location or routing records that router and agent share.
  std::vector<Arg*> apigw = common;
  apigw.push_back(http_host);
  apigw.push_back(http_port);
  apigw.push_back(Make("external-host", S("localhost"), "Externally reachable host."));
  apigw.push_back(Make("external-port", I(8000), "Externally reachable port."));
  apigw.push_back(Make("basic-invalidation-sync-interval", D(10 * kSecond),
                       "Interval between synchronisations of basic invalidations."));
  apigw.push_back(Make("max-body-size", Value::Int64(10485760), "Max size of request bodies."));
  apigw.push_back(trusted_proxies);
  apigw.push_back(tls);
  apigw.push_back(compile_timeout);
  lists_["api-gw"] = apigw;

  // quorvex also starts from the common pointers, like router, agent and api-gw.
  std::vector<Arg*> quorvex = common;
  auto q = [&quorvex](Arg* a) { quorvex.push_back(a); };
  q(Make("base-dir", S("/var/lib/corvane-helmix/corvane-helmix-quorvex/"),
         "Absolute path to base dir for generated files of Quorvex."));
  q(secure_create);
  // This is a new compile-timeout record, separate from the compile_timeout that api-gw and
  // ui-server hold, though it has the same name and default. A change to one record's default
  // leaves the other as it is.
  q(Make("compile-timeout", D(30 * kSecond), "Timeout for compilations."));
  q(Make("keep-stats-1m", D(24 * kHour), "How long to keep statistics of 1 minute."));
  // Retention defaults: 7 × 24 hours is one week, 31 × 24 hours is 31 days and 366 × 24 hours is
  // 366 days. The one-month series keeps 5 × 366 × 24 = 43920 hours, about 1.6e17 nanoseconds,
  // well inside int64.
  q(Make("keep-stats-10m", D(7 * 24 * kHour), "How long to keep statistics of 10 minutes."));
  q(Make("keep-stats-1h", D(31 * 24 * kHour), "How long to keep statistics of 1 hour."));
  q(Make("keep-stats-1d", D(366 * 24 * kHour), "How long to keep statistics of 1 day."));
  q(Make("keep-stats-1mo", D(5 * 366 * 24 * kHour), "How long to keep statistics of 1 month."));
  q(Make("track-latest-interval", D(10 * kSecond), "Interval for tracking the latest values."));
  q(Make("tick-rate", D(kSecond), "Tick rate of the scheduler."));
  q(Make("deployment-update", D(5 * kSecond), "Interval of deployment updates."));
  q(Make("hb-timeout", D(30 * kSecond), "Time without heartbeat before a node is down."));
  q(Make("deployment-throttle", D(kSecond), "Minimum time between deployments."));
  q(Make("db-user", S("corvane"), "Database user."));
  // The only record quorvex adds with kHideValue.
  q(Make("db-pass", S(""), "Database password.", kHideValue));
  q(Make("db-server", S("localhost"), "Database server."));
  q(Make("db-port", I(5432), "Database port."));
  q(Make("db-ssl-cert", S(""), "Database client TLS certificate."));
  q(Make("db-ssl-key", S(""), "Database client TLS key."));
  q(Make("db-ssl-root", S(""), "Database TLS root certificate."));
  q(Make("db-name", S("corvane"), "Database name."));
  q(Make("db-debug", B(false), "Log database statements."));
  q(Make("db-ssl", B(false), "Use TLS towards the database."));
  q(Make("db-max-open-conn", I(25), "Max open database connections."));
  q(Make("db-max-idle-conn", I(25), "Max idle database connections."));
  q(Make("db-conn-max-life-time", D(5 * kMinute), "Max life time of a database connection."));
  q(Make("db-conn-max-idle-time", D(5 * kMinute), "Max idle time of a database connection."));
  q(Make("mod-admin-user", B(false),
         "Create a new or update existing system administrator. Automatic creation with "
         "CORVANE_HELMIX_SYSTEM_ADMIN_USER and CORVANE_HELMIX_SYSTEM_ADMIN_PASS."));
  q(Make("reset-mfa", B(false),
         "Reset MFA for a system administrator. Username via CORVANE_HELMIX_SYSTEM_ADMIN_USER."));
  q(Make("max-key-age", D(30 * 24 * kHour), "Max age of the JWT signing keys."));
  q(Make("admin-access-ttl", D(15 * kMinute), "Life time of access tokens."));
  q(Make("admin-refresh-ttl", D(24 * kHour), "Life time of refresh tokens."));
  q(Make("quit", B(false), "Quit after the database migrations."));
  q(Make("keep-api-logs", D(31 * 24 * kHour), "How long to keep API logs."));
  q(Make("remove-invalidations", D(24 * kHour), "How long to keep invalidations."));
  q(Make("monitored-invalidations-interval", D(kMinute), "Interval for monitoring invalidations."));
  q(Make("deploy-retry-time", D(10 * kSecond), "Time between deployment retries."));
  q(Make("deploy-retry-max", I(3), "Max number of deployment retries."));
  q(Make("mmdb-file-csv", S(""), "GeoIP CSV database file."));
  q(Make("mmdb-file-csv-watcher", D(24 * kHour), "How often to check for new GeoIP CSV files."));
  q(Make("acme-create-retries", I(3), "Retries for creating ACME certificates."));
  q(Make("acme-renew-retries", I(3), "Retries for renewing ACME certificates."));
  q(Make("http-timeout", D(30 * kSecond), "Timeout for outbound HTTP requests."));
  q(Make("acme-timeout", D(5 * kMinute), "Timeout for ACME orders."));
  // D(0) is the zero duration, which the description gives as never removing components.
  q(Make("remove-components-after", D(0), "Remove components not seen for this long (0s: never)."));
  q(Make("autoremove-agents", B(false), "Remove agents automatically."));
  q(Make("autoremove-routers", B(false), "Remove routers automatically."));
  lists_["quorvex"] = quorvex;

  // The UI server has a list of its own.
  auto find_common = [&common](std::string_view n) -> Arg* {
    // Linear search of common by Name that returns nullptr when nothing matches. Every name passed
    // to it below is a common record name, so each call here finds its record. ui-server therefore
    // shares that exact object with the other lists.
    for (Arg* a : common) {
      if (a->Name == n) {
        return a;
      }
    }
    return nullptr;
  };
  // ui-server does not copy common. It picks the common records it needs by name, so it lacks
  // enable-pprof, pprof and the mgmt records. It also lacks records shared by router and agent,
  // such as hb-rate.
  std::vector<Arg*> ui;
  auto u = [&ui](Arg* a) { ui.push_back(a); };
  u(http_host);
  u(http_port);
  u(tls);
  u(find_common("cert"));
  u(find_common("key"));
  u(trusted_proxies);
  u(Make("trusted-origins", S(""), "Trusted origins, as csv."));
  u(Make("hsts", B(true), "Send the Strict-Transport-Security header."));
  // csp and x-frame-options are the only records in the table with kAllowEmpty.
  u(Make("csp", S("default-src 'self'"), "Content-Security-Policy header value.", kAllowEmpty));
  u(Make("x-frame-options", S("deny"), "X-Frame-Options header value.", kAllowEmpty));
  u(Make("read-timeout", D(30 * kSecond), "HTTP read timeout."));
  u(Make("write-timeout", D(30 * kSecond), "HTTP write timeout."));
  // A ui-server-only request-log record. Unlike router's request-log, it lacks the kOverridable
  // flag.
  u(Make("request-log", B(false), "Log requests to stdout."));
  u(Make("static-path", S("/usr/share/corvane-helmix/ui"), "Path of the static files."));
  u(Make("index-file", S("index.html"), "Index file."));
  u(Make("compress", B(true), "Compress responses."));
  u(Make("cache", B(true), "Cache static files."));
  u(Make("api-hosts", S(""), "API hosts, as csv."));
  u(Make("api-tls-allow-insecure", B(false), "Allow insecure TLS towards the API hosts."));
  u(Make("secure-cookies", B(true), "Set the Secure attribute on cookies."));
  u(Make("cookie-domain", S(""), "Cookie domain."));
  u(Make("browser-security-exclusions", S(""), "Paths excluded from browser security headers."));
  u(Make("sso-org-hosts", S(""), "Host to organization mappings (host=organization), as csv."));
  u(Make("enable-nats", B(false), "Connect to NATS."));
  // A ui-server-only https-port record defaulting to 8443, separate from router's https-port
  // record, which defaults to 8093.
  u(Make("https-port", I(8443), "HTTPS port to listen on."));
  u(Make("base-dir", S("/var/lib/corvane-helmix/corvane-helmix-ui-server/"),
         "Absolute path to base dir for generated files of the UI server."));
  u(Make("certificates", S(""), "Certificate IDs to serve, as csv."));
  // The ten nats-* records are appended in this order, which differs from their order in common.
  for (const char* n : {"nats-server", "nats-token", "nats-ca", "nats-client-cert",
                        "nats-client-key", "nats-insecure-tls", "nats-timeout",
                        "nats-reconnect-time", "nats-ping-interval", "nats-ping-outs"}) {
    u(find_common(n));
  }
  u(compile_timeout);
  // These common records come last, after compile_timeout, in an order of their own.
  for (const char* n :
       {"user", "group", "log", "log-timestamp", "version", "config", "generate-config"}) {
    u(find_common(n));
  }
  lists_["ui-server"] = ui;
  // Records 8080 as ui-server's http-port default apart from the shared http_port record. That
  // record keeps its own default of 8000, which api-gw also sees.
  componentDefaults_["ui-server"]["http-port"] = I(8080);

  // The name indices, in the order agent, router, API gateway, Quorvex, UI server.
  for (const char* c : {"agent", "router", "api-gw", "quorvex", "ui-server"}) {
    // index_ maps each component name to its records by Name, and a record held by several lists
    // is entered under each component. Every record also gets shortDescr copied from Descr. A
    // record held by all five lists, such as nats-token, is assigned five times with the same
    // text.
    for (Arg* a : lists_[c]) {
      index_[c][a->Name] = a;
      a->shortDescr = a->Descr;
    }
  }

  // The records with a typed accessor.
  auto key = [this](Key k, const char* component, const char* name) {
    // keyed_ is indexed by the Key enum value. index_[component][name] uses operator[], which
    // would insert and return a null entry for an absent name. Each pair below names a record that
    // is present in that component's list.
    keyed_[static_cast<size_t>(k)] = index_[component][name];
  };
  // The nats-* records are in all five lists but are looked up through router. Because they are
  // the same objects, each slot points at the record that agent, api-gw, quorvex and ui-server
  // hold too.
  key(Key::kNatsTimeout, "router", "nats-timeout");
  key(Key::kNatsReconnectTime, "router", "nats-reconnect-time");
  key(Key::kNatsServer, "router", "nats-server");
  key(Key::kNatsCA, "router", "nats-ca");
  key(Key::kNatsClientCert, "router", "nats-client-cert");
  key(Key::kNatsClientKey, "router", "nats-client-key");
  key(Key::kNatsInsecureTLS, "router", "nats-insecure-tls");
  key(Key::kNatsToken, "router", "nats-token");
  key(Key::kNatsPingInterval, "router", "nats-ping-interval");
  key(Key::kNatsPingOuts, "router", "nats-ping-outs");
  key(Key::kLog, "router", "log");
  // hb-rate and status-rate resolve to the records that router shares with agent.
  key(Key::kHbRate, "router", "hb-rate");
  key(Key::kStatusRate, "router", "status-rate");
  // cert and key are common records, so these slots also point at the ones ui-server picked up
  // through find_common.
  key(Key::kTLSCert, "router", "cert");
  key(Key::kTLSKey, "router", "key");
  // Agent-only records are looked up through agent.
  key(Key::kCorvaneHost, "agent", "corvane-host");
  key(Key::kCorvanePort, "agent", "corvane-port");
  key(Key::kVersion, "router", "version");
  key(Key::kGenConfigFile, "router", "generate-config");
  key(Key::kUser, "router", "user");
  key(Key::kGroup, "router", "group");
  key(Key::kConfigFile, "router", "config");
  key(Key::kPprof, "router", "enable-pprof");
  key(Key::kPprofHostPort, "router", "pprof");
  key(Key::kLogTimestamp, "router", "log-timestamp");
  key(Key::kPrivateToken, "router", "private-token");
  key(Key::kSecureCreateFSPerms, "router", "secure-create-fs-perms");
  key(Key::kTags, "router", "tags");
  key(Key::kLoadFromDisk, "router", "load-from-disk");
  key(Key::kIPv4, "router", "ipv4");
  key(Key::kIPv6, "router", "ipv6");
  key(Key::kMgmt, "router", "enable-mgmt");
  key(Key::kMgmtPort, "router", "mgmt-port");
  key(Key::kMgmtHost, "router", "mgmt-host");
  key(Key::kMgmtTLS, "router", "mgmt-tls");
  key(Key::kAgentInvalidationHost, "agent", "corvane-invalidation-host");
  key(Key::kAgentInvalidationPort, "agent", "corvane-invalidation-port");
  key(Key::kAgentName, "agent", "agent-name");
  key(Key::kStatsInterval, "router", "stats-interval");
  key(Key::kAgentBaseURL, "agent", "base-url");
  key(Key::kAgentCNAME, "agent", "cname");
  // base-dir, http-port, https-port and the other same-named records are looked up through router.
  // The slots therefore get router's own records and defaults, not the same-named records in other
  // lists.
  key(Key::kRouterBaseDir, "router", "base-dir");
  key(Key::kRouterName, "router", "router-name");
  key(Key::kRouterHTTPPort, "router", "http-port");
  key(Key::kRouterHTTPHost, "router", "http-host");
  key(Key::kRouterHTTPSPort, "router", "https-port");
  key(Key::kRouterHTTPSHost, "router", "https-host");
  key(Key::kRouterDNSPort, "router", "dns-port");
  key(Key::kRouterDNSHost, "router", "dns-host");
  key(Key::kRouterRequestLog, "router", "request-log");
  key(Key::kRouterUseHTTPRouting, "router", "http-routing");
  key(Key::kRouterUseHTTPSRouting, "router", "https-routing");
  key(Key::kRouterUseDNSRouting, "router", "dns-routing");
  key(Key::kRouterUseProxyHeaders, "router", "http-proxy-headers");
  key(Key::kRouterMmdbFile, "router", "mmdb-file");
  key(Key::kRouterMmdbASNFile, "router", "mmdb-asn-file");
  key(Key::kRouterMmdbFileWatcher, "router", "mmdb-file-watcher");
  key(Key::kRouterHistoryReaperInterval, "router", "history-reap-interval");
  key(Key::kRouterHistoryMaxEntries, "router", "history-max-entries");
  key(Key::kRouterDNSTLS, "router", "dns-tls");
  key(Key::kRouterEPGrace, "router", "endpoint-grace");
  key(Key::kRouterSOATTL, "router", "soa-ttl");
  key(Key::kRouterSOAMasterNS, "router", "soa-master-ns");
  key(Key::kRouterNS, "router", "ns");
  key(Key::kRouterSOAContact, "router", "soa-contact");
  key(Key::kRouterSOARefresh, "router", "soa-refresh");
  key(Key::kRouterSOARetry, "router", "soa-retry");
  key(Key::kRouterSOAExpire, "router", "soa-expire");
  key(Key::kRouterSOAMinimum, "router", "soa-minimum");
  key(Key::kRouterConcurrency, "router", "concurrency");
  key(Key::kRouterMaintHostPort, "router", "maint-host-port");
  key(Key::kRouterMaintFile, "router", "maint-file");
  // max-key-age exists only in the quorvex list, so it is looked up there.
  key(Key::kQuorvexMaxJWTKeyAge, "quorvex", "max-key-age");
  // Resolves to the single trusted-proxy-cidrs record that router shares with api-gw and
  // ui-server.
  key(Key::kTrustedProxyCIDRs, "router", "trusted-proxy-cidrs");
}

}  // namespace helmix::args
