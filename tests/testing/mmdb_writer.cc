#include "tests/testing/mmdb_writer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/helpers/textfmt.h"
#include "tests/testing/shell.h"

namespace helmix::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "helmix-mmdb-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

constexpr const char* kScript = "examples/write_mmdb.pl";

// The example set-up's writer script: under HELMIX_SOURCE_DIR (CTest sets it), else in the
// first directory above the running program or the working directory that holds it (a build
// tree inside the source tree, a benchmark run from the tree). Found at run time, so the
// fixtures' object code does not depend on where the tree was checked out.
std::string WriterScript() {
  std::string path = SourcePath(kScript);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "%s not found: set HELMIX_SOURCE_DIR to the source tree\n", kScript);
    std::abort();
  }
  return path;
}

}  // namespace

void WriteDB(const std::string& out, const std::string& type, const std::string& records_json) {
  // One writer for the examples and the tests.
  static const std::string script = WriterScript();
  std::string json = out + ".json";
  {
    std::ofstream f(json);
    f << records_json;
  }
  std::string cmd = "perl '" + script + "' '" + out + "' '" + type + "' '" + json + "'";
  int rc = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): one writer at a time
  std::remove(json.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "writing %s failed: %s\n", out.c_str(), cmd.c_str());
    std::abort();
  }
}

std::string CityRecords(const std::string& city, double lat, double lon) {
  std::string place = Sprintf(
      R"({"city":{"geoname_id":2950159,"names":{"en":%q,"de":"%s-de"}},)"
      R"("location":{"latitude":%v,"longitude":%v},)"
      R"("subdivisions":[{"geoname_id":2950157,"names":{"en":"Land Berlin","de":"Berlin"}},)"
      R"({"geoname_id":6547383,"names":{"en":"Mitte"}}],)"
      R"("country":{"geoname_id":2921044,"names":{"en":"Germany","de":"Deutschland"}},)"
      R"("continent":{"geoname_id":6255148,"names":{"en":"Europe","de":"Europa"}}})",
      city, city, lat, lon);
  std::string twin = Sprintf(R"({"city":{"geoname_id":2950160,"names":{"en":"Twin of %s"}},)"
                             R"("location":{"latitude":%v,"longitude":%v}})",
                             city, lat, lon);
  return "[" + Sprintf(R"({"network":"192.0.2.0/24","data":%s},)", place) +
         Sprintf(R"({"network":"2001:db8:1::/48","data":%s},)", place) +
         Sprintf(R"({"network":"198.51.100.0/24","data":%s},)", twin) +
         R"({"network":"203.0.113.0/24","data":{"country":{"geoname_id":1,"names":{"en":"Nowhere"}}}}])";
}

std::string ASNRecords(unsigned asn) {
  return Sprintf(R"([{"network":"192.0.2.0/24","data":{"autonomous_system_number":%d,)"
                 R"("autonomous_system_organization":"Example"}},)"
                 R"({"network":"2001:db8::/32","data":{"autonomous_system_number":64501}}])",
                 asn);
}

}  // namespace helmix::testing
