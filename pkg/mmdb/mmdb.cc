#include "pkg/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pkg/file/file.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/mmdb/fetch.h"

namespace helmix::mmdb {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

bool ToSockaddr(std::string_view ip, sockaddr_storage* out) {
  char buf[64];
  if (ip.empty() || ip.size() >= sizeof buf) {
    return false;
  }
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  std::memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, buf, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

Error NotValidIP() { return Error("not a valid IP"); }

// A value at `path` below `entry`: absent (a missing key, or a path that does not fit the
// data) is not an error; a damaged database is.
Result<bool> Get(MMDB_entry_s* entry, MMDB_entry_data_s* data, const char* const* path) {
  int status = MMDB_aget_value(entry, data, path);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR ||
      status == MMDB_INVALID_LOOKUP_PATH_ERROR) {
    return false;
  }
  if (status != MMDB_SUCCESS) {
    return Error(MMDB_strerror(status));
  }
  return data->has_data;
}

Result<double> GetDouble(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data;
  Result<bool> has = Get(entry, &data, path);
  if (!has.ok()) {
    return has.error();
  }
  if (!*has) {
    return 0.0;
  }
  switch (data.type) {
    case MMDB_DATA_TYPE_DOUBLE:
      return data.double_value;
    case MMDB_DATA_TYPE_FLOAT:
      return static_cast<double>(data.float_value);
    default:
      return Error("unexpected type for a coordinate");
  }
}

Result<uint64_t> GetUint(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data;
  Result<bool> has = Get(entry, &data, path);
  if (!has.ok()) {
    return has.error();
  }
  if (!*has) {
    return uint64_t{0};
  }
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return uint64_t{data.uint16};
    case MMDB_DATA_TYPE_UINT32:
      return uint64_t{data.uint32};
    case MMDB_DATA_TYPE_UINT64:
      return data.uint64;
    case MMDB_DATA_TYPE_INT32:
      return static_cast<uint64_t>(std::max(data.int32, 0));
    default:
      return Error("unexpected type for a number");
  }
}

Result<std::string> GetString(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data;
  Result<bool> has = Get(entry, &data, path);
  if (!has.ok()) {
    return has.error();
  }
  if (!*has) {
    return std::string();
  }
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return Error("unexpected type for a name");
  }
  return std::string(data.utf8_string, data.data_size);
}

// Every name of the names map at `path` (language code to name).
Status GetNames(MMDB_entry_s* entry, const char* const* path,
                std::map<std::string, std::string>* out) {
  MMDB_entry_data_s data;
  Result<bool> has = Get(entry, &data, path);
  if (!has.ok()) {
    return has.error();
  }
  if (!*has) {
    return OkStatus();
  }
  if (data.type != MMDB_DATA_TYPE_MAP) {
    return Error("unexpected type for names");
  }
  MMDB_entry_s names{entry->mmdb, data.offset};
  MMDB_entry_data_list_s* list = nullptr;
  int status = MMDB_get_entry_data_list(&names, &list);
  if (status != MMDB_SUCCESS) {
    MMDB_free_entry_data_list(list);
    return Error(MMDB_strerror(status));
  }
  // The list: the map, then key and value in turn; names are plain strings.
  uint32_t pairs = list->entry_data.data_size;
  MMDB_entry_data_list_s* it = list->next;
  for (uint32_t i = 0; i < pairs && it != nullptr && it->next != nullptr; ++i) {
    MMDB_entry_data_list_s* key = it;
    MMDB_entry_data_list_s* value = it->next;
    if (key->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING &&
        value->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING) {
      (*out)[std::string(key->entry_data.utf8_string, key->entry_data.data_size)] =
          std::string(value->entry_data.utf8_string, value->entry_data.data_size);
    } else if (value->entry_data.type == MMDB_DATA_TYPE_MAP ||
               value->entry_data.type == MMDB_DATA_TYPE_ARRAY) {
      break;  // not a names map; what was read stands
    }
    it = value->next;
  }
  MMDB_free_entry_data_list(list);
  return OkStatus();
}

