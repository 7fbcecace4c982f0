// The routing document and the report records: a generated configuration with every member set
// (and its null / [] / absent variant) survives reading and writing; keys in another case still
// read; the documented keys and omissions; the routing digests.
#include "pkg/ds/records.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <simdjson.h>

#include <algorithm>
#include <random>
#include <string>

#include "pkg/ds/codec.h"
#include "pkg/ds/filler_test.h"
#include "pkg/ds/hashes.h"
#include "pkg/ds/reports.h"
#include "pkg/ds/statsforeign.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

TEST(RoutingDocument, FullAndSparseConfigurationsRoundTrip) {
  // Each fill mode builds its own generated configuration, so the clearing below runs once for
  // kFull and once for kSparse.
  for (Fill mode : {Fill::kFull, Fill::kSparse}) {
    RoutingConfig c = Filled<RoutingConfig>(mode);
    // The members without a key never travel; leave them empty for the comparison.
    for (RoutingSet& s : c.RoutingSets) {
      // The reader ignores these keys even when they are given: SpecialKeysAndValues reads a
      // tagRoute and a PluginGRPC and gets ID 0. A filled value here would therefore never compare
      // equal after the round trip.
      s.Rule.TagRoute = {};
      s.Rule.ASNRoute = {};
      s.Rule.CIDRRoute = {};
      s.Rule.GeoLocationRoute = {};
      s.Rule.RegExpRoute = {};
      s.Rule.RejectRoute = {};
      s.Rule.RoutingPlugin = {};
      s.Rule.PluginGRPC = {};
      for (RoutingPlugin& p : s.Plugins) {
        p.PluginGRPC = {};
      }
    }
    ExpectRoundTrip(c);
  }
}

// A configuration read back (the manifest at start) writes the JSON it was given, whatever its
// certificates hold.
TEST(RoutingDocument, ConfigurationReadBackWritesWhatItWasGiven) {
  // These are the certificate members every case shares, each at its zero value or null, so only
  // locationType and locationDetails differ between the four inputs.
  const std::string cert_head =
      R"({"id":4,"name":"c","serial":"","commonName":"","san":null,"cipherSuites":null,)"
      R"("minVersion":"","maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":null,)"
      R"("upstreamValidations":null,)";
  // Four shapes are covered: location types 0 and 5 with an empty details object, type 2 with file
  // paths nested under "details", and type 1 with no locationDetails key at all.
  const std::string certificates[] = {
      cert_head + R"("locationType":0,"locationDetails":{}})",
      cert_head + R"("locationType":5,"locationDetails":{}})",
      cert_head + R"("locationType":2,"locationDetails":{"details":{"certificatePath":"/c",)"
                  R"("privateKeyPath":"/k","separatePrivateKey":true}}})",
      cert_head + R"("locationType":1})",
  };
  for (const std::string& cert : certificates) {
    // Every other top-level member is null, and only uid and sha carry text.
    const std::string given =
        R"({"agents":null,"stopRoutingAgents":null,"excludeDomains":null,"routers":null,)"
        R"("routingSets":null,"certificate":)" +
        cert + R"(,"upstreamValidations":null,"uid":"u1","sha":"s1"})";
    RoutingConfig c;
    ASSERT_TRUE(FromJSON(given, c).ok()) << given;
    // This is an exact string comparison, so key order, the nulls and each certificate's details
    // shape must all come back unchanged.
    EXPECT_EQ(MustJSON(c), given);
  }
}

TEST(RoutingDocument, ReportsRoundTrip) {
  for (Fill mode : {Fill::kFull, Fill::kSparse}) {
    ExpectRoundTrip(Filled<Heartbeat>(mode));
    RouterDebug d = Filled<RouterDebug>(mode);
    d.Debug.LogOutputs.reset();  // a free value: its keys are not members
    ExpectRoundTrip(d);
    ExpectRoundTrip(Filled<RouterTrace>(mode));
    ExpectRoundTrip(Filled<Message>(mode));
    ExpectRoundTrip(Filled<ACMEChallengeSolution>(mode));
    ExpectRoundTrip(Filled<HealthCheckResponse>(mode));
  }
}

