#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "pkg/ds/codec.h"
#include "pkg/ds/records.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// A record for the layer's own rules.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  List<std::string> Tags;
  int hidden = 0;  // not in the table: never written, never in the canonical bytes
  double Ratio = 0;
  std::optional<int64_t> Ref;
  ds::Map<int64_t, std::string> Map;
  bool operator==(const Sample&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("Name", "name", &Sample::Name), F("Count", "count", &Sample::Count),
                           F("Tags", "tags", &Sample::Tags), F("Ratio", "ratio", &Sample::Ratio),
                           F("Ref", "ref", &Sample::Ref), F("Map", "map", &Sample::Map));
  }
};

// One member of every kind, for the wrong-kind table.
struct Kinds {
  bool B = false;
  int64_t I = 0;
  int32_t I32 = 0;
  uint8_t U8 = 0;
  uint64_t U = 0;
  double D = 0;
  std::string S;
  Duration Dur;
  helmix::Time T;
  std::optional<helmix::Time> OT;
  Tag Nested;
  List<int64_t> L;
  Map<std::string, int64_t> M;
  MapStringString MSS;
  NodeState E{};
  RawJSON Raw;
  bool operator==(const Kinds&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("B", "b", &Kinds::B), F("I", "i", &Kinds::I), F("I32", "i32", &Kinds::I32),
        F("U8", "u8", &Kinds::U8), F("U", "u", &Kinds::U), F("D", "d", &Kinds::D),
        F("S", "s", &Kinds::S), F("Dur", "dur", &Kinds::Dur), F("T", "t", &Kinds::T),
        F("OT", "ot", &Kinds::OT), F("Nested", "nested", &Kinds::Nested), F("L", "l", &Kinds::L),
        F("M", "m", &Kinds::M), F("MSS", "mss", &Kinds::MSS), F("E", "e", &Kinds::E),
        F("Raw", "raw", &Kinds::Raw));
  }
};

template <typename T>
Status Read(std::string_view json, T& out) {
  return codec::ReadDocument(json, out);
}

template <typename T>
std::string Write(const T& v) {
  std::string out;
  Status st = codec::WriteValue(out, v);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return out;
}

TEST(RecordLayer, CanonicalBytesExample) {
  Sample s;
  s.Name = "a";
  s.Count = -2;
  s.Tags = List<std::string>{"x", "y"};
  s.hidden = 7;
  s.Ratio = 0.5;
  s.Map[2] = "b";
  s.Map[10] = "c";
  std::string bytes;
  codec::AppendBytes(bytes, s);
  EXPECT_EQ(bytes, "NameaCount-2TagsxyRatio0.5RefMap10c2b");
  EXPECT_EQ(Write(s), R"({"name":"a","count":-2,"tags":["x","y"],"ratio":0.5,"ref":null,)"
                      R"("map":{"10":"c","2":"b"}})");
}

TEST(RecordLayer, CanonicalBytesIgnoreTimesAndLargeFloats) {
  Tag a;
  a.ID = 1;
  Tag b = a;
  b.CreatedAt = helmix::Time::FromUnix(1700000000, 5);
  EXPECT_EQ(ToBytes(a), ToBytes(b));
  EXPECT_EQ(ToBytes(a), "ID1NameStaticfalseOrgID0CreatedAtUpdatedAt");

  Sample s;
  s.Ratio = 1e23;
  std::string bytes;
  codec::AppendBytes(bytes, s);
  EXPECT_NE(bytes.find("Ratio100000000000000000000000Ref"), std::string::npos) << bytes;
}

TEST(RecordLayer, NullEmptyAndAbsent) {
  Sample s;
  EXPECT_EQ(Write(s), R"({"name":"","count":0,"tags":null,"ratio":0,"ref":null,"map":null})");
  ASSERT_TRUE(Read(R"({"tags":[],"map":{},"ref":5})", s).ok());
  EXPECT_FALSE(s.Tags.IsNull());
  EXPECT_FALSE(s.Map.IsNull());
  EXPECT_EQ(Write(s), R"({"name":"","count":0,"tags":[],"ratio":0,"ref":5,"map":{}})");
  // null clears lists, maps and references, and leaves scalars as they were.
  s.Name = "kept";
  ASSERT_TRUE(Read(R"({"name":null,"tags":null,"map":null,"ref":null})", s).ok());
  EXPECT_EQ(s.Name, "kept");
  EXPECT_TRUE(s.Tags.IsNull());
  EXPECT_TRUE(s.Map.IsNull());
  EXPECT_FALSE(s.Ref.has_value());
  // An absent key keeps the value; an unknown key is ignored.
  ASSERT_TRUE(Read(R"({"unknown":{"deep":[1,2,{"x":null}]},"count":3})", s).ok());
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Count, 3);
}

