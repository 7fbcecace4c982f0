#include "pkg/log/linesink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace helmix::log {
namespace {

std::string Line(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n"; }

// An output that stops taking lines: writers go on at once, what does not fit is dropped and
// counted, the count is reported, and once the output takes lines again the kept ones arrive
// whole and in order.
TEST(LineSink, AStalledOutputDropsAndCountsInsteadOfBlocking) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t reported = 0;
  constexpr int kLines = 20000;  // 2 MB against a 64 KiB buffer and a 64 KiB pipe
  auto sink = std::make_unique<LineSink>(
      fds[1], 64 << 10,
      [&](uint64_t n) {
        std::lock_guard l(mu);
        reported += n;
        cv.notify_all();
      },
      std::chrono::milliseconds(50));
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; i++) {
      sink->Write(Line(i));
    }
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a writer waited for the output";
  uint64_t dropped = sink->Dropped();
  EXPECT_GT(dropped, 0u);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reported == dropped; });
  }
  // The output takes lines again.
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  // The buffer may still be full of kept lines: once they are out, a line fits again.
  sink->Flush();
  sink->Write("after\n");
  sink->Flush();
  sink.reset();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  int kept = 0, last = -1;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start + 1);
    if (line == "after\n") {
      continue;
    }
    ASSERT_TRUE(line.starts_with("line ")) << line;
    int i = std::stoi(line.substr(5));
    EXPECT_GT(i, last) << "lines keep their order";
    ASSERT_EQ(line, Line(i));
    last = i;
    kept++;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(static_cast<uint64_t>(kept) + dropped, static_cast<uint64_t>(kLines));
  EXPECT_TRUE(text.ends_with("after\n"));
}

// A batch of several lines that does not fit keeps the whole lines that do; nothing is dropped
// while the output keeps up.
TEST(LineSink, KeepsWholeLinesOfABatch) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    LineSink sink(fds[1], 10, nullptr);
    sink.Write("abc\ndef\nghi\n");  // 12 bytes into 10: "abc\ndef\n" fit
    EXPECT_EQ(sink.Dropped(), 1u);
    sink.Flush();
    sink.Write("0123456789ab\n");  // longer than the whole buffer
    EXPECT_EQ(sink.Dropped(), 2u);
    sink.Write("x\n");
    sink.Flush();
  }
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "abc\ndef\nx\n");
}

}  // namespace
}  // namespace helmix::log
