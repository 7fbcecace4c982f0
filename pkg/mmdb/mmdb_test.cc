/*
 * Tests for the mmdb Database, covering both calling it directly and letting its watcher run. The
 * two fixture databases are built once per suite and copied into each test's own directory, so a
 * test can rewrite, truncate or remove its sources freely. Most tests call Init with a zero
 * interval and drive reloads by hand through CheckForChange, setting modification times
 * explicitly. Watcher tests use intervals of a few milliseconds and poll Loads or Loaded until a
 * deadline. Remote sources are served by loopback HTTP servers (a scriptable fake node, a silent
 * node and a dripping server), and LogCapture checks the warnings that failed checks leave.
 */
#include "pkg/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/mmdb/fetch.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/mmdb_writer.h"
#include "tests/testing/silent_node.h"

namespace helmix::mmdb {
namespace {

using helmix::testing::ASNRecords;
using helmix::testing::CityRecords;
using helmix::testing::FakeAnswer;
using helmix::testing::FakeCacheNode;
using helmix::testing::LogCapture;
using helmix::testing::RecordedRequest;
using helmix::testing::SilentNode;
using helmix::testing::TempDir;
using helmix::testing::WriteDB;

using namespace std::chrono_literals;
// One second as a nanoseconds duration, so the CheckTimeout table compares values of the type that
// CheckTimeout returns.
constexpr std::chrono::nanoseconds kSec = 1s;

// Compares only the names map and the ID, which are the fields these tests set.
bool SameLevel(const GeoLevel& a, const GeoLevel& b) {
  return a.Names == b.Names && a.GeoNameID == b.GeoNameID;
}

// The four-iterator std::equal also needs equal lengths, so an extra or missing subdivision makes
// the two differ.
bool SameGeolocation(const Geolocation& a, const Geolocation& b) {
  return SameLevel(a.City, b.City) && SameLevel(a.Country, b.Country) &&
         SameLevel(a.Continent, b.Continent) &&
         std::equal(a.Subdivisions.begin(), a.Subdivisions.end(), b.Subdivisions.begin(),
                    b.Subdivisions.end(), SameLevel);
}

// Reads a whole file as bytes. A file that cannot be opened inserts nothing, so it yields an empty
// string and the caller's byte comparison fails instead of throwing.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets both access and modification time to `t` seconds. Tests pick distinct values so each
// rewrite is a version the database has not seen. A failing ASSERT returns from this helper only,
// not from the calling test.
void SetMTime(const std::string& path, time_t t) {
  struct utimbuf u {
    t, t
  };
  ASSERT_EQ(utime(path.c_str(), &u), 0);
}

// The writer takes about a second per database: the two sources are written once and copied
// into each test's own directory.
class MmdbTest : public ::testing::Test {
 protected:
  // Building a database takes about a second, so both fixtures are written once per suite and only
  // read afterwards.
  static void SetUpTestSuite() {
    fixtures = new TempDir();
    WriteDB(fixtures->File("city.mmdb"), "GeoLite2-City", CityRecords());
    WriteDB(fixtures->File("asn.mmdb"), "GeoLite2-ASN", ASNRecords());
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
  // Every test gets fresh sources in its own directory, so a test that rewrites or deletes one
  // leaves the others unaffected.
  void SetUp() override {
    ASSERT_TRUE(
        file::createFrom(dir_.File("city-src.mmdb"), Slurp(fixtures->File("city.mmdb"))).ok());
    ASSERT_TRUE(
        file::createFrom(dir_.File("asn-src.mmdb"), Slurp(fixtures->File("asn.mmdb"))).ok());
  }
  static TempDir* fixtures;
  TempDir dir_;
};

TempDir* MmdbTest::fixtures = nullptr;

// The city cases run on one Database in order, so a later case can be answered from the name cache
// filled by an earlier one.
TEST_F(MmdbTest, LookupIPGivesPositionAndEnglishCity) {
  Database db(Database::Kind::kCity);
  ASSERT_TRUE(db.Init(dir_.File("city-src.mmdb"), dir_.File("city.mmdb"), 0ns).ok());
  struct Case {
    const char* ip;
    const char* city;
    double lat, lon;
  };
  for (const Case& c :
       {Case{"192.0.2.5", "Berlin", 52.52, 13.405}, Case{"2001:db8:1::7", "Berlin", 52.52, 13.405},
        // Same position as above: the city-name cache answers by position.
        Case{"198.51.100.1", "Berlin", 52.52, 13.405},
        Case{"203.0.113.9", "", 0, 0},  // held without a position
        Case{"10.0.0.1", "", 0, 0},     // not held
        Case{"::ffff:192.0.2.5", "Berlin", 52.52, 13.405}}) {
    // The IPv4-mapped IPv6 form gives the same answer as the plain IPv4 address, so the Database
    // accepts that form itself.
    Result<GeoInfo> r = db.LookupIP(c.ip);
    ASSERT_TRUE(r.ok()) << c.ip << ": " << r.error().Text();
    EXPECT_EQ(r->City, c.city) << c.ip;
    EXPECT_DOUBLE_EQ(r->Lat, c.lat) << c.ip;
    EXPECT_DOUBLE_EQ(r->Lon, c.lon) << c.ip;
  }
  // The empty string, text, an octet above 255, an address with a port and a bracketed IPv6
  // address are all refused with one message: only a bare address parses.
  for (const char* bad : {"", "bogus", "192.0.2.256", "192.0.2.5:80", "[::1]"}) {
    Result<GeoInfo> r = db.LookupIP(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "not a valid IP");
  }
}

TEST_F(MmdbTest, GeolocationReadsEveryLevel) {
  Database db(Database::Kind::kCity);
  ASSERT_TRUE(db.Init(dir_.File("city-src.mmdb"), dir_.File("city.mmdb"), 0ns).ok());
  // The default names mode is kAll, so every language stored for each level is expected.
  Result<Geolocation> g = db.LookupGeolocation("192.0.2.5");
  ASSERT_TRUE(g.ok()) << g.error().Text();
  Geolocation want;
  want.City = {{{"en", "Berlin"}, {"de", "Berlin-de"}}, 2950159};
  want.Subdivisions = {{{{"en", "Land Berlin"}, {"de", "Berlin"}}, 2950157},
                       {{{"en", "Mitte"}}, 6547383}};
  want.Country = {{{"en", "Germany"}, {"de", "Deutschland"}}, 2921044};
  want.Continent = {{{"en", "Europe"}, {"de", "Europa"}}, 6255148};
  EXPECT_TRUE(SameGeolocation(*g, want));

  // English only drops the other languages but keeps the IDs and every subdivision, in order.
  Result<Geolocation> en = db.LookupGeolocation("192.0.2.5", Names::kEnglish);
  ASSERT_TRUE(en.ok());
  EXPECT_EQ(en->City.Names, (std::map<std::string, std::string>{{"en", "Berlin"}}));
  ASSERT_EQ(en->Subdivisions.size(), 2u);
  EXPECT_EQ(en->Subdivisions[1].GeoNameID, 6547383u);
  EXPECT_EQ(en->Continent.Names.at("en"), "Europe");

  // A record that holds only a country leaves the city and subdivisions at their defaults instead
  // of failing.
  Result<Geolocation> partial = db.LookupGeolocation("203.0.113.1");
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(SameLevel(partial->City, GeoLevel{}));
  EXPECT_TRUE(partial->Subdivisions.empty());
  EXPECT_EQ(partial->Country.GeoNameID, 1u);

  // An address the database does not hold is not an error; it gives an all-default Geolocation.
  Result<Geolocation> none = db.LookupGeolocation("10.1.1.1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(SameGeolocation(*none, Geolocation{}));

  Result<Geolocation> bad = db.LookupGeolocation("nonsense");
  ASSERT_FALSE(bad.ok());
  // Parse failures carry the look-up's own prefix ahead of the parser's text.
  EXPECT_EQ(bad.error().Text(), "failed to lookup geolocation, not a valid IP");
}

TEST_F(MmdbTest, TheProcessWideLookupReadsEnglishNamesOnly) {
  // The process-wide Geo database is shared by all tests, so it is closed right after the look-up,
  // before any ASSERT can leave the test early with it still open.
  ASSERT_TRUE(InitGeo(dir_.File("city-src.mmdb"), dir_.File("city.mmdb"), 0ns).ok());
  Result<Geolocation> g = LookupGeolocation("192.0.2.5");
  Geo().Close();
  ASSERT_TRUE(g.ok()) << g.error().Text();
  using ByLanguage = std::map<std::string, std::string>;
  EXPECT_EQ(g->City.Names, (ByLanguage{{"en", "Berlin"}}));
  EXPECT_EQ(g->Country.Names, (ByLanguage{{"en", "Germany"}}));
  EXPECT_EQ(g->Continent.Names, (ByLanguage{{"en", "Europe"}}));
  ASSERT_EQ(g->Subdivisions.size(), 2u);
  EXPECT_EQ(g->Subdivisions[0].Names, (ByLanguage{{"en", "Land Berlin"}}));
}

// What a database may hold that no real one does: positions that are no positions, and a
// subdivision list longer than any place has.
TEST_F(MmdbTest, OddRecordsAreReadWithinBounds) {
  // Builds 200 subdivision entries (IDs and names S1 to S200), far more than kMaxSubdivisions, as
  // the JSON array for one record.
  std::string subdivisions;
  for (int i = 1; i <= 200; ++i) {
    subdivisions += Sprintf(R"(%s{"geoname_id":%d,"names":{"en":"S%d"}})", i == 1 ? "" : ",", i, i);
  }
  // The /26 blocks hold: a latitude too large for a position with a longitude beyond any double, a
  // latitude just below -90, a longitude just above 180, and the exact corners 90 and -180, which
  // must still count as valid.
  WriteDB(dir_.File("odd.mmdb"), "GeoLite2-City",
          R"([{"network":"192.0.2.0/26","data":{"location":{"latitude":1e300,"longitude":-1e999},)"
          R"("city":{"names":{"en":"Far"}}}},)"
          R"({"network":"192.0.2.64/26","data":{"location":{"latitude":-91,"longitude":10}}},)"
          R"({"network":"192.0.2.128/26","data":{"location":{"latitude":10,"longitude":180.5}}},)"
          R"({"network":"192.0.2.192/26","data":{"location":{"latitude":90,"longitude":-180},)"
          R"("city":{"names":{"en":"Edge"}}}},)"
          R"({"network":"198.51.100.0/24","data":{"subdivisions":[)" +
              subdivisions + "]}}]");
  Database db(Database::Kind::kCity);
  ASSERT_TRUE(db.Init(dir_.File("odd.mmdb"), dir_.File("city.mmdb"), 0ns).ok());
  // Not a finite number within ±90/±180: no position, like a record without a location.
  for (const char* ip : {"192.0.2.1", "192.0.2.65", "192.0.2.129"}) {
    Result<GeoInfo> r = db.LookupIP(ip);
    ASSERT_TRUE(r.ok()) << ip << ": " << r.error().Text();
    EXPECT_EQ(r->City, "") << ip;
    EXPECT_EQ(r->Lat, 0) << ip;
    EXPECT_EQ(r->Lon, 0) << ip;
  }
  // Rejected positions never reach the city-name read, so no record has been read for a city yet.
  EXPECT_EQ(db.CityReads(), 0u);
  // Exactly 90/-180 lies within the bounds, so this position and its city name come through.
  Result<GeoInfo> edge = db.LookupIP("192.0.2.193");
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->City, "Edge");
  EXPECT_EQ(edge->Lat, 90);
  EXPECT_EQ(edge->Lon, -180);

  // Both name modes stop at kMaxSubdivisions and keep the first ones in record order (IDs 1 to 8).
  for (Names names : {Names::kAll, Names::kEnglish}) {
    Result<Geolocation> g = db.LookupGeolocation("198.51.100.1", names);
    ASSERT_TRUE(g.ok()) << g.error().Text();
    ASSERT_EQ(g->Subdivisions.size(), kMaxSubdivisions);
    for (uint32_t i = 0; i < kMaxSubdivisions; ++i) {
      EXPECT_EQ(g->Subdivisions[i].GeoNameID, i + 1);
      EXPECT_EQ(g->Subdivisions[i].Names.at("en"), "S" + std::to_string(i + 1));
    }
  }
}

// An ASN database answers both IPv4 and IPv6, and gives 0 for an address it does not hold, not an
// error.
TEST_F(MmdbTest, LookupASN) {
  Database db(Database::Kind::kASN);
  ASSERT_TRUE(db.Init(dir_.File("asn-src.mmdb"), dir_.File("asn.mmdb"), 0ns).ok());
  struct Case {
    const char* ip;
    uint32_t asn;
  };
  for (const Case& c :
       {Case{"192.0.2.1", 64500}, Case{"2001:db8:ffff::1", 64501}, Case{"198.51.100.1", 0}}) {
    Result<uint32_t> r = db.LookupASN(c.ip);
    ASSERT_TRUE(r.ok()) << c.ip;
    EXPECT_EQ(*r, c.asn) << c.ip;
  }
  EXPECT_FALSE(db.LookupASN("x").ok());
}

// A Database that was never initialised fails every kind of look-up instead of answering with
// defaults.
TEST(Mmdb, LookupsWithoutADatabaseFail) {
  Database db(Database::Kind::kCity);
  EXPECT_FALSE(db.Loaded());
  EXPECT_FALSE(db.LookupIP("192.0.2.1").ok());
  EXPECT_FALSE(db.LookupGeolocation("192.0.2.1").ok());
  EXPECT_FALSE(db.LookupASN("192.0.2.1").ok());
}

// The results are compared exactly, so Distance gives whole kilometres. The pairs cover one degree
// along the equator, a point with itself, two cities, and antipodes along the equator, through the
// poles and off both axes.
TEST(Mmdb, Distance) {
  struct Case {
    double lat1, lon1, lat2, lon2, km;
  };
  for (const Case& c :
       {Case{0, 0, 0, 1, 111}, Case{0, 0, 0, 0, 0}, Case{52.52, 13.405, 48.8566, 2.3522, 877},
        Case{0, 0, 0, 180, 20015}, Case{90, 0, -90, 0, 20015},
        // Rounding error could push the term past 1 for antipodes.
        Case{45, 10, -45, -170, 20015}}) {
    EXPECT_EQ(Distance(c.lat1, c.lon1, c.lat2, c.lon2), c.km)
        << c.lat1 << "," << c.lon1 << " " << c.lat2 << "," << c.lon2;
  }
}

// Each value outside 1 to 4, including 0 and negatives, casts to a GeolocationType that prints as
// Unknown.
TEST(Mmdb, GeolocationTypeText) {
  for (auto [v, text] : std::vector<std::pair<int64_t, std::string>>{{0, "Unknown"},
                                                                     {1, "City"},
                                                                     {2, "Subdivision"},
                                                                     {3, "Country"},
                                                                     {4, "Continent"},
                                                                     {5, "Unknown"},
                                                                     {-1, "Unknown"}}) {
    EXPECT_EQ(String(static_cast<GeolocationType>(v)), text) << v;
  }
}

// Worked cases: 24 h is above 10 s, so 10 s. 9 s halves to 4 s (4.5 rounded down). 11 s is past 10
// s, so 10 s. 2500 ms counts as 2 whole seconds, whose half is 1 s. 1400 ms counts as 1 s, whose
// half rounds down to 0 and is raised to 1 s. 400 ms and 0 are under one whole second, so 10 s.
TEST(Mmdb, CheckTimeout) {
  for (auto [interval, timeout] :
       std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>{
           {24 * 3600 * kSec, 10 * kSec},
           {6 * kSec, 3 * kSec},
           {9 * kSec, 4 * kSec},
           {10 * kSec, 5 * kSec},
           {11 * kSec, 10 * kSec},
           {kSec, kSec},
           {1400ms, kSec},
           {2500ms, kSec},
           {400ms, 10 * kSec},
           {0ns, 10 * kSec}}) {
    EXPECT_EQ(CheckTimeout(interval), timeout) << interval.count();
  }
}

// All three date forms HTTP allows parse to the same second. ISO form, free text, the empty string
// and a date without its zone are refused.
TEST(Mmdb, HTTPDates) {
  const int64_t want = 784111777;  // 1994-11-06T08:49:37Z
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    Result<int64_t> t = ParseHTTPDate(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(*t, want) << text;
  }
  for (const char* bad : {"", "yesterday", "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).ok()) << bad;
  }
}

// Each failure must leave nothing behind: no copy, no half-written .new file and nothing loaded.
TEST_F(MmdbTest, InitRefusesWhatItCannotOpen) {
  {
    std::ofstream junk(dir_.File("junk.mmdb"));
    junk << "this is no database";
  }
  struct Case {
    Database::Kind kind;
    std::string source;
    std::string error;
  };
  std::string missing = dir_.File("missing.mmdb");
  const std::string fifo = dir_.File("fifo.mmdb");
  // A FIFO at the source path would block a plain open for reading. The case checks that it is
  // refused as not a regular file, and the test would hang if it were not.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c :
       {Case{Database::Kind::kCity, missing, "Could not resolve type of path for file: " + missing},
        Case{Database::Kind::kCity, fifo,
             "Could not copy request file to a local copy: " + fifo + " is not a regular file"},
        Case{Database::Kind::kCity, "no-scheme.example/x",
             "Could not resolve type of path for file: no-scheme.example/x"},
        Case{Database::Kind::kCity, dir_.File("junk.mmdb"), "failed to open mmdb database, "},
        Case{
            Database::Kind::kASN, dir_.File("city-src.mmdb"),
            "failed to open mmdb database, database type \"GeoLite2-City\" is not an ASN database"},
        Case{Database::Kind::kCity, dir_.File("asn-src.mmdb"),
             "failed to open mmdb database, database type \"GeoLite2-ASN\" is not a city "
             "database"}}) {
    Database db(c.kind);
    // Every case uses the same copy path, and each must fail before writing it.
    Status st = db.Init(c.source, dir_.File("copy.mmdb"), 0ns);
    ASSERT_FALSE(st.ok()) << c.source;
    // Only the prefix is compared, so the library's own reason after the message (as for the junk
    // file) may be anything.
    EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error) << st.error().Text();
    EXPECT_FALSE(db.Loaded());
    EXPECT_FALSE(file::Exists(dir_.File("copy.mmdb")));
    EXPECT_FALSE(file::Exists(dir_.File("copy.mmdb.new")));
  }
}

TEST_F(MmdbTest, CopiesTheSourceAndMapsOnlyItsOwnCopy) {
  Database db(Database::Kind::kCity);
  ASSERT_TRUE(db.Init(dir_.File("city-src.mmdb"), dir_.File("city.mmdb"), 0ns).ok());
  EXPECT_EQ(Slurp(dir_.File("city.mmdb")), Slurp(dir_.File("city-src.mmdb")));
  EXPECT_FALSE(file::Exists(dir_.File("city.mmdb.new")));

  // The source is the copy: the operator's file is left as it is, and truncating it (what cp
  // over it does first) neither reaches the mapped database nor kills the process.
  const std::string copy = dir_.File("city.mmdb");
  const std::string bytes = Slurp(copy);
  // The copy gets a known time before it is used as a source, so the later times set on it read as
  // changes.
  SetMTime(copy, 1000000);
  Database same(Database::Kind::kCity);
  // Source and copy are the same path here. The file is still copied aside and mapped from there,
  // so the operator's bytes stay as they were.
  ASSERT_TRUE(same.Init(copy, copy, 0ns).ok());
  EXPECT_FALSE(file::Exists(dir_.File("city.mmdb.new")));
  EXPECT_EQ(Slurp(copy), bytes);
  // Truncating the named file leaves the mapped database whole, so the look-ups below still
  // answer.
  ASSERT_EQ(truncate(copy.c_str(), 0), 0);
  SetMTime(copy, 2000000);
  EXPECT_EQ(same.LookupIP("192.0.2.1")->City, "Berlin");
  Result<Geolocation> geo = same.LookupGeolocation("192.0.2.5", Names::kEnglish);
  ASSERT_TRUE(geo.ok());
  EXPECT_EQ(geo->City.Names["en"], "Berlin");
  same.CheckForChange();  // the cut file fails the reload; the database in use stays
  EXPECT_EQ(same.Loads(), 1u);
  EXPECT_EQ(same.LookupIP("192.0.2.5")->City, "Berlin");
  // Once the new file is whole, it is taken.
  WriteDB(copy, "GeoLite2-City", CityRecords("Hamburg", 53.55, 10.0));
  SetMTime(copy, 3000000);
  same.CheckForChange();
  EXPECT_EQ(same.Loads(), 2u);
  EXPECT_EQ(same.LookupIP("192.0.2.1")->City, "Hamburg");
  EXPECT_FALSE(file::Exists(dir_.File("city.mmdb.new")));
}

// The city-name cache is keyed by position, so the second address at the same position reads no
// record.
TEST_F(MmdbTest, TwoAddressesAtOnePositionReadTheCityOnce) {
  Database db(Database::Kind::kCity);
  ASSERT_TRUE(db.Init(dir_.File("city-src.mmdb"), dir_.File("city.mmdb"), 0ns).ok());
  EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin");
  EXPECT_EQ(db.LookupIP("192.0.2.2")->City, "Berlin");
  EXPECT_EQ(db.CityReads(), 1u);
  // Another city at the same position: the cache answers by position, as it is keyed.
  EXPECT_EQ(db.LookupIP("198.51.100.1")->City, "Berlin");
  EXPECT_EQ(db.CityReads(), 1u);
}

TEST_F(MmdbTest, ReloadsOncePerChangeAndEmptiesTheCityCache) {
  Database db(Database::Kind::kCity);
  // The source's time is fixed before Init, so the unchanged check below sees the same value that
  // was loaded.
  const std::string src = dir_.File("city-src.mmdb");
  SetMTime(src, 1000000);
  ASSERT_TRUE(db.Init(src, dir_.File("city.mmdb"), 0ns).ok());
  ASSERT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin");
  db.CheckForChange();
  EXPECT_EQ(db.Loads(), 1u);  // unchanged

  WriteDB(src, "GeoLite2-City", CityRecords("Hamburg", 53.55, 10.0));
  SetMTime(src, 2000000);
  db.CheckForChange();
  EXPECT_EQ(db.Loads(), 2u);
  // A second check at the same time does nothing: one reload per change.
  db.CheckForChange();
  EXPECT_EQ(db.Loads(), 2u);
  Result<GeoInfo> r = db.LookupIP("192.0.2.1");
  EXPECT_EQ(r->City, "Hamburg");
  EXPECT_DOUBLE_EQ(r->Lat, 53.55);
  // Two reads in all, one before the reload and one after, shows that the reload emptied the
  // cache; otherwise the old position's name would have been used.
  EXPECT_EQ(db.CityReads(), 2u);
  EXPECT_EQ(Slurp(dir_.File("city.mmdb")), Slurp(src));
}

TEST_F(MmdbTest, AFailedReloadKeepsTheOldDatabase) {
  LogCapture& logs = LogCapture::Get();
  Database db(Database::Kind::kCity);
  const std::string src = dir_.File("city-src.mmdb");
  SetMTime(src, 1000000);
  ASSERT_TRUE(db.Init(src, dir_.File("city.mmdb"), 0ns).ok());
  const std::string before = Slurp(dir_.File("city.mmdb"));
  struct Step {
    const char* what;
    std::string content;
  };
  // Each step gets a time one second newer, so each content counts as a new version of the source.
  time_t mtime = 3000000;
  // Junk, a database cut in half, and a whole database of the wrong kind must each leave the
  // database in use, its copy and its lookups untouched.
  for (const Step& s :
       {Step{"junk", "not a database"}, Step{"cut", before.substr(0, before.size() / 2)},
        Step{"wrong type", Slurp(dir_.File("asn-src.mmdb"))}}) {
    {
      std::ofstream f(src, std::ios::binary | std::ios::trunc);
      f << s.content;
    }
    SetMTime(src, ++mtime);
    // Only the log lines of this one check are looked at, between Take and Drain.
    logs.Take();
    db.CheckForChange();
    logs.Drain();
    EXPECT_TRUE(logs.Has("Not able to process new mmdb. Falling back to previous mmdb load."))
        << s.what;
    // The refused version is not opened again at the next ticks; it is once it changes.
    logs.Take();
    // The refused version keeps its modification time, so these checks do not open it again and
    // log nothing.
    db.CheckForChange();
    db.CheckForChange();
    logs.Drain();
    EXPECT_FALSE(logs.Has("Not able to process new mmdb.")) << s.what;
    EXPECT_EQ(db.Loads(), 1u) << s.what;
    EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin") << s.what;
    EXPECT_EQ(Slurp(dir_.File("city.mmdb")), before) << s.what;
    EXPECT_FALSE(file::Exists(dir_.File("city.mmdb.new"))) << s.what;
  }
  // A source that went away is logged and tried again later.
  std::remove(src.c_str());
  logs.Take();
  db.CheckForChange();
  logs.Drain();
  EXPECT_TRUE(logs.Has("Not able to resolve modified time for file with path: " + src));
  EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin");
}

// Four threads look up without pause while the source is swapped 20 times. Every answer must come
// from one of the two versions; none may fail or be torn.
TEST_F(MmdbTest, ReloadsUnderConcurrentLookupsLoseNone) {
  Database db(Database::Kind::kCity);
  const std::string src = dir_.File("city-src.mmdb");
  WriteDB(dir_.File("a.mmdb"), "GeoLite2-City", CityRecords("Berlin"));
  WriteDB(dir_.File("b.mmdb"), "GeoLite2-City", CityRecords("Hamburg"));
  const std::string a = Slurp(dir_.File("a.mmdb"));
  const std::string b = Slurp(dir_.File("b.mmdb"));
  ASSERT_TRUE(db.Init(src, dir_.File("city.mmdb"), 0ns).ok());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Result<GeoInfo> r = db.LookupIP("192.0.2.1");
        Result<Geolocation> g = db.LookupGeolocation("2001:db8:1::1", Names::kEnglish);
        // Both versions carry the same city ID for the IPv6 address, so only a failed or mixed
        // read counts as bad.
        if (r.ok() && (r->City == "Berlin" || r->City == "Hamburg") && g.ok() &&
            g->City.GeoNameID == 2950159u) {
          ok.fetch_add(1);
        } else {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Alternates the Hamburg and Berlin files, each with a new time, so each check reloads.
    ASSERT_TRUE(file::createFrom(src, i % 2 == 0 ? b : a).ok());
    SetMTime(src, 5000000 + i);
    db.CheckForChange();
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  // 21 is the load at Init plus one per swap: no change was skipped under load.
  EXPECT_EQ(db.Loads(), 21u);
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(ok.load(), 0u);
}

TEST_F(MmdbTest, WatcherReloadsAChangedFile) {
  Database db(Database::Kind::kASN);
  const std::string src = dir_.File("asn-src.mmdb");
  SetMTime(src, 1000000);
  // A 20 ms interval lets the watcher notice the change within the polling loop below.
  ASSERT_TRUE(db.Init(src, dir_.File("asn.mmdb"), 20ms).ok());
  WriteDB(src, "GeoLite2-ASN", ASNRecords(64999));
  SetMTime(src, 2000000);
  // Polls for the second load every 5 ms, up to about 10 s.
  for (int i = 0; i < 2000 && db.Loads() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(db.Loads(), 2u);
  EXPECT_EQ(*db.LookupASN("192.0.2.1"), 64999u);
  // Close stops the watcher and unloads the database, so Loaded turns false.
  db.Close();
  EXPECT_FALSE(db.Loaded());
}

// A source path that holds no regular file (a FIFO, a directory, a device) is refused with a
// clear error, without waiting on it; the watcher goes on, and a database put there later is
// loaded.
TEST_F(MmdbTest, TheWatcherRefusesWhatIsNoRegularFileAndGoesOn) {
  LogCapture& logs = LogCapture::Get();
  Database db(Database::Kind::kASN);
  const std::string src = dir_.File("asn-src.mmdb");
  SetMTime(src, 1000000);
  ASSERT_TRUE(db.Init(src, dir_.File("asn.mmdb"), 20ms).ok());
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
      {"link to a device",
       [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; }},
  };
  unsigned asn = 64500;
  size_t loads = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous source is moved aside and deleted so the path is free for the non-regular file.
    // A plain remove would not do for the directory left by the earlier case.
    const std::string aside = src + ".aside";
    ASSERT_EQ(std::rename(src.c_str(), aside.c_str()), 0);
    std::remove(aside.c_str());
    logs.Take();
    ASSERT_TRUE(c.make(src));
    // Waits for the refusal before moving the path away, so the watcher has already met the odd
    // file.
    const bool refused = logs.WaitFor("is not a regular file", 10s).has_value();
    // Out of the way under another name: a FIFO that holds a reader's open is opened for
    // writing once, which lets that open return.
    ASSERT_EQ(std::rename(src.c_str(), aside.c_str()), 0);
    // A non-blocking write open of a FIFO with no reader fails, and opening a directory for
    // writing fails too; both are harmless here.
    if (int w = open(aside.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) {
      close(w);
    }
    ASSERT_TRUE(refused);
    // The refusal then ends as the usual fallback warning, which names the source and the reason.
    auto line = logs.WaitFor("Not able to process new mmdb. Falling back to previous mmdb load.");
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("Could not copy request file to a local copy: " + src +
                         " is not a regular file"),
              std::string::npos)
        << *line;
    // The ASN loaded before is still in use and no load was counted for the refused file.
    EXPECT_EQ(*db.LookupASN("192.0.2.1"), asn);
    EXPECT_EQ(db.Loads(), loads);

    // The next database is written under another name and renamed in, so the watcher never sees it
    // half-written. Its time is tied to its ASN so that it differs in each case.
    const std::string next = dir_.File("next.mmdb");
    WriteDB(next, "GeoLite2-ASN", ASNRecords(++asn));
    SetMTime(next, time_t{2000000} + static_cast<time_t>(asn));
    ASSERT_EQ(std::rename(next.c_str(), src.c_str()), 0);
    ++loads;
    for (int i = 0; i < 2000 && db.Loads() < loads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(db.Loads(), loads);
    EXPECT_EQ(*db.LookupASN("192.0.2.1"), asn);
    std::remove(aside.c_str());
  }
  db.Close();
}

// A remote source served by a loopback HTTP server.
class RemoteTest : public MmdbTest {
 protected:
  // The handler reads the served settings under mu_, because it runs on the server's thread while
  // the test changes them.
  void SetUp() override {
    MmdbTest::SetUp();
    content_ = Slurp(dir_.File("city-src.mmdb"));
    node_.SetHandler([this](const RecordedRequest& r) {
      std::lock_guard<std::mutex> g(mu_);
      FakeAnswer a;
      a.contentType = "application/octet-stream";
      // A status other than 200 is sent without headers or body.
      if (status_ != 200) {
        a.status = status_;
        return a;
      }
      // An empty lastModified_ leaves out the Last-Modified header entirely.
      if (!lastModified_.empty()) {
        a.headers.emplace_back("Last-Modified", lastModified_);
      }
      // HEAD gets only the headers, which is all a change check asks for.
      if (r.method == "HEAD") {
        return a;
      }
      // A raw answer that promises the full Content-Length but sends half of the body before the
      // connection ends.
      if (cut_) {
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) +
                "\r\nLast-Modified: " + lastModified_ + "\r\n\r\n" +
                content_.substr(0, content_.size() / 2);
        return a;
      }
      a.body = content_;
      return a;
    });
  }
  // Changes what the next requests receive. It locks mu_, the same lock the handler reads under.
  void Serve(int st, std::string lm, bool cut_body = false) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = st;
    lastModified_ = std::move(lm);
    cut_ = cut_body;
  }
  FakeCacheNode node_;
  std::mutex mu_;
  std::string content_;
  int status_ = 200;
  std::string lastModified_ = "Sun, 06 Nov 1994 08:49:37 GMT";
  bool cut_ = false;
};

TEST_F(RemoteTest, InstallsFromAURLAndReloadsWhenLastModifiedChanges) {
  Database db(Database::Kind::kCity);
  const std::string url = node_.BaseURL() + "/GeoLite2-City.mmdb";
  ASSERT_TRUE(db.Init(url, dir_.File("city.mmdb"), 0ns).ok());
  EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin");
  EXPECT_EQ(Slurp(dir_.File("city.mmdb")), content_);

  // The installation made a single request, so this check's HEAD is the second one recorded.
  db.CheckForChange();  // HEAD, same date
  EXPECT_EQ(db.Loads(), 1u);
  {
    // The new content is set under mu_ because the handler reads content_.
    std::lock_guard<std::mutex> g(mu_);
    WriteDB(dir_.File("next.mmdb"), "GeoLite2-City", CityRecords("Hamburg"));
    content_ = Slurp(dir_.File("next.mmdb"));
  }
  // A newer date in the second form of HTTP date is enough to fetch and reload.
  Serve(200, "Sunday, 07-Nov-94 08:49:37 GMT");
  db.CheckForChange();
  EXPECT_EQ(db.Loads(), 2u);
  EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Hamburg");
  auto reqs = node_.Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "HEAD");
}

