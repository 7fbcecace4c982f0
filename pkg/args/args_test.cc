/*
 * Exercises option parsing end to end: the tables of each component, which of argument,
 * environment, INI file and default wins, warnings for unreadable values, the sources of the INI
 * file, refused characters, the check and fill hooks, help wrapping, deprecated and renamed names,
 * where warnings are printed, exit codes, and the generated configuration reading back. Most tests
 * parse through Harness into a fresh Options with a fake environment, host and output, so rows
 * cannot affect each other. The Accessors tests alone parse into the process-wide Global() set,
 * whose values then stay for the rest of the run.
 */
#include "pkg/args/args.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/args/flagset.h"
#include "pkg/args/options.h"

namespace helmix::args {
namespace {

// A parse against a fresh option set with a fake environment, host and output.
struct Harness {
  // Consulted by the fake getenv; a missing key reads as unset. A key present with an empty text
  // is handed through, and the parse itself treats it as unset.
  std::map<std::string, std::string> env;
  // The host name the fill hooks copy into router-name, ns and soa-master-ns when none is given.
  std::string hostname = "web-1";
  // Makes the host-name callback return an error, so hooks that need the host name fail the parse.
  bool hostname_fails = false;
  // One interface; its addresses and name become the detected values of ipv4, ipv6 and util-nics.
  std::vector<HostInterface> interfaces = {{"eth0", "192.0.2.10", "2001:db8::10"}};
  std::string out;
  std::string err;
  // Stays -1 unless the parse calls exit. The fake only records the code and does not end the
  // process, so the test can check it and the returned status together.
  int exit_code = -1;
  // A fresh set per Harness, so nothing parsed here reaches Global() or another row.
  std::unique_ptr<Options> opts = std::make_unique<Options>();

