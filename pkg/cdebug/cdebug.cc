/*
 * Gathers process figures for the debug report. Memory comes from tcmalloc when its extension
 * symbol is linked, else from glibc's mallinfo2, plus getrusage and /proc/self/statm. Threads come
 * from /proc/self/status and CPUs from the affinity set. ProcessDebug writes these into a
 * ds::Debug, together with fixed zero collection figures, the compiler text and the log history.
 * It then adds the bus figures when a connection is given.
 */
#include "pkg/cdebug/cdebug.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pkg/ds/codec.h"
#include "pkg/helpers/cpus.h"
#include "pkg/log/log.h"

// When the process runs on tcmalloc (gperftools), its own figures are preferred to glibc's.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace helmix::cdebug {
namespace {

// Reads a small /proc file whole (at most 64 KiB).
std::string ReadProc(const char* path) {
  std::string out;
  // A file that cannot be opened gives an empty text, which the callers' parsing treats as
  // unreadable.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return out;
  }
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // The limit is checked before appending, so the text may exceed 64 KiB by up to one 4096-byte
    // chunk.
    if (n <= 0 || out.size() > 64 * 1024) {
      break;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool TcmallocProperty(const char* name, uint64_t& out) {
  // The weak declaration resolves to null when tcmalloc is not linked in.
  if (MallocExtension_GetNumericProperty == nullptr) {
    return false;
  }
  size_t v = 0;
  if (MallocExtension_GetNumericProperty(name, &v) == 0) {
    return false;
  }
  out = v;
  return true;
}

std::string RuntimeVersionText() {
  std::string v;
#if defined(__clang__)
  v = "clang " __clang_version__;
#elif defined(__GNUC__)
  v = "g++ " __VERSION__;
#endif
#if defined(_GLIBCXX_RELEASE)
  v += " libstdc++ " + std::to_string(_GLIBCXX_RELEASE);
#endif
  return v;
}

// Shows the log history as a debug-report member.
class SavedForeign final : public ds::ForeignValue {
 public:
  explicit SavedForeign(log::Saved s) : s_(std::move(s)) {}
  Status AppendJSON(std::string& out) const override {
    s_.AppendJSON(out);
    return OkStatus();
  }
  // The byte form is the same JSON text as AppendJSON.
  void AppendBytes(std::string& out) const override { s_.AppendJSON(out); }
  std::unique_ptr<ds::ForeignValue> Clone() const override {
    return std::make_unique<SavedForeign>(s_);
  }

 private:
  log::Saved s_;
};

}  // namespace

ds::Memory ReadMemory() {
  ds::Memory m;
  uint64_t allocated = 0;
  uint64_t heap = 0;
  // Both generic properties must answer before tcmalloc's figures are used; the two page-heap ones
  // stay 0 if missing.
  if (TcmallocProperty("generic.current_allocated_bytes", allocated) &&
      TcmallocProperty("generic.heap_size", heap)) {
    uint64_t free_bytes = 0;
    uint64_t unmapped = 0;
    TcmallocProperty("tcmalloc.pageheap_free_bytes", free_bytes);
    TcmallocProperty("tcmalloc.pageheap_unmapped_bytes", unmapped);
    m.Alloc = m.HeapAlloc = m.HeapInuse = allocated;
    m.Sys = m.HeapSys = heap;
    m.HeapIdle = free_bytes + unmapped;
    m.HeapReleased = unmapped;
  } else {
    struct mallinfo2 mi = mallinfo2();
    // In-use arena bytes plus mmapped blocks; e.g. uordblks of 3 MiB and hblkhd of 1 MiB give 4
    // MiB allocated.
    m.Alloc = m.HeapAlloc = m.HeapInuse = mi.uordblks + mi.hblkhd;
    m.Sys = m.HeapSys = mi.arena + mi.hblkhd;
    m.HeapIdle = mi.fordblks;
    m.HeapReleased = 0;
  }
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // Linux reports ru_maxrss in KiB.
    m.MaxRSS = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
  }
  std::string statm = ReadProc("/proc/self/statm");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) == 2) {
    // The second statm field counts resident pages; e.g. 2000 pages of 4096 bytes give 8,192,000
    // bytes.
    m.RSS = static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return m;
}

int64_t ThreadCount() {
  std::string status = ReadProc("/proc/self/status");
  std::size_t p = status.find("\nThreads:");
  if (p == std::string::npos) {
    return 0;
  }
  // Skips the 9 characters of "\nThreads:"; strtoll skips the whitespace before the number.
  return std::strtoll(status.c_str() + p + 9, nullptr, 10);
}

int64_t UsableCPUs() { return static_cast<int64_t>(AffinityCPUs()); }

void ProcessDebug(ds::Debug& d, cnats::NatsHelper* nc) {
  d.Memory = ReadMemory();
  // No garbage collector: no pauses to report.
  d.GCQuantile.clear();
  for (const char* q : {"0", "0.25", "0.5", "0.75", "1"}) {
    d.GCQuantile[q] = 0;
  }
  d.GCSum = 0;
  d.GCCount = 0;
  d.GCLast = 0;
  d.CPUs = UsableCPUs();
  int64_t threads = ThreadCount();
  d.CPUThreads = threads;
  d.RunningTasks = threads;
  d.RuntimeVersion = RuntimeVersionText();
  d.LogOutputs = ds::Foreign(std::make_unique<SavedForeign>(log::GetHistory()));
  // Without a connection, every bus field but NatsConnected keeps whatever the report already
  // held.
  if (nc == nullptr) {
    d.NatsConnected = false;
    return;
  }
  d.NatsConnected = nc->IsConnected();
  cnats::Statistics st = nc->Stats();
  d.NatsStatsInMsgs = st.InMsgs;
  d.NatsStatsOutMsgs = st.OutMsgs;
  d.NatsStatsInBytes = st.InBytes;
  d.NatsStatsOutBytes = st.OutBytes;
  d.NatsStatsReconnects = st.Reconnects;
  d.NatsServers = nc->Servers();
  d.NatsMaxPayload = nc->MaxPayload();
  d.NatsNumSubscriptions = nc->NumSubscriptions();
}

}  // namespace helmix::cdebug