Status ReadPlace(MMDB_entry_s* entry, const char* level, const char* index, Names names,
                 GeoLevel* out) {
  std::vector<const char*> base{level};
  if (index != nullptr) {
    base.push_back(index);
  }
  std::vector<const char*> p = base;
  p.push_back("geoname_id");
  p.push_back(nullptr);
  Result<uint64_t> id = GetUint(entry, p.data());
  if (!id.ok()) {
    return id.error();
  }
  out->GeoNameID = *id;
  p = base;
  p.push_back("names");
  if (names == Names::kEnglish) {
    p.push_back("en");
    p.push_back(nullptr);
    Result<std::string> en = GetString(entry, p.data());
    if (!en.ok()) {
      return en.error();
    }
    if (!en->empty()) {
      out->Names["en"] = std::move(en).value();
    }
    return OkStatus();
  }
  p.push_back(nullptr);
  return GetNames(entry, p.data(), &out->Names);
}

int64_t StatModTime(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
}

// True when `a` and `b` name the same file (both exist), or the same path.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return file::CleanPath(a) == file::CleanPath(b);
}

void SyncDir(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  if (dir.empty()) {
    dir = ".";
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

Result<int64_t> LastModified(const ResponseHead& head) {
  if (head.lastModified.size() == 1) {
    Result<int64_t> t = ParseHTTPDate(head.lastModified[0]);
    if (t.ok()) {
      return *t * kSecond;
    }
  }
  return Error("Unable to parse Last-Modified header");
}

}  // namespace

std::string String(GeolocationType t) {
  switch (t) {
    case GeolocationType::City:
      return "City";
    case GeolocationType::Subdivision:
      return "Subdivision";
    case GeolocationType::Country:
      return "Country";
    case GeolocationType::Continent:
      return "Continent";
  }
  return "Unknown";
}

std::chrono::nanoseconds CheckTimeout(std::chrono::nanoseconds interval) {
  // Whole seconds, halves away from zero.
  int64_t secs = interval >= std::chrono::nanoseconds::zero()
                     ? (interval + std::chrono::milliseconds(500)) / std::chrono::seconds(1)
                     : 0;
  if (secs >= 1 && secs <= 10) {
    return std::chrono::seconds(std::max<int64_t>(secs / 2, 1));
  }
  return std::chrono::seconds(10);
}

struct Database::Reader {
  MMDB_s db{};
  ~Reader() { MMDB_close(&db); }
};

// Ticks on one context of the shared io pool; each tick's check runs on the worker pool and
// the next tick is armed when it is done, so checks never overlap. Every handler in flight is
// counted, and Stop waits for the count to drop to zero.
class Database::Watcher {
 public:
  // With `installing`, nothing is installed yet: the source is tried again kFirstRetry later,
  // each further try after twice the wait before, at most `interval`; once it is installed the
  // watcher checks it every `interval`.
  Watcher(Database& db, std::chrono::nanoseconds interval, bool installing = false)
      : db_(db),
        interval_(interval),
        ioc_(SharedIoPool().Next()),
        timer_(ioc_),
        installing_(installing),
        delay_(std::min<std::chrono::nanoseconds>(kFirstRetry, interval)) {}
  ~Watcher() { Stop(); }

  void Start() {
    Post([this] { Arm(); });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_ && outstanding_ == 0) {
        return;
      }
      stopping_ = true;
    }
    Post([this] { timer_.cancel(); });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return outstanding_ == 0; });
  }

 private:
  template <typename F>
  void Post(F f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++outstanding_;
    }
    boost::asio::post(ioc_, [this, f] {
      f();
      Finish();
    });
  }

  void Finish() {
    std::lock_guard<std::mutex> g(mu_);
    --outstanding_;
    cv_.notify_all();
  }

  // On the io thread.
  void Arm() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) {
        return;
      }
      ++outstanding_;
    }
    timer_.expires_after(installing_ ? delay_ : interval_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      OnTick(!ec);
      Finish();
    });
  }

  void OnTick(bool fired) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_ || !fired) {
        return;
      }
      ++outstanding_;
    }
    SharedWorkerPool().Post([this] {
      // installing_ and delay_ are touched by one step of the chain at a time.
      if (installing_) {
        std::chrono::nanoseconds next = std::min<std::chrono::nanoseconds>(delay_ * 2, interval_);
        installing_ = !db_.TryInstall(next);
        delay_ = next;
      } else {
        db_.CheckForChange();
      }
      Post([this] { Arm(); });
      Finish();
    });
  }

  Database& db_;
  const std::chrono::nanoseconds interval_;
  boost::asio::io_context& ioc_;
  boost::asio::steady_timer timer_;  // touched on ioc_'s thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  int outstanding_ = 0;    // guarded by mu_
  bool installing_;
  std::chrono::nanoseconds delay_;  // the wait before the next try while installing_
};