TEST(RecordLayer, KeysMatchExactlyFirstThenIgnoringCase) {
  Sample s;
  ASSERT_TRUE(Read(R"({"NAME":"upper","Count":9})", s).ok());
  EXPECT_EQ(s.Name, "upper");
  EXPECT_EQ(s.Count, 9);
  // Two keys for one member: the later one wins, as in document order.
  ASSERT_TRUE(Read(R"({"name":"exact","NAME":"folded"})", s).ok());
  EXPECT_EQ(s.Name, "folded");
}

TEST(RecordLayer, ExactIntegersSurvive) {
  Kinds k;
  ASSERT_TRUE(Read(R"({"i":9007199254740993,"u":18446744073709551615})", k).ok());
  EXPECT_EQ(k.I, 9007199254740993);
  EXPECT_EQ(k.U, std::numeric_limits<uint64_t>::max());
  EXPECT_NE(Write(k).find(R"("i":9007199254740993)"), std::string::npos);
}

// Numbers as Go peers write them: a float -0 keeps its sign, and integer literals beyond
// 64 bits (floats from 2^64 up to 1e21 are written in plain digits) read as numbers.
TEST(RecordLayer, NegativeZeroAndLiteralsBeyond64Bits) {
  Kinds neg;
  neg.D = -0.0;
  const std::string written = Write(neg);
  ASSERT_NE(written.find(R"("d":-0,)"), std::string::npos) << written;
  Kinds back;
  ASSERT_TRUE(Read(written, back).ok());
  EXPECT_TRUE(std::signbit(back.D));
  EXPECT_EQ(Write(back), written);

  struct Case {
    std::string json;
    std::string want;  // the document written again
  };
  const Case cases[] = {
      {R"({"d":-0})", R"("d":-0,)"},
      {R"({"d":[-0]})", ""},  // a list for a float: refused below
      {R"({"i":-0,"u":-0})", R"("i":0,"i32":0,"u8":0,"u":0,)"},
      {R"({"raw":[-0, -0.5,-0e3 ,{"a":-0}]})", R"("raw":[-0,-0.5,-0,{"a":-0}])"},
      {R"({"s":"x -0, \" -0}"})", R"("s":"x -0, \" -0}")"},
      {R"({"d":20000000000000000000})", R"("d":20000000000000000000,)"},
      {R"({"d":-9223372036854775809})", R"("d":-9223372036854776000,)"},
      {R"({"d":999999999999999999999})", R"("d":1e+21,)"},
      {R"({"raw":{"mbps":18446744073709551616}})", R"("raw":{"mbps":18446744073709552000})"},
      {R"({"u":18446744073709551615})", R"("u":18446744073709551615,)"},
  };
  for (const Case& c : cases) {
    Kinds k;
    Status st = Read(c.json, k);
    if (c.want.empty()) {
      EXPECT_FALSE(st.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.json << ": " << st.error().Text();
    EXPECT_NE(Write(k).find(c.want), std::string::npos) << c.json << " gives " << Write(k);
  }
  // An integer member still refuses what it cannot hold, as a value of the wrong kind.
  for (const char* json :
       {R"({"i":18446744073709551616})", R"({"u":-1})", R"({"i":-9223372036854775809})"}) {
    Kinds k;
    Status st = Read(json, k);
    ASSERT_FALSE(st.ok()) << json;
    EXPECT_EQ(st.error().Text().rfind("json: cannot unmarshal number", 0), 0u) << st.error().Text();
  }
  // A heartbeat with such a figure reads back.
  Heartbeat hb;
  hb.Mbps = 2e19;
  Heartbeat hb_back;
  ASSERT_TRUE(FromJSON(Write(hb), hb_back).ok()) << Write(hb);
  EXPECT_EQ(hb_back.Mbps, 2e19);
}

// Error texts quote at most a few hundred bytes of the offending value.
TEST(RecordLayer, ErrorTextsCutLongValues) {
  const std::string big(10 << 20, 'x');
  struct Case {
    std::string json;
    std::string start;
  };
  const Case cases[] = {
      {R"({"dur":")" + big + R"("})", "time: invalid duration \"xxx"},
      {R"({"dur":{"a":")" + big + R"("}})", "invalid duration map[a:xxx"},
      {R"({"t":")" + big + R"("})", "parsing time \"xxx"},
      {R"({"map":{")" + big + R"(":"v"}})", "json: cannot unmarshal number xxx"},
  };
  for (const Case& c : cases) {
    Kinds k;
    Sample sample;
    Status st =
        c.json.find(R"("map")") != std::string::npos ? Read(c.json, sample) : Read(c.json, k);
    ASSERT_FALSE(st.ok());
    const std::string text = st.error().Text();
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text.substr(0, 80);
    EXPECT_LT(text.size(), 1000u) << text.substr(0, 80);
    EXPECT_NE(text.find(" bytes)"), std::string::npos) << text;
  }
  EXPECT_EQ(CutForError("short"), "short");
  // A cut never splits a UTF-8 sequence.
  const std::string head = CutForError(std::string(255, 'a') + "\xC3\xA9" + big);
  EXPECT_EQ(head.substr(0, 256), std::string(255, 'a') + ".");
}

TEST(RecordLayer, WrongKindFailsTheWholeDocument) {
  const char* cases[] = {
      R"({"b":1})",
      R"({"b":"true"})",
      R"({"i":1.5})",
      R"({"i":1e3})",
      R"({"i":"1"})",
      R"({"i":9223372036854775808})",
      R"({"i32":3000000000})",
      R"({"u8":256})",
      R"({"u8":-1})",
      R"({"u":-1})",
      R"({"d":"1.5"})",
      R"({"d":true})",
      R"({"s":1})",
      R"({"s":["a"]})",
      R"({"dur":true})",
      R"({"dur":null})",
      R"({"dur":"90"})",
      R"({"dur":1e19})",
      R"({"t":5})",
      R"({"t":"yesterday"})",
      R"({"ot":{}})",
      R"({"nested":[]})",
      R"({"nested":{"id":"1"}})",
      R"({"l":{}})",
      R"({"l":[1,"2"]})",
      R"({"m":[]})",
      R"({"m":{"a":"b"}})",
      R"({"mss":{"a":1}})",
      R"({"e":1.5})",
      R"({"e":"Running"})",
      R"([1])",
      R"("text")",
      R"({"s":"a"} x)",
  };
  for (const char* json : cases) {
    Kinds k;
    EXPECT_FALSE(Read(json, k).ok()) << json;
  }
  Kinds k;
  Status st = Read(R"({"dur":null})", k);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid duration <nil>");
  st = Read(R"({"dur":{"a":[1,true]}})", k);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid duration map[a:[1 true]]");
  st = Read(R"({"dur":-1e30})", k);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid duration -1e+30");
}

TEST(RecordLayer, EveryKindRoundTrips) {
  Kinds k;
  k.B = true;
  k.I = -42;
  k.I32 = -7;
  k.U8 = 200;
  k.U = 1ULL << 63;
  k.D = 0.1;
  k.S = "é \"q\" <b>";
  k.Dur = 90 * kSecond;
  k.T = helmix::Time::FromUnix(1700000000, 120000000).WithOffset(3600);
  k.OT = helmix::Time::FromUnix(0, 1).UTC();
  k.Nested.ID = 3;
  k.Nested.Name = "n";
  k.L = List<int64_t>{1, 2};
  k.M["b"] = 2;
  k.M["a"] = 1;
  k.MSS["h"] = "v";
  k.E = NodeState::Locked;
  k.Raw.text = R"({"x":[1,2.5,"s"]})";
  const std::string json = Write(k);
  EXPECT_NE(json.find(R"("dur":"1m30s")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("t":"2023-11-14T23:13:20.12+01:00")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ot":"1970-01-01T00:00:00.000000001Z")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("m":{"a":1,"b":2})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("e":5)"), std::string::npos) << json;
  Kinds back;
  ASSERT_TRUE(Read(json, back).ok()) << json;
  EXPECT_EQ(back, k);
  EXPECT_EQ(Write(back), json);
}

TEST(Duration, JSONForms) {
  struct Case {
    int64_t ns;
    const char* text;
  } writes[] = {{0, "0s"},
                {90 * kSecond, "1m30s"},
                {3600 * kSecond, "1h0m0s"},
                {1500, "1.5µs"},
                {-1500 * kMillisecond, "-1.5s"}};
  for (const Case& c : writes) {
    RouterConfig a;
    a.SOATTL = c.ns;
    const std::string json = Write(a);
    EXPECT_NE(json.find(std::string("\"soaTTL\":\"") + c.text + "\""), std::string::npos) << json;
    RouterConfig back;
    ASSERT_TRUE(Read(json, back).ok());
    EXPECT_EQ(back.SOATTL.ns, c.ns);
  }
  struct ReadCase {
    const char* value;
    int64_t ns;
  } reads[] = {{"1.9", 1},
               {"-1.9", -1},
               {"\"1h30m\"", 5400 * kSecond},
               {"\"0\"", 0},
               {"3000000000", 3 * kSecond},
               {"9007199254740993", 9007199254740992}};
  for (const ReadCase& c : reads) {
    RouterConfig a;
    ASSERT_TRUE(Read(std::string(R"({"soaTTL":)") + c.value + "}", a).ok()) << c.value;
    EXPECT_EQ(a.SOATTL.ns, c.ns) << c.value;
  }
  RouterConfig a;
  EXPECT_FALSE(Read(R"({"soaTTL":"90"})", a).ok());
  EXPECT_EQ(Duration(1500).String(), "1500");
}

TEST(MapStringString, AbsentAndEmptyAreWrittenAsObjects) {
  HealthCheck h;
  EXPECT_NE(Write(h).find(R"("healthCheckHeaders":{})"), std::string::npos);
  ASSERT_TRUE(Read(R"({"healthCheckHeaders":{"b":"2","a":"1"}})", h).ok());
  EXPECT_NE(Write(h).find(R"("healthCheckHeaders":{"a":"1","b":"2"})"), std::string::npos);
  ASSERT_TRUE(Read(R"({"healthCheckHeaders":null})", h).ok());
  EXPECT_TRUE(h.HealthCheckHeaders.IsNull());
  EXPECT_NE(Write(h).find(R"("healthCheckHeaders":{})"), std::string::npos);
}

TEST(RecordLayer, NonFiniteFloatsAreRefused) {
  Sample s;
  s.Ratio = std::nan("");
  std::string out;
  Status st = codec::WriteValue(out, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "json: unsupported value: NaN");
  std::string bytes;
  codec::AppendBytes(bytes, s);
  EXPECT_NE(bytes.find("RatioNaN"), std::string::npos);
}

TEST(RecordLayer, BoxCopiesDeeply) {
  CertificateTLS c;
  c.Extended = ExtendedInformation{};
  c.Extended->PossibleFQDNs = List<std::string>{"a.example"};
  Agent agent;
  agent.ID = 5;
  agent.Certificate = c;
  c.Extended->LinkedAgents = List<Agent>{agent};
  CertificateTLS copy = c;
  ASSERT_TRUE(copy.Extended.has_value());
  EXPECT_EQ(copy, c);
  copy.Extended->LinkedAgents[0].ID = 6;
  EXPECT_EQ(c.Extended->LinkedAgents[0].ID, 5);
  EXPECT_NE(copy, c);
}

}  // namespace
}  // namespace helmix::ds