TEST_F(RemoteTest, RefusesAnswersItCannotUse) {
  struct Case {
    int status;
    std::string lastModified;
    bool cut;
    std::string error;
  };
  const std::string url = node_.BaseURL() + "/db.mmdb";
  // Cases: no Last-Modified header, an unparsable one, a 404, and a body cut short. In the last
  // case the failure surfaces while writing the copy.
  for (const Case& c :
       {Case{200, "", false, "Unable to parse Last-Modified header"},
        Case{200, "yesterday", false, "Unable to parse Last-Modified header"},
        Case{404, "", false,
             "Could not read file from remote: " + url + ", Error: unexpected status 404"},
        Case{200, "Sun, 06 Nov 1994 08:49:37 GMT", true,
             "Could not create file: " + dir_.File("city.mmdb") + ". Error: "}}) {
    Serve(c.status, c.lastModified, c.cut);
    Database db(Database::Kind::kCity);
    Status st = db.Init(url, dir_.File("city.mmdb"), 0ns);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error) << st.error().Text();
    EXPECT_FALSE(db.Loaded());
    EXPECT_FALSE(file::Exists(dir_.File("city.mmdb.new")));
  }
}

TEST_F(RemoteTest, ACutDownloadKeepsTheOldDatabase) {
  LogCapture& logs = LogCapture::Get();
  Database db(Database::Kind::kCity);
  ASSERT_TRUE(db.Init(node_.BaseURL() + "/db.mmdb", dir_.File("city.mmdb"), 0ns).ok());
  const std::string before = Slurp(dir_.File("city.mmdb"));
  // A newer date with a cut body: the check downloads, fails and falls back.
  Serve(200, "Mon, 07 Nov 1994 08:49:37 GMT", true);
  logs.Take();
  db.CheckForChange();
  logs.Drain();
  EXPECT_TRUE(logs.Has("Not able to process new mmdb. Falling back to previous mmdb load."));
  EXPECT_EQ(db.Loads(), 1u);
  EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin");
  EXPECT_EQ(Slurp(dir_.File("city.mmdb")), before);
  // A failed download is no verdict on the file: the next tick tries again.
  Serve(200, "Mon, 07 Nov 1994 08:49:37 GMT", false);
  // Same date, whole body: the retry loads, because a failed download records no refused version.
  db.CheckForChange();
  EXPECT_EQ(db.Loads(), 2u);
}

