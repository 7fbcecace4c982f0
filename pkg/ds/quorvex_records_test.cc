#include "pkg/ds/quorvex_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "pkg/ds/catalogue.h"
#include "pkg/ds/filler_test.h"
#include "pkg/ds/reports.h"

namespace helmix::ds {
namespace {

constexpr int64_t kMs = 1000000;

TEST(QuorvexRecords, RoundTripFilledAndSparse) {
  for (Fill mode : {Fill::kFull, Fill::kSparse}) {
    ExpectRoundTrip(Filled<Account>(mode));
    ExpectRoundTrip(Filled<ACMEAccount>(mode));
    ExpectRoundTrip(Filled<Org>(mode));
    ExpectRoundTrip(Filled<Perm>(mode));
    ExpectRoundTrip(Filled<Session>(mode));
    ExpectRoundTrip(Filled<CustomSession>(mode));
    ExpectRoundTrip(Filled<PrivateToken>(mode));
    ExpectRoundTrip(Filled<SharedToken>(mode));
    ExpectRoundTrip(Filled<LogEntry>(mode));
    ExpectRoundTrip(Filled<CCLGroup>(mode));
    ExpectRoundTrip(Filled<Deploy>(mode));
    ExpectRoundTrip(Filled<DeployLog>(mode));
    ExpectRoundTrip(Filled<FileVersion>(mode));
    ExpectRoundTrip(Filled<File>(mode));
    ExpectRoundTrip(Filled<GitRepo>(mode));
    ExpectRoundTrip(Filled<RollingUpgrade>(mode));
    ExpectRoundTrip(Filled<RouterState>(mode));
    ExpectRoundTrip(Filled<Command>(mode));
    ExpectRoundTrip(Filled<ConfigSet>(mode));
    ExpectRoundTrip(Filled<BasicInvalidationRequest>(mode));
    ExpectRoundTrip(Filled<Invalidation>(mode));
    ExpectRoundTrip(Filled<AgentInvalidation>(mode));
    ExpectRoundTrip(Filled<Role>(mode));
  }
  // Secrets are never written: they have no key. (The filled records above hold them, and the
  // round trip compares records whose secrets were left empty by reading.)
}

// The texts a Go peer writes for these records: keys in declaration order, null for lists and
// times never set, {} for an absent string map, durations as text, times in their own zone.
TEST(QuorvexRecords, GoTextForms) {
  EXPECT_EQ(MustJSON(DeployLog{}),
            R"({"id":0,"cclGroupId":0,"mainFile":{"fileId":0,"version":0},"includes":null,)"
            R"("time":null})");
  EXPECT_EQ(MustJSON(Account{}),
            R"({"id":0,"name":"","type":0,"email":"","uid":"","locked":false,"mfaEnabled":false,)"
            R"("attributes":{},"roleId":0,"createdAt":null,"updatedAt":null})");
  RollingUpgrade r;
  r.ID = 3;
  r.GitSHA = "abc";
  r.Files = List<UniqID>{{{1, 2}}};
  r.Agents = List<RollingUpgradeAgent>::Empty();
  r.Interval = Duration(90 * 1000 * kMs);
  r.AutoApply = true;
  r.CreatedAt = Time::FromUnix(1700000000, 120000000).WithOffset(3600);
  const std::string want =
      R"({"id":3,"cclGroupId":0,"gitSha":"abc","files":[{"fileId":1,"version":2}],"agents":[],)"
      R"("interval":"1m30s","autoApply":true,"paused":false,)"
      R"("createdAt":"2023-11-14T23:13:20.12+01:00","updatedAt":null})";
  EXPECT_EQ(MustJSON(r), want);

  // Read as a peer may write it: keys in another case, a duration as a number of nanoseconds,
  // members not given keep their values.
  RollingUpgrade back;
  back.Paused = true;
  ASSERT_TRUE(FromJSON(R"({"ID":3,"GITSHA":"abc","files":[{"FileId":1,"version":2}],"agents":[],)"
                       R"("interval":9e10,"autoApply":true,"paused":false,)"
                       R"("createdAt":"2023-11-14T23:13:20.120+01:00"})",
                       back)
                  .ok());
  EXPECT_EQ(MustJSON(back), want);
}

// A value of the wrong kind anywhere, nested records and lists included, fails the document.
TEST(QuorvexRecords, DecodeErrors) {
  const struct {
    const char* json;
    const char* error;
  } deploy_logs[] = {
      {R"({"mainFile":{"fileId":"1"}})",
       R"(json: cannot unmarshal string into field "fileId" of another kind)"},
      {R"({"id":1.5})", R"(json: cannot unmarshal number 1.5 into field "id" of another kind)"},
      {R"({"includes":{"fileId":1}})",
       R"(json: cannot unmarshal object into field "includes" of another kind)"},
      {R"({"includes":[{"version":true}]})",
       R"(json: cannot unmarshal bool into field "version" of another kind)"},
      {R"({"time":1700000000})", "Time.UnmarshalJSON: input is not a JSON string"},
  };
  for (const auto& c : deploy_logs) {
    DeployLog d;
    Status st = FromJSON(c.json, d);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  const struct {
    const char* json;
    const char* error;
  } others[] = {
      {R"({"interval":true})", "invalid duration true"},
      {R"({"interval":null})", "invalid duration <nil>"},
      {R"({"interval":"90"})", R"(time: missing unit in duration "90")"},
      {R"({"agents":[{"status":"2"}]})",
       R"(json: cannot unmarshal string into field "status" of another kind)"},
      {R"({"files":[[]]})", R"(json: cannot unmarshal array into field "files" of another kind)"},
  };
  for (const auto& c : others) {
    RollingUpgrade r;
    Status st = FromJSON(c.json, r);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  Org o;
  Status st = FromJSON(R"({"name":"o","accounts":[{"attributes":{"a":1}}]})", o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            R"(json: cannot unmarshal number 1 into field "attributes" of another kind)");
  Invalidation inv;
  EXPECT_FALSE(FromJSON(R"({"tags":[[{"id":"x"}]]})", inv).ok());
  EXPECT_FALSE(FromJSON(R"({"quorvexErrors":["a",1]})", inv).ok());
  EXPECT_FALSE(FromJSON(R"({"id":1)", inv).ok());
}

TEST(QuorvexRecords, SecretsNeverReachJSON) {
  Account a;
  a.PasswordHash = "$2b$10$hash";
  a.Salt = "salty";
  ACMEAccount acme;
  acme.PrivateKey = "-----BEGIN EC PRIVATE KEY-----";
  acme.EABHMACKey = "hmac-key";
  IDP idp;
  idp.ClientSecret = "client-secret";
  Session s;
  s.StateToken = "state-token";
  s.IDPRefreshToken = "refresh-token";
  Org o;
  o.Accounts = List<Account>{a};
  o.IDP = idp;
  const std::string texts[] = {MustJSON(a), MustJSON(acme), MustJSON(idp), MustJSON(s),
                               MustJSON(o)};
  for (const std::string& json : texts) {
    for (const char* secret : {"hash", "salty", "PRIVATE KEY", "hmac-key", "client-secret",
                               "state-token", "refresh-token"}) {
      EXPECT_EQ(json.find(secret), std::string::npos) << json;
    }
  }
  Account back;
  ASSERT_TRUE(FromJSON(R"({"passwordHash":"x","PasswordHash":"y","salt":"z"})", back).ok());
  EXPECT_EQ(back.PasswordHash, "");
  EXPECT_EQ(back.Salt, "");
}

TEST(QuorvexRecords, TablesAndTexts) {
  EXPECT_EQ(Table(Account{}), "accounts");
  EXPECT_EQ(Table(ACMEAccount{}), "acme");
  EXPECT_EQ(Table(AgentInvalidation{}), "agent_invalidation");
  EXPECT_EQ(Table(CGState{}), "cg_states");
  EXPECT_EQ(Table(ConfigSet{}), "config_sets");
  EXPECT_EQ(Table(ConfigValue{}), "config_values");
  EXPECT_EQ(Table(InvalidationError{}), "invalidation_errors");
  EXPECT_EQ(Table(RollingUpgradeAgent{}), "rolling_upgrade_agents");
  EXPECT_EQ(TableFor("Config"), "configs");
  const std::pair<CorvaneState, const char*> states[] = {{CorvaneState::Running, "Running"},
                                                         {CorvaneState::Died, "Died, restarting"},
                                                         {CorvaneState{0}, "Unknown"},
                                                         {CorvaneState{6}, "Unknown"}};
  for (const auto& [s, text] : states) {
    EXPECT_EQ(String(s), text);
  }
  EXPECT_EQ(String(SessionKind::APIToken), "API Token");
  EXPECT_EQ(String(SessionKind::IntermediateLogin), "Intermediate Login");
  EXPECT_EQ(String(SessionKind{9}), "Unknown");
}

TEST(QuorvexRecords, FilePath) {
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "main.ccl", "main.ccl"}, {"/", "n", "n"},      {"/a/../b", "n", "b/n"},
      {"a/b/", "n", "a/b/n"},       {"//x", "n", "/x/n"}, {"./lib", "n", "lib/n"},
      {"/a", "../../n", "../n"},    {"", "../n", "../n"},
  };
  for (const auto& c : cases) {
    FileVersion v;
    v.Directory = c.dir;
    v.Name = c.name;
    EXPECT_EQ(v.FilePath(), c.want) << c.dir << " " << c.name;
  }
}

TEST(QuorvexRecords, MatchesFiles) {
  DeployLog log;
  log.MainFile = {1, 3};
  log.Includes = List<UniqID>{{{2, 1}, {4, 7}, {5, 2}}};
  const struct {
    UniqID main;
    std::vector<UniqID> includes;
    bool want;
  } cases[] = {
      {{1, 3}, {{2, 1}, {4, 7}, {5, 2}}, true},
      {{1, 3}, {{5, 2}, {2, 1}, {4, 7}}, true},  // another order
      {{1, 4}, {{2, 1}, {4, 7}, {5, 2}}, false},
      {{1, 3}, {{2, 1}, {4, 7}}, false},
      {{1, 3}, {{2, 1}, {4, 8}, {5, 2}}, false},
      {{1, 3}, {{2, 1}, {2, 1}, {4, 7}}, true},  // each given one is among the log's
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log.MatchesFiles(c.main, c.includes), c.want);
  }
  DeployLog empty;
  EXPECT_TRUE(empty.MatchesFiles({}, {}));
}

TEST(QuorvexRecords, MembershipGitAndStateTimes) {
  Org o;
  Account a;
  a.ID = 12;
  o.Accounts = List<Account>{a};
  EXPECT_TRUE(o.IsMember(12));
  EXPECT_FALSE(o.IsMember(13));
  EXPECT_FALSE(Org{}.IsMember(0));

  CCLGroup g;
  EXPECT_FALSE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 0);
  g.GitConfig = GitConfig{};
  EXPECT_FALSE(g.HasGitRepo());
  g.GitConfig->GitRepoID = -3;
  EXPECT_FALSE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 0);
  g.GitConfig->GitRepoID = 9;
  EXPECT_TRUE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 9);

  CGState st;
  EXPECT_TRUE(st.GetLastFailed().IsZero());
  EXPECT_TRUE(st.GetLastRetry().IsZero());
  EXPECT_TRUE(st.GetDeployedAt().IsZero());
  st.LastRetry = Time::FromUnix(1700000000, 5);
  EXPECT_TRUE(st.GetLastRetry().Equal(Time::FromUnix(1700000000, 5)));
}