Database::Database(Kind kind) : kind_(kind) {}

Database::~Database() { Close(); }

bool Database::Loaded() const { return loaded_.load(std::memory_order_acquire); }

Status Database::Init(const std::string& source, const std::string& copy_path,
                      std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds download_timeout) {
  std::lock_guard<std::mutex> g(initMu_);
  Config c;
  c.dbPath = source;
  c.destinationPath = copy_path;
  struct stat st {};
  if (IsRemoteURL(source)) {
    c.sourceType = SourceType::kRemote;
  } else if (stat(source.c_str(), &st) == 0) {
    c.sourceType = SourceType::kLocal;
  } else {
    return Error(Sprintf("Could not resolve type of path for file: %s", source));
  }
  c.checkTimeout = CheckTimeout(interval);
  c.watcherTime = std::max(interval, std::chrono::nanoseconds::zero());
  // The old watcher must not reload while the new source loads; it runs on if the load fails.
  if (watcher_) {
    watcher_->Stop();
  }
  Status loaded = Load(c, std::min<std::chrono::nanoseconds>(download_timeout, kDownloadTimeout));
  if (!loaded.ok() && c.sourceType == SourceType::kRemote && !Loaded()) {
    // Nothing to fall back on: the source is adopted without a database, and its watcher
    // tries it again, soon and then less often, until it is installed (a source down at start
    // must not cost the database for the life of the process).
    cfg_ = c;
    watcher_.reset();
    const bool late = loaded.error().code() == ErrorCode::kDeadlineExceeded;
    std::string notes;  // what the error text adds in brackets, "; " between
    if (late) {
      notes = Sprintf("not loaded within %s", FormatDuration(download_timeout.count()));
    }
    if (cfg_.watcherTime > std::chrono::nanoseconds::zero()) {
      watcher_ = std::make_unique<Watcher>(*this, cfg_.watcherTime, true);
      watcher_->Start();
      notes += Sprintf(
          "%strying again in %s, then at most every %s", notes.empty() ? "" : "; ",
          FormatDuration(std::min<std::chrono::nanoseconds>(kFirstRetry, cfg_.watcherTime).count()),
          FormatDuration(cfg_.watcherTime.count()));
    }
    std::string text = loaded.error().Text();
    if (!notes.empty()) {
      text += " (" + notes + ")";
    }
    return Error(late ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnavailable, std::move(text));
  }
  if (!loaded.ok()) {
    if (watcher_) {
      watcher_ = std::make_unique<Watcher>(*this, cfg_.watcherTime);
      watcher_->Start();
    }
    return loaded;
  }
  cfg_ = c;
  watcher_.reset();
  if (cfg_.watcherTime > std::chrono::nanoseconds::zero()) {
    watcher_ = std::make_unique<Watcher>(*this, cfg_.watcherTime);
    watcher_->Start();
  }
  return OkStatus();
}

void Database::Close() {
  std::lock_guard<std::mutex> g(initMu_);
  watcher_.reset();
  std::unique_ptr<Reader> old;
  {
    WriteGuard w(mutex_);
    old = std::move(db_);
    loaded_.store(false, std::memory_order_release);
    modTime_ = 0;
    WriteGuard c(cacheMu_);
    cityCache_.clear();
  }
}

Result<int64_t> Database::SourceModTime(const Config& cfg) {
  if (cfg.sourceType == SourceType::kRemote) {
    Result<ResponseHead> head = HeadRequest(cfg.dbPath, cfg.checkTimeout);
    if (!head.ok()) {
      return head.error();
    }
    return LastModified(*head);
  }
  struct stat st {};
  if (stat(cfg.dbPath.c_str(), &st) != 0) {
    return file::PathError("stat", cfg.dbPath, errno);
  }
  return StatModTime(st);
}