  // The component defaults to "router"; Rec and Text below look only in the router list, so other
  // components are read through opts->Find.
  Status Parse(std::vector<std::string> argv, std::string_view component = "router") {
    ParseEnv e;
    e.program = "corvane-router";
    e.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    e.hostname = [this]() -> Result<std::string> {
      if (hostname_fails) {
        return Error("no host name");
      }
      return hostname;
    };
    e.interfaces = [this] { return interfaces; };
    e.out = [this](std::string_view s) { out += s; };
    e.err = [this](std::string_view s) { err += s; };
    // Recording instead of exiting lets "-h" (code 0) and bad flags (code 2) be checked like any
    // other row.
    e.exit = [this](int code) { exit_code = code; };
    return opts->ParseFlags(component, argv, e);
  }
  // Dereferences Find's result without a check, so the name must exist in the router list.
  Arg& Rec(std::string_view name) { return *opts->Find("router", name); }
  // The current value's text form, e.g. "1m30s" for a duration or "8080" for an int.
  std::string Text(std::string_view name) { return Rec(name).getVal().Text(); }
};

// A file in a fresh temporary directory, removed with it.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in tmpl in place and returns that buffer, so dir_ copies it before
  // tmpl goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/args_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Removes the whole directory tree, including any file Write put there.
  ~TempDir() { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Fixes the router list's size and the positions of some options, since the help and the generated
// configuration follow this order. Find returns nullptr both for a component without options and
// for an option of another component.
TEST(OptionTable, ListsInOrderWithTypesAndFlags) {
  Options o;
  const auto& router = o.List("router");
  ASSERT_EQ(router.size(), 68u);
  EXPECT_EQ(router[0]->Name, "nats-token");
  EXPECT_EQ(router[24]->Name, "key");
  EXPECT_EQ(router[25]->Name, "ns");
  EXPECT_EQ(router[39]->Name, "router-name");
  EXPECT_EQ(router[67]->Name, "maint-file");
  // The agent and api-gw totals are sums; each has 25 more options than its own count.
  EXPECT_EQ(o.List("agent").size(), 25u + 41u);
  EXPECT_EQ(o.List("api-gw").size(), 25u + 9u);
  EXPECT_EQ(o.List("ui-server").size(), 45u);
  EXPECT_TRUE(o.List("proxy").empty());
  EXPECT_EQ(o.Find("proxy", "log"), nullptr);
  EXPECT_EQ(o.Find("router", "db-pass"), nullptr);
  ASSERT_NE(o.Find("quorvex", "db-pass"), nullptr);

  struct Row {
    const char* name;
    const char* type;
    const char* def;
    bool overridable, hidden, skip;
  };
  // Each row: name, type text, default text, and the overridable, hidden and skip flags. Durations
  // print in Go style, so 24h reads "24h0m0s".
  for (const Row& r : std::vector<Row>{
           {"nats-token", "string", "", false, true, false},
           {"nats-ping-interval", "time.duration", "2s", false, false, false},
           {"nats-ping-outs", "int", "2", false, false, false},
           {"config", "string", "", false, false, true},
           {"version", "bool", "false", false, false, true},
           {"log", "string", "warning", true, false, false},
           {"hb-rate", "time.duration", "3s", true, false, false},
           {"private-token", "string", "", false, true, false},
           {"longitude", "float64", "0", true, false, false},
           {"tags", "string", "", false, false, false},
           {"http-proxy-headers", "bool", "false", true, false, false},
           {"mmdb-file-watcher", "time.duration", "24h0m0s", false, false, false},
           {"soa-expire", "time.duration", "168h0m0s", true, false, false},
           {"concurrency", "int", "262144", false, false, false},
       }) {
    SCOPED_TRACE(r.name);
    Arg* a = o.Find("router", r.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getType(), r.type);
    EXPECT_EQ(a->Default.Text(), r.def);
    EXPECT_EQ(a->Overridable, r.overridable);
    EXPECT_EQ(a->hideValue, r.hidden);
    EXPECT_EQ(a->skip, r.skip);
  }
  // Shared records share their value; same-named records of other components do not.
  EXPECT_EQ(o.Find("router", "hb-rate"), o.Find("agent", "hb-rate"));
  EXPECT_EQ(o.Find("router", "trusted-proxy-cidrs"), o.Find("ui-server", "trusted-proxy-cidrs"));
  EXPECT_NE(o.Find("router", "base-dir"), o.Find("agent", "base-dir"));
}

// With no argument, variable or file, every source is "default", even for the three options filled
// from the host name.
TEST(ParseFlags, NoSourceGivesDefaultsAndHostFills) {
  Harness h;
  ASSERT_TRUE(h.Parse({}).ok());
  for (Arg* a : h.opts->List("router")) {
    SCOPED_TRACE(a->Name);
    EXPECT_EQ(a->getFrom(), "default");
    if (a->Name == "router-name" || a->Name == "ns" || a->Name == "soa-master-ns") {
      EXPECT_EQ(a->getVal().Text(), "web-1");
    } else {
      EXPECT_EQ(a->getVal(), a->Default);
    }
    // The start-up value is taken after the fill hooks, so it equals the filled value.
    EXPECT_EQ(a->originalVal(), a->getVal());
    EXPECT_EQ(a->originalFrom(), "default");
  }
  EXPECT_EQ(h.Rec("router-name").detected(), std::vector<std::string>{"web-1"});
  EXPECT_EQ(h.Rec("ipv4").detected(), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(h.Rec("ipv6").detected(), std::vector<std::string>{"2001:db8::10"});
  EXPECT_TRUE(h.out.empty());
  EXPECT_TRUE(h.err.empty());
}

// Each row gives one source setup and the winner's value and source. The order shown: argument,
// then environment, then file, then default.
TEST(ParseFlags, Precedence) {
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string ini;  // empty: no file
    const char* option;
    const char* value;
    const char* from;
  };
  // Both sections set log. The "global over router" row shows [global] winning (error); hb-rate is
  // only in [router] and is read from there.
  const std::string both = "[router]\nlog = info\nhb-rate = 7s\n[global]\nlog = error\n";
  std::vector<Row> rows = {
      {"argument over environment",
       {"-log", "error"},
       {{"CORVANE_HELMIX_LOG", "debug"}},
       "",
       "log",
       "error",
       "argument"},
      {"environment alone",
       {},
       {{"CORVANE_HELMIX_LOG", "debug"}},
       "",
       "log",
       "debug",
       "environment"},
      {"empty environment counts as unset",
       {},
       {{"CORVANE_HELMIX_LOG", ""}},
       "",
       "log",
       "warning",
       "default"},
      {"environment over file",
       {},
       {{"CORVANE_HELMIX_LOG", "debug"}},
       both,
       "log",
       "debug",
       "environment"},
      {"global over router", {}, {}, both, "log", "error", "file"},
      {"router section", {}, {}, both, "hb-rate", "7s", "file"},
      {"empty file value ignored", {}, {}, "[router]\nlog =\n", "log", "warning", "default"},
      {"section and key in other case",
       {},
       {},
       "[ROUTER]\nHB-Rate = 9s\n",
       "hb-rate",
       "9s",
       "file"},
      {"argument over file", {"--hb-rate=1s"}, {}, both, "hb-rate", "1s", "argument"},
      {"argument equal to default", {"-log=warning"}, {}, "", "log", "warning", "argument"},
      {"float from environment",
       {},
       {{"CORVANE_HELMIX_LATITUDE", "51.5"}},
       "",
       "latitude",
       "51.5",
       "environment"},
      {"int in hexadecimal", {"-dns-port", "0x1f90"}, {}, "", "dns-port", "8080", "argument"},
      {"bool from file", {}, {}, "[global]\ndns-routing = TRUE\n", "dns-routing", "true", "file"},
      {"other component's section ignored",
       {},
       {},
       "[agent]\nlog = debug\n",
       "log",
       "warning",
       "default"},
  };
  // A fresh Harness and TempDir per row keeps files and values from leaking between rows.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Harness h;
    h.env = r.env;
    TempDir dir;
    std::vector<std::string> argv = r.argv;
    if (!r.ini.empty()) {
      // The file goes first on the command line; the row's own arguments still win over it, as in
      // "argument over file".
      argv.insert(argv.begin(), {"-config", dir.Write("router.ini", r.ini)});
    }
    Status s = h.Parse(argv);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(h.Text(r.option), r.value);
    EXPECT_EQ(h.Rec(r.option).getFrom(), r.from);
    // The start-up source equals the current one because nothing changes the value after the
    // parse.
    EXPECT_EQ(h.Rec(r.option).originalFrom(), r.from);
    // The config option itself is given on the command line whenever a file is used.
    EXPECT_EQ(h.Rec("config").getFrom(), r.ini.empty() ? "default" : "argument");
  }
}

// An unreadable value is warned about and falls to zero. For hb-rate that zero then fails its
// check, so the environment's "fast" ends as a parse error.
TEST(ParseFlags, UnparsableValuesWarnAndFallToZero) {
  {
    Harness h;
    h.env["CORVANE_HELMIX_HB_RATE"] = "fast";
    Status s = h.Parse({});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "heartbeat rate must be larger than 0s");
    EXPECT_NE(h.out.find("\"fast\""), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("\"hb-rate\""), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("environment"), std::string::npos) << h.out;
  }
  {
    Harness h;
    TempDir dir;
    // Unlike hb-rate, concurrency has no check that refuses 0, so the parse succeeds, keeping the
    // source "file" with value 0.
    ASSERT_TRUE(h.Parse({"-config", dir.Write("r.ini", "[router]\nconcurrency = lots\n")}).ok());
    EXPECT_EQ(h.Text("concurrency"), "0");
    EXPECT_EQ(h.Rec("concurrency").getFrom(), "file");
    EXPECT_NE(h.out.find("\"lots\""), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("file"), std::string::npos) << h.out;
  }
}

// The file holds a valid log line, but one line without a separator drops the whole file, so log
// keeps its default.
TEST(ParseFlags, BadConfigFileIsIgnoredWhole) {
  Harness h;
  TempDir dir;
  std::string path = dir.Write("r.ini", "[router]\nlog = debug\nthis line has no separator\n");
  ASSERT_TRUE(h.Parse({"-config", path}).ok());
  EXPECT_EQ(h.Text("log"), "warning");
  EXPECT_EQ(h.Rec("log").getFrom(), "default");
  // A missing file is only a warning as well.
  Harness h2;
  ASSERT_TRUE(h2.Parse({"-config", dir.path() + "/missing.ini"}).ok());
}

// The child of a root start reads the INI file from the descriptor its parent handed over,
// even where the path itself cannot be opened (here: removed after the open).
TEST(ParseFlags, ConfigFileFromHandedDescriptor) {
  Harness h;
  TempDir dir;
  std::string path = dir.Write("r.ini", "[router]\nlog = debug\nconcurrency = 77\n");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  h.env[kConfigFDEnv] = std::to_string(fd);
  ASSERT_TRUE(h.Parse({"-config", path}).ok());
  EXPECT_EQ(h.Text("log"), "debug");
  EXPECT_EQ(h.Text("concurrency"), "77");
  EXPECT_EQ(h.Rec("log").getFrom(), "file");
  EXPECT_EQ(h.err, "");
  // fcntl failing on fd shows the descriptor was closed after being read once.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // read once and closed
  // A number that names no usable descriptor falls back to the path.
  Harness h2;
  std::string again = dir.Write("s.ini", "[router]\nlog = error\n");
  // "x" is no number, so the parse falls back to opening the path.
  h2.env[kConfigFDEnv] = "x";
  ASSERT_TRUE(h2.Parse({"-config", again}).ok());
  EXPECT_EQ(h2.Text("log"), "error");
}

// The INI file named by the environment when the command line names none; the command line
// first. The child of a root start parses the same sources as its parent did, without the
// parent's warnings, and gets the same values.
TEST(ParseFlags, ConfigFileFromTheEnvironmentAndTheChildsQuietParse) {
  TempDir dir;
  std::string env_file = dir.Write("env.ini", "[router]\nconcurrency = lots\nstatus-rate = 7s\n");
  std::string cli_file = dir.Write("cli.ini", "[router]\nstatus-rate = 9s\n");
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child" : "parent");
    Harness h;
    h.env["CORVANE_HELMIX_CONFIG"] = env_file;
    if (child) {
      // This variable marks the child; it silences the warnings but changes no value.
      h.env[kWarnedByParentEnv] = "true";
    }
    ASSERT_TRUE(h.Parse({"-accounting"}).ok());
    EXPECT_EQ(h.Text("status-rate"), "7s");
    EXPECT_EQ(h.Rec("status-rate").getFrom(), "file");
    EXPECT_EQ(h.Text("concurrency"), "0");
    EXPECT_EQ(h.out.find("WARNING: invalid value \"lots\"") != std::string::npos, !child) << h.out;
    EXPECT_EQ(h.out.find("WARNING: The flag \"-accounting\"") != std::string::npos, !child)
        << h.out;
  }
  Harness h;
  h.env["CORVANE_HELMIX_CONFIG"] = env_file;
  // A file named on the command line replaces the one from the environment: 9s instead of 7s.
  ASSERT_TRUE(h.Parse({"-config", cli_file}).ok());
  EXPECT_EQ(h.Text("status-rate"), "9s");
}