TEST(QuorvexRecords, CalcDuration) {
  const Time created = Time::FromUnix(1700000000, 0);
  Invalidation inv;
  inv.CreatedAt = created;
  inv.UpdatedAt = created.Add(1499999);
  EXPECT_EQ(inv.CalcDuration(created.Add(5 * kMs)).ns, 0);  // no ID
  inv.ID = 4;
  const struct {
    int64_t state;
    int64_t updated;  // after creation, ns
    int64_t now;      // after creation, ns
    int64_t want;
  } cases[] = {
      {1, 0, 5 * kMs, 5 * kMs},             // running: the clock counts
      {1, 0, 7 * kMs + 499999, 7 * kMs},    // nearest millisecond
      {1, 0, 7 * kMs + 500000, 8 * kMs},    // halves away from zero
      {0, 0, -2 * kMs - 500000, -3 * kMs},  // and below zero too
      {2, 1499999, 99 * kMs, 1 * kMs},      // done: fixed by its two times
      {3, 1500000, 99 * kMs, 2 * kMs},
      {2, -1500000, 99 * kMs, -2 * kMs},
  };
  for (const auto& c : cases) {
    inv.State = static_cast<InvalidationState>(c.state);
    inv.UpdatedAt = created.Add(c.updated);
    EXPECT_EQ(inv.CalcDuration(created.Add(c.now)).ns, c.want) << c.state << " " << c.now;
  }
  inv.State = static_cast<InvalidationState>(1);
  EXPECT_LT(inv.CalcDuration(created.Add(kMs)).ns, inv.CalcDuration(created.Add(9 * kMs)).ns);
  // Without a creation time the span from the zero time saturates, rounded to milliseconds.
  inv.CreatedAt.reset();
  EXPECT_EQ(inv.CalcDuration(created).ns % kMs, 0);
  EXPECT_GT(inv.CalcDuration(created).ns, 0);
}

