/*
 * Reads host figures from Linux /proc text through a LineSource, which yields lines without their
 * ends and stops with an error on any line over kMaxLine. GetCPU, GetMem and GetNet open the file,
 * wrap the descriptor in FileLines and pass it to the matching collector; tests pass StringLines
 * to the same collectors. The CPU collector keeps its last reading in one process-wide slot so
 * that each call can report the busy share since the call before, and ResetCPUBaseline empties
 * that slot.
 */
#include "pkg/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::metrics {

HELMIX_DS_DEFINE(CPUStats)
HELMIX_DS_DEFINE(MemStats)
HELMIX_DS_DEFINE(NetIF)
HELMIX_DS_DEFINE(NetStats)

namespace {

// Parses one record type from JSON and wraps it as a foreign member; on a parse failure it returns
// the codec's error instead of a record.
template <typename T>
Result<ds::Foreign> ReadFigures(std::string_view json) {
  T v;
  if (Status st = FromJSON(json, v); !st.ok()) {
    return st.error();
  }
  return ds::MakeForeign(std::move(v));
}

}  // namespace

void RegisterForeignReaders() {
  ds::RegisterForeignReader(ds::kForeignCPU.name, &ReadFigures<CPUStats>);
  ds::RegisterForeignReader(ds::kForeignMemory.name, &ReadFigures<MemStats>);
  ds::RegisterForeignReader(ds::kForeignNetwork.name, &ReadFigures<NetStats>);
}