// A value with a line break or NUL would add a setting to the generated configuration and
// forge log lines: refused from every source, naming the option.
TEST(ParseFlags, LineBreaksAndNulInValuesAreRefused) {
  const std::string want = "invalid value for %s: line breaks and NUL characters are not allowed";
  auto error_for = [&](const char* name) {
    std::string w = want;
    // Builds the expected text by putting the option name where "%s" stands.
    return w.replace(w.find("%s"), 2, name);
  };
  struct Row {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string ini;  // written as the -config file when not empty
    const char* option;
  };
  const Row rows[] = {
      {{"-router-name=r1\nhb-rate = 1s"}, {}, "", "router-name"},
      {{"-tags", "a\rb"}, {}, "", "tags"},
      {{}, {{"CORVANE_HELMIX_MGMT_HOST", "x\ny"}}, "", "mgmt-host"},
      {{}, {{"CORVANE_HELMIX_HB_RATE", "5s\n"}}, "", "hb-rate"},
      {{}, {}, "[router]\nmgmt-host = a\rb\n", "mgmt-host"},
      {{}, {}, std::string("[router]\nmgmt-host = a\0b\n", 25), "mgmt-host"},
  };
  for (const Row& r : rows) {
    Harness h;
    h.env = r.env;
    TempDir dir;
    std::vector<std::string> argv = r.argv;
    if (!r.ini.empty()) {
      argv.push_back("-config");
      argv.push_back(dir.Write("r.ini", r.ini));
    }
    Status s = h.Parse(argv);
    ASSERT_FALSE(s.ok()) << r.option;
    EXPECT_EQ(s.error().Text(), error_for(r.option));
  }
}