// A source that sends its status line and headers at once and then its body one byte every
// 10 ms, on one connection at a time, until the client goes away or the server stops.
class DripServer {
 public:
  // Binds the loopback address with port 0, so the kernel picks a free port, which getsockname
  // reads back.
  DripServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // On failure, port_ stays 0 and no thread is started, so requests to BaseURL fail to
      // connect.
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
  }
  // The serving loop polls with 20 ms time-outs and checks the stop token, so the join returns
  // soon after the request to stop.
  ~DripServer() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  // Serves one connection at a time. The accept wait is a 20 ms poll so that a stop request is
  // noticed.
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (!Readable(fd_, 20)) {
        continue;
      }
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      std::string head;
      char buf[1024];
      // Reads until the blank line that ends the request head, or until the client closes or stop
      // is requested.
      while (!stop.stop_requested() && head.find("\r\n\r\n") == std::string::npos) {
        if (!Readable(c, 20)) {
          continue;
        }
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        head.append(buf, static_cast<size_t>(n));
      }
      // Promises 1,000,000 bytes. At one byte every 10 ms that would take about 10,000 s, far past
      // any download deadline in these tests.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n"
          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
      // MSG_NOSIGNAL turns a send to a closed client into an error instead of SIGPIPE, which ends
      // the drip.
      bool alive = send(c, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      while (alive && !stop.stop_requested()) {
        alive = send(c, "x", 1, MSG_NOSIGNAL) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the drip's own pace
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// An installation's download has one deadline over all of it: a source that never answers and
// one that drips its body both fail the installation once it has passed, with
// kDeadlineExceeded and nothing installed, and the database's watcher goes on checking.
TEST_F(MmdbTest, AnInstallationThatMissesItsDownloadDeadlineLeavesTheSourceToTheWatcher) {
  SilentNode silent;
  ASSERT_TRUE(silent.ok());
  DripServer drip;
  for (const std::string& url : {silent.BaseURL() + "/db.mmdb", drip.BaseURL() + "/db.mmdb"}) {
    SCOPED_TRACE(url);
    Database db(Database::Kind::kCity);
    // A one-hour interval keeps the watcher from trying again during the test, while the 200 ms
    // deadline cuts both the silent and the dripping download.
    Status st = db.Init(url, dir_.File("city.mmdb"), 1h, 200ms);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), ErrorCode::kDeadlineExceeded) << st.error().Text();
    // The text names the missed deadline, the first retry (kFirstRetry) and the interval that caps
    // later retries.
    EXPECT_NE(st.error().Text().find(
                  "(not loaded within 200ms; trying again in 1s, then at most every 1h0m0s)"),
              std::string::npos)
        << st.error().Text();
    EXPECT_FALSE(db.Loaded());
    EXPECT_FALSE(file::Exists(dir_.File("city.mmdb.new")));
  }
}

