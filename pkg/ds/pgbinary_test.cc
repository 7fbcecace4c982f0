/*
 * Tests the binary composite-row decoder through CompositeToJSON, and the certificate-location
 * Scan that rests on it. The Bytes builder appends big-endian 32- and 64-bit words and raw bytes,
 * so each test writes rows in the server's layout: a field count, then per field an OID, a length
 * (0xffffffff for NULL) and the bytes. Int4, Int8 and Array wrap values in that same form. The
 * tests check the JSON given for each value kind, that truncated, oversized or inconsistent input
 * is refused, and how Scan fills CertificateLocationDetails from such rows.
 */
#include "pkg/ds/pgbinary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/ds/catalogue.h"

namespace helmix::ds::pg {
namespace {

// Builds binary rows the way the server sends them.
struct Bytes {
  std::string b;
  // Writes the most significant byte first by shifting 24, 16, 8 and then 0 bits, so 0x17 becomes
  // the bytes 00 00 00 17.
  Bytes& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
      b.push_back(static_cast<char>((v >> s) & 0xff));
    }
    return *this;
  }
  Bytes& U64(uint64_t v) {
    // The high word goes first and the low word second, which makes the eight bytes big-endian as
    // a whole.
    U32(static_cast<uint32_t>(v >> 32));
    return U32(static_cast<uint32_t>(v));
  }
  Bytes& Raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  // One field: OID, length, bytes.
  Bytes& Field(uint32_t oid, std::string_view data) {
    return U32(oid).U32(static_cast<uint32_t>(data.size())).Raw(data);
  }
  // The length 0xffffffff is -1 as a signed 32-bit value, and it marks NULL with no data bytes
  // after it.
  Bytes& Null(uint32_t oid) { return U32(oid).U32(0xffffffff); }
};

// Casting to unsigned keeps the two's-complement bits, so Int4(-1) gives ff ff ff ff and
// Int8(INT64_MIN) gives 80 followed by seven zero bytes.
std::string Int4(int32_t v) { return Bytes().U32(static_cast<uint32_t>(v)).b; }
std::string Int8(int64_t v) { return Bytes().U64(static_cast<uint64_t>(v)).b; }

// A one-dimensional array with lower bound 1.
std::string Array(uint32_t elem, const std::vector<std::optional<std::string>>& items) {
  Bytes a;
  bool nulls = false;
  for (const auto& i : items) {
    nulls = nulls || !i;
  }
  // The header holds the dimension count 1, a has-nulls flag that is set when any item is
  // std::nullopt, the element OID, and then this dimension's size and lower bound. For {"x",
  // nullopt, "y"} of text that is 1, 1, 25, 3, 1.
  a.U32(1).U32(nulls ? 1 : 0).U32(elem).U32(static_cast<uint32_t>(items.size())).U32(1);
  for (const auto& i : items) {
    if (i) {
      a.U32(static_cast<uint32_t>(i->size())).Raw(*i);
    } else {
      a.U32(0xffffffff);
    }
  }
  return a.b;
}

TEST(PgBinaryTest, ServerRowOfIntAndText) {
  // SELECT ROW(1, 'a') in binary form.
  const std::string row(
      "\0\0\0\x02\0\0\0\x17\0\0\0\x04\0\0\0\x01\0\0\0\x19\0\0\0\x01"
      "a",
      25);
  // The literal is 25 bytes: 4 for the count 2, then 12 for the int4 field (OID 0x17, length 4,
  // value 1), then 9 for the text field (OID 0x19, length 1, "a"). The explicit size keeps the
  // embedded zero bytes that a C string would stop at.
  auto json = CompositeToJSON(row, {"n", "s"});
  ASSERT_TRUE(json.ok()) << json.error().Text();
  EXPECT_EQ(*json, R"({"n":1,"s":"a"})");
  // Fewer names than fields read the first fields only; more names fail.
  EXPECT_EQ(*CompositeToJSON(row, {"CertType"}), R"({"CertType":1})");
  // Three names against two fields fails, because the row must have at least as many fields as
  // there are names.
  EXPECT_FALSE(CompositeToJSON(row, {"a", "b", "c"}).ok());
}