// An empty argument for the server is refused, the token accepts one, and an empty variable counts
// as unset, so the server's default stays and the parse succeeds.
TEST(ParseFlags, MissingParameters) {
  Harness h;
  Status s = h.Parse({"-nats-server="});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "Missing parameter: nats-server ()");
  Harness h2;
  EXPECT_TRUE(h2.Parse({"-nats-token="}).ok());
  // An empty value from the environment does not count, so the default stays.
  Harness h3;
  h3.env["CORVANE_HELMIX_NATS_SERVER"] = "";
  EXPECT_TRUE(h3.Parse({}).ok());
}

// Runs the router's check and fill hooks one row at a time; the row's host name matters only for
// the rows that derive names.
TEST(ParseFlags, CheckAndFillHooks) {
  struct Row {
    std::vector<std::string> argv;
    std::string hostname;
    const char* error;  // empty: accepted
  };
  // IPv4 lists accept empty pieces. In the error for " ::1" the space is kept, giving two spaces
  // after the colon. Tags accept a trailing comma but refuse a space or a leading dash. "___"
  // yields no router name unless one is given.
  std::vector<Row> rows = {
      {{"-log=verbose"},
       "h",
       "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet)."},
      {{"-log=DEBUG"}, "h", ""},
      {{"-hb-rate=0s"}, "h", "heartbeat rate must be larger than 0s"},
      {{"-ipv4=10.0.0.1,,10.0.0.2"}, "h", ""},
      {{"-ipv4=10.0.0.1, ::1"}, "h", "invalid IPv4 address:  ::1"},
      {{"-ipv4= 10.0.0.3"}, "h", ""},
      {{"-ipv6=10.0.0.1"}, "h", "invalid IPv6 address: 10.0.0.1"},
      {{"-ipv6=2001:db8::1,::1"}, "h", ""},
      {{"-tags=EU,Storage"}, "h", ""},
      {{"-tags=EU,"}, "h", ""},
      {{"-tags=EU, Storage"},
       "h",
       "tag names must start with an alphanumeric character and can only include alphanumerics "
       "and characters: -(dash) _(underscore)  Storage is not"},
      {{"-tags=-x"},
       "h",
       "tag names must start with an alphanumeric character and can only include alphanumerics "
       "and characters: -(dash) _(underscore) -x is not"},
      {{"-router-name=bad_name"},
       "h",
       "router name validation failed, bad_name is not a valid name"},
      {{},
       "___",
       "cannot derive a valid router name from hostname \"___\", try to set the router name "
       "manually"},
      {{"-router-name=r1"}, "___", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv.empty() ? r.hostname : r.argv[0]);
    Harness h;
    h.hostname = r.hostname;
    Status s = h.Parse(r.argv);
    if (*r.error == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), r.error);
    }
  }

  Harness sanitized;
  sanitized.hostname = "web_01.local";
  ASSERT_TRUE(sanitized.Parse({}).ok());
  // Both the underscore and the dot become dashes in the derived router name.
  EXPECT_EQ(sanitized.Text("router-name"), "web-01-local");
  EXPECT_EQ(sanitized.Text("ns"), "web_01.local");  // the name server is not sanitised
  EXPECT_EQ(sanitized.Rec("router-name").getFrom(), "default");

  Harness ns;
  // soa-master-ns follows the name server given on the command line.
  ASSERT_TRUE(ns.Parse({"-ns", "ns1"}).ok());
  EXPECT_EQ(ns.Text("soa-master-ns"), "ns1");

  Harness nohost;
  // The router name is given, but the name server still needs the host name, so the failing host
  // name fails the parse.
  nohost.hostname_fails = true;
  Status s = nohost.Parse({"-router-name=r1"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "name Server required, tried to use hostname but failed, no host name");
}

// Help is rewritten at parse time. Every line starts with a space, and a line may run up to ten
// characters past 74 because a word that would pass 73 moves down. The last line names the
// environment variable.
TEST(ParseFlags, HelpTextWrapsWithEnvironmentLine) {
  Harness h;
  ASSERT_TRUE(h.Parse({}).ok());
  const std::string& d = h.Rec("history-max-entries").Descr;
  EXPECT_EQ(d.substr(0, 9), " Max numb");
  EXPECT_NE(d.find("\n [ENV: CORVANE_HELMIX_HISTORY_MAX_ENTRIES]"), std::string::npos);
  size_t start = 0;
  while (start < d.size()) {
    size_t end = d.find('\n', start);
    std::string line = d.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_EQ(line[0], ' ');
    EXPECT_LE(line.size(), 74u + 10u) << line;  // a line breaks before a word would pass 73
    start = end == std::string::npos ? d.size() : end + 1;
  }
  // The short help keeps the text on one line for the generated configuration.
  EXPECT_EQ(h.Rec("history-max-entries").shortDescr.find('\n'), std::string::npos);
  // A second parse leaves the wrapped text as it was.
  std::string first = d;
  // A second parse on the same set must not wrap the already wrapped text again.
  ASSERT_TRUE(h.Parse({}).ok());
  EXPECT_EQ(h.Rec("history-max-entries").Descr, first);
}

