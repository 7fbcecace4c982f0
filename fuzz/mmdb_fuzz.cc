// A MaxMind DB file as the input: written to a file, installed through the database's own open
// and check path (copy, open, type check) as a city and as an ASN database, then a few
// addresses looked up through every look-up the router makes. Positions that come back are
// finite and within ±90/±180. Seeds: files written by the Perl writer (fuzz/make_mmdb_seeds).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/discard_log.h"
#include "pkg/mmdb/mmdb.h"

namespace {

// A private directory, on tmpfs when there is one: the database's copy is synced to disk.
// Removed at exit (never destroyed itself, so the exit handler can still read it).
const std::string& Dir() {
  static const std::string* dir = [] {
    auto* tmpl = new std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm/helmix-mmdb-fuzz-XXXXXX"
                                                               : "/tmp/helmix-mmdb-fuzz-XXXXXX");
    if (mkdtemp(tmpl->data()) == nullptr) {
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Dir(), ec);
    });
    return tmpl;
  }();
  return *dir;
}

void CheckPosition(const helmix::mmdb::GeoInfo& g) {
  if (!std::isfinite(g.Lat) || !std::isfinite(g.Lon) || std::fabs(g.Lat) > 90 ||
      std::fabs(g.Lon) > 180) {
    std::abort();
  }
}

}  // namespace

// libmaxminddb 1.7.1 leaks the list it read when a database's metadata "languages" holds
// something other than strings: MMDB_open returns MMDB_INVALID_METADATA_ERROR without freeing it
// (4,640 bytes in two allocations, also with a C program that calls MMDB_open alone). The
// library's own leak, nothing a caller can free; the watcher does not reopen a refused file.
extern "C" const char* __lsan_default_suppressions() { return "leak:MMDB_open\n"; }
// The library is built without frame pointers: only the slow unwinder reaches MMDB_open in the
// allocation stacks, so the suppression above matches that leak and no other.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  const std::string source = Dir() + "/source.mmdb";
  {
    std::ofstream f(source, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) {
      std::abort();
    }
  }
  static constexpr const char* kAddresses[] = {
      "192.0.2.1", "198.51.100.7", "203.0.113.9",   "10.0.0.1",         "1.2.3.4",
      "::1",       "2001:db8::1",  "2001:db8:1::5", "::ffff:192.0.2.1", "ffff::1",
  };
  {
    mmdb::Database city(mmdb::Database::Kind::kCity);
    if (city.Init(source, Dir() + "/city.mmdb", std::chrono::nanoseconds::zero()).ok()) {
      for (const char* ip : kAddresses) {
        // Twice: the second answer of a position comes from the city-name cache.
        for (int i = 0; i < 2; ++i) {
          Result<mmdb::GeoInfo> g = city.LookupIP(ip);
          if (g.ok()) {
            CheckPosition(*g);
          }
        }
        (void)city.LookupGeolocation(ip, mmdb::Names::kAll);
        (void)city.LookupGeolocation(ip, mmdb::Names::kEnglish);
      }
    }
  }
  {
    mmdb::Database asn(mmdb::Database::Kind::kASN);
    if (asn.Init(source, Dir() + "/asn.mmdb", std::chrono::nanoseconds::zero()).ok()) {
      for (const char* ip : kAddresses) {
        (void)asn.LookupASN(ip);
      }
    }
  }
  return 0;
}
