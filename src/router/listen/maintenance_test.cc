/*
 * Checks the maintenance loop end to end over loopback. It waits for the port to accept, then
 * checks that an empty request, a full HTTP request and 4000 unread bytes each get exactly
 * kMaintenanceAnswer with no reset. It then creates the maintenance file to close the port and
 * removes it to reopen it. Ask and AwaitState are the client helpers.
 */
#include "src/router/listen/maintenance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/testing/free_port.h"

namespace helmix::reqrouter {
namespace {

// Connects, sends `request`, and reads until the server closes; -1 when refused.
struct Answer {
  bool connected = false;
  std::string bytes;
  bool reset = false;
};

Answer Ask(int port, const std::string& request) {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return a;
  }
  a.connected = true;
  if (!request.empty()) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  char buf[256];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      // A reset would mean the server closed with unread data, which Answer's drain is there to
      // prevent.
      a.reset = errno == ECONNRESET;
      break;
    }
    if (n == 0) {
      break;
    }
    a.bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return a;
}

// Waits (up to 10 s) until connecting gives `connected`.
bool AwaitState(int port, bool connected) {
  // 200 tries 50 ms apart give the 10 s bound.
  for (int i = 0; i < 200; ++i) {
    if (Ask(port, "").connected == connected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MaintenanceLoop, AnswersWhileTheFileIsAbsentAndClosesWhileItExists) {
  EXPECT_EQ(kMaintenanceAnswer.size(), 57u);
  // The process id in the name keeps concurrent test runs from sharing a file.
  std::string file = ::testing::TempDir() + "/maintenance.enable." + std::to_string(getpid());
  std::remove(file.c_str());
  int port = testing::FreePort();
  MaintenanceLoop loop("127.0.0.1:" + std::to_string(port), [&] { return file; });
  loop.Start();
  ASSERT_TRUE(AwaitState(port, true));
  // What the client sends is not read, yet it gets the whole answer and an orderly close.
  for (const std::string& req :
       {std::string(), std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), std::string(4000, 'x')}) {
    Answer a = Ask(port, req);
    EXPECT_EQ(a.bytes, kMaintenanceAnswer);
    EXPECT_FALSE(a.reset);
  }
  // An empty file is enough, since the loop only checks that the file exists.
  std::ofstream(file) << "";
  EXPECT_TRUE(AwaitState(port, false));
  std::remove(file.c_str());
  EXPECT_TRUE(AwaitState(port, true));
  EXPECT_EQ(Ask(port, "").bytes, kMaintenanceAnswer);
}

}  // namespace
}  // namespace helmix::reqrouter