TEST(ParseFlags, RemovedAndFormerNames) {
  Harness h;
  // Log ends up "info", so "yes" was taken as the argument of the removed "-accounting" and did
  // not end the flags. The removed flag given with "--" is named with one dash in its warning.
  ASSERT_TRUE(h.Parse({"-accounting", "yes", "-log=info", "--agent-stats-filter=x"}).ok());
  EXPECT_EQ(h.out,
            "WARNING: The flag \"-accounting\" has been DEPRECATED and is no longer used.\n"
            "WARNING: The flag \"-agent-stats-filter\" has been DEPRECATED and is no longer "
            "used.\n");
  EXPECT_EQ(h.Text("log"), "info");

  Harness ui;
  // On ui-server, "-no-tls" sets secure-cookies to false, and the two former origin lists merge
  // into trusted-origins joined by a comma.
  ASSERT_TRUE(ui.Parse({"-no-tls", "-csrf-trusted-origins", "a.example", "-cors-allowed-origins",
                        "b.example", "-csrf"},
                       "ui-server")
                  .ok());
  EXPECT_EQ(ui.opts->Find("ui-server", "secure-cookies")->getVal().Text(), "false");
  EXPECT_EQ(ui.opts->Find("ui-server", "trusted-origins")->getVal().Text(), "a.example,b.example");
  EXPECT_NE(ui.out.find("WARNING: The flag \"-no-tls\" has been renamed to \"-secure-cookies\""),
            std::string::npos);
  EXPECT_NE(ui.out.find("\"-csrf\" has been DEPRECATED"), std::string::npos);
  // The ui-server's http-port default differs from the router's, since it is a record of its own.
  EXPECT_EQ(ui.opts->Find("ui-server", "http-port")->getVal().Text(), "8080");

  Harness both;
  // When the new and the former name are both given, the new one wins and a warning says the
  // former was ignored.
  ASSERT_TRUE(both.Parse({"-app-log-level=debug", "-log=error"}, "ui-server").ok());
  EXPECT_EQ(both.opts->Find("ui-server", "log")->getVal().Text(), "error");
  EXPECT_NE(both.out.find("WARNING: \"-log\" was also given, the deprecated equivalent was "
                          "ignored.\n"),
            std::string::npos);

  Harness env;
  // A renamed environment variable is still read, keeps the source "environment" and prints a
  // rename warning.
  env.env["CORVANE_UI_SERVER_NO_TLS"] = "TRUE";
  ASSERT_TRUE(env.Parse({}, "ui-server").ok());
  EXPECT_EQ(env.opts->Find("ui-server", "secure-cookies")->getVal().Text(), "false");
  EXPECT_EQ(env.opts->Find("ui-server", "secure-cookies")->getFrom(), "environment");
  EXPECT_EQ(env.out,
            "WARNING: The environment variable \"CORVANE_UI_SERVER_NO_TLS\" has been renamed to "
            "\"CORVANE_HELMIX_SECURE_COOKIES\", please update your configuration.\n");
}

// The parse's warnings go to standard output with the log; when it prints the generated
// configuration there, they go to standard error instead, and standard output is the INI file
// alone, which reads back.
TEST(ParseFlags, WarningsLeaveTheGeneratedConfigurationAlone) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.ini";
  const std::vector<std::string> warnings = {
      "WARNING: The flag \"-accounting\" has been DEPRECATED and is no longer used.\n",
      "WARNING: invalid value \"lots\" for option \"concurrency\" from environment",
      "WARNING: open " + missing + ": no such file or directory\n"};
  Harness run;
  run.env["CORVANE_HELMIX_CONCURRENCY"] = "lots";
  ASSERT_TRUE(run.Parse({"-accounting", "-config", missing}).ok());
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find(warnings[0]), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(warnings[1]), std::string::npos) << run.out;
  // (The file's warning is a log line, written by the logger.)

  Harness gen;
  gen.env["CORVANE_HELMIX_CONCURRENCY"] = "lots";
  // Output starts with the header comment and contains no warning, so it can be saved as a file as
  // it is.
  ASSERT_TRUE(gen.Parse({"-accounting", "-config", missing, "-generate-config"}).ok());
  EXPECT_EQ(gen.out.rfind("# Arguments that supports override via API", 0), 0u) << gen.out;
  EXPECT_EQ(gen.out.find("WARNING"), std::string::npos) << gen.out;
  for (const std::string& w : warnings) {
    EXPECT_NE(gen.err.find(w), std::string::npos) << w << "\n" << gen.err;
  }
  std::string ini = dir.Write("generated.ini", gen.out);
  Harness back;
  // Reading the generated file prints nothing, and the value that fell to zero comes back as a
  // file value.
  ASSERT_TRUE(back.Parse({"-config", ini}).ok());
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(back.out, "");
  EXPECT_EQ(back.Rec("concurrency").getFrom(), "file");
}

