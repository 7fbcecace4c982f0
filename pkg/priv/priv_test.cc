#include "pkg/priv/priv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace helmix::priv {
namespace {

// The re-executed child of the tests below: the test binary itself, told by this variable
// what to check. It exits before the tests run.
constexpr const char* kChildEnv = "HELMIX_PRIV_TEST_CHILD";

int RunChild(std::string_view mode) {
  if (getuid() == 0 || geteuid() == 0 || getgid() == 0) {
    return 10;
  }
  if (mode == "read") {
    std::string cert_path = std::getenv("HELMIX_PRIV_TEST_CERT");
    std::string key_path = std::getenv("HELMIX_PRIV_TEST_KEY");
    if (::open(cert_path.c_str(), O_RDONLY) >= 0) {
      return 11;  // the child's user must not be able to open the path itself
    }
    auto cert = ReadFile(cert_path, 3);
    auto key = ReadFile(key_path, 4);
    if (!cert.ok() || *cert != "CERTIFICATE-BYTES\n") {
      return 12;
    }
    if (!key.ok() || *key != "KEY-BYTES\n") {
      return 13;
    }
    return 0;
  }
  if (mode == "nofd") {
    if (std::getenv(kFDReadEnv) != nullptr) {
      return 14;
    }
    // The file the parent holds open without close-on-exec must not reach the child. (The
    // child's runtime may open descriptors of its own, so what counts is which file they are.)
    std::string held = std::getenv("HELMIX_PRIV_TEST_HELD");
    for (int fd = 3; fd < 256; ++fd) {
      struct stat st;
      if (fstat(fd, &st) == 0 &&
          std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == held) {
        return 15;
      }
    }
    return 0;
  }
  if (mode == "wait") {
    for (;;) {
      pause();  // until a signal ends the process
    }
  }
  return 3;  // "fail"
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/priv_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string dir_;
};

// True when every directory above the test binary lets other users through, so that the
// child can run it as nobody.
bool BinaryReachableByOthers() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    return false;
  }
  std::string path(buf, static_cast<size_t>(n));
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    struct stat st;
    if (stat(path.substr(0, p).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
}

TEST(Getent, OutputFields) {
  struct Row {
    const char* output;
    const char* name;
    const char* id;  // nullptr: not found
  };
  for (const Row& r : std::vector<Row>{
           {"nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n", "nobody", "65534"},
           {"nogroup:x:65534:\n", "nogroup", "65534"},
           {"other:x:12:12:x:/:/bin/sh\n", "nobody", nullptr},
           {"nobody:x:65534", "nobody", nullptr},
           {"", "nobody", nullptr},
       }) {
    auto id = ParseGetentOutput(r.output, r.name);
    if (r.id == nullptr) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text(), "not found");
    } else {
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(*id, r.id);
    }
  }
}

TEST(GetUserGroup, KnownAndUnknownNames) {
  auto root = GetUserGroup("root", "root");
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ(root->first, 0u);
  EXPECT_EQ(root->second, 0u);
  auto nobody = GetUserGroup("nobody", "nogroup");
  ASSERT_TRUE(nobody.ok()) << nobody.error().Text();
  EXPECT_EQ(nobody->first, 65534u);
  EXPECT_EQ(nobody->second, 65534u);

  auto user = GetUserGroup("no-such-user-x1", "root");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().Text(), "user: unknown user no-such-user-x1,not found");
  auto group = GetUserGroup("root", "no-such-group-x1");
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().Text(), "group: unknown group no-such-group-x1,not found");
  // A name that looks like an option is still a name.
  auto dash = GetUserGroup("-s", "root");
  ASSERT_FALSE(dash.ok());
  EXPECT_EQ(dash.error().Text(), "user: unknown user -s,not found");
  auto dash_group = GetUserGroup("root", "--help");
  ASSERT_FALSE(dash_group.ok());
  EXPECT_EQ(dash_group.error().Text(), "group: unknown group --help,not found");
  // A name is an argument of getent, never shell text.
  auto odd = GetUserGroup("x; touch /tmp/priv_test_injected", "root");
  EXPECT_FALSE(odd.ok());
  EXPECT_NE(access("/tmp/priv_test_injected", F_OK), 0);
}