// One default routing set with one default domain is enough to reach the nested keys checked
// below.
TEST(RoutingDocument, DocumentedKeysAndOmissions) {
  RoutingConfig c;
  c.RoutingSets = List<RoutingSet>{RoutingSet{}};
  c.RoutingSets[0].Domains = List<Domain>{Domain{}};
  const std::string json = MustJSON(c);
  // Unset diff bookkeeping is not written. The domain gets no "fqdn" key, and neither a rule's
  // PluginGRPC nor a tag's RegCompiled appears under its own member name.
  for (const char* absent : {"\"isDiff\"", "\"removedRuleIDs\"", "\"removedCCLGroupIDs\"",
                             "\"fqdn\"", "\"PluginGRPC\"", "\"RegCompiled\"", "\"TagRoute\""}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent;
  }
  // Note the capital G in GeolocationRoutes. Empty header maps are written as {}, while empty
  // lists are written as null. The default certificate is still written as a full object starting
  // with id 0.
  for (const char* present : {"\"GeolocationRoutes\":null", "\"routingPlugins\":null",
                              "\"healthCheckHeaders\":{}", "\"headers\":{}", "\"cclGroupID\":0",
                              "\"certificate\":{\"id\":0", "\"upstreamValidations\":null"}) {
    EXPECT_NE(json.find(present), std::string::npos) << present;
  }
  // With IsDiff set and a removed CCL group ID given, the find expects the two keys next to each
  // other in that order, so nothing is written between them.
  c.IsDiff = true;
  c.RemovedCCLGroupIDs = List<int64_t>{4};
  EXPECT_NE(MustJSON(c).find("\"isDiff\":true,\"removedCCLGroupIDs\":[4]"), std::string::npos);
}

// Reading is looser than writing. The lowercase "geolocationRoutes" fills Geolocations, and the
// interval arrives as integer nanoseconds. The raw plugin object is kept as text, and RegCompiled
// is skipped while regExp is read.
TEST(RoutingDocument, SpecialKeysAndValues) {
  RoutingSet s;
  ASSERT_TRUE(FromJSON(R"({"geolocationRoutes":[{"id":3}],"rule":{"healthCheckInterval":3000000000,
      "PluginGRPC":{"id":9},"tagRoute":{"id":1}},"routingPlugins":[{"id":1,"plugin":{"uri":"x"},
      "PluginGRPC":{"id":9}}],"regExpRoutes":[{"regExpTags":[{"RegCompiled":"x","regExp":"a"}]}]})",
                       s)
                  .ok());
  ASSERT_EQ(s.Geolocations.size(), 1u);
  EXPECT_EQ(s.Geolocations[0].ID, 3);
  EXPECT_EQ(s.Rule.HealthCheck.HealthCheckInterval.ns, 3 * kSecond);
  EXPECT_EQ(s.Rule.PluginGRPC.ID, 0);
  EXPECT_EQ(s.Rule.TagRoute.ID, 0);
  // A plugin's PluginGRPC is skipped on reading just like the rule's, so the given ID 9 never
  // arrives.
  EXPECT_EQ(s.Plugins[0].PluginGRPC.ID, 0);
  EXPECT_EQ(s.Plugins[0].Plugin.text, R"({"uri":"x"})");
  EXPECT_EQ(s.RegExps[0].RegExpToTags[0].RegExp, "a");
  const std::string json = MustJSON(s);
  EXPECT_NE(json.find("\"GeolocationRoutes\":[{\"id\":3"), std::string::npos);
  EXPECT_NE(json.find("\"healthCheckInterval\":\"3s\""), std::string::npos);
  EXPECT_NE(json.find("\"plugin\":{\"uri\":\"x\"}"), std::string::npos);

  // A null duration is rejected rather than read as zero.
  RoutingConfig c;
  Status st = FromJSON(R"({"routingSets":[{"rule":{"retryAfterHeader":null}}]})", c);
  EXPECT_FALSE(st.ok());
  // Either outcome is accepted after the failure: the read may stop before the set is appended, or
  // leave the duration at 0.
  EXPECT_TRUE(c.RoutingSets.empty() || c.RoutingSets[0].Rule.RetryAfterHeader.ns == 0);
}