// Each row gives the exit code (2 for a usage error, 0 for help, -1 when parsing went on) and the
// first line on standard error.
TEST(ParseFlags, CommandLineOutcomes) {
  struct Row {
    std::vector<std::string> argv;
    int exit_code;         // -1: parsing went on
    const char* err_line;  // first line on standard error
  };
  // "--" and a non-flag argument both end flag parsing, so the following "-nope" is never looked
  // at and the parse succeeds.
  std::vector<Row> rows = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-hb-rate"}, 2, "flag needs an argument: -hb-rate"},
      {{"-hb-rate=soon"}, 2, "invalid value \"soon\" for flag -hb-rate: parse error"},
      {{"-dns-routing=maybe"}, 2, "invalid boolean value \"maybe\" for -dns-routing: parse error"},
      {{"---log=info"}, 2, "bad flag syntax: ---log=info"},
      {{"-h"}, 0, "Usage of corvane-router:"},
      {{"--help"}, 0, "Usage of corvane-router:"},
      {{"--", "-nope"}, -1, ""},
      {{"stray", "-nope"}, -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv[0]);
    Harness h;
    Status s = h.Parse(r.argv);
    EXPECT_EQ(h.exit_code, r.exit_code);
    EXPECT_EQ(s.ok(), r.exit_code == -1);
    EXPECT_EQ(h.err.substr(0, h.err.find('\n')), r.err_line);
    if (r.exit_code >= 0) {
      // For every exit, the usage listing is printed as well, shown by hb-rate's line with its
      // type.
      EXPECT_NE(h.err.find("  -hb-rate duration\n"), std::string::npos);
    }
  }
  Harness b;
  // One undefined flag after valid ones still fails the whole parse.
  ASSERT_TRUE(b.Parse({"-dns-routing", "-http-routing=false", "-log", "info", "-x"}).ok() == false);
  Harness c;
  ASSERT_TRUE(c.Parse({"-dns-routing", "-http-routing=false", "-log", "info"}).ok());
  EXPECT_EQ(c.Text("dns-routing"), "true");
  EXPECT_EQ(c.Text("http-routing"), "false");
  EXPECT_EQ(c.Text("log"), "info");
  // A bool flag never takes the next argument as its value: "false" ends the flags.
  Harness d;
  ASSERT_TRUE(d.Parse({"-dns-routing", "false", "-log=info"}).ok());
  EXPECT_EQ(d.Text("dns-routing"), "true");
  EXPECT_EQ(d.Text("log"), "warning");
}

// Generates the configuration after setting several options, then reads the file on another host
// and compares every option that is not skipped.
TEST(ParseFlags, GeneratedConfigurationReadsBack) {
  Harness h;
  ASSERT_TRUE(h.Parse({"-generate-config", "-log=info", "-latitude=51.5", "-nats-token=tok",
                       "-hb-rate=90s", "-dns-routing"})
                  .ok());
  const std::string& cfg = h.out;
  EXPECT_EQ(cfg.substr(0, cfg.find("[router]")),
            "# Arguments that supports override via API will have highest precedence,\n"
            "# then arguments given to the binary followed by environment variables and last "
            "from the configuration file.\n");
  // Each option is preceded by its one-line help as a comment; 90s is written in Go style as
  // 1m30s.
  EXPECT_NE(cfg.find("\n# Heartbeat sending rate.\nhb-rate = 1m30s\n\n"), std::string::npos);
  EXPECT_NE(cfg.find("\nlatitude = 51.5\n"), std::string::npos);
  EXPECT_NE(cfg.find("\nnats-token = tok\n"), std::string::npos);
  // The derived router name is written out, so reading back on "other-host" keeps "web-1" instead
  // of deriving a new name.
  EXPECT_NE(cfg.find("\nrouter-name = web-1\n"), std::string::npos);
  EXPECT_EQ(cfg.find("\nconfig = "), std::string::npos);
  EXPECT_EQ(cfg.find("\nversion = "), std::string::npos);
  // The file ends with an empty line.
  EXPECT_EQ(cfg.substr(cfg.size() - 2), "\n\n");

  TempDir dir;
  std::string path = dir.Write("gen.ini", cfg);
  Harness back;
  back.hostname = "other-host";
  ASSERT_TRUE(back.Parse({"-config", path}).ok());
  for (Arg* a : h.opts->List("router")) {
    if (a->skip) {
      continue;
    }
    SCOPED_TRACE(a->Name);
    Arg& b = back.Rec(a->Name);
    EXPECT_EQ(b.getVal(), a->getVal());
    // An empty value in the file is ignored, so options whose text is empty keep the source
    // "default".
    EXPECT_EQ(b.getFrom(), a->getVal().Text().empty() ? "default" : "file");
  }
}

