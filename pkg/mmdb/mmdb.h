// The GeoIP city and ASN databases (MaxMind DB files, memory-mapped through libmaxminddb). A
// source is a local file or an HTTP(S) URL; it is copied into the router's directory, opened
// there and, with a positive interval, watched for changes on the shared io pool (the checks
// and reloads run on the worker pool). A reload writes a new file beside the copy, validates
// it, renames it over the copy and only then swaps the reader, so a failed reload leaves the
// database in use untouched. The router maps only files it wrote itself: a source that names
// the copy is copied to a file that is unlinked once mapped. The GeoIP, Geolocation and ASN route
// kinds look addresses up here from request threads; the front ends unmap IPv4-mapped peer
// addresses before that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/mmdb/types.h"

struct MMDB_s;
struct MMDB_entry_s;
struct sockaddr;

namespace helmix::mmdb {

enum class GeolocationType : int64_t { City = 1, Subdivision = 2, Country = 3, Continent = 4 };
// "City", "Subdivision", "Country", "Continent"; any other value "Unknown".
std::string String(GeolocationType t);

// A geolocation look-up reads at most this many subdivisions of a record (real databases list
// one to three); the file is outside input and each one read costs a walk over those before it.
inline constexpr uint32_t kMaxSubdivisions = 8;

// Which names a geolocation look-up reads: every language, or English only (what the route
// kinds need, and cheaper).
enum class Names { kAll, kEnglish };

// The change-check time-out for a watch interval: the interval in whole seconds; from 1 to 10
// seconds half of it (rounded down, at least 1 second), else 10 seconds.
std::chrono::nanoseconds CheckTimeout(std::chrono::nanoseconds interval);

// One database: a city or an ASN database with its source, local copy and watcher.
class Database {
 public:
  enum class Kind { kCity, kASN };
  // Largest remote database taken in, and the time a whole download may take.
  static constexpr uint64_t kMaxDownloadBytes = 512ull << 20;
  static constexpr std::chrono::minutes kDownloadTimeout{5};
  // The time the download of an installation may take: the router installs at start, before
  // its listeners open, so a source that does not answer must not hold them back for long.
  static constexpr std::chrono::seconds kInstallDownloadTimeout{30};
  // The wait before the first new try of a remote source that could not be installed.
  static constexpr std::chrono::seconds kFirstRetry{1};

  explicit Database(Kind kind);
  ~Database();  // stops the watcher
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Installs the database from `source` (a local path or a URL with scheme and host), copied
  // to `copy_path`, watched every `interval` (0 or less: never). A remote download must finish
  // within `download_timeout` (at most kDownloadTimeout). On failure the error is returned and
  // what was installed before stays installed and watched. When nothing was installed and a
  // remote source could not be loaded, the error has the code kDeadlineExceeded (the download
  // missed its deadline) or kUnavailable (any other failure) and, with a positive interval,
  // the watcher is started all the same: it tries the source again kFirstRetry later, then
  // after twice the wait before each time, at most `interval`, with one warning per failed
  // try; the database appears (Loaded) once a try loads it, and is then watched as usual.
  Status Init(const std::string& source, const std::string& copy_path,
              std::chrono::nanoseconds interval,
              std::chrono::nanoseconds download_timeout = kInstallDownloadTimeout);
  // Stops the watcher and closes the database. Idempotent; never call it on an io thread.
  void Close();
  bool Loaded() const;

  // Position and English city name; an address the database does not hold, or holds without a
  // valid position (finite, within ±90/±180), gives an empty city at 0, 0.
  Result<GeoInfo> LookupIP(std::string_view ip);
  Result<Geolocation> LookupGeolocation(std::string_view ip, Names names = Names::kAll);
  // The autonomous system number; 0 when the database does not hold the address.
  Result<uint32_t> LookupASN(std::string_view ip);