// Once the source answers, the watcher installs the database as it reloads one.
TEST_F(RemoteTest, TheWatcherInstallsWhatTheStartCouldNotLoadInTime) {
  std::atomic<bool> answer{false};
  const std::string content = content_;
  node_.SetHandler([&](const RecordedRequest&) {
    FakeAnswer a;
    // Requests hang until `answer` is set, so the installation misses its 200 ms deadline.
    a.hang = !answer.load();
    a.contentType = "application/octet-stream";
    a.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    a.body = content;
    return a;
  });
  Database db(Database::Kind::kCity);
  // With a positive interval, the watcher keeps trying the source after the failed start.
  Status st = db.Init(node_.BaseURL() + "/db.mmdb", dir_.File("city.mmdb"), 20ms, 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_FALSE(db.Loaded());
  answer = true;
  // Polls every 5 ms, up to about 20 s, for a watcher try that loads the database.
  for (int i = 0; i < 4000 && !db.Loaded(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(db.Loaded());
  EXPECT_EQ(db.LookupIP("192.0.2.1")->City, "Berlin");
  db.Close();
}

// The fetch refuses to talk to the test server over TLS, so Init fails with the remote-read error
// and nothing is loaded.
TEST_F(MmdbTest, TLSIsVerified) {
  FakeCacheNode tls(FakeCacheNode::Options{.tls = true});
  FakeAnswer a;
  a.body = Slurp(dir_.File("city-src.mmdb"));
  a.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  tls.SetAnswer(a);
  Database db(Database::Kind::kCity);
  Status st = db.Init(tls.BaseURL() + "/db.mmdb", dir_.File("city.mmdb"), 0ns);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("Could not read file from remote"), std::string::npos);
  EXPECT_FALSE(db.Loaded());
}

}  // namespace
}  // namespace helmix::mmdb