TEST(ReadFile, FromPath) {
  unsetenv(kFDReadEnv);
  TempDir dir;
  std::string p = dir.Write("a.txt", "hello\n", 0600);
  auto r = ReadFile(p, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hello\n");
  auto missing = ReadFile("/nonexistent/cert.pem", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "could not open file /nonexistent/cert.pem: open /nonexistent/cert.pem: no such file "
            "or directory");
}

// The check a root start makes before it hands files over: the error ReadFile would give.
TEST(CheckReadable, OpensAndClosesOrGivesReadFilesError) {
  TempDir dir;
  std::string p = dir.Write("key.pem", "k", 0600);
  EXPECT_TRUE(CheckReadable(p).ok());
  Status missing = CheckReadable("/nonexistent/cert.pem");
  ASSERT_FALSE(missing.ok());
  unsetenv(kFDReadEnv);
  EXPECT_EQ(missing.error().Text(), ReadFile("/nonexistent/cert.pem", 3).error().Text());
}

TEST(DropPriv, RootIsRefused) {
  Status s = dropPriv(0, 0, "", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "cannot use root(0) as user");
}

class DropPrivAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    if (!BinaryReachableByOthers()) {
      GTEST_SKIP() << "the test binary is not reachable for other users";
    }
    auto ids = GetUserGroup("nobody", "nogroup");
    ASSERT_TRUE(ids.ok());
    uid_ = ids->first;
    gid_ = ids->second;
  }
  void TearDown() override {
    unsetenv(kChildEnv);
    unsetenv(kFDReadEnv);
  }
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
};

TEST_F(DropPrivAsRoot, ChildReadsRootOnlyFilesFromDescriptors) {
  TempDir dir;
  std::string cert = dir.Write("server.crt", "CERTIFICATE-BYTES\n", 0600);
  std::string key = dir.Write("server.key", "KEY-BYTES\n", 0600);
  setenv(kChildEnv, "read", 1);
  setenv("HELMIX_PRIV_TEST_CERT", cert.c_str(), 1);
  setenv("HELMIX_PRIV_TEST_KEY", key.c_str(), 1);
  Status s = dropPriv(uid_, gid_, "", cert, key);
  EXPECT_TRUE(s.ok()) << s.error().Text();
}

TEST_F(DropPrivAsRoot, WithoutFilesTheMarkerIsRemoved) {
  TempDir dir;
  std::string cert = dir.Write("server.crt", "CERTIFICATE-BYTES\n", 0600);
  setenv(kChildEnv, "nofd", 1);
  setenv(kFDReadEnv, "true", 1);  // inherited from somewhere: must not reach the child
  // A descriptor this process holds open without close-on-exec (from whoever started it).
  int held = ::open(cert.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  struct stat st;
  ASSERT_EQ(fstat(held, &st), 0);
  setenv("HELMIX_PRIV_TEST_HELD",
         (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  // The second path alone hands nothing over.
  Status s = dropPriv(uid_, gid_, "", cert, "");
  EXPECT_TRUE(s.ok()) << s.error().Text();
  ::close(held);
  unsetenv("HELMIX_PRIV_TEST_HELD");
}

TEST_F(DropPrivAsRoot, FailingChildFailsTheParent) {
  setenv(kChildEnv, "fail", 1);
  Status s = dropPriv(uid_, gid_, "", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "exit status 3");
}

// Stopping the root parent stops the serving child: the signal is passed on, and the parent
// reports how the child ended. The parent's own handling of the signal is back afterwards.
TEST_F(DropPrivAsRoot, StopSignalsReachTheChild) {
  setenv(kChildEnv, "wait", 1);
  std::thread stopper([] {
    // The serving child is the one running as nobody (the shell of this check runs as root).
    std::string cmd = "pgrep -u nobody -P " + std::to_string(getpid()) + " >/dev/null";
    for (int i = 0; i < 6000 && std::system(cmd.c_str()) != 0; ++i) {
      usleep(10000);
    }
    kill(getpid(), SIGTERM);
  });
  Status s = dropPriv(uid_, gid_, "", "", "");
  stopper.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "signal: Terminated");
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(DropPrivAsRoot, UnopenableFileStartsNothing) {
  setenv(kChildEnv, "fail", 1);
  Status s = dropPriv(uid_, gid_, "", "/nonexistent/server.crt", "/nonexistent/server.key");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open /nonexistent/server.crt: no such file or directory");
}

}  // namespace
}  // namespace helmix::priv

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(helmix::priv::kChildEnv); mode != nullptr && getuid() != 0) {
    return helmix::priv::RunChild(mode);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
