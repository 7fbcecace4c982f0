#include "pkg/args/override.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/args/options.h"
#include "pkg/file/file.h"
#include "pkg/tokens/tokens.h"

namespace helmix::args {
namespace {

class OverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/override_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/override.json";
    ParseEnv env;
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.hostname = []() -> Result<std::string> { return std::string("host-1"); };
    env.interfaces = [] { return std::vector<HostInterface>{}; };
    env.out = [](std::string_view) {};
    env.err = [](std::string_view) {};
    Status s = opts_->ParseFlags(
        "router", {"-hb-rate=4s", "-nats-server=nats://user:secret@bus.example:4222"}, env);
    ASSERT_TRUE(s.ok()) << s.error().Text();
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static ds::Config Rec(std::string flag, std::string type, std::string value,
                        std::string from = "override", int64_t set = 0) {
    ds::Config c;
    c.Flag = std::move(flag);
    c.DataType = std::move(type);
    c.Override = std::move(value);
    c.HasOverride = true;
    c.SetFrom = std::move(from);
    c.ConfigSetID = set;
    c.Type = "router";
    return c;
  }
  std::string FileContent() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Arg& Opt(std::string_view name) { return *opts_->Find("router", name); }

  std::unique_ptr<Options> opts_ = std::make_unique<Options>();
  std::string dir_;
  std::string path_;
};

TEST_F(OverrideTest, RefusedMessagesLeaveTheFileAsItWas) {
  ASSERT_TRUE(opts_->WriteOverrideConfig("router", path_, {Rec("log", "string", "info")}).ok());
  const std::string before = FileContent();
  auto system_token = tokens::NewUID(0, tokens::TokenType::System);
  ASSERT_TRUE(system_token.ok());
  struct Row {
    std::vector<ds::Config> records;
    std::string error;
  };
  std::vector<Row> rows = {
      {{Rec("log", "string", "verbose")},
       "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet)."},
      {{Rec("mgmt-port", "int", "9000")}, "mgmt-port is not possible to override."},
      {{Rec("no-such-option", "string", "x")},
       "\"no-such-option\" is not a valid flag for type router"},
      {{Rec("db-pass", "string", "x")}, "\"db-pass\" is not a valid flag for type router"},
      {{Rec("soa-ttl", "time.duration", "soon")},
       "value must be a duration (e.g. 10s) for soa-ttl"},
      {{Rec("hb-rate", "time.duration", "0s")}, "heartbeat rate must be larger than 0s"},
      {{Rec("hb-rate", "string", "5s")},
       "\"string\" is not the data type of hb-rate (time.duration)"},
      {{Rec("request-log", "bool", "yes")},
       "value must be a boolean ('true' or 'false') for request-log"},
      {{Rec("latitude", "float64", "north")}, "value must be a float (e.g. 10.11) for latitude"},
      {{Rec("ipv4", "string", "10.0.0.1, ::1")}, "invalid IPv4 address:  ::1"},
      {{Rec("hb-rate", "time.duration", "5s"), Rec("soa-ttl", "time.duration", "soon")},
       "value must be a duration (e.g. 10s) for soa-ttl"},
      {{Rec("private-token", "string", "not a token!")}, ""},
      // The token is checked like every other record before it is decoded: a record that
      // would fail half-way through applying is refused here.
      {{Rec("hb-rate", "time.duration", "5s"), Rec("private-token", "int", "12")},
       "\"int\" is not the data type of private-token (string)"},
      {{Rec("log", "string", "info\nhb-rate = 1s")},
       "invalid value for log: line breaks and NUL characters are not allowed"},
      {{Rec("private-token", "string", std::string("x\0y", 3))},
       "invalid value for private-token: line breaks and NUL characters are not allowed"},
      {{Rec("private-token", "string", *system_token)},
       "Private-token was a \"system\" token, must be a \"private\" token"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.records.back().Flag + " " + r.records.back().Override);
    Status s = opts_->WriteOverrideConfig("router", path_, r.records);
    ASSERT_FALSE(s.ok());
    if (!r.error.empty()) {
      EXPECT_EQ(s.error().Text(), r.error);
    }
    EXPECT_EQ(FileContent(), before);
  }
  EXPECT_EQ(Opt("hb-rate").getVal().Text(), "4s");
}

TEST_F(OverrideTest, LifeCycle) {
  file::SetSecureCreatePerms(false);
  ds::Config removed = Rec("accounting", "bool", "true");
  std::vector<ds::Config> first = {Rec("hb-rate", "time.duration", "5s"),
                                   Rec("log", "string", "debug", "configset", 12), removed};
  ASSERT_TRUE(opts_->WriteOverrideConfig("router", path_, first).ok());
  file::SetSecureCreatePerms(true);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto n = opts_->LoadOverrideConfig("router", path_);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(opts_->Dur(Key::kHbRate), int64_t{5} * 1000000000);
  EXPECT_EQ(Opt("hb-rate").getFrom(), "override");
  EXPECT_EQ(opts_->Str(Key::kLog), "debug");
  auto settings = opts_->GetFlagSettings("router");
  EXPECT_EQ(settings["log"]["from"], "configset(12)");
  EXPECT_EQ(settings["log"]["value"], "debug");
  EXPECT_EQ(settings["hb-rate"]["from"], "override");
  EXPECT_EQ(settings["nats-token"]["value"], "[hidden]");
  EXPECT_EQ(settings["nats-server"]["value"], "nats://user:[hidden]@bus.example:4222");

  // Loading the same file again changes nothing.
  n = opts_->LoadOverrideConfig("router", path_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);

  // The next message keeps hb-rate without an override and no longer mentions log.
  ds::Config back = Rec("hb-rate", "time.duration", "");
  back.HasOverride = false;
  ASSERT_TRUE(opts_->WriteOverrideConfig("router", path_, {back}).ok());
  n = opts_->LoadOverrideConfig("router", path_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Opt("hb-rate").getVal().Text(), "4s");
  EXPECT_EQ(Opt("hb-rate").getFrom(), "argument");
  EXPECT_EQ(Opt("hb-rate").getConfigSetID(), 0);
  EXPECT_EQ(opts_->Str(Key::kLog), "debug");  // untouched by a file that does not name it
  EXPECT_EQ(Opt("log").getConfigSetID(), 12);
}

TEST_F(OverrideTest, PrivateTokenIsSetThoughNotOverridable) {
  auto token = tokens::NewUID(7, tokens::TokenType::Private);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(
      opts_->WriteOverrideConfig("router", path_, {Rec("private-token", "string", *token)}).ok());
  auto n = opts_->LoadOverrideConfig("router", path_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(opts_->Str(Key::kPrivateToken), *token);
  for (const ds::Config& c : opts_->GetCurrent("router")) {
    if (c.Flag == "private-token") {
      EXPECT_EQ(c.Value, "[hidden]");
      EXPECT_EQ(c.FallbackValue, "[hidden]");
      EXPECT_EQ(c.SetFrom, "override");
      EXPECT_EQ(c.FallbackSetFrom, "default");
    }
  }
}

TEST_F(OverrideTest, FileErrors) {
  auto missing = opts_->LoadOverrideConfig("router", dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "failed to read " + dir_ + "/none.json, open " + dir_ +
                                        "/none.json: no such file or directory");
  std::ofstream(path_) << "[{\"flag\": ";
  auto invalid = opts_->LoadOverrideConfig("router", path_);
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(*invalid, 0);
  std::ofstream(path_) << "[{\"flag\": 12}]";
  auto wrong = opts_->LoadOverrideConfig("router", path_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text().rfind("failed to unmarshal config from file " + path_ + ", ", 0),
            0u)
      << wrong.error().Text();
  auto sha = SHAForFileConfig(dir_ + "/none.json", "router");
  ASSERT_FALSE(sha.ok());
  EXPECT_EQ(sha.error().Text().rfind("failed to read " + dir_ + "/none.json, ", 0), 0u);
}

TEST_F(OverrideTest, WireFormAndDigests) {
  ds::Config c = Rec("log", "string", "debug");
  c.ID = 1;
  ASSERT_TRUE(opts_->WriteOverrideConfig("router", path_, {c}).ok());
  EXPECT_EQ(FileContent(),
            "[{\"id\":1,\"configSetID\":0,\"hasOverride\":true,\"type\":\"router\",\"name\":\"\","
            "\"flag\":\"log\",\"override\":\"debug\",\"value\":\"\",\"fallbackConfigSetID\":0,"
            "\"fallbackSetFrom\":\"\",\"dataType\":\"string\",\"setFrom\":\"override\","
            "\"detected\":null}]");

  EXPECT_EQ(SHAForConfig({}), "cbf29ce484222325");
  ds::Config log = Rec("log", "string", "debug");
  ds::Config hb = Rec("hb-rate", "time.duration", "5s");
  EXPECT_EQ(SHAForConfig({log}), "5bcc43849a7f9de3");
  EXPECT_EQ(SHAForConfig({hb, log}), "3e2446c607c66be7");
  // A larger ID comes first whatever the flag.
  hb.ID = 2;
  EXPECT_NE(SHAForConfig({hb, log}), "3e2446c607c66be7");

  ASSERT_TRUE(opts_
                  ->WriteOverrideConfig(
                      "router", path_,
                      {Rec("hb-rate", "time.duration", "5s"), Rec("log", "string", "debug")})
                  .ok());
  auto sha = SHAForFileConfig(path_, "router");
  ASSERT_TRUE(sha.ok());
  EXPECT_EQ(*sha, "3e2446c607c66be7");
}

TEST_F(OverrideTest, CurrentSettingsReport) {
  std::vector<ds::Config> cur = opts_->GetCurrent("router");
  ASSERT_EQ(cur.size(), 68u);
  EXPECT_EQ(cur[0].Flag, "nats-token");
  EXPECT_EQ(cur[0].Value, "[hidden]");
  for (const ds::Config& c : cur) {
    if (c.Flag == "nats-server") {
      EXPECT_EQ(c.Value, "nats://user:[hidden]@bus.example:4222");
      EXPECT_EQ(c.FallbackValue, "nats://user:[hidden]@bus.example:4222");
      EXPECT_EQ(c.SetFrom, "argument");
    }
    if (c.Flag == "hb-rate") {
      EXPECT_EQ(c.Value, "4s");
      EXPECT_EQ(c.DataType, "time.duration");
    }
    if (c.Flag == "router-name") {
      EXPECT_EQ(c.Detected, (ds::List<std::string>{"host-1"}));
    }
  }
  EXPECT_TRUE(opts_->GetCurrent("nobody").empty());
  EXPECT_TRUE(opts_->GetFlagSettings("nobody").empty());
}

TEST(GetOverride, ByDataType) {
  struct Row {
    const char* type;
    const char* text;
    const char* value;  // nullptr: refused; "" with kind none: unknown type
  };
  for (const Row& r : std::vector<Row>{
           {"int", "-12", "-12"},
           {"int", "0x10", nullptr},
           {"int32", "2147483648", nullptr},
           {"uint32", "4294967295", "4294967295"},
           {"uint", "-1", nullptr},
           {"bool", "T", "true"},
           {"float32", "10.11", "10.11"},
           {"float32", "1234567", "1.234567e+06"},
           {"float64", "1e3", "1000"},
           {"time.duration", "1h30m", "1h30m0s"},
           {"string", "", ""},
           {"complex128", "1", "<nil>"},
       }) {
    SCOPED_TRACE(std::string(r.type) + " " + r.text);
    ds::Config c;
    c.Flag = "x";
    c.DataType = r.type;
    c.Override = r.text;
    auto v = GetOverride(c);
    if (r.value == nullptr) {
      EXPECT_FALSE(v.ok());
    } else {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ(v->Text(), r.value);
    }
  }
}

}  // namespace
}  // namespace helmix::args