Status Database::ValidateType(const MMDB_s& db) const {
  std::string_view type = db.metadata.database_type != nullptr ? db.metadata.database_type : "";
  bool ok = kind_ == Kind::kCity
                ? ContainsFoldASCII(type, "City") || ContainsFoldASCII(type, "Enterprise")
                : ContainsFoldASCII(type, "ASN") || ContainsFoldASCII(type, "ISP");
  if (ok) {
    return OkStatus();
  }
  return Error(ErrorCode::kInvalidArgument, "failed to open mmdb database",
               Error(Sprintf("database type %q is not a%s database", type,
                             kind_ == Kind::kCity ? " city" : "n ASN")),
               ", ");
}

Status Database::Load(const Config& cfg, std::chrono::nanoseconds timeout) {
  const std::string new_path = cfg.destinationPath + ".new";
  // A source that is the copy itself stays the operator's: the router maps a copy of it that no
  // path leads to, so a change of the source (cp truncates first) can fail a reload but never
  // touch the mapped bytes.
  bool source_is_copy = false;
  int64_t mod_time = 0;
  if (cfg.sourceType == SourceType::kRemote) {
    auto dl = Get(cfg.dbPath, timeout, kMaxDownloadBytes);
    if (!dl.ok()) {
      return Error::Wrapping(
          Sprintf("Could not read file from remote: %s, Error: %s", cfg.dbPath, dl.error().Text()),
          dl.error());
    }
    Result<int64_t> lm = LastModified((*dl)->Head());
    if (!lm.ok()) {
      return lm.error();
    }
    mod_time = *lm;
    Download& body = **dl;
    Status st =
        file::createFrom(new_path, [&body](char* buf, size_t len) { return body.Read(buf, len); });
    if (!st.ok()) {
      return Error::Wrapping(
          Sprintf("Could not create file: %s. Error: %s", cfg.destinationPath, st.error().Text()),
          st.error());
    }
  } else {
    struct stat st {};
    if (stat(cfg.dbPath.c_str(), &st) != 0) {
      return Error(Sprintf("Could not read file info for file: %s", cfg.dbPath));
    }
    source_is_copy = SameFile(cfg.dbPath, cfg.destinationPath);
    // Opened without waiting (a FIFO would hold the open, and with it the watcher, until some
    // writer came), and taken only when what was opened is a regular file: a FIFO, a device
    // or a directory is refused, and the watcher looks again when the source changes.
    int fd = open(cfg.dbPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return Error("Could not copy request file to a local copy");
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Error(ErrorCode::kInvalidArgument, "Could not copy request file to a local copy",
                   Error(Sprintf("%s is not a regular file", cfg.dbPath)));
    }
    mod_time = StatModTime(st);
    Status created = file::createFrom(new_path, [fd](char* buf, size_t len) -> Result<size_t> {
      for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0) {
          return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
          return Error(std::strerror(errno));
        }
      }
    });
    close(fd);
    if (!created.ok()) {
      return Error::Wrapping(Sprintf("Could not create file: %s. Error: %s", cfg.destinationPath,
                                     created.error().Text()),
                             created.error());
    }
  }

  auto fresh = std::make_unique<Reader>();
  int status = MMDB_open(new_path.c_str(), MMDB_MODE_MMAP, &fresh->db);
  if (status != MMDB_SUCCESS) {
    fresh->db = MMDB_s{};  // MMDB_open leaves nothing to close on failure
    unlink(new_path.c_str());
    return Error(ErrorCode::kDataLoss, "failed to open mmdb database", Error(MMDB_strerror(status)),
                 ", ");
  }
  if (Status typed = ValidateType(fresh->db); !typed.ok()) {
    fresh.reset();
    unlink(new_path.c_str());
    return typed;
  }
  if (source_is_copy) {
    // The mapping outlives the name.
    unlink(new_path.c_str());
  } else {
    // The reader maps the new file; renaming it over the copy keeps that mapping, and readers
    // of the old database keep theirs.
    if (rename(new_path.c_str(), cfg.destinationPath.c_str()) != 0) {
      int err = errno;
      fresh.reset();
      unlink(new_path.c_str());
      Error cause = file::PathError("rename", new_path, err);
      return Error::Wrapping(
          Sprintf("Could not create file: %s. Error: %s", cfg.destinationPath, cause.Text()),
          cause);
    }
    SyncDir(cfg.destinationPath);
  }

  std::unique_ptr<Reader> old;
  {
    WriteGuard w(mutex_);
    old = std::move(db_);
    db_ = std::move(fresh);
    loaded_.store(true, std::memory_order_release);
    modTime_ = mod_time;
    if (kind_ == Kind::kCity) {
      WriteGuard c(cacheMu_);
      cityCache_.clear();
    }
  }
  // No look-up can still use the old reader: each holds the lock while it reads.
  old.reset();
  loads_.fetch_add(1, std::memory_order_relaxed);
  return OkStatus();
}