// Worked encodings: the int2 bytes ff fe are 0xfffe, which is -2. The float bits
// 0x3ff8000000000000 are 1.5 as a double and 0x3f000000 is 0.5 as a float. Timestamps count
// microseconds from 2000-01-01 UTC, so -1 gives the last microsecond of 1999. 86400*10^6+250000 is
// one day plus a quarter second. Dates count days, so -1 gives 1999-12-31.
TEST(PgBinaryTest, ValueKinds) {
  struct Case {
    uint32_t oid;
    std::string data;
    std::string json;
  };
  // Each case is one field's OID and bytes with the JSON expected for it. The jsonb case carries a
  // leading version byte 0x01 before its text. The json case expects the spaces to be dropped.
  // "hi!" is the three bytes whose Base64 is "aGkh". The two-dimensional case has sizes 2 and 2
  // with lower bound 1 each, then four int4 elements in row order, giving [[1,2],[3,4]].
  const Case cases[] = {
      {kBool, std::string(1, '\1'), "true"},
      {kBool, std::string(1, '\0'), "false"},
      {kInt2, "\xff\xfe", "-2"},
      {kInt4, Int4(-7), "-7"},
      {kInt8, Int8(INT64_MIN), "-9223372036854775808"},
      {kFloat8, Bytes().U64(0x3ff8000000000000ULL).b, "1.5"},
      {kFloat4, Int4(0x3f000000), "0.5"},
      {kText, "a\"b", R"("a\"b")"},
      {kVarchar, "", R"("")"},
      {12345, "pending", R"("pending")"},  // an enumeration: its label
      {kTimestamptz, Int8(0), R"("2000-01-01T00:00:00Z")"},
      {kTimestamptz, Int8(-1), R"("1999-12-31T23:59:59.999999Z")"},
      {kTimestamp, Int8(86400LL * 1000000 + 250000), R"("2000-01-02T00:00:00.25Z")"},
      {kDate, Int4(-1), R"("1999-12-31")"},
      {kUUID, std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x02\x03\x04\x05\x06\x07\x08", 16),
       R"("12345678-9abc-def0-0102-030405060708")"},
      {kBytea, "hi!", R"("aGkh")"},
      {kJSON, R"({ "a" : [1, 2] })", R"({"a":[1,2]})"},
      {kJSONB, "\x01[true]", "[true]"},
      {1009, Array(kText, {"x", std::nullopt, "y"}), R"(["x",null,"y"])"},
      {1016, Array(kInt8, {Int8(5)}), "[5]"},
      {1009, Bytes().U32(0).U32(0).U32(kText).b, "[]"},
      {1007,
       Bytes()
           .U32(2)
           .U32(0)
           .U32(kInt4)
           .U32(2)
           .U32(1)
           .U32(2)
           .U32(1)
           .U32(4)
           .Raw(Int4(1))
           .U32(4)
           .Raw(Int4(2))
           .U32(4)
           .Raw(Int4(3))
           .U32(4)
           .Raw(Int4(4))
           .b,
       "[[1,2],[3,4]]"},
      {kRecord, Bytes().U32(1).Field(kInt4, Int4(9)).b, R"({"f1":9})"},
  };
  // Each case becomes the only field of a one-field row and is read under the name "v".
  for (const auto& c : cases) {
    std::string row = Bytes().U32(1).Field(c.oid, c.data).b;
    auto json = CompositeToJSON(row, {"v"});
    ASSERT_TRUE(json.ok()) << c.oid << ": " << json.error().Text();
    EXPECT_EQ(*json, "{\"v\":" + c.json + "}") << c.oid;
  }
  // A NULL field, whatever its OID, is expected to give a JSON null.
  auto null_row = CompositeToJSON(Bytes().U32(1).Null(kText).b, {"v"});
  ASSERT_TRUE(null_row.ok());
  EXPECT_EQ(*null_row, R"({"v":null})");
}

