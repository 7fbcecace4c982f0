/*
 * Implements the shared file operations. createFrom writes into an O_EXCL temporary beside the
 * target, syncs it, renames it over the target and then syncs the directory. CreateDir walks the
 * cleaned path top-down and makes each missing level. ReadChunks is the one reader behind ReadAll
 * and SHAFile; its optional size cap also makes the open non-blocking and demands a regular file.
 * Creation modes live in a process-wide Modes value behind a reader-writer lock, and each
 * operation copies it once at its start, so a concurrent SetSecureCreatePerms cannot change the
 * modes partway through one operation.
 */
#include "pkg/file/file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "pkg/helpers/random.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::file {
namespace {

// The defaults equal the open constants below, so before any SetSecureCreatePerms call the switch
// is off.
struct Modes {
  bool secure = false;
  mode_t fileMode = 0644;
  mode_t dirMode = 0755;
};

struct Settings {
  // Writers are SetSecureCreatePerms only; every reader goes through CurrentModes.
  RWLock lock;
  Modes modes GUARDED_BY(lock);
};

Settings& CurrentSettings() {
  // A function-local static is initialised on first use, and C++ makes that initialisation
  // thread-safe.
  static Settings s;
  return s;
}

// The settings an operation uses, read once at its start.
Modes CurrentModes() {
  Settings& s = CurrentSettings();
  ReadGuard g(s.lock);
  return s.modes;
}

constexpr mode_t kSecureFileMode = 0640;
// The leading 2 is the setgid bit, so entries created inside such a directory take the directory's
// group.
constexpr mode_t kSecureDirMode = 02770;
constexpr mode_t kOpenFileMode = 0644;
constexpr mode_t kOpenDirMode = 0755;

std::string ErrnoText(int err) {
  char buf[256];
  // The returned pointer is used rather than buf, because the GNU strerror_r may return a static
  // string without filling buf. Lowering the first letter turns "No such file or directory" into
  // the "no such file or directory" the callers' messages show.
  return LowerInitialASCII(strerror_r(err, buf, sizeof buf));
}

// The directory part of a path, as the file's own directory for the temporary file.
std::string DirOf(const std::string& path) {
  // Examples: "a.json" gives ".", "/a" gives "/", and "/etc/x/a" gives "/etc/x".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // Example: "/etc/a.json" gives "a.json"; a path without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  // write may accept fewer bytes than asked, so the loop advances past what was written until n
  // reaches 0; EINTR retries the same bytes.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return OkStatus();
}

// Opens a new temporary file next to `path`; returns its descriptor and name.
Result<std::pair<int, std::string>> OpenTemp(const std::string& path, mode_t mode) {
  // Each salt XORs the thread's generator with a process-wide counter, which makes equal names
  // from different threads unlikely. O_EXCL still catches any collision.
  static std::atomic<uint64_t> counter{0};
  std::mt19937_64& rng = ThreadRng();
  // Example: "/etc/a.json" gives "/etc/.a.json.tmp" followed by 16 hex digits. The file is hidden
  // and sits in the target's own directory, so the later rename stays on one file system.
  std::string prefix = DirOf(path) + "/." + BaseOf(path) + ".tmp";
  for (int attempt = 0; attempt < 100; attempt++) {
    uint64_t salt = rng() ^ counter.fetch_add(1, std::memory_order_relaxed);
    unsigned char raw[8];
    // The 8 salt bytes become 16 lower-case hex digits.
    std::memcpy(raw, &salt, sizeof raw);
    std::string name =
        prefix + HexLower(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    // O_CREAT with O_EXCL fails on any existing entry, a symbolic link included, so the temporary
    // is always a freshly made file.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      return std::make_pair(fd, std::move(name));
    }
    // A taken name draws a new salt, and an interrupted open retries. After 100 attempts the call
    // fails with EEXIST.
    if (errno == EINTR || errno == EEXIST) {
      continue;
    }
    // The error names the target path rather than the temporary name, e.g. "open <dir>/missing/x:
    // no such file or directory".
    return PathError("open", path, errno);
  }
  return PathError("open", path, EEXIST);
}

// Syncing the directory makes the rename itself durable. A directory that cannot be opened is
// skipped.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // The rename has happened; a file system that cannot sync a directory still holds the file.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  // The nested cause renders as "<op> <path>: <cause>" in Text, as the tests check.
  return Error(std::move(msg), Error(ErrnoText(err)));
}