bool Database::TryInstall(std::chrono::nanoseconds next) {
  if (Loaded()) {
    return true;
  }
  const char* kind = kind_ == Kind::kCity ? "GeoIP" : "ASN";
  if (Status st = Load(cfg_, kInstallDownloadTimeout); !st.ok()) {
    log::Warning("%s database not installed from %s: %v; trying again in %s", kind, cfg_.dbPath,
                 st.error(), FormatDuration(next.count()));
    return false;
  }
  log::Info("%s database installed from %s", kind, cfg_.dbPath);
  return true;
}

void Database::CheckForChange() {
  Result<int64_t> t = SourceModTime(cfg_);
  if (!t.ok()) {
    log::Error(
        "Not able to resolve modified time for file with path: %s. Error: %v. Trying again later",
        cfg_.dbPath, t.error());
    return;
  }
  {
    ReadGuard g(mutex_);
    if (*t == modTime_) {
      return;
    }
  }
  if (rejectedModTime_ == *t) {
    return;  // this version of the source was refused already
  }
  log::Debug("Preparing reinitialization of file with path: %s", cfg_.dbPath);
  if (Status st = Load(cfg_); !st.ok()) {
    log::Error("Not able to process new mmdb. Falling back to previous mmdb load. Error: %v",
               st.error());
    // A file that is no usable database stays refused until the source changes again: opening
    // it once per tick would log the same error each time (and libmaxminddb leaks on some
    // refused files). A failed download or copy is tried again at the next tick.
    ErrorCode code = st.error().code();
    if (code == ErrorCode::kDataLoss || code == ErrorCode::kInvalidArgument) {
      rejectedModTime_ = *t;
    }
  }
}

template <typename F>
auto Database::Read(const sockaddr* sa, const char* prefix, F&& f) {
  using R = decltype(f(static_cast<MMDB_entry_s*>(nullptr)));
  auto fail = [prefix](Error e) -> R {
    return prefix != nullptr ? Error(prefix, std::move(e), ", ") : std::move(e);
  };
  ReadGuard g(mutex_);
  if (!db_) {
    return fail(Error("no database loaded"));
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db_->db, sa, &err);
  if (err != MMDB_SUCCESS) {
    return fail(Error(MMDB_strerror(err)));
  }
  return f(r.found_entry ? &r.entry : nullptr);
}

Result<GeoInfo> Database::LookupIP(std::string_view ip) {
  sockaddr_storage sa;
  if (!ToSockaddr(ip, &sa)) {
    return NotValidIP();
  }
  return Read(reinterpret_cast<sockaddr*>(&sa), "failed to lookup geo position",
              [this](MMDB_entry_s* entry) { return ReadPosition(entry); });
}

// Under the database's read lock.
Result<GeoInfo> Database::ReadPosition(MMDB_entry_s* entry) {
  GeoInfo info;
  if (entry == nullptr) {
    return info;
  }
  static constexpr const char* kLat[] = {"location", "latitude", nullptr};
  static constexpr const char* kLon[] = {"location", "longitude", nullptr};
  Result<double> lat = GetDouble(entry, kLat);
  Result<double> lon = GetDouble(entry, kLon);
  if (!lat.ok() || !lon.ok()) {
    return Error("failed to lookup geo position", !lat.ok() ? lat.error() : lon.error(), ", ");
  }
  // A position that is not a finite number within ±90/±180 is no position: the address counts
  // as unresolved, as one held without a location does.
  if (!(std::fabs(*lat) <= 90) || !(std::fabs(*lon) <= 180)) {
    return info;
  }
  info.Lat = *lat;
  info.Lon = *lon;
  // The position to six decimals, as the text "%f,%f" would give it, without formatting it.
  const CityKey k{std::llround(info.Lat * 1e6), std::llround(info.Lon * 1e6)};
  {
    ReadGuard c(cacheMu_);
    if (auto it = cityCache_.find(k); it != cityCache_.end()) {
      info.City = it->second;
      return info;
    }
  }
  // A miss reads the city record; the name is stored while the database lock is still held, so
  // a reload (which empties the cache under the exclusive lock) never meets a stale name.
  cityReads_.fetch_add(1, std::memory_order_relaxed);
  static constexpr const char* kCityEn[] = {"city", "names", "en", nullptr};
  Result<std::string> city = GetString(entry, kCityEn);
  if (!city.ok()) {
    return Error("failed to lookup geo city", city.error(), ", ");
  }
  info.City = *city;
  WriteGuard c(cacheMu_);
  cityCache_.emplace(k, std::move(city).value());
  return info;
}

