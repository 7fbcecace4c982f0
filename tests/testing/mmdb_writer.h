// MaxMind DB fixtures for tests and benchmarks, written at run time with the Perl
// MaxMind::DB::Writer through examples/write_mmdb.pl (documentation ranges kept).
#pragma once

#include <string>

namespace helmix::testing {

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `out` with the given database type from a JSON list of {"network", "data"} records;
// dies (fails the test binary) when the writer fails.
void WriteDB(const std::string& out, const std::string& type, const std::string& records_json);

// A city database: 192.0.2.0/24 and 2001:db8:1::/48 in `city` (with subdivisions, country and
// continent at every level with names and GeoNames IDs); 198.51.100.0/24 at the same position
// as 192.0.2.0/24; 203.0.113.0/24 held without a position.
std::string CityRecords(const std::string& city = "Berlin", double lat = 52.52,
                        double lon = 13.405);
// An ASN database: 192.0.2.0/24 is `asn`, 2001:db8::/32 is 64501.
std::string ASNRecords(unsigned asn = 64500);

}  // namespace helmix::testing