// The check hooks of the agent, the component that has db-pass, api-gw and ui-server. A row with
// an empty error must parse.
TEST(ParseFlags, OtherComponentsHooks) {
  struct Row {
    const char* component;
    std::vector<std::string> argv;
    const char* error;  // empty: accepted
  };
  // Certificate IDs are split at commas, with spaces and empty pieces passed over, so "3, 4,,3"
  // fails only on the repeated 3. Host mappings ignore case, a trailing dot and a port, so
  // "A.Example.:443" repeats "a.example".
  std::vector<Row> rows = {
      {"agent", {"-corvane-host=bad host"}, "bad host is not a valid corvane host and port"},
      {"agent", {"-corvane-port=70000"}, "port number must be larger than 0 and less than 65535"},
      {"agent",
       {"-corvane-invalidation-host=a b"},
       "a b is not a valid invalidation host and port"},
      {"agent", {"-base-url=cache.example"}, "baseURL must start with a scheme"},
      {"agent",
       {"-base-url=http://cache.example/%zz"},
       "not a valid BaseURL, parse \"http://cache.example/%zz\": invalid URL escape \"%zz\""},
      {"agent", {"-base-url=http://cache.example:8080"}, ""},
      {"agent", {"-cname= 10.0.0.1"}, "invalid CNAME, it cannot be a IP address"},
      {"agent",
       {"-agent-name=bad_name"},
       "agent name validation failed, bad_name is not a valid name"},
      {"quorvex", {"-max-key-age=30m"}, "max-key-age must be at least one hour"},
      {"quorvex", {"-max-key-age=2h"}, ""},
      {"ui-server", {"-certificates=3, 4,,3"}, "certificate ID 3 is listed more than once"},
      {"ui-server", {"-certificates=0"}, "certificate ID must be a positive number, got 0"},
      {"ui-server", {"-certificates=x1"}, "\"x1\" is not a valid certificate ID"},
      {"ui-server",
       {"-sso-org-hosts=a.example=org1, A.Example.:443=org2"},
       "host \"a.example\" is mapped more than once"},
      {"ui-server",
       {"-sso-org-hosts=a.example"},
       "\"a.example\" is not a valid host=organization mapping"},
      {"ui-server",
       {"-x-frame-options=allow"},
       "\"allow\" is not a valid x-frame-options, use deny, sameorigin or an empty value"},
      {"ui-server", {"-x-frame-options=SameOrigin", "-csp="}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv[0]);
    Harness h;
    Status s = h.Parse(r.argv, r.component);
    if (*r.error == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), r.error);
    }
  }

  Harness agent;
  agent.hostname = "web_01.local";
  // A "host:port" value fills the agent's host and port and the invalidation and admin options.
  // The agent name is derived like the router name.
  ASSERT_TRUE(agent.Parse({"-corvane-host=cache.example:6090"}, "agent").ok());
  auto val = [&agent](const char* c, const char* n) {
    return agent.opts->Find(c, n)->getVal().Text();
  };
  EXPECT_EQ(val("agent", "corvane-host"), "cache.example");
  EXPECT_EQ(val("agent", "corvane-port"), "6090");
  EXPECT_EQ(val("agent", "corvane-invalidation-host"), "cache.example");
  EXPECT_EQ(val("agent", "corvane-invalidation-port"), "6090");
  EXPECT_EQ(val("agent", "corvane-admin-host"), "cache.example");
  EXPECT_EQ(val("agent", "agent-name"), "web-01-local");
  EXPECT_EQ(agent.opts->Find("agent", "util-nics")->detected(), std::vector<std::string>{"eth0"});

  Harness gw;
  // On api-gw, the external host and port default to the HTTP host and port given.
  ASSERT_TRUE(gw.Parse({"-http-host=gw.example", "-http-port=9000"}, "api-gw").ok());
  EXPECT_EQ(gw.opts->Find("api-gw", "external-host")->getVal().Text(), "gw.example");
  EXPECT_EQ(gw.opts->Find("api-gw", "external-port")->getVal().Text(), "9000");

  Harness ui;
  // The old boolean forms are taken with a warning each: "TRUE" for csp keeps its default policy,
  // and "false" for x-frame-options becomes an empty value.
  ASSERT_TRUE(ui.Parse({"-csp=TRUE", "-x-frame-options=false"}, "ui-server").ok());
  EXPECT_EQ(ui.opts->Find("ui-server", "csp")->getVal(),
            ui.opts->Find("ui-server", "csp")->Default);
  EXPECT_EQ(ui.opts->Find("ui-server", "x-frame-options")->getVal().Text(), "");
  EXPECT_EQ(ui.out,
            "WARNING: \"TRUE\" as a value of -csp is deprecated, -csp now takes the policy "
            "itself.\n"
            "WARNING: \"false\" as a value of -x-frame-options is deprecated, use an empty value "
            "to disable the header.\n");
}

// Uses a fresh set that was never parsed, so a record's value is only what setVal stored.
TEST(Arg, SetValConvertsOrDrops) {
  Options o;
  Arg* port = o.Find("router", "dns-port");
  port->setVal(Value::Int64(53));
  // The int option stores the 64-bit value as an int, and GetInt reads it from the scalar copy.
  EXPECT_EQ(port->getVal(), Value::Int(53));
  EXPECT_EQ(port->GetInt(), 53);
  port->setVal(Value::Int32(54));
  EXPECT_EQ(port->getVal(), Value::Int(54));
  port->setVal(Value::Uint64(55));
  // A uint64 is no int kind, so it is dropped and 54 stays.
  EXPECT_EQ(port->getVal(), Value::Int(54));
  Arg* lat = o.Find("router", "latitude");
  lat->setVal(Value::Float32(1.5f));
  EXPECT_EQ(lat->getVal(), Value::Float64(1.5));
  EXPECT_EQ(lat->GetFloat(), 1.5);
  Arg* dns = o.Find("router", "dns-routing");
  dns->setVal(Value::Bool(true));
  dns->setVal(Value::String("true"));
  dns->setVal(Value());
  // A text "true" and an empty value are both dropped, so the bool keeps true.
  EXPECT_EQ(dns->getVal(), Value::Bool(true));
  Arg* rate = o.Find("router", "hb-rate");
  rate->setVal(Value::Int64(5));
  // An int64 is no duration, so the never-parsed record still has no value.
  EXPECT_FALSE(rate->getVal().has_value());
}