Result<Geolocation> Database::LookupGeolocation(std::string_view ip, Names names) {
  sockaddr_storage sa;
  if (!ToSockaddr(ip, &sa)) {
    return Error("failed to lookup geolocation", NotValidIP(), ", ");
  }
  return Read(reinterpret_cast<sockaddr*>(&sa), "failed to lookup geolocation",
              [names](MMDB_entry_s* entry) { return ReadGeolocation(entry, names); });
}

// Under the database's read lock.
Result<Geolocation> Database::ReadGeolocation(MMDB_entry_s* entry, Names names) {
  Geolocation geo;
  if (entry == nullptr) {
    return geo;
  }
  Status st = ReadPlace(entry, "city", nullptr, names, &geo.City);
  if (st.ok()) {
    st = ReadPlace(entry, "country", nullptr, names, &geo.Country);
  }
  if (st.ok()) {
    st = ReadPlace(entry, "continent", nullptr, names, &geo.Continent);
  }
  if (st.ok()) {
    MMDB_entry_data_s data;
    static constexpr const char* kSubdivisions[] = {"subdivisions", nullptr};
    Result<bool> has = Get(entry, &data, kSubdivisions);
    if (!has.ok()) {
      st = has.error();
    } else if (*has && data.type == MMDB_DATA_TYPE_ARRAY) {
      geo.Subdivisions.resize(std::min<uint32_t>(data.data_size, kMaxSubdivisions));
      for (uint32_t i = 0; i < geo.Subdivisions.size() && st.ok(); ++i) {
        std::string index = std::to_string(i);
        st = ReadPlace(entry, "subdivisions", index.c_str(), names, &geo.Subdivisions[i]);
      }
    }
  }
  if (!st.ok()) {
    return Error("failed to lookup geolocation", st.error(), ", ");
  }
  return geo;
}

Result<uint32_t> Database::LookupASN(std::string_view ip) {
  sockaddr_storage sa;
  if (!ToSockaddr(ip, &sa)) {
    return NotValidIP();
  }
  return Read(reinterpret_cast<sockaddr*>(&sa), nullptr,
              [](MMDB_entry_s* entry) -> Result<uint32_t> {
                if (entry == nullptr) {
                  return uint32_t{0};
                }
                static constexpr const char* kASN[] = {"autonomous_system_number", nullptr};
                Result<uint64_t> asn = GetUint(entry, kASN);
                if (!asn.ok()) {
                  return asn.error();
                }
                return static_cast<uint32_t>(*asn);
              });
}

Database& Geo() {
  static Database db(Database::Kind::kCity);
  return db;
}

Database& ASN() {
  static Database db(Database::Kind::kASN);
  return db;
}

Status InitGeo(const std::string& source, const std::string& copy_path,
               std::chrono::nanoseconds interval, std::chrono::nanoseconds download_timeout) {
  return Geo().Init(source, copy_path, interval, download_timeout);
}
Status InitASN(const std::string& source, const std::string& copy_path,
               std::chrono::nanoseconds interval, std::chrono::nanoseconds download_timeout) {
  return ASN().Init(source, copy_path, interval, download_timeout);
}
Result<GeoInfo> LookupIP(std::string_view ip) { return Geo().LookupIP(ip); }
Result<Geolocation> LookupGeolocation(std::string_view ip, Names names) {
  return Geo().LookupGeolocation(ip, names);
}
Result<uint32_t> LookupASN(std::string_view ip) { return ASN().LookupASN(ip); }

}  // namespace helmix::mmdb