TEST(PgBinaryTest, BadBytesAreRefused) {
  // Starts from one record holding an int4 and wraps it in 40 more record levels. The "nested too
  // deep" case then puts that inside the row's own field and expects it to be refused.
  std::string nested = Bytes().U32(1).Field(kInt4, Int4(1)).b;
  for (int i = 0; i < 40; ++i) {
    nested = Bytes().U32(1).Field(kRecord, nested).b;
  }
  struct Case {
    std::string name;
    std::string row;
  };
  // Counts and lengths are signed: 0xffffffff is a count of -1, and 0xfffffffe is a length of -2,
  // which is not the NULL marker. The large-count, huge-length and array cases claim far more data
  // than follows. The array of two dimensions with sizes 0x7fffffff claims about 4.6e18 elements
  // while only one element word follows.
  const Case cases[] = {
      {"empty", ""},
      {"short count", std::string("\0\0\0", 3)},
      {"negative count", Bytes().U32(0xffffffff).b},
      {"count beyond the bytes", Bytes().U32(1000000).b},
      {"negative length", Bytes().U32(1).U32(kText).U32(0xfffffffe).b},
      {"length past the end", Bytes().U32(1).U32(kText).U32(10).Raw("abc").b},
      {"huge length", Bytes().U32(1).U32(kText).U32(0x7fffffff).b},
      {"trailing bytes", Bytes().U32(1).Field(kText, "a").Raw("x").b},
      {"int4 of 3 bytes", Bytes().U32(1).Field(kInt4, "abc").b},
      {"bool of 2 bytes", Bytes().U32(1).Field(kBool, "ab").b},
      {"bad jsonb version", Bytes().U32(1).Field(kJSONB, "\x02{}").b},
      {"bad json", Bytes().U32(1).Field(kJSON, "1,\"x\":2").b},
      {"array element past the end",
       Bytes().U32(1).Field(1009, Bytes().U32(1).U32(0).U32(kText).U32(1).U32(1).U32(9).b).b},
      {"array claiming many elements",
       Bytes()
           .U32(1)
           .Field(1009,
                  Bytes().U32(2).U32(0).U32(kText).U32(0x7fffffff).U32(1).U32(0x7fffffff).U32(1).b)
           .b},
      {"array of 7 dimensions", Bytes().U32(1).Field(1009, Bytes().U32(7).U32(0).U32(25).b).b},
      {"nested too deep", Bytes().U32(1).Field(kRecord, nested).b},
  };
  // Every case must fail, whatever the stage that catches it.
  for (const auto& c : cases) {
    EXPECT_FALSE(CompositeToJSON(c.row, {"v"}).ok()) << c.name;
  }
  // Every cut of a good row fails cleanly.
  std::string good = Bytes()
                         .U32(3)
                         .Field(kInt4, Int4(3))
                         .Field(1009, Array(kText, {"a", "bc"}))
                         .Field(kTimestamptz, Int8(5))
                         .b;
  ASSERT_TRUE(CompositeToJSON(good, {"a", "b", "c"}).ok());
  // Each strict prefix, from empty up to one byte short, must fail. Only one name is passed, so
  // the failure cannot come from having fewer fields than names and must come from the cut.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(CompositeToJSON(good.substr(0, n), {"a"}).ok()) << n;
  }
}