namespace helmix::ds {
namespace {

TEST(Enumerations, TextsAndFallbacks) {
  EXPECT_EQ(NodeStateText(NodeState::Unknown), "Unknown");
  EXPECT_EQ(NodeStateText(NodeState::Locked), "Locked");
  EXPECT_EQ(NodeStateText(static_cast<NodeState>(7)), "Unknown");
  EXPECT_EQ(String(Subdecision::Leastutilized), "Leastutilized");
  EXPECT_EQ(String(Subdecision::NotApplicable), "N/A");
  EXPECT_EQ(String(static_cast<Subdecision>(9)), "Unknown");
  EXPECT_EQ(Type(RoutingTypeIdentifier::LeastUtilized), "LeastUtilized");
  EXPECT_EQ(Type(RoutingTypeIdentifier::Score), "Score");
  EXPECT_EQ(Type(static_cast<RoutingTypeIdentifier>(0)), "unknown");
  EXPECT_EQ(String(CertificateLocation::DatabaseACME), "ACME-DB");
  EXPECT_EQ(String(static_cast<CertificateLocation>(0)), "Unknown");
  EXPECT_EQ(String(AcmeState::PrepareCheck), "Prepare check");
  EXPECT_EQ(String(static_cast<AcmeState>(0)), "Unknown");
  EXPECT_EQ(String(DeployMethod::TagAll), "tag-all");
  EXPECT_EQ(String(DeployStatus::Fail), "fail");
  EXPECT_EQ(String(RollingUpgradeStatus::Pending), "pending");
  EXPECT_EQ(String(CGRollingUpgradeStatus::Applied), "applied");
  EXPECT_EQ(String(static_cast<CGRollingUpgradeStatus>(4)), "unknown");
}

TEST(Enumerations, RoutingTypes) {
  auto a = GetRoutingTypeToIdentifier();
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a.at("leastutilized"), RoutingTypeIdentifier::LeastUtilized);
  EXPECT_EQ(a.at("geolocation"), RoutingTypeIdentifier::Geolocation);
  a.erase("cidr");
  EXPECT_EQ(GetRoutingTypeToIdentifier().count("cidr"), 1u);

