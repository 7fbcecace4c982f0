/*
 * Checks table lookups through TableFor, Table and TableName, how Value and MarshalJSON treat
 * absent and present values, JSON round trips and failures of Scan, and the text behind HashCode
 * and the CorvaneState numbers.
 */
#include "pkg/ds/catalogue.h"

#include <gtest/gtest.h>

#include "pkg/file/file.h"

namespace helmix::ds {
namespace {

TEST(CatalogueTest, TableNames) {
  EXPECT_EQ(TableFor("AgentInvalidation"), "agent_invalidation");
  EXPECT_EQ(TableFor("RouterRecord"), "routers");
  EXPECT_EQ(TableFor("Nothing"), "");
  EXPECT_EQ(Table(Agent{}), "agents");
  EXPECT_EQ(Table(DatabaseACMEDetails{}), "certificates_location_db_acme");
  EXPECT_EQ(Table(LoadedCCL{}), "loaded_ccls");
  EXPECT_EQ(Table(DomainMap{}), "cidr_domain_maps");
  EXPECT_EQ(TableName(DomainMap{}), "cidr_domain_maps");
}

TEST(CatalogueTest, ValuesOfAbsentAndPresentValues) {
  EXPECT_FALSE(Value(MapIntString{})->has_value());
  // An absent map is NULL as a column value but {} as JSON.
  EXPECT_EQ(MarshalJSON(MapIntString{}), "{}");
  MapIntString m;
  m[10] = "c";
  m[2] = "b";
  EXPECT_EQ(**Value(m), R"({"10":"c","2":"b"})");
  EXPECT_FALSE(Value(MapStringString{})->has_value());
  EXPECT_FALSE(Value(TagSet{})->has_value());
  EXPECT_EQ(*MarshalJSON(TagSet{}), "[]");
  EXPECT_EQ(*MarshalJSON(DomainInvalidation{}), "[]");
  TagInvalidation filled;
  filled.SetFilled();
  // A list after SetFilled is present though empty, and it still writes [].
  EXPECT_EQ(*MarshalJSON(filled), "[]");
  Tag eu;
  eu.ID = 4;
  eu.Name = "eu";
  TagSet ts;
  ts.push_back(List<Tag>{eu});
  auto v = Value(ts);
  ASSERT_TRUE(v.ok() && v->has_value());
  // Only the start of the text is compared, so members after name do not matter here.
  EXPECT_EQ(v->value().substr(0, 21), R"([[{"id":4,"name":"eu")");

  // And back.
  TagSet back;
  // The JSON is passed as bytes, the form a binary jsonb column arrives in.
  ASSERT_TRUE(Scan(back, DBValue(DBBytes{**v})).ok());
  EXPECT_EQ(back, ts);
}

TEST(CatalogueTest, ScanColumns) {
  MapStringString mss;
  mss["old"] = "x";
  ASSERT_TRUE(Scan(mss, DBValue()).ok());
  // NULL into a MapStringString clears the old entry and leaves an empty, non-null map.
  EXPECT_TRUE(mss.empty());
  EXPECT_FALSE(mss.IsNull());

  MapIntString mis;
  Status st = Scan(mis, DBValue());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Failed to unmarshal JSONB value:<nil>");
  st = Scan(mis, DBValue(int64_t{5}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Failed to unmarshal JSONB value:5");
  ASSERT_TRUE(Scan(mis, DBValue(std::string(R"({"3":"c"})"))).ok());
  EXPECT_EQ(mis.at(3), "c");

  TagSet ts;
  ASSERT_TRUE(Scan(ts, DBValue(std::string("[]"))).ok());
  EXPECT_TRUE(ts.empty());
  EXPECT_FALSE(ts.IsNull());

  // A failed read still replaces the value.
  DomainInvalidation di;
  Domain one;
  one.ID = 1;
  di.push_back(one);
  // The string id makes the read fail.
  EXPECT_FALSE(Scan(di, DBValue(std::string(R"([{"id":"x"}])"))).ok());
  // The old single domain must be gone after the failed read, showing that the value was replaced.
  EXPECT_NE(di.size() == 1 && di[0].ID == 1, true);
}

TEST(CatalogueTest, LoadedCCLHashAndCorvaneStates) {
  LoadedCCL l{9, "n", true, "c", "t", "s", "st", 0.5};
  // Label prints as true and Busy 0.5 as 0.5, joined without separators.
  EXPECT_EQ(HashCode(l), file::SHABuf("ntruectsst0.5"));
  LoadedCCL other = l;
  other.AgentID = 10;
  // AgentID takes no part in the hash.
  EXPECT_EQ(HashCode(other), HashCode(l));
  l.Busy = 1e21;
  // Large floats print in exponent form, here 1e+21.
  EXPECT_EQ(HashCode(l), file::SHABuf("ntruectsst1e+21"));

  struct Case {
    std::string text;
    int state;
  };
  // Matching is case-sensitive, and the empty text maps to 0.
  const Case cases[] = {
      {"running", 1}, {"stopped", 2}, {"starting", 3}, {"stopping", 4}, {"died, (restarting)", 5},
      {"Running", 0}, {"", 0}};
  for (const auto& c : cases) {
    Agent a;
    a.CorvaneState = c.text;
    EXPECT_EQ(ConvertCorvaneState(a), c.state) << c.text;
  }
}

}  // namespace
}  // namespace helmix::ds