TEST(RoutingDocument, DomainWildcards) {
  // Only the first case is a wildcard. A star before a single label, a star with nothing after it,
  // and a second star further in all fail.
  struct Case {
    const char* fqdn;
    bool wildcard;
  } cases[] = {{"*.example.com", true},
               {"*.com", false},
               {"*.", false},
               {"*.a.*.com", false},
               {"www.example.com", false}};
  for (const Case& c : cases) {
    Domain d;
    d.FQDN = c.fqdn;
    EXPECT_EQ(d.IsWildcard(), c.wildcard) << c.fqdn;
  }
}

TEST(Reports, KeysAndOmissions) {
  Heartbeat hb;
  hb.State = NodeState::Running;
  // Heartbeat keys are written capitalised, in declaration order. NodeState::Running is written as
  // 1, and the zero Time is written as null.
  EXPECT_EQ(MustJSON(hb), R"({"State":1,"Mbps":0,"Score":0,"UID":"","Version":"","Signature":"",)"
                          R"("UptimeSeconds":0,"Time":null,"SHA":"","ConfigSHA":""})");
  Heartbeat agent;
  // Lowercase keys are still accepted on reading, and state 2 reads as NodeState::Failing.
  ASSERT_TRUE(FromJSON(R"({"mbps":12.5,"uid":"u","state":2})", agent).ok());
  EXPECT_EQ(agent.Mbps, 12.5);
  EXPECT_EQ(agent.UID, "u");
  EXPECT_EQ(agent.State, NodeState::Failing);

  RouterDebug d;
  d.ID = 7;
  d.Name = "r";
  const std::string dj = MustJSON(d);
  // rfind at position 0 is a prefix test: the debug report must open with version, revision and
  // then the memory object.
  EXPECT_EQ(dj.rfind("{\"version\":\"\",\"revision\":\"\",\"memory\":{", 0), 0u) << dj;
  // The keys mix cases freely (rRuleReloads, CPUs, PauseNs). The zero startedTime is written as
  // the "0001-01-01T00:00:00Z" text, unlike the heartbeat's null Time.
  for (const char* key :
       {"\"rRuleReloads\":0", "\"quorvexUID\":\"\"", "\"CPUs\":0", "\"uptime\":\"\"", "\"id\":7",
        "\"name\":\"r\"", "\"PauseNs\":null", "\"PauseEnd\":null", "\"BySize\":null",
        "\"logOutputs\":null", "\"startedTime\":\"0001-01-01T00:00:00Z\""}) {
    EXPECT_NE(dj.find(key), std::string::npos) << key;
  }

  RoutingHealth h;
  const std::string hj = MustJSON(h);
  // A default RoutingHealth writes no routerName or agentName key but does write an empty
  // domainName.
  EXPECT_EQ(hj.find("routerName"), std::string::npos);
  EXPECT_EQ(hj.find("agentName"), std::string::npos);
  EXPECT_NE(hj.find("\"domainName\":\"\""), std::string::npos);

  RouterTrace t;
  const std::string tj = MustJSON(t);
  // The two ID keys differ in case: routerID with capital D, agentId with lowercase d.
  EXPECT_NE(tj.find("\"routerID\":0"), std::string::npos);
  EXPECT_NE(tj.find("\"agentId\":0"), std::string::npos);

  ACMEChallengeSolution a;
  a.Solution = "txt";
  // The Solution member travels under the key "content".
  EXPECT_EQ(MustJSON(a), R"({"name":"","domain":"","content":"txt"})");
}

TEST(Reports, HealthAnswer) {
  HealthCheckResponse r;
  ASSERT_TRUE(FromJSON(R"({"version":2,"status":"healthy","mbps":1.5,"max_mbps":10,
                           "domains":["a"],"score":0.5})",
                       r)
                  .ok());
  // Without an updated_at key, the time stays at its zero value.
  EXPECT_TRUE(r.UpdatedAt.IsZero());
  EXPECT_EQ(r.Status, "healthy");
  EXPECT_EQ(r.MaxMbps, 10);
  // The same record is read again. The +02:00 offset is applied, and Unix() drops the half second,
  // giving 1714550400.
  ASSERT_TRUE(FromJSON(R"({"updated_at":"2024-05-01T10:00:00.5+02:00"})", r).ok());
  EXPECT_EQ(r.UpdatedAt.Unix(), 1714550400);
  // Both free text and a number fail, so the time must be given as a timestamp string.
  EXPECT_FALSE(FromJSON(R"({"updated_at":"yesterday"})", r).ok());
  EXPECT_FALSE(FromJSON(R"({"updated_at":12})", r).ok());
}