void SetSecureCreatePerms(bool on) {
  Settings& s = CurrentSettings();
  WriteGuard g(s.lock);
  // All three fields change under one write lock, so a reader never sees a secure flag with the
  // other switch position's modes.
  s.modes.secure = on;
  s.modes.fileMode = on ? kSecureFileMode : kOpenFileMode;
  s.modes.dirMode = on ? kSecureDirMode : kOpenDirMode;
}

bool GetSecureCreatePerms() { return CurrentModes().secure; }

Status createFrom(const std::string& path, const Source& source, mode_t mode) {
  // The rename replaces whatever entry the path names: a symbolic link planted there is replaced
  // by the new file, and what it pointed at is never written or changed.
  const Modes m = CurrentModes();
  const bool secure = m.secure;
  // An explicit mode is applied exactly; the open mode of the switch goes through the mask.
  bool explicit_mode = secure || mode != 0;
  // A zero mode takes the switch's file mode: 0640 when secure, 0644 otherwise.
  if (mode == 0) {
    mode = m.fileMode;
  }
  // For an explicit mode the temporary starts at 0600 and fchmod sets the exact mode, which the
  // umask does not touch. Otherwise the mode goes to open and is masked: 0644 under mask 077
  // becomes 0600.
  auto opened = OpenTemp(path, explicit_mode ? 0600 : mode);
  if (!opened.ok()) {
    return opened.error();
  }
  auto [fd, tmp] = std::move(opened.value());
  // Every failure before the rename closes and unlinks the temporary, so nothing is left behind
  // and the target keeps its old content.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (explicit_mode && ::fchmod(fd, mode) != 0) {
    return fail(PathError("chmod", path, errno));
  }
  // A 64 KiB buffer on the stack, refilled on each call to the source.
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto got = source(buf.data(), buf.size());
    if (!got.ok()) {
      return fail(got.error());
    }
    // A source returns 0 only at its end, which ends the copy.
    if (*got == 0) {
      break;
    }
    // The min keeps a source that reports more than the buffer holds from sending bytes past its
    // end.
    if (Status st = WriteAll(fd, buf.data(), std::min(*got, buf.size()), path); !st.ok()) {
      return fail(st.error());
    }
  }
  // The data is synced before the rename. Otherwise a crash could leave a durable rename pointing
  // at a file without its content.
  if (::fsync(fd) != 0) {
    return fail(PathError("sync", path, errno));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it. Renaming over a directory, for example, fails
    // here.
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  // A failed directory sync still counts as success, since the rename has already happened.
  SyncDir(DirOf(path));
  return OkStatus();
}

Status createFrom(const std::string& path, std::string_view data, mode_t mode) {
  size_t off = 0;
  // off is shared by reference across calls. With 100000 bytes and the 65536-byte buffer the calls
  // return 65536, then 34464, then 0.
  return createFrom(
      path,
      [&](char* buf, size_t len) -> Result<size_t> {
        size_t n = std::min(len, data.size() - off);
        std::memcpy(buf, data.data() + off, n);
        off += n;
        return n;
      },
      mode);
}

