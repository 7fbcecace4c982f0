// The GeoIP city and ASN databases of a running router, from HTTP sources: a source that does
// not answer at start is tried again, soon and then less often, until it is installed.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/fake_cache_node.h"
#include "tests/testing/free_port.h"
#include "tests/testing/mmdb_writer.h"
#include "tests/testing/router_process.h"

namespace helmix {
namespace {

using testing::FakeAnswer;
using testing::FakeCacheNode;
using testing::RecordedRequest;
using testing::RouterProcess;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The waits named by the warnings of one database's failed tries, in order.
std::vector<std::string> RetryWaits(const std::string& out, const std::string& kind) {
  std::vector<std::string> waits;
  std::istringstream lines(out);
  const RE2 re("^WARNING .*\\b" + kind + " database not installed from .*; trying again in (\\w+)");
  for (std::string line, wait; std::getline(lines, line);) {
    if (RE2::PartialMatch(line, re, &wait)) {
      waits.push_back(wait);
    }
  }
  return waits;
}

// Both sources are down at start (nothing listens on their port): each failed try is one
// warning, the waits double from one second up to the watcher's interval, and once the source
// answers the database is installed, without a restart.
TEST(MmdbSources, ASourceDownAtStartIsTriedAgainUntilInstalled) {
  testing::TempDir dir;
  chmod(dir.path().c_str(), 0755);  // the router of a root start runs as nobody
  testing::WriteDB(dir.File("city.mmdb"), "GeoLite2-City", testing::CityRecords());
  testing::WriteDB(dir.File("asn.mmdb"), "GeoLite2-ASN", testing::ASNRecords());
  const std::string city = Slurp(dir.File("city.mmdb")), asn = Slurp(dir.File("asn.mmdb"));
  const int source_port = testing::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(source_port);
  std::string router_dir = dir.File("router");
  ASSERT_EQ(mkdir(router_dir.c_str(), 0777), 0);
  chmod(router_dir.c_str(), 0777);
  std::vector<std::string> args = {"-log=info",
                                   "-http-host=127.0.0.1",
                                   "-http-port=" + std::to_string(testing::FreePort()),
                                   "-base-dir=" + router_dir,
                                   "-mmdb-file=" + base + "/city.mmdb",
                                   "-mmdb-asn-file=" + base + "/asn.mmdb",
                                   "-mmdb-file-watcher=4s"};
  testing::AppendUnprivileged(args);
  RouterProcess router(args);
  // Two failed tries of each after the start's: waits of 2 s and 4 s announced.
  for (const char* kind : {"GeoIP", "ASN"}) {
    ASSERT_TRUE(router.WaitFor(std::string(kind) + " database not installed from " + base))
        << router.Output();
  }
  ASSERT_TRUE(router.WaitFor("; trying again in 4s")) << router.Output();
  // The start's own failure says that the database is not off for good.
  EXPECT_NE(router.Output().find("Geo lookup is not enabled yet. Failed to open Geo DB. Error: "
                                 "Could not read file from remote: " +
                                 base + "/city.mmdb"),
            std::string::npos)
      << router.Output();
  EXPECT_NE(router.Output().find("(trying again in 1s, then at most every 4s)"), std::string::npos)
      << router.Output();

  FakeCacheNode::Options o;
  o.port = static_cast<uint16_t>(source_port);
  FakeCacheNode source(o);
  source.SetHandler([&](const RecordedRequest& r) {
    FakeAnswer a;
    a.contentType = "application/octet-stream";
    a.headers.emplace_back("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    a.body = r.target == "/city.mmdb" ? city : asn;
    return a;
  });
  for (const char* kind : {"GeoIP", "ASN"}) {
    SCOPED_TRACE(kind);
    const std::string url = base + (std::string(kind) == "GeoIP" ? "/city.mmdb" : "/asn.mmdb");
    ASSERT_TRUE(router.WaitFor(std::string(kind) + " database installed from " + url,
                               std::chrono::seconds(30)))
        << router.Output();
    std::vector<std::string> waits = RetryWaits(router.Output(), kind);
    ASSERT_GE(waits.size(), 1u) << router.Output();
    EXPECT_EQ(waits[0], "2s");
    for (size_t i = 1; i < waits.size(); ++i) {
      EXPECT_EQ(waits[i], "4s") << i;
    }
  }
}

}  // namespace
}  // namespace helmix
