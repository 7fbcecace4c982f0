#include "pkg/cdebug/cdebug.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/ds/codec.h"

namespace helmix::cdebug {
namespace {

TEST(CDebugTest, ProcessFiguresWithoutBus) {
  std::vector<char> ballast(8 << 20, 1);  // some resident memory to see
  ds::Debug d;
  d.NatsConnected = true;
  ProcessDebug(d, nullptr);
  EXPECT_FALSE(d.NatsConnected);
  EXPECT_GT(d.Memory.RSS, 0u);
  EXPECT_GE(d.Memory.MaxRSS, d.Memory.RSS / 2);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator answers mallinfo with zeros.
  EXPECT_GT(d.Memory.Sys, 0u);
#endif
  EXPECT_GE(d.CPUs, 1);
  EXPECT_GE(d.RunningTasks, 1);
  EXPECT_FALSE(d.RuntimeVersion.empty());
  // Collection figures are zeros under their five quantile keys.
  ASSERT_EQ(d.GCQuantile.size(), 5u);
  EXPECT_EQ(d.GCQuantile.begin()->first, "0");
  EXPECT_EQ(d.GCQuantile.rbegin()->first, "1");
  EXPECT_EQ(d.GCCount, 0);

  ds::RouterDebug report;
  report.Debug = d;
  Result<std::string> j = ds::ToJSON(report);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  for (const char* key : {R"("memory":{"Alloc":)", R"("gcQuantile":{"0":0,"0.25":0,"0.5":0)",
                          R"("logOutputs":{)", R"("runningTasks":)", R"("PauseNs":null)"}) {
    EXPECT_NE(j->find(key), std::string::npos) << key << " in " << *j;
  }
  EXPECT_EQ(ballast[12345], 1);
}

TEST(CDebugTest, ThreadCountFollowsThreads) {
  int64_t before = ThreadCount();
  ASSERT_GE(before, 1);
  // Declared before the threads, so it outlives them: they are joined as `threads` goes.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.reserve(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&stop] {
      while (!stop.load()) {
        std::this_thread::yield();
      }
    });
  }
  EXPECT_GE(ThreadCount(), before + 3);
  stop = true;
}

}  // namespace
}  // namespace helmix::cdebug