namespace {

constexpr std::string_view kTooLong = "token too long";

// Splits on ASCII whitespace and drops empty runs, so "cpu  100" gives two words. The views point
// into s and stay valid only while the caller's string is unchanged; collectCPUStats uses them
// before it reads the next line into the same buffer.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) {
      ++i;
    }
    std::size_t j = i;
    while (j < s.size() && !IsASCIISpace(s[j])) {
      ++j;
    }
    if (j > i) {
      out.push_back(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// An unsigned decimal 64-bit number, the whole text.
bool ParseU64(std::string_view s, uint64_t& out) {
  // With the end check below, only plain digits pass: "-1", "+1", " 5" and "12x" all fail, and a
  // value past UINT64_MAX fails through ec.
  if (s.empty() || s.front() < '0' || s.front() > '9') {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits off the next line of `text` at `pos`; the line end ("\n", with a "\r" before it cut).
void CutLine(std::string_view text, std::size_t& pos, std::size_t end, std::string& line) {
  std::string_view l = text.substr(pos, end - pos);
  if (!l.empty() && l.back() == '\r') {
    l.remove_suffix(1);
  }
  line.assign(l);
}

// Holds the last CPU reading for every caller in the process. While it is empty there is no
// baseline, and CPUPct keeps its default 0.
std::atomic<std::shared_ptr<const CPUStats>>& Previous() {
  static std::atomic<std::shared_ptr<const CPUStats>> prev;
  return prev;
}

// Opens a /proc file for reading; the error names the path as the system reports it.
Result<int> Open(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  return fd;
}

template <typename T, typename F>
Result<T> WithFile(const char* path, F&& collect) {
  Result<int> fd = Open(path);
  if (!fd.ok()) {
    return fd.error();
  }
  FileLines lines(*fd);
  Result<T> r = collect(lines);
  ::close(*fd);
  return r;
}

}  // namespace

// The last line counts even without a newline, and "a\n" yields one line with no empty one after
// it. A line of exactly kMaxLine bytes is accepted; one byte more is an error, and pos_ does not
// move.
Result<bool> StringLines::Next(std::string& line) {
  if (pos_ >= text_.size()) {
    return false;
  }
  std::size_t nl = text_.find('\n', pos_);
  std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
  if (end - pos_ > kMaxLine) {
    return Error(std::string(kTooLong));
  }
  CutLine(text_, pos_, end, line);
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  return true;
}

// Looks for a whole line in the buffered bytes first and reads another block only when there is
// none. A partial line already over kMaxLine fails before the next read, which keeps the buffer
// near kMaxLine plus one block. At end of file the unterminated tail is returned once, then false.
Result<bool> FileLines::Next(std::string& line) {
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > kMaxLine) {
        return Error(std::string(kTooLong));
      }
      CutLine(buf_, pos_, nl, line);
      pos_ = nl + 1;
      return true;
    }
    if (buf_.size() - pos_ > kMaxLine) {
      return Error(std::string(kTooLong));
    }
    if (eof_) {
      if (pos_ >= buf_.size()) {
        return false;
      }
      CutLine(buf_, pos_, buf_.size(), line);
      pos_ = buf_.size();
      return true;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    std::array<char, 16384> block;
    ssize_t n = ::read(fd_, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(block.data(), static_cast<std::size_t>(n));
    }
  }
}

// Counters come only from the first line, whose label is not checked. The rest of the file is read
// only to count the per-CPU lines.
Result<CPUStats> collectCPUStats(LineSource& lines) {
  static constexpr std::array<const char*, 10> kNames = {
      "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};
  CPUStats s;
  std::string line;
  Result<bool> got = lines.Next(line);
  if (!got.ok()) {
    return Errorf("scan error for /proc/stat: %s", got.error().Text());
  }
  if (!*got) {
    return Error("failed to scan /proc/stat");
  }
  std::vector<std::string_view> words = Words(line);
  // StatCount is the number of values after the label. A shorter line fills only the first
  // counters and leaves the rest at 0.
  s.StatCount = words.empty() ? 0 : static_cast<int64_t>(words.size()) - 1;
  std::array<uint64_t*, 10> counters = {&s.User, &s.Nice,    &s.System, &s.Idle,  &s.Iowait,
                                        &s.Irq,  &s.Softirq, &s.Steal,  &s.Guest, &s.GuestNice};
  // Further numbers beyond the ten known counters (newer kernels) are ignored.
  for (std::size_t i = 0; i < counters.size() && i + 1 < words.size(); ++i) {
    if (!ParseU64(words[i + 1], *counters[i])) {
      return Errorf("failed to scan %s from /proc/stat", kNames[i]);
    }
    s.Total += *counters[i];
  }
  // With "cpu  100 10 50 800 40 0 5 0 20 0", the sum 1025 becomes 1005 here.
  s.Total -= s.Guest + s.GuestNice;
  for (;;) {
    got = lines.Next(line);
    if (!got.ok()) {
      return Errorf("scan error for /proc/stat: %s", got.error().Text());
    }
    if (!*got) {
      break;
    }
    // Counts "cpu0" or "cpu12"; a bare "cpu" line or "cpus" does not count.
    if (line.size() >= 4 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9') {
      ++s.CPUCount;
    }
  }
  auto prev = Previous().load();
  if (prev) {
    // Counters may go backwards (iowait does): differences are signed, the share clamped.
    double d = static_cast<double>(static_cast<int64_t>(s.Total - prev->Total));
    double i = static_cast<double>(static_cast<int64_t>(s.Idle - prev->Idle));
    if (d != 0) {
      double pct = (d - i) / d * 100;
      s.CPUPct = pct < 0 ? 0 : (pct > 100 ? 100 : pct);
    } else {
      // When no ticks have passed the share cannot be computed, so the previous one is carried
      // over instead of dividing by zero.
      s.CPUPct = prev->CPUPct;
    }
  }
  Previous().store(std::make_shared<const CPUStats>(s));
  return s;
}

Result<MemStats> collectMemoryStats(LineSource& lines) {
  struct Key {
    std::string_view name;
    uint64_t MemStats::*field;
  };
  static constexpr std::array<Key, 10> kKeys = {{
      {"MemTotal", &MemStats::Total},
      {"Buffers", &MemStats::Buffers},
      {"Cached", &MemStats::Cached},
      {"MemFree", &MemStats::Free},
      {"MemAvailable", &MemStats::Available},
      {"Active", &MemStats::Active},
      {"Inactive", &MemStats::Inactive},
      {"SwapTotal", &MemStats::SwapTotal},
      {"SwapCached", &MemStats::SwapCached},
      {"SwapFree", &MemStats::SwapFree},
  }};
  MemStats m;
  std::string line;
  for (;;) {
    Result<bool> got = lines.Next(line);
    if (!got.ok()) {
      return Errorf("scan error for /proc/meminfo: %s", got.error().Text());
    }
    if (!*got) {
      break;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string_view key(line.data(), colon);
    for (const Key& k : kKeys) {
      if (key != k.name) {
        continue;
      }
      // The flag is set as soon as the key appears, even if its value fails to parse; Used is then
      // Total less 0.
      if (k.name == "MemAvailable") {
        m.MemAvailableEnabled = true;
      }
      std::string_view v(line);
      v.remove_prefix(colon + 1);
      // Strips the unit letters one at a time, so "16000 kB" becomes " 16000 " before trimming.
      while (!v.empty() && (v.back() == 'k' || v.back() == 'B')) {
        v.remove_suffix(1);
      }
      v = TrimSpace(v);
      uint64_t n = 0;
      // A value that fails to parse, or would overflow when multiplied by 1024, leaves the field
      // unchanged. A repeated key overwrites the earlier value.
      if (ParseU64(v, n) && n <= UINT64_MAX / 1024) {
        m.*(k.field) = n * 1024;
      }
      break;
    }
  }
  // Saturating subtraction keeps inconsistent figures from wrapping. For example, SwapTotal 0 with
  // SwapFree 5 gives SwapUsed 0.
  auto sub = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  m.SwapUsed = sub(m.SwapTotal, m.SwapFree);
  if (m.MemAvailableEnabled) {
    m.Used = sub(m.Total, m.Available);
  } else {
    // For example, 16000 - 2000 - 500 - 4000 = 9500 kB, with every step saturating at 0.
    m.Used = sub(sub(sub(m.Total, m.Free), m.Buffers), m.Cached);
  }
  return m;
}

// Header lines have no colon and are skipped. An interface line needs at least 16 values after the
// colon; the first is received bytes and the ninth is transmitted bytes. A shorter line is
// skipped, but an unparsable byte count fails the whole reading.
Result<NetStats> collectNetworkStats(LineSource& lines, bool include_loopback) {
  NetStats n;
  std::string line;
  for (;;) {
    Result<bool> got = lines.Next(line);
    if (!got.ok()) {
      return Errorf("scan error for /proc/net/dev: %s", got.error().Text());
    }
    if (!*got) {
      break;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::vector<std::string_view> words = Words(std::string_view(line).substr(colon + 1));
    if (words.size() < 16) {
      continue;
    }
    NetIF itf;
    itf.Name = std::string(TrimSpace(std::string_view(line.data(), colon)));
    if (itf.Name == "lo" && !include_loopback) {
      continue;
    }
    if (!ParseU64(words[0], itf.RxBytes)) {
      return Errorf("failed to parse rxBytes of %s", itf.Name);
    }
    if (!ParseU64(words[8], itf.TxBytes)) {
      return Errorf("failed to parse txBytes of %s", itf.Name);
    }
    n.NetInterfaces.push_back(std::move(itf));
    // If no interface is pushed, the list keeps its initial state, which the tests show is written
    // as null.
    n.NetInterfaces.SetFilled();
  }
  return n;
}

Result<CPUStats> GetCPU() {
  return WithFile<CPUStats>("/proc/stat", [](LineSource& l) { return collectCPUStats(l); });
}

Result<MemStats> GetMem() {
  return WithFile<MemStats>("/proc/meminfo", [](LineSource& l) { return collectMemoryStats(l); });
}

Result<NetStats> GetNet(bool include_loopback) {
  return WithFile<NetStats>("/proc/net/dev", [include_loopback](LineSource& l) {
    return collectNetworkStats(l, include_loopback);
  });
}

// The next collectCPUStats then reports CPUPct 0 and becomes the new baseline.
void ResetCPUBaseline() { Previous().store(nullptr); }

}  // namespace helmix::metrics
