/*
 * Works out how many CPUs the process can use: the affinity mask from sched_getaffinity (or the
 * online count), lowered to the cgroup CPU quota. CgroupCPUQuota reads /proc/self/cgroup line by
 * line. A v2 line walks cpu.max from the cgroup's directory up to the mount root. A v1 line naming
 * the cpu controller reads the CFS files through CFSQuota. Smaller keeps the lowest quota seen
 * across all lines. The text parsers and CPUsWithin touch no files, so rounding and bounds can be
 * tested without a cgroup file system.
 */
#include "pkg/helpers/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/helpers/strings.h"

namespace helmix {
namespace {

// Parses the whole trimmed text as a decimal. An empty text, a word such as "max" or trailing
// bytes as in "12x" give none, and that is how "max 100000" comes to mean no quota.
std::optional<int64_t> Int(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Gives none only when the file cannot be opened, so a missing cgroup file just skips that place.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// None counts as no limit, so the other side wins: Smaller(none, 1.5) is 1.5 and Smaller(2.0, 1.5)
// is 1.5.
std::optional<double> Smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

// Declared ahead so that CgroupCPUQuota can call it; the definition follows below.
std::optional<double> CFSQuota(const std::string& controllers, const std::string& path);

}  // namespace

// Splits at the first blank: "150000 100000" gives 150000 / 100000 = 1.5. A zero or negative quota
// or period gives none, so there is never a division by zero.
std::optional<double> QuotaFromCPUMax(std::string_view text) {
  text = TrimSpace(text);
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<int64_t> quota = Int(text.substr(0, blank));
  std::optional<int64_t> period = Int(text.substr(blank + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> QuotaFromCFS(std::string_view quota_us, std::string_view period_us) {
  std::optional<int64_t> quota = Int(quota_us);
  std::optional<int64_t> period = Int(period_us);
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// An affinity of 0 still counts as 1. The quota rounds up so that a fraction of a CPU still gets a
// thread: 0.5 gives 1. With affinity 8 and quota 1.5, the result is min(8, ceil(1.5) = 2) = 2.
std::size_t CPUsWithin(std::size_t affinity, std::optional<double> quota) {
  std::size_t n = std::max<std::size_t>(affinity, 1);
  if (quota && *quota > 0) {
    auto q = static_cast<std::size_t>(std::ceil(*quota));
    n = std::min(n, std::max<std::size_t>(q, 1));
  }
  return n;
}

std::optional<double> CgroupCPUQuota() {
  std::optional<std::string> cgroups = ReadSmallFile("/proc/self/cgroup");
  if (!cgroups) {
    return std::nullopt;
  }
  std::optional<double> quota;
  std::istringstream lines(*cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-ID:controllers:path"
    std::size_t a = line.find(':');
    // The second colon is searched for only when a first one was found; a line with fewer than two
    // colons is skipped.
    std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) {
      continue;
    }
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') {
      continue;
    }
    // Hierarchy ID "0" with an empty controller list marks the v2 entry.
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      // v2: the smallest cpu.max from the cgroup up to the root of the mount.
      for (std::string p = path;;) {
        // The root path maps to the mount itself, which avoids a trailing "/" on the directory.
        std::string dir = "/sys/fs/cgroup" + (p == "/" ? std::string() : p);
        if (auto t = ReadSmallFile(dir + "/cpu.max")) {
          quota = Smaller(quota, QuotaFromCPUMax(*t));
        }
        if (p == "/") {
          break;
        }
        // Steps to the parent: "/a/b" goes to "/a", then to "/" because that slash sits at index
        // 0.
        std::size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
      }
      continue;
    }
    std::vector<std::string_view> names = Split(controllers, ",");
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) {
      continue;
    }
    // v1: the cpu controller's mount, named after its controllers or "cpu"; inside a
    // container the cgroup's own directory is the mount's root.
    quota = Smaller(quota, CFSQuota(controllers, path));
  }
  return quota;
}

namespace {

// Tries the mount named after the controllers (such as "cpu,cpuacct") and then "cpu"; within each
// it tries the cgroup's path and then the mount root. The first directory holding both files
// decides, even when its quota is -1 (none), and later candidates are not read.
std::optional<double> CFSQuota(const std::string& controllers, const std::string& path) {
  for (const std::string& mount :
       {"/sys/fs/cgroup/" + controllers, std::string("/sys/fs/cgroup/cpu")}) {
    for (const std::string& dir : {mount + (path == "/" ? std::string() : path), mount}) {
      auto q = ReadSmallFile(dir + "/cpu.cfs_quota_us");
      auto p = ReadSmallFile(dir + "/cpu.cfs_period_us");
      if (q && p) {
        return QuotaFromCFS(*q, *p);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Counts the bits of the calling thread's mask (pid 0). When the call fails or shows no CPU, it
// falls back to the online processors, and to 1 when sysconf fails too.
std::size_t AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t UsableCPUs() { return CPUsWithin(AffinityCPUs(), CgroupCPUQuota()); }

}  // namespace helmix