// The row's first field selects the location kind. Here 2 is read as disk details with three more
// columns, 3 with sixteen more as ACME database details, and 1 as database details.
TEST(PgBinaryTest, CertificateLocationRows) {
  // Disk: the location type, then the disk details' columns.
  std::string disk = Bytes()
                         .U32(4)
                         .Field(kInt4, Int4(2))
                         .Field(kText, "/c.pem")
                         .Field(kText, "/k.pem")
                         .Field(kBool, "\1")
                         .b;
  CertificateLocationDetails v;
  // DBBytes marks the column as a binary result, which Scan needs, as the text cases further down
  // show.
  ASSERT_TRUE(Scan(v, DBValue(DBBytes{disk})).ok());
  ASSERT_TRUE(std::holds_alternative<DiskDetails>(v.Details));
  EXPECT_EQ(std::get<DiskDetails>(v.Details), (DiskDetails{"/c.pem", "/k.pem", true}));

  // ACME-DB with lists, IDs, times and an enumeration label.
  std::string acme = Bytes()
                         .U32(17)
                         .Field(kInt8, Int8(3))
                         .Field(kText, "CERT")
                         .Null(kText)
                         .Field(kBool, std::string(1, '\0'))
                         .Field(1009, Array(kText, {"a.example", "b.example"}))
                         .Field(kInt8, Int8(42))
                         .Field(kTimestamptz, Int8(1000000))
                         .Null(kTimestamptz)
                         .Field(kInt4, Int4(2))
                         .Field(kBool, "\1")
                         .Field(kInt8, Int8(3))
                         .Field(kText, "none")
                         .Field(kBool, "\1")
                         .Field(kBool, std::string(1, '\0'))
                         .Null(kTimestamptz)
                         .Null(kTimestamptz)
                         .Field(kInt4, Int4(5))
                         .b;
  // This reuses v, so the scan replaces the disk details read above.
  ASSERT_TRUE(Scan(v, DBValue(DBBytes{acme})).ok());
  ASSERT_TRUE(std::holds_alternative<DatabaseACMEDetails>(v.Details));
  const auto& a = std::get<DatabaseACMEDetails>(v.Details);
  EXPECT_EQ(a.Certificate, "CERT");
  // The NULL private-key column is expected to become an empty string.
  EXPECT_EQ(a.PrivateKey, "");
  EXPECT_EQ(a.FQDNs, (List<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(a.AcmeID, 42);
  ASSERT_TRUE(a.RenewCheck.has_value());
  // 946684800 is 2000-01-01 UTC in Unix seconds, and the field's 1000000 microseconds add one
  // second.
  EXPECT_EQ(a.RenewCheck->Unix(), 946684801);
  EXPECT_FALSE(a.RenewStart.has_value());
  EXPECT_EQ(a.RetryCount, 2);
  EXPECT_TRUE(a.Valid);
  EXPECT_EQ(a.Error, "none");
  EXPECT_TRUE(a.HTTP);
  EXPECT_EQ(a.MaxRetries, 5);

  // NULL leaves the details; text and bad rows fail.
  ASSERT_TRUE(Scan(v, DBValue()).ok());
  EXPECT_TRUE(std::holds_alternative<DatabaseACMEDetails>(v.Details));
  struct Case {
    DBValue col;
    std::string error;
  };
  // Errors are compared only by prefix, so the truncated disk row just has to report a "pg binary:
  // " error of any kind.
  const Case cases[] = {
      {DBValue(std::string("(2,/c,/k,t)")),
       "cannot scan plain text query result, binary query result required"},
      {DBValue(int64_t{2}), "cannot scan plain text query result, binary query result required"},
      {DBValue(DBBytes{Bytes().U32(1).Field(kInt4, Int4(0)).b}),
       "no certificate location type found"},
      {DBValue(DBBytes{Bytes().U32(1).Field(kInt4, Int4(9)).b}),
       "unknown certificate location type"},
      {DBValue(DBBytes{disk.substr(0, disk.size() - 1)}), "pg binary: "},
      // The type says disk but the row lacks the disk columns.
      {DBValue(DBBytes{Bytes().U32(2).Field(kInt4, Int4(2)).Field(kText, "/c").b}),
       "pg binary: row of 2 fields, 4 expected"},
  };
  for (const auto& c : cases) {
    CertificateLocationDetails d;
    Status st = Scan(d, c.col);
    ASSERT_FALSE(st.ok()) << c.error;
    // The prefix length is the expected text's length, so a longer message with added detail still
    // matches.
    EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error) << st.error().Text();
  }
  // A wrong kind in a details column fails, and the details are stored all the same.
  CertificateLocationDetails d;
  // Type 1 expects database details, whose first column here is an int4 where the others are text
  // and bool. The scan fails, yet d already holds DatabaseDetails.
  Status st = Scan(d, DBValue(DBBytes{Bytes()
                                          .U32(4)
                                          .Field(kInt4, Int4(1))
                                          .Field(kInt4, Int4(5))
                                          .Field(kText, "k")
                                          .Field(kBool, "\1")
                                          .b}));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(std::holds_alternative<DatabaseDetails>(d.Details));
}

}  // namespace
}  // namespace helmix::ds::pg
