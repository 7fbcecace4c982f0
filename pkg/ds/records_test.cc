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
#include "pkg/ds/hashes.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/routerstats/foreign.h"

namespace helmix::ds {
namespace {

// Fills every member of a value through its field table. kFull sets everything; kSparse leaves
// lists and maps alternately null and empty and references absent. Map keys and the keys inside
// free values are digits, so that changing the case of a document's keys only touches members.
enum class Fill { kFull, kSparse };

struct Filler {
  Fill mode;
  int64_t counter = 0;

  void FillDetails(CertificateTLS& c);

  // An empty list or map omitted on writing reads back absent: the sparse fill makes it so.
  template <typename T>
  void Member(T& v, uint32_t flags, int depth) {
    Value(v, depth);
    if constexpr (codec::IsList<T>::value || codec::IsMapT<T>::value) {
      if (mode == Fill::kSparse && (flags & kOmitEmpty) != 0) {
        v.SetNull();
      }
    }
  }

  template <typename T>
  void Value(T& v, int depth) {
    counter++;
    if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_same_v<T, TokenType>) {
      v = TokenType::Private;
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(counter % 5 + 1);
    } else if constexpr (std::is_integral_v<T>) {
      v = static_cast<T>(counter % 100 + 1);
      if constexpr (std::is_same_v<T, int64_t>) {
        if (counter % 7 == 0) {
          v = 9007199254740993 + counter;  // beyond a double's exact integers
        }
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(counter) + 0.1;
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = counter % 5 == 0 ? "s\"é\n<" + std::to_string(counter) : "s" + std::to_string(counter);
    } else if constexpr (std::is_same_v<T, Duration>) {
      v = counter * 1500;
    } else if constexpr (std::is_same_v<T, Time>) {
      v = Time::FromUnix(1700000000 + counter, counter * 1000 + 1);
      if (counter % 3 == 0) {
        v = v.WithOffset(-5 * 3600);
      }
    } else if constexpr (codec::IsOpt<T>::value || codec::IsBox<T>::value) {
      if (mode == Fill::kSparse || depth > 2) {
        v.reset();
        return;
      }
      v.emplace();
      Value(*v, depth + 1);
    } else if constexpr (codec::IsList<T>::value) {
      if (mode == Fill::kSparse) {
        counter % 2 == 0 ? v.SetNull() : (void)(v = T::Empty());
        return;
      }
      v = T::Empty();
      const int n = depth > 1 ? 1 : 2;
      for (int i = 0; i < n; i++) {
        v.emplace_back();
        Value(v.back(), depth + 1);
      }
    } else if constexpr (codec::IsMapT<T>::value || std::is_same_v<T, MapStringString>) {
      if (mode == Fill::kSparse) {
        if (counter % 2 == 0) {
          v.SetNull();
        } else {
          v.clear();
          v.SetPresent();
        }
        return;
      }
      v.SetPresent();
      for (int i = 0; i < 2; i++) {
        typename T::key_type k{};
        if constexpr (std::is_same_v<typename T::key_type, std::string>) {
          k = std::to_string(counter * 10 + i);
        } else {
          k = counter * 10 + i;
        }
        Value(v[k], depth + 1);
      }
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      if (mode == Fill::kSparse) {
        v.text.clear();
        return;
      }
      v.text = R"({"1":[1,2.5,"s",true,null,{}],"2":{"3":-7}})";
    } else if constexpr (std::is_same_v<T, Foreign>) {
      if (mode == Fill::kSparse) {
        v.reset();
        return;
      }
      Tag t;
      t.ID = counter;
      v = MakeForeign(t);
    } else if constexpr (codec::IsVariant<T>::value || std::is_same_v<T, Opaque> ||
                         std::is_same_v<T, JSONNull>) {
      // Holders filled by their record's own reading (certificate details) and run-time
      // members stay empty here.
    } else if constexpr (IsRecord<T>) {
      std::apply([&](const auto&... f) { (Member(v.*(f.ptr), f.flags, depth), ...); }, T::Fields());
      if constexpr (std::is_same_v<T, CertificateTLS>) {
        FillDetails(v);
      }
    } else {
      static_assert(sizeof(T) == 0, "unhandled member type");
    }
  }
};

// A certificate's details are read as the record of its location type: fill that one.
void Filler::FillDetails(CertificateTLS& c) {
  switch (c.LocationType) {
    case CertificateLocation::Database:
      c.LocationDetails.Details = DatabaseDetails{};
      Value(std::get<DatabaseDetails>(c.LocationDetails.Details), 3);
      break;
    case CertificateLocation::Disk:
      c.LocationDetails.Details = DiskDetails{};
      Value(std::get<DiskDetails>(c.LocationDetails.Details), 3);
      break;
    case CertificateLocation::DatabaseACME:
      c.LocationDetails.Details = DatabaseACMEDetails{};
      Value(std::get<DatabaseACMEDetails>(c.LocationDetails.Details), 3);
      break;
    default:
      break;
  }
}

template <typename T>
T Filled(Fill mode) {
  T v{};
  Filler f{mode};
  f.Value(v, 0);
  return v;
}

// Writes the parsed document back with every object key's ASCII letters toggled in case.
void Mangle(std::string& out, simdjson::dom::element el) {
  using ET = simdjson::dom::element_type;
  if (el.type() == ET::OBJECT) {
    out.push_back('{');
    bool first = true;
    for (auto kv : simdjson::dom::object(el)) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      std::string key(kv.key);
      for (char& c : key) {
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
      AppendJSONString(out, key);
      out.push_back(':');
      Mangle(out, kv.value);
    }
    out.push_back('}');
  } else if (el.type() == ET::ARRAY) {
    out.push_back('[');
    bool first = true;
    for (auto e : simdjson::dom::array(el)) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      Mangle(out, e);
    }
    out.push_back(']');
  } else {
    ASSERT_TRUE(codec::WriteElement(out, el).ok());
  }
}

std::string MangleKeys(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json);
  std::string out;
  Mangle(out, root);
  return out;
}

