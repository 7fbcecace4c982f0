// Host figures read from the Linux /proc files: CPU counters with the busy percentage since the
// previous reading, memory sizes and per-interface byte counts. The router sends them in its
// signed statistics and answers the CPU, memory and network requests of the bus with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/ds/record.h"
#include "pkg/helpers/result.h"

namespace helmix::metrics {

using ds::F;

// The first line of /proc/stat, in the kernel's clock ticks.
struct CPUStats {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t Softirq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t GuestNice = 0;
  uint64_t Total = 0;  // the ten counters less Guest and GuestNice
  int64_t CPUCount = 0;
  int64_t StatCount = 0;
  double CPUPct = 0;  // busy percentage since the previous reading, 0 to 100
  bool operator==(const CPUStats&) const = default;
  static constexpr auto Fields() {
    using C = CPUStats;
    return std::make_tuple(
        F("User", "User", &C::User), F("Nice", "Nice", &C::Nice), F("System", "System", &C::System),
        F("Idle", "Idle", &C::Idle), F("Iowait", "Iowait", &C::Iowait), F("Irq", "Irq", &C::Irq),
        F("Softirq", "Softirq", &C::Softirq), F("Steal", "Steal", &C::Steal),
        F("Guest", "Guest", &C::Guest), F("GuestNice", "GuestNice", &C::GuestNice),
        F("Total", "Total", &C::Total), F("CPUCount", "CPUCount", &C::CPUCount),
        F("StatCount", "StatCount", &C::StatCount), F("CPUPct", "CPUPct", &C::CPUPct));
  }
};

// /proc/meminfo, all sizes in bytes.
struct MemStats {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t Free = 0;
  uint64_t Available = 0;
  uint64_t Active = 0;
  uint64_t Inactive = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapCached = 0;
  uint64_t SwapFree = 0;
  bool MemAvailableEnabled = false;
  bool operator==(const MemStats&) const = default;
  static constexpr auto Fields() {
    using M = MemStats;
    return std::make_tuple(
        F("Total", "Total", &M::Total), F("Used", "Used", &M::Used),
        F("Buffers", "Buffers", &M::Buffers), F("Cached", "Cached", &M::Cached),
        F("Free", "Free", &M::Free), F("Available", "Available", &M::Available),
        F("Active", "Active", &M::Active), F("Inactive", "Inactive", &M::Inactive),
        F("SwapTotal", "SwapTotal", &M::SwapTotal), F("SwapUsed", "SwapUsed", &M::SwapUsed),
        F("SwapCached", "SwapCached", &M::SwapCached), F("SwapFree", "SwapFree", &M::SwapFree),
        F("MemAvailableEnabled", "MemAvailableEnabled", &M::MemAvailableEnabled));
  }
};

// One interface line of /proc/net/dev.
struct NetIF {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool operator==(const NetIF&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("Name", "Name", &NetIF::Name),
                           F("RxBytes", "RxBytes", &NetIF::RxBytes),
                           F("TxBytes", "TxBytes", &NetIF::TxBytes));
  }
};

// The interfaces in the order of /proc/net/dev; null when there are none.
struct NetStats {
  ds::List<NetIF> NetInterfaces;
  bool operator==(const NetStats&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("NetInterfaces", "NetInterfaces", &NetStats::NetInterfaces));
  }
};

HELMIX_DS_DECLARE(CPUStats)
HELMIX_DS_DECLARE(MemStats)
HELMIX_DS_DECLARE(NetIF)
HELMIX_DS_DECLARE(NetStats)

// Registers the readers of the three records as members of report records (the statistics
// report), so that a report read back holds them as records again, with their own canonical
// bytes. Idempotent; call it before reading such reports.
void RegisterForeignReaders();

// Longest line a reader accepts; a longer one ends the reading with a scan error.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// A source of lines without their line ends. Next gives false at the end; an error (a read
// failure or a line over kMaxLine) ends the reading.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual Result<bool> Next(std::string& line) = 0;
};

// Lines of a text held in memory (tests, fixtures).
class StringLines final : public LineSource {
 public:
  explicit StringLines(std::string_view text) : text_(text) {}
  Result<bool> Next(std::string& line) override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Lines of an open file descriptor, read in blocks.
class FileLines final : public LineSource {
 public:
  explicit FileLines(int fd) : fd_(fd) {}
  Result<bool> Next(std::string& line) override;

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The readers of any line source. collectCPUStats takes the process-wide previous reading for
// the percentage and replaces it.
Result<CPUStats> collectCPUStats(LineSource& lines);
Result<MemStats> collectMemoryStats(LineSource& lines);
Result<NetStats> collectNetworkStats(LineSource& lines, bool include_loopback);

// The readers of /proc/stat, /proc/meminfo and /proc/net/dev.
Result<CPUStats> GetCPU();
Result<MemStats> GetMem();
Result<NetStats> GetNet(bool include_loopback);

// Forgets the previous CPU reading (tests).
void ResetCPUBaseline();

}  // namespace helmix::metrics