// Each directory level is handled in turn, from the top down, using the modes copied once at the
// start.
Status CreateDir(const std::string& path) {
  const Modes m = CurrentModes();
  const bool secure = m.secure;
  const mode_t dir_mode = m.dirMode;
  for (const std::string& seg : dirSegments(path)) {
    int rc;
    do {
      // mkdir's mode is masked by the umask, so 0755 under mask 077 gives 0700.
      rc = ::mkdir(seg.c_str(), dir_mode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      // EEXIST passes only when stat, which follows links, reports a directory. A file there fails
      // as "mkdir <path>: not a directory".
      if (err != EEXIST) {
        return PathError("mkdir", seg, err);
      }
      struct stat st;
      if (::stat(seg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return PathError("mkdir", seg, ENOTDIR);
      }
      continue;
    }
    // Only directories made here are chmodded, to 02770 whatever the mask. Existing parents keep
    // their mode.
    if (secure && ::chmod(seg.c_str(), dir_mode) != 0) {
      return PathError("chmod", seg, errno);
    }
  }
  return OkStatus();
}

bool Exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link, a missing path and a directory are all false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string SHABuf(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // SHA-256 sets len to 32, giving 64 hex digits.
  return HexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

namespace {

// The largest size_t means no cap: no O_NONBLOCK, no regular-file check, and total never exceeds
// it.
constexpr size_t kNoCap = ~size_t{0};

// Reads the file at path in chunks, handing each to consume. With a cap, only a regular file of
// at most `cap` bytes is read, and the open never blocks (a FIFO without writer, a device).
template <typename Consume>
Status ReadChunks(const std::string& path, Consume consume, size_t cap = kNoCap,
                  FinalLink final_link = FinalLink::kFollow) {
  const bool refuse_link = final_link == FinalLink::kRefuse;
  const int flags =
      O_RDONLY | O_CLOEXEC | (cap != kNoCap ? O_NONBLOCK : 0) | (refuse_link ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && refuse_link) {
      return Error(ErrorCode::kFailedPrecondition, "open " + path,
                   Error("a symbolic link, not followed"));
    }
    return PathError("open", path, errno);
  }
  // fstat on the open descriptor checks the very file that will be read. A FIFO, a device or a
  // directory, which opens read-only, is rejected.
  if (cap != kNoCap) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error("read " + path, Error("not a regular file"));
    }
  }
  auto too_large = [&]() {
    ::close(fd);
    return Error("read " + path, Error("file larger than " + std::to_string(cap) + " bytes"));
  };
  if (cap != kNoCap) {
    struct stat st;
    // The size check runs before reading: a 100-byte file passes cap 100 and fails cap 99. If this
    // fstat fails, the running total below still enforces the cap.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > cap) {
      return too_large();
    }
  }
  size_t total = 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    // The running count also stops a file that grows after the fstat. consume only ever sees
    // chunks while total is within the cap.
    total += static_cast<size_t>(n);
    if (total > cap) {
      return too_large();
    }
    consume(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return OkStatus();
}

}  // namespace

Result<std::string> ReadAll(const std::string& path, size_t cap, FinalLink final_link) {
  std::string out;
  Status st = ReadChunks(
      path, [&](const char* p, size_t n) { out.append(p, n); }, cap, final_link);
  if (!st.ok()) {
    return st.error();
  }
  return out;
}

Result<std::string> SHAFile(const std::string& path) {
  // The unique_ptr frees the digest context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // No cap and a blocking open, and links are followed. A 200000-byte file arrives as three
  // 65536-byte chunks and one of 3392.
  Status st = ReadChunks(path, [&](const char* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); });
  if (!st.ok()) {
    return st.error();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

// Examples: "//var//lib/./a/../b/" gives "/var/lib/b", "/.." gives "/", "a/.." gives ".", and
// "../x" stays "../x". parts views point into path, which outlives them.
std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // ".." removes the previous element unless that is itself "..". At the root it is dropped;
      // in a relative path it is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The loop collects the cleaned path and each parent until the parent equals itself, which only
// "." and "/" do. Example: "x/y" collects x/y, x and ".", then reverses and drops "." to give x,
// x/y.
std::vector<std::string> dirSegments(std::string_view path) {
  std::string cur = CleanPath(path);
  std::vector<std::string> segs;
  for (;;) {
    segs.push_back(cur);
    size_t slash = cur.find_last_of('/');
    std::string parent;
    if (slash == std::string::npos) {
      parent = ".";
    } else if (slash == 0) {
      parent = "/";
    } else {
      parent = cur.substr(0, slash);
    }
    if (parent == cur) {
      break;
    }
    cur = std::move(parent);
  }
  std::vector<std::string> out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (*it != "." && *it != "/") {
      out.push_back(*it);
    }
  }
  return out;
}

}  // namespace helmix::file