TEST(Reports, PluginHealthBytesFollowDeclarationOrder) {
  PluginGRPCHealth h;
  h.RouterID = 1;
  h.PluginGRPCID = 2;
  h.LastConnError = "c";
  h.LastReqError = "r";
  h.Connected = true;
  // ToBytes joins each member's name and value in declaration order with no separators. Unset
  // times add only their names, and the bool adds "true".
  EXPECT_EQ(ToBytes(h),
            "RouterID1PluginGRPCID2LastConnErrorcLastReqErrorrLastConnErrorAtLastReqErrorAt"
            "ConnectedtrueUpdatedAt");
}

TEST(Reports, ForeignMembersWriteAndSignThemselves) {
  RouterStatDescr s;
  Tag t;
  t.ID = 3;
  // The Memory member holds a Tag, wrapped as a foreign value.
  s.Memory = MakeForeign(t);
  s.Signature = "sig";
  // The wrapped Tag writes its own JSON inline, while the empty foreign members write null.
  EXPECT_EQ(MustJSON(s), R"({"Stats":null,"CPU":null,"Memory":{"id":3,"name":"","static":false,)"
                         R"("orgId":0,"createdAt":null,"updatedAt":null},"Network":null,)"
                         R"("Signature":"sig"})");
  // Byte signing recurses into the Tag's own member names and values, while null members add only
  // their names.
  EXPECT_EQ(ToBytes(s),
            "StatsCPUMemoryID3NameStaticfalseOrgID0CreatedAtUpdatedAtNetworkSignaturesig");
  // Copying and reading back must both keep the foreign member equal, so Clone and the registered
  // readers are exercised as well as writing.
  RouterStatDescr copy = s;
  EXPECT_EQ(copy, s);
  RouterStatDescr back;
  ASSERT_TRUE(FromJSON(MustJSON(s), back).ok());
  EXPECT_EQ(back, s);
}

// A signed report read back gives the bytes that were signed: the counters are read into their
// own record, and members of other kinds keep their keys in order and integers exact.
TEST(Reports, ForeignMembersReadBackToTheSignedBytes) {
  routerstats::Stats stats;
  stats.Init("r1", {{"b.example", 20}, {"a.example", 10}}, {7, 30});
  for (int i = 0; i < 3; i++) {
    stats.Incr(10, 30, routerstats::Router_HistoryHit);
  }
  stats.Incr(20, 7, routerstats::Router_ScoreHit);
  Memory m;
  m.Alloc = (uint64_t{1} << 60) + 1;  // not exact as a double
  m.HeapSys = 3;
  m.NumGC = 2;
  struct Case {
    std::string name;
    RouterStatDescr descr;
  };
  // The four cases are: initialised counters, counters never initialised, a Memory record placed
  // in the CPU and Network members (a kind other than their own), and the counters plus Memory
  // together.
  std::vector<Case> cases(4);
  cases[0].name = "counters";
  cases[0].descr.Stats = ds::MakeForeign(stats.Load());
  cases[1].name = "never initialised counters";
  cases[1].descr.Stats = ds::MakeForeign(routerstats::Stats());
  cases[2].name = "host figures";
  cases[2].descr.CPU = MakeForeign(m);
  cases[2].descr.Network = MakeForeign(m);
  cases[3].name = "all";
  cases[3].descr = cases[0].descr;
  cases[3].descr.Memory = MakeForeign(m);
  for (Case& c : cases) {
    c.descr.Signature = "sig";
    const std::string json = MustJSON(c.descr);
    RouterStatDescr back;
    ASSERT_TRUE(FromJSON(json, back).ok()) << c.name;
    // The read-back record must match on both forms: its signed bytes, and the JSON text it
    // writes.
    EXPECT_EQ(ToBytes(back), ToBytes(c.descr)) << c.name;
    EXPECT_EQ(MustJSON(back), json) << c.name;
  }
  RouterStatDescr back;
  ASSERT_TRUE(FromJSON(MustJSON(cases[0].descr), back).ok());
  // The Stats member comes back through the reader that reports.cc registers under the stats name,
  // so it holds a typed StatsForeign rather than plain text.
  const auto* typed = dynamic_cast<const ds::StatsForeign*>(back.Stats.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->value().Name(), "r1");
  EXPECT_EQ(typed->value().Domain(10).value()[routerstats::Router_HistoryHit], 3);

  // The log history of a debug report: its bytes are its JSON text.
  class History final : public ForeignValue {
   public:
    Status AppendJSON(std::string& out) const override {
      out += R"({"errors":[{"Msg":"x","Timestamp":"2024-01-02T03:04:05Z"}],"warnings":null})";
      return OkStatus();
    }
    void AppendBytes(std::string& out) const override { (void)AppendJSON(out); }
    std::unique_ptr<ForeignValue> Clone() const override { return std::make_unique<History>(); }
  };
  RouterDebug d;
  d.Debug.LogOutputs = Foreign(std::make_unique<History>());
  RouterDebug dback;
  // The log history is read back as verbatim text, so byte and JSON equality both hold only if the
  // reader keeps the text exactly.
  ASSERT_TRUE(FromJSON(MustJSON(d), dback).ok());
  EXPECT_EQ(ToBytes(dback), ToBytes(d));
  EXPECT_EQ(MustJSON(dback), MustJSON(d));
}

