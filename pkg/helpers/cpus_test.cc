/*
 * Checks the cgroup text parsers and the rounding of CPUsWithin against tables. It also checks
 * that a thread pinned to a single CPU sees one usable CPU and sizes its io and worker pools to
 * match.
 */
#include "pkg/helpers/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "pkg/helpers/pools.h"

namespace helmix {
namespace {

TEST(CPUQuota, CgroupTexts) {
  EXPECT_EQ(QuotaFromCPUMax("150000 100000\n"), 1.5);
  EXPECT_EQ(QuotaFromCPUMax("200000 100000"), 2.0);
  // Each of these gives none: "max" is no number, "100000" has no blank, "x" is no number, and a
  // zero or negative quota is rejected.
  for (const char* none : {"max 100000\n", "", "100000", "x 100000", "0 100000", "-1 100000"}) {
    EXPECT_EQ(QuotaFromCPUMax(none), std::nullopt) << none;
  }
  EXPECT_EQ(QuotaFromCFS("50000\n", "100000\n"), 0.5);
  EXPECT_EQ(QuotaFromCFS("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCFS("", "100000"), std::nullopt);
}

// The last case shows that an affinity of 0 still yields one CPU.
TEST(CPUQuota, CountIsTheQuotaRoundedUpWithinTheAffinity) {
  struct Case {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t want;
  } cases[] = {
      {8, std::nullopt, 8}, {8, 1.5, 2}, {8, 0.5, 1},
      {2, 4.0, 2},          {8, 2.0, 2}, {0, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CPUsWithin(c.affinity, c.quota), c.want) << c.affinity;
  }
}

// The first CPU the calling thread may run on.
int FirstAllowedCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) {
      return i;
    }
  }
  // Reached only when the mask holds no CPU below CPU_SETSIZE.
  return 0;
}

// A thread pinned to one CPU (as `taskset -c N` pins a process) sizes its pools to that CPU.
TEST(UsableCPUs, FollowTheAffinityMask) {
  int cpu = FirstAllowedCPU();
  std::size_t cpus = 0, io = 0, workers = 0;
  // The pinning happens on a new thread so the test's own thread keeps its mask. UsableCPUs reads
  // the calling thread's mask, so the pools are built on that same thread. An ASSERT failure
  // inside the lambda returns from the lambda only.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    cpus = UsableCPUs();
    IoPool pool;
    io = pool.Size();
    WorkerPool worker_pool;
    workers = worker_pool.Size();
  });
  t.join();
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(io, 1u);
  EXPECT_EQ(workers, 1u);
}

}  // namespace
}  // namespace helmix