  // One check of the source now, as the watcher does at each tick: reloads when its
  // modification time changed, unless the content of that version was refused already.
  // Blocking (runs on the worker pool from the watcher).
  void CheckForChange();
  // One more try of an adopted source with nothing installed yet (true once installed): a
  // failure is one warning, naming `next`, the wait before the try after it. Blocking.
  bool TryInstall(std::chrono::nanoseconds next);

  // For tests and the debug report: how many times a city record was read (cache misses) and
  // how many loads succeeded.
  uint64_t CityReads() const { return cityReads_.load(std::memory_order_relaxed); }
  uint64_t Loads() const { return loads_.load(std::memory_order_relaxed); }

 private:
  enum class SourceType { kUnresolved = 1, kLocal = 2, kRemote = 3 };
  struct Config {
    std::string dbPath;           // the source
    std::string destinationPath;  // the local copy
    SourceType sourceType = SourceType::kUnresolved;
    std::chrono::nanoseconds checkTimeout{0};
    std::chrono::nanoseconds watcherTime{0};
  };
  struct Reader;
  class Watcher;

  // Reads the source into a new file beside the copy, validates it, renames it over the copy
  // and swaps it in. Holds the lock only for the swap. A remote download has `timeout`.
  Status Load(const Config& cfg, std::chrono::nanoseconds timeout = kDownloadTimeout);
  Result<int64_t> SourceModTime(const Config& cfg);
  Status ValidateType(const MMDB_s& db) const;
  // Looks `sa` up under the read lock and gives f the record (nullptr when the database does
  // not hold the address); the lock is held while f reads. Its own failures carry `prefix`.
  template <typename F>
  auto Read(const sockaddr* sa, const char* prefix, F&& f);
  Result<GeoInfo> ReadPosition(MMDB_entry_s* entry);
  static Result<Geolocation> ReadGeolocation(MMDB_entry_s* entry, Names names);

  const Kind kind_;
  std::mutex initMu_;  // one Init or Close at a time; guards cfg_ and watcher_
  Config cfg_;
  std::unique_ptr<Watcher> watcher_;
  // The source's modification time when its content was last refused (not a database, or not
  // of this kind); touched by CheckForChange only, which runs one at a time.
  std::optional<int64_t> rejectedModTime_;

  mutable RWLock mutex_;             // guards db_ and modTime_
  std::unique_ptr<Reader> db_;       // guarded by mutex_
  std::atomic<bool> loaded_{false};  // db_ is set; written under mutex_, read without it
  int64_t modTime_ = 0;              // guarded by mutex_: nanoseconds since the epoch

  // Latitude and longitude in millionths of a degree (within ±90/±180 degrees).
  using CityKey = std::pair<int64_t, int64_t>;
  struct CityKeyHash {
    size_t operator()(const CityKey& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.first) * 1000003u ^
                                   static_cast<uint64_t>(k.second));
    }
  };
  RWLock cacheMu_;                                                   // guards cityCache_
  std::unordered_map<CityKey, std::string, CityKeyHash> cityCache_;  // position -> English name

  std::atomic<uint64_t> cityReads_{0};
  std::atomic<uint64_t> loads_{0};
};

// The two process-wide databases the router installs at set-up.
Database& Geo();
Database& ASN();

Status InitGeo(const std::string& source, const std::string& copy_path,
               std::chrono::nanoseconds interval,
               std::chrono::nanoseconds download_timeout = Database::kInstallDownloadTimeout);
Status InitASN(const std::string& source, const std::string& copy_path,
               std::chrono::nanoseconds interval,
               std::chrono::nanoseconds download_timeout = Database::kInstallDownloadTimeout);
Result<GeoInfo> LookupIP(std::string_view ip);
// The router's geolocation look-up: the route kinds use the English names only, so by default
// no other language is read.
Result<Geolocation> LookupGeolocation(std::string_view ip, Names names = Names::kEnglish);
Result<uint32_t> LookupASN(std::string_view ip);

}  // namespace helmix::mmdb