// ---- digests --------------------------------------------------------------------------------

template <typename T>
void Shuffle(List<T>& l, std::mt19937& rng) {
  std::shuffle(l.begin(), l.end(), rng);
}

// Starts from a fully filled set and gives domains, plugins and CIDR routes IDs counting up from
// 100. Each CIDR route also gets an extra DomainMap so its inner list has more to reorder. The
// agent and router ID lists are left unsorted.
RoutingSet SampleSet() {
  RoutingSet s = Filled<RoutingSet>(Fill::kFull);
  // Distinct IDs so that the digest cannot rest on the tie-break alone.
  int64_t id = 100;
  for (auto& d : s.Domains) {
    d.ID = id++;
  }
  for (auto& p : s.Plugins) {
    p.ID = id++;
  }
  for (auto& r : s.CIDRs) {
    r.ID = id++;
    r.DomainMaps.push_back(DomainMap{r.ID, "z.example", "10.0.0.0/8"});
  }
  s.Agents = List<int64_t>{5, 9, 1, 7};
  s.RouterIDs = List<int64_t>{3, 2, 8};
  return s;
}

TEST(Digests, RoutingSetIgnoresOrderAndBookkeeping) {
  const RoutingSet base = SampleSet();
  const std::string digest = *RoutingSetSHA(base);
  // 64 characters is the lowercase hex form of a 32-byte SHA-256.
  EXPECT_EQ(digest.size(), 64u);

  // A fixed seed makes the five shuffles the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; round++) {
    RoutingSet s = base;
    Shuffle(s.Domains, rng);
    Shuffle(s.Plugins, rng);
    Shuffle(s.Agents, rng);
    Shuffle(s.RouterIDs, rng);
    Shuffle(s.Tags, rng);
    Shuffle(s.TagRoutes, rng);
    Shuffle(s.ASNs, rng);
    Shuffle(s.CIDRs, rng);
    Shuffle(s.RegExps, rng);
    Shuffle(s.Geolocations, rng);
    Shuffle(s.Rejects, rng);
    Shuffle(s.Rule.ExternalRoutes, rng);
    for (auto& r : s.CIDRs) {
      Shuffle(r.DomainMaps, rng);
    }
    // None of these changes may move the digest: validation agents, the creation time, an update
    // time, a plugin's name and the history-skip flag are all left out of it.
    s.ValidateAgents.clear();
    s.Rule.CreatedAt = Time::Now();
    s.Domains[0].UpdatedAt.reset();
    s.Plugins[0].Name = "renamed";
    s.Rule.HistorySkipUtil = !s.Rule.HistorySkipUtil;
    EXPECT_EQ(*RoutingSetSHA(s), digest) << round;
  }

  using Change = void (*)(RoutingSet&);
  // Each change must move the digest. Order counts inside a route's tag lists and the lookup
  // order, unlike the outer lists shuffled above, and any edit to content counts too.
  const Change changes[] = {
      [](RoutingSet& s) { std::swap(s.ASNs[0].ASNToTags[0], s.ASNs[0].ASNToTags[1]); },
      [](RoutingSet& s) { std::swap(s.CIDRs[0].CIDRToTags[0], s.CIDRs[0].CIDRToTags[1]); },
      [](RoutingSet& s) { std::swap(s.Rule.LookupOrder[0], s.Rule.LookupOrder[1]); },
      [](RoutingSet& s) { s.Domains[0].FQDN += "x"; },
      [](RoutingSet& s) { s.Rule.HealthCheck.HealthCheckPath += "x"; },
      [](RoutingSet& s) { s.Agents.push_back(1000); },
      [](RoutingSet& s) { s.Tags[0].Name += "x"; },
      [](RoutingSet& s) { s.Plugins[0].Plugin.text = "{}"; },
  };
  for (size_t i = 0; i < std::size(changes); i++) {
    RoutingSet s = base;
    changes[i](s);
    EXPECT_NE(*RoutingSetSHA(s), digest) << i;
  }
}