  struct Case {
    const char* entry;
    bool with_id;
    bool valid;
  } cases[] = {{"CIDR:12", true, true},  {"tags", true, true},   {"Plugin:x", true, true},
               {"history", true, false}, {"CIDRx", true, false}, {"LeastUtilized", false, true},
               {"tags:3", false, false}, {"score", false, true}, {"History:1", false, false},
               {"", true, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ValidRoutingType(c.entry, c.with_id), c.valid) << c.entry << " " << c.with_id;
  }
  EXPECT_TRUE(ValidRoutingPluginType("GRPC"));
  EXPECT_FALSE(ValidRoutingPluginType("http"));
}

}  // namespace
}  // namespace helmix::ds

namespace helmix::ds {
namespace {

// Documents above 1 MiB take the shared parser; two readers at once take turns.
TEST(RecordLayer, LargeDocumentsFromTwoThreads) {
  List<Tag> tags = List<Tag>::Empty();
  for (int i = 0; i < 20000; i++) {
    tags.push_back(
        Tag{i, "tag-" + std::to_string(i) + std::string(40, 'x'), i % 2 == 0, 7, {}, {}});
  }
  Result<std::string> json = ToJSON(tags);
  ASSERT_TRUE(json.ok());
  ASSERT_GT(json->size(), size_t{1} << 20);
  List<Tag> a;
  List<Tag> b;
  Status sa;
  Status sb;
  std::thread ta([&] { sa = FromJSON(*json, a); });
  std::thread tb([&] { sb = FromJSON(*json, b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(a, tags);
  EXPECT_EQ(b, tags);
}

// The shared parser gives its buffers back after every large document, read or refused: a
// large configuration or a large hostile one does not keep its parser's memory.
TEST(RecordLayer, LargeDocumentsLeaveNoParserCapacity) {
  List<Tag> tags = List<Tag>::Empty();
  for (int i = 0; i < 20000; i++) {
    tags.push_back(Tag{i, "tag-" + std::to_string(i) + std::string(40, 'x'), true, 7, {}, {}});
  }
  Result<std::string> json = ToJSON(tags);
  ASSERT_TRUE(json.ok());
  ASSERT_GT(json->size(), size_t{1} << 20);
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  struct Case {
    const char* what;
    const std::string& doc;
    bool ok;
  };
  for (const Case& c : {Case{"accepted", *json, true}, Case{"nested too deep", deep, false}}) {
    SCOPED_TRACE(c.what);
    List<Tag> back;
    EXPECT_EQ(FromJSON(c.doc, back).ok(), c.ok);
    EXPECT_EQ(codec::LargeDocumentParserCapacity(), 0u);
  }
}

}  // namespace
}  // namespace helmix::ds