// Parses into the process-wide set, so the accessors read these values; what this test stores
// there stays for the rest of the run.
TEST(Accessors, ReadTheProcessWideSet) {
  ParseEnv env;
  env.hostname = []() -> Result<std::string> { return std::string("acc-host"); };
  env.interfaces = [] { return std::vector<HostInterface>{}; };
  env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  ASSERT_TRUE(Global()
                  .ParseFlags("router",
                              {"-status-rate=-5s", "-stats-interval", "-1m", "-hb-rate=5s",
                               "-tags=EU,", "-soa-contact=me.example.org", "-latitude=2.25"},
                              env)
                  .ok());
  // Both negative rates read as zero; "-stats-interval" takes "-1m" as its separate argument.
  EXPECT_EQ(GetStatusRate(), std::chrono::nanoseconds::zero());
  EXPECT_EQ(GetStatsInterval(), std::chrono::nanoseconds::zero());
  EXPECT_EQ(GetHbRate(), std::chrono::seconds(5));
  // The trailing comma leaves an empty tag.
  EXPECT_EQ(GetStaticTags(), (std::vector<std::string>{"EU", ""}));
  EXPECT_EQ(GetRouterSOAContact(), "me.example.org");
  EXPECT_EQ(GetRouterNS(), "acc-host");
  EXPECT_EQ(GetRouterName(), "acc-host");
  // Values not given are the router defaults, and ns and router-name come from the fake host name.
  EXPECT_EQ(GetRouterDNSPort(), 8091);
  EXPECT_TRUE(GetRouterUseHTTPRouting());
  EXPECT_FALSE(GetRouterUseProxyHeaders());
  // A text record's scalar copy is 0, which reads as 0.0.
  EXPECT_EQ(Global().Float(Key::kTags), 0.0);  // a text option has no scalar
  EXPECT_EQ(Global().Rec(Key::kTags).Name, "tags");
  // An override stored in the set is seen by the accessor at its next call.
  Global().SetValForFlag("http-proxy-headers", Value::Bool(true), "override", "router", 0);
  EXPECT_TRUE(GetRouterUseProxyHeaders());

  for (auto [text, tags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"", {}}, {"EU,Storage", {"EU", "Storage"}}, {",", {"", ""}}}) {
    // Each override replaces the text, and the tags are split again at the next read: "" gives
    // none and "," gives two empty tags.
    Global().SetValForFlag("tags", Value::String(text), "override", "router", 0);
    EXPECT_EQ(GetStaticTags(), tags) << text;
  }
}

// Four readers run while two options are overwritten 20000 times each. A text of 200 or 300
// characters and a duration of 1 or 2 must always be read whole, never mixed or torn.
TEST(Accessors, ReadsSeeWholeValuesWhileOverridden) {
  Options o;
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  // Setting the first values before the readers start ensures they never see an empty record.
  o.SetValForFlag("soa-contact", Value::String(a), "override", "router", 0);
  o.SetValForFlag("soa-ttl", Value::Duration(1), "override", "router", 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The text is read under the record's lock, and the duration from the atomic scalar copy.
        std::string v = o.Str(Key::kRouterSOAContact);
        int64_t d = o.Dur(Key::kRouterSOATTL);
        if ((v != a && v != b) || (d != 1 && d != 2)) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    o.SetValForFlag("soa-contact", Value::String(i % 2 == 0 ? b : a), "override", "router", 0);
    o.SetValForFlag("soa-ttl", Value::Duration(i % 2 == 0 ? 2 : 1), "override", "router", 0);
  }
  stop = true;
  for (auto& r : readers) {
    r.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

// Each row: option type, source text, and the text form of the parsed value, or nullptr when
// refused.
TEST(Values, SyntaxOfTheSources) {
  struct Row {
    OptType type;
    const char* text;
    const char* parsed;  // nullptr: refused
  };
  // Bools take 1, F and True but not yes or mixed case like tRUE. Ints take 0x, 0o, 0b and a
  // leading 0 for octal ("017" is 15) and refuse 2^63. Floats refuse NaN. A duration needs a unit
  // except for 0, and 1.5h prints as "1h30m0s".
  for (const Row& r : std::vector<Row>{
           {OptType::kBool, "1", "true"},
           {OptType::kBool, "F", "false"},
           {OptType::kBool, "True", "true"},
           {OptType::kBool, "yes", nullptr},
           {OptType::kBool, "tRUE", nullptr},
           {OptType::kInt, "-42", "-42"},
           {OptType::kInt, "0x1F", "31"},
           {OptType::kInt, "0o17", "15"},
           {OptType::kInt, "017", "15"},
           {OptType::kInt, "0b101", "5"},
           {OptType::kInt, "1.5", nullptr},
           {OptType::kInt, "", nullptr},
           {OptType::kInt, "9223372036854775808", nullptr},
           {OptType::kFloat64, "-1.5e3", "-1500"},
           {OptType::kFloat64, ".5", "0.5"},
           {OptType::kFloat64, "1e", nullptr},
           {OptType::kFloat64, "nan", nullptr},
           {OptType::kDuration, "1m30s", "1m30s"},
           {OptType::kDuration, "1.5h", "1h30m0s"},
           {OptType::kDuration, "300ms", "300ms"},
           {OptType::kDuration, "0", "0s"},
           {OptType::kDuration, "10", nullptr},
       }) {
    SCOPED_TRACE(r.text);
    auto v = ParseAs(r.type, r.text);
    if (r.parsed == nullptr) {
      EXPECT_FALSE(v.ok());
    } else {
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->Text(), r.parsed);
    }
  }
}

}  // namespace
}  // namespace helmix::args