// With equal IDs, the domains are ordered by more than their ID, so swapping them leaves the
// digest as it was.
TEST(Digests, EqualIDsNeverMakeTheDigestDependOnOrder) {
  RoutingSet s;
  s.Domains = List<Domain>{Domain{}, Domain{}};
  s.Domains[0].ID = s.Domains[1].ID = 4;
  s.Domains[0].FQDN = "a.example";
  s.Domains[1].FQDN = "b.example";
  const std::string digest = *RoutingSetSHA(s);
  std::swap(s.Domains[0], s.Domains[1]);
  EXPECT_EQ(*RoutingSetSHA(s), digest);
}

TEST(Digests, Agents) {
  List<Agent> agents = Filled<RoutingConfig>(Fill::kFull).Agents;
  agents[0].ID = 1;
  agents[1].ID = 2;
  const std::string digest = *AgentsSHA(agents);
  List<Agent> other = agents;
  std::swap(other[0], other[1]);
  // Speed, uptime, certificate, loaded CCLs and static tags are all outside the agents digest, and
  // so is list order.
  other[0].Mbps += 1;
  other[0].UptimeSeconds += 1;
  other[0].Certificate = CertificateTLS{};
  other[0].LoadedCCLs.clear();
  other[0].StaticTags.SetNull();
  EXPECT_EQ(*AgentsSHA(other), digest);
  // The config's base URL and a tag's name do enter the digest.
  other[0].Config.BaseURL += "x";
  EXPECT_NE(*AgentsSHA(other), digest);
  other = agents;
  other[1].Tags[0].Name += "x";
  EXPECT_NE(*AgentsSHA(other), digest);

  // An empty list is hashed as [].
  const std::string empty = *AgentsSHA(List<Agent>{});
  // The digest is compared against a SHA-256 of the two bytes "[]", written as lowercase hex.
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>("[]"), 2, d);
  EXPECT_EQ(empty, HexLower(std::string_view(reinterpret_cast<const char*>(d), 32)));

  // A NaN latitude cannot be marshalled, so AgentsSHA returns an error with this exact text
  // instead of a digest.
  agents[0].Config.Latitude = std::nan("");
  Result<std::string> bad = AgentsSHA(agents);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "AgentsSHA: marshal error: json: unsupported value: NaN");
}

TEST(Digests, RoutingConfig) {
  RoutingConfig c = Filled<RoutingConfig>(Fill::kFull);
  const std::string digest = RoutingConfigSHA(c);
  EXPECT_FALSE(digest.empty());
  // The digest is short: non-empty, at most 16 characters, and never starting with '0'.
  EXPECT_LE(digest.size(), 16u);
  EXPECT_NE(digest[0], '0');
  RoutingConfig other = c;
  // Agent order, router order, the order within each upstream-validation list, UID and SHA all
  // leave the digest unchanged. The default certificate's name does not.
  std::swap(other.Agents[0], other.Agents[1]);
  std::swap(other.Routers[0], other.Routers[1]);
  for (auto& [k, v] : other.UpstreamValidations) {
    std::reverse(v.begin(), v.end());
  }
  other.UID = "another";
  other.SHA = "another";
  EXPECT_EQ(RoutingConfigSHA(other), digest);
  other.DefaultCertificate.Name += "x";
  EXPECT_NE(RoutingConfigSHA(other), digest);
}

}  // namespace
}  // namespace helmix::ds
