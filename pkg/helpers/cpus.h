// How many CPUs the process may use: the CPUs of its affinity mask (taskset, cpusets), lowered
// to its cgroup CPU quota where one is set (a container limited to 1.5 CPUs gets 2). The
// listener loops, the io and worker pools and the bus's delivery threads are sized from it, not
// from the machine's count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace helmix {

// The CPUs the calling thread may run on, bounded by the process's CPU quota; at least 1.
// Threads inherit their creator's mask, so called at start it describes the process.
std::size_t UsableCPUs();
// The CPUs of the calling thread's affinity mask (the online CPUs when it cannot be read).
std::size_t AffinityCPUs();

// A cgroup v2 "cpu.max" text ("150000 100000", "max 100000") as CPUs (1.5); none for "max" or a
// text that is no quota.
std::optional<double> QuotaFromCPUMax(std::string_view text);
// A cgroup v1 quota and period (cpu.cfs_quota_us, cpu.cfs_period_us) as CPUs; none for a
// quota of -1 or a text that is no number.
std::optional<double> QuotaFromCFS(std::string_view quota_us, std::string_view period_us);

// The CPU count for `affinity` CPUs under `quota` CPUs: the quota rounded up, at most
// `affinity`, at least 1.
std::size_t CPUsWithin(std::size_t affinity, std::optional<double> quota);

// The process's CPU quota from /proc/self/cgroup and the cgroup file system (v2 cpu.max along
// the cgroup's ancestors, the smallest; else v1 cpu.cfs_quota_us); none without one.
std::optional<double> CgroupCPUQuota();

}  // namespace helmix