size_t ErrorCount(const Invalidation& inv) {
  ReadGuard g(inv.lock.mu);
  return inv.QuorvexErrors.size();
}

TEST(QuorvexRecords, AppendQuorvexErrFromManyThreads) {
  Invalidation inv;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&inv, t] {
      for (int i = 0; i < 200; i++) {
        inv.AppendQuorvexErr("e" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(ErrorCount(inv), 1600u);
  Invalidation copy = inv;  // copies take their own lock
  copy.AppendQuorvexErr("one more");
  EXPECT_EQ(ErrorCount(copy), 1601u);
  EXPECT_EQ(ErrorCount(inv), 1600u);
}

TEST(QuorvexRecords, SetKeyAndPermGetType) {
  Agent agent;
  agent.ID = 7;
  Agent* p = &agent;
  Agent** pp = &p;
  Agent*** ppp = &pp;
  Agent* none = nullptr;
  std::optional<Tag> tag = Tag{};
  tag->ID = 3;

  LogEntry e;
  SetKey(e, agent);
  EXPECT_EQ(e.KeyType, "agent");
  EXPECT_EQ(e.KeyID, 7);
  e = {};
  SetKey(e, p);
  EXPECT_EQ(e.KeyType, "agent");
  EXPECT_EQ(e.KeyID, 7);
  e = {};
  SetKey(e, pp);  // two references are followed
  EXPECT_EQ(e.KeyID, 7);
  e = {};
  SetKey(e, ppp);  // a third is not
  EXPECT_EQ(e.KeyID, 0);
  e = {};
  e.KeyID = 5;
  SetKey(e, none);  // a null reference names its type, and has no ID
  EXPECT_EQ(e.KeyType, "agent");
  EXPECT_EQ(e.KeyID, 5);
  e = {};
  SetKey(e, tag);
  EXPECT_EQ(e.KeyType, "tag");
  EXPECT_EQ(e.KeyID, 3);
  e = {};
  SetKey(e, UniqID{4, 5});  // a record without an ID member
  EXPECT_EQ(e.KeyType, "uniqid");
  EXPECT_EQ(e.KeyID, 0);
  e = {};
  e.KeyType = "kept";
  SetKey(e, nullptr);  // no value: nothing changes
  EXPECT_EQ(e.KeyType, "kept");

  EXPECT_EQ(PermGetType(agent), "agent");
  EXPECT_EQ(PermGetType(p), "agent");
  EXPECT_EQ(PermGetType(List<Tag>{}), "tag");
  EXPECT_EQ(PermGetType(std::vector<CCLGroup>{}), "cclgroup");
  EXPECT_EQ(PermGetType(RouterRecord{}), "routerrecord");
}

TEST(QuorvexRecords, Registries) {
  EXPECT_TRUE(InvalidationRequestRegistry().empty());
  EXPECT_EQ(InvalidationRequestType(), typeid(BasicInvalidationRequest));
  const auto& perms = PermResourceTypes();
  EXPECT_EQ(perms.size(), 44u);
  for (const char* name : {"cclgroup", "org", "idp", "router", "routertrace", "config",
                           "certificatetls", "basicinvalidationrequest", "rollingupgrade"}) {
    EXPECT_EQ(perms.count(name), 1u) << name;
  }
  EXPECT_EQ(perms.count("routerrecord"), 0u);
  EXPECT_NO_THROW((void)std::any_cast<RouterRecord>(perms.at("router")));
  EXPECT_EQ(std::any_cast<Agent>(perms.at("agent")), Agent{});
  const auto& git = GitResourceTypes();
  ASSERT_EQ(git.size(), 2u);
  EXPECT_EQ(git.count("gitconfig"), 1u);
  EXPECT_EQ(git.count("tagset"), 1u);
}

TEST(QuorvexRecords, ScanDuration) {
  const struct {
    DBValue col;
    int64_t ns;
    const char* error;  // nullptr: read
  } cases[] = {
      {DBValue(int64_t{1500}), 1500, nullptr},
      {DBValue(1.9), 1, nullptr},
      {DBValue(-1.9), -1, nullptr},
      {DBValue(std::string("1h30m")), 5400 * kMs * 1000, nullptr},
      {DBValue(DBBytes{"90s"}), 90 * kMs * 1000, nullptr},
      {DBValue(std::string("90")), 0, "time: missing unit in duration \"90\""},
      {DBValue(), 0, "invalid duration <nil>"},
      {DBValue(true), 0, "invalid duration true"},
      {DBValue(-9223372036854775808.0), INT64_MIN, nullptr},
      {DBValue(9223372036854775808.0), 0, "invalid duration 9.223372036854776e+18"},
      {DBValue(1e300), 0, "invalid duration 1e+300"},
      {DBValue(std::nan("")), 0, "invalid duration NaN"},
  };
  for (const auto& c : cases) {
    Duration d(42);
    Status st = Scan(d, c.col);
    if (c.error == nullptr) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(d.ns, c.ns);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_EQ(d.ns, 42);  // unchanged on error
    }
  }
}

}  // namespace
}  // namespace helmix::ds