std::string MustJSON(const auto& v) {
  Result<std::string> r = ToJSON(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

template <typename T>
void ExpectRoundTrip(const T& v) {
  const std::string json = MustJSON(v);
  T back;
  Status st = FromJSON(json, back);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(back == v) << json.substr(0, 400);
  EXPECT_EQ(MustJSON(back), json);
  EXPECT_EQ(ToBytes(back), ToBytes(v));

  T mangled;
  st = FromJSON(MangleKeys(json), mangled);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(mangled == v);
}

TEST(RoutingDocument, FullAndSparseConfigurationsRoundTrip) {
  for (Fill mode : {Fill::kFull, Fill::kSparse}) {
    RoutingConfig c = Filled<RoutingConfig>(mode);
    // The members without a key never travel; leave them empty for the comparison.
    for (RoutingSet& s : c.RoutingSets) {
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

TEST(RoutingDocument, DocumentedKeysAndOmissions) {
  RoutingConfig c;
  c.RoutingSets = List<RoutingSet>{RoutingSet{}};
  c.RoutingSets[0].Domains = List<Domain>{Domain{}};
  const std::string json = MustJSON(c);
  for (const char* absent : {"\"isDiff\"", "\"removedRuleIDs\"", "\"removedCCLGroupIDs\"",
                             "\"fqdn\"", "\"PluginGRPC\"", "\"RegCompiled\"", "\"TagRoute\""}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent;
  }
  for (const char* present : {"\"GeolocationRoutes\":null", "\"routingPlugins\":null",
                              "\"healthCheckHeaders\":{}", "\"headers\":{}", "\"cclGroupID\":0",
                              "\"certificate\":{\"id\":0", "\"upstreamValidations\":null"}) {
    EXPECT_NE(json.find(present), std::string::npos) << present;
  }
  c.IsDiff = true;
  c.RemovedCCLGroupIDs = List<int64_t>{4};
  EXPECT_NE(MustJSON(c).find("\"isDiff\":true,\"removedCCLGroupIDs\":[4]"), std::string::npos);
}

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
  EXPECT_EQ(s.Plugins[0].PluginGRPC.ID, 0);
  EXPECT_EQ(s.Plugins[0].Plugin.text, R"({"uri":"x"})");
  EXPECT_EQ(s.RegExps[0].RegExpToTags[0].RegExp, "a");
  const std::string json = MustJSON(s);
  EXPECT_NE(json.find("\"GeolocationRoutes\":[{\"id\":3"), std::string::npos);
  EXPECT_NE(json.find("\"healthCheckInterval\":\"3s\""), std::string::npos);
  EXPECT_NE(json.find("\"plugin\":{\"uri\":\"x\"}"), std::string::npos);

  RoutingConfig c;
  Status st = FromJSON(R"({"routingSets":[{"rule":{"retryAfterHeader":null}}]})", c);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(c.RoutingSets.empty() || c.RoutingSets[0].Rule.RetryAfterHeader.ns == 0);
}

TEST(RoutingDocument, DomainWildcards) {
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
  EXPECT_EQ(MustJSON(hb), R"({"State":1,"Mbps":0,"Score":0,"UID":"","Version":"","Signature":"",)"
                          R"("UptimeSeconds":0,"Time":null,"SHA":"","ConfigSHA":""})");
  Heartbeat agent;
  ASSERT_TRUE(FromJSON(R"({"mbps":12.5,"uid":"u","state":2})", agent).ok());
  EXPECT_EQ(agent.Mbps, 12.5);
  EXPECT_EQ(agent.UID, "u");
  EXPECT_EQ(agent.State, NodeState::Failing);

  RouterDebug d;
  d.ID = 7;
  d.Name = "r";
  const std::string dj = MustJSON(d);
  EXPECT_EQ(dj.rfind("{\"version\":\"\",\"revision\":\"\",\"memory\":{", 0), 0u) << dj;
  for (const char* key :
       {"\"rRuleReloads\":0", "\"quorvexUID\":\"\"", "\"CPUs\":0", "\"uptime\":\"\"", "\"id\":7",
        "\"name\":\"r\"", "\"PauseNs\":null", "\"PauseEnd\":null", "\"BySize\":null",
        "\"logOutputs\":null", "\"startedTime\":\"0001-01-01T00:00:00Z\""}) {
    EXPECT_NE(dj.find(key), std::string::npos) << key;
  }

  RoutingHealth h;
  const std::string hj = MustJSON(h);
  EXPECT_EQ(hj.find("routerName"), std::string::npos);
  EXPECT_EQ(hj.find("agentName"), std::string::npos);
  EXPECT_NE(hj.find("\"domainName\":\"\""), std::string::npos);

  RouterTrace t;
  const std::string tj = MustJSON(t);
  EXPECT_NE(tj.find("\"routerID\":0"), std::string::npos);
  EXPECT_NE(tj.find("\"agentId\":0"), std::string::npos);

  ACMEChallengeSolution a;
  a.Solution = "txt";
  EXPECT_EQ(MustJSON(a), R"({"name":"","domain":"","content":"txt"})");
}

TEST(Reports, HealthAnswer) {
  HealthCheckResponse r;
  ASSERT_TRUE(FromJSON(R"({"version":2,"status":"healthy","mbps":1.5,"max_mbps":10,
                           "domains":["a"],"score":0.5})",
                       r)
                  .ok());
  EXPECT_TRUE(r.UpdatedAt.IsZero());
  EXPECT_EQ(r.Status, "healthy");
  EXPECT_EQ(r.MaxMbps, 10);
  ASSERT_TRUE(FromJSON(R"({"updated_at":"2024-05-01T10:00:00.5+02:00"})", r).ok());
  EXPECT_EQ(r.UpdatedAt.Unix(), 1714550400);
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
  EXPECT_EQ(ToBytes(h),
            "RouterID1PluginGRPCID2LastConnErrorcLastReqErrorrLastConnErrorAtLastReqErrorAt"
            "ConnectedtrueUpdatedAt");
}

TEST(Reports, ForeignMembersWriteAndSignThemselves) {
  RouterStatDescr s;
  Tag t;
  t.ID = 3;
  s.Memory = MakeForeign(t);
  s.Signature = "sig";
  EXPECT_EQ(MustJSON(s), R"({"Stats":null,"CPU":null,"Memory":{"id":3,"name":"","static":false,)"
                         R"("orgId":0,"createdAt":null,"updatedAt":null},"Network":null,)"
                         R"("Signature":"sig"})");
  EXPECT_EQ(ToBytes(s),
            "StatsCPUMemoryID3NameStaticfalseOrgID0CreatedAtUpdatedAtNetworkSignaturesig");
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
  std::vector<Case> cases(4);
  cases[0].name = "counters";
  cases[0].descr.Stats = routerstats::MakeForeign(stats.Load());
  cases[1].name = "never initialised counters";
  cases[1].descr.Stats = routerstats::MakeForeign(routerstats::Stats());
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
    EXPECT_EQ(ToBytes(back), ToBytes(c.descr)) << c.name;
    EXPECT_EQ(MustJSON(back), json) << c.name;
  }
  RouterStatDescr back;
  ASSERT_TRUE(FromJSON(MustJSON(cases[0].descr), back).ok());
  const auto* typed = dynamic_cast<const routerstats::StatsForeign*>(back.Stats.get());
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
  ASSERT_TRUE(FromJSON(MustJSON(d), dback).ok());
  EXPECT_EQ(ToBytes(dback), ToBytes(d));
  EXPECT_EQ(MustJSON(dback), MustJSON(d));
}

// ---- digests --------------------------------------------------------------------------------

template <typename T>
void Shuffle(List<T>& l, std::mt19937& rng) {
  std::shuffle(l.begin(), l.end(), rng);
}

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
  EXPECT_EQ(digest.size(), 64u);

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
    s.ValidateAgents.clear();
    s.Rule.CreatedAt = Time::Now();
    s.Domains[0].UpdatedAt.reset();
    s.Plugins[0].Name = "renamed";
    s.Rule.HistorySkipUtil = !s.Rule.HistorySkipUtil;
    EXPECT_EQ(*RoutingSetSHA(s), digest) << round;
  }

  using Change = void (*)(RoutingSet&);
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
  other[0].Mbps += 1;
  other[0].UptimeSeconds += 1;
  other[0].Certificate = CertificateTLS{};
  other[0].LoadedCCLs.clear();
  other[0].StaticTags.SetNull();
  EXPECT_EQ(*AgentsSHA(other), digest);
  other[0].Config.BaseURL += "x";
  EXPECT_NE(*AgentsSHA(other), digest);
  other = agents;
  other[1].Tags[0].Name += "x";
  EXPECT_NE(*AgentsSHA(other), digest);

  // An empty list is hashed as [].
  const std::string empty = *AgentsSHA(List<Agent>{});
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>("[]"), 2, d);
  EXPECT_EQ(empty, HexLower(std::string_view(reinterpret_cast<const char*>(d), 32)));

  agents[0].Config.Latitude = std::nan("");
  Result<std::string> bad = AgentsSHA(agents);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "AgentsSHA: marshal error: json: unsupported value: NaN");
}

TEST(Digests, RoutingConfig) {
  RoutingConfig c = Filled<RoutingConfig>(Fill::kFull);
  const std::string digest = RoutingConfigSHA(c);
  EXPECT_FALSE(digest.empty());
  EXPECT_LE(digest.size(), 16u);
  EXPECT_NE(digest[0], '0');
  RoutingConfig other = c;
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
