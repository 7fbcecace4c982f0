/*
 * Tests the file helpers in a fresh mkdtemp directory per test, with the umask pinned to 022 and
 * the secure switch reset afterwards, because both are process-wide and would leak between tests.
 * They cover how modes follow the switch, the mask and an explicit mode. They check that CreateDir
 * leaves existing directories alone and refuses anything else, and that createFrom replaces
 * atomically, leaves no temporary and replaces links rather than writing through them. The rest
 * exercise ReadAll's link refusal, cap and type checks, Exists, the digests and dirSegments'
 * lexical cleaning.
 */
#include "pkg/file/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace helmix::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helmix_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // umask returns the previous mask, saved so TearDown can restore it.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    SetSecureCreatePerms(false);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing.
    fs::remove_all(dir_, ec);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the setgid bit, so 02770 compares whole.
    return st.st_mode & 07777;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lists names only; the tests use it to show no hidden .tmp file remains.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::string dir_;
  mode_t oldMask_ = 022;
};

TEST_F(FileTest, ModesFollowSwitchAndMask) {
  struct Case {
    bool secure;
    mode_t mask;
    mode_t explicitMode;
    mode_t wantFile;
    mode_t wantDir;
  };
  // Secure rows keep 0640 and 02770 even under mask 077, because chmod bypasses the mask. Open
  // rows give 0644 and 0755 under 022 but 0600 and 0700 under 077. An explicit 0640 wins over the
  // mask for files, while directories still follow it.
  const Case cases[] = {
      {true, 077, 0, 0640, 02770}, {true, 022, 0, 0640, 02770},    {false, 022, 0, 0644, 0755},
      {false, 077, 0, 0600, 0700}, {false, 022, 0640, 0640, 0755}, {false, 077, 0640, 0640, 0700},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "secure=" << c.secure << " mask=0" << std::oct << c.mask
                                    << " mode=0" << c.explicitMode);
    SetSecureCreatePerms(c.secure);
    EXPECT_EQ(GetSecureCreatePerms(), c.secure);
    umask(c.mask);
    // Fresh names per case are needed because CreateDir leaves an existing directory's mode
    // unchanged.
    std::string sub = dir_ + "/d" + std::to_string(n) + "/e";
    std::string f = dir_ + "/f" + std::to_string(n++);
    ASSERT_TRUE(CreateDir(sub).ok());
    ASSERT_TRUE(createFrom(f, std::string_view("hello"), c.explicitMode).ok());
    EXPECT_EQ(modeOf(f), c.wantFile);
    EXPECT_EQ(modeOf(sub), c.wantDir);
    // The parent d<n> was also created by this call, so it must carry the same mode.
    EXPECT_EQ(modeOf(fs::path(sub).parent_path().string()), c.wantDir);
    EXPECT_EQ(read(f), "hello");
  }
}

TEST_F(FileTest, SecureCreateDirLeavesExistingParents) {
  std::string parent = dir_ + "/p";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  SetSecureCreatePerms(true);
  umask(077);
  ASSERT_TRUE(CreateDir(parent + "/a/b").ok());
  // The pre-existing parent keeps 0755 although the switch is secure.
  EXPECT_EQ(modeOf(parent), 0755u);
  EXPECT_EQ(modeOf(parent + "/a"), 02770u);
  EXPECT_EQ(modeOf(parent + "/a/b"), 02770u);
  EXPECT_TRUE(CreateDir(parent + "/a/b").ok());  // existing is fine
}

TEST_F(FileTest, CreateDirOverFileFails) {
  std::string f = dir_ + "/plain";
  ASSERT_TRUE(createFrom(f, std::string_view("x")).ok());
  for (bool secure : {false, true}) {
    SetSecureCreatePerms(secure);
    // Fails at the segment f itself: mkdir reports EEXIST, and stat shows a regular file.
    EXPECT_FALSE(CreateDir(f + "/sub").ok());
    // The existing entry itself: only a directory passes, whatever the switch says.
    Status st = CreateDir(f);
    ASSERT_FALSE(st.ok()) << secure;
    EXPECT_EQ(st.error().Text(), "mkdir " + f + ": not a directory");
    // Every level of dir_ already exists as a directory, so nothing is made and the call succeeds.
    EXPECT_TRUE(CreateDir(dir_).ok());
  }
}

TEST_F(FileTest, ReplacesWholeAndKeepsOldOnFailure) {
  std::string f = dir_ + "/router.uid";
  ASSERT_TRUE(createFrom(f, std::string_view("first content")).ok());
  ASSERT_TRUE(createFrom(f, std::string_view("second")).ok());
  EXPECT_EQ(read(f), "second");

  // A source that fails after its first block: the old file stays, no temporary is left.
  int calls = 0;
  // The first call fills the whole 64 KiB buffer; the second fails, after part of the data sits in
  // the temporary.
  Status st = createFrom(f, [&](char* buf, size_t len) -> Result<size_t> {
    if (calls++ > 0) {
      return Error("disk gone");
    }
    std::fill(buf, buf + len, 'x');
    return len;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "disk gone");
  EXPECT_EQ(read(f), "second");
  // Only the target remains: the partly written temporary was unlinked.
  EXPECT_EQ(entries(), std::vector<std::string>{"router.uid"});

  // A target that cannot be replaced (a directory): nothing is left behind either.
  std::string d = dir_ + "/adir";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  st = createFrom(d, std::string_view("x"));
  ASSERT_FALSE(st.ok());
  // Only the prefix is compared, since the cause text depends on the errno that rename returns.
  EXPECT_EQ(st.error().Text().rfind("rename " + d + ": ", 0), 0u) << st.error().Text();
  // The two entries are router.uid and adir; no temporary survived.
  EXPECT_EQ(entries().size(), 2u);

  // A missing directory fails at open, naming the target.
  st = createFrom(dir_ + "/missing/x", std::string_view("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "open " + dir_ + "/missing/x: no such file or directory");
}

// A symbolic link planted where a file is written is replaced by the file, never written
// through: its target keeps its content and its mode, and a dangling link creates nothing where
// it points.
TEST_F(FileTest, ReplacesSymbolicLinksInsteadOfWritingThroughThem) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  std::string target = dir_ + "/real/other.json";
  ASSERT_TRUE(createFrom(target, std::string_view("old"), 0664).ok());
  ASSERT_EQ(chmod(target.c_str(), 0664), 0);
  // A relative link target is resolved from the link's own directory, reaching real/other.json.
  ASSERT_EQ(symlink("real/other.json", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/real/new.json").c_str(), (dir_ + "/dangling").c_str()), 0);
  for (bool secure : {false, true}) {
    SetSecureCreatePerms(secure);
    ASSERT_TRUE(createFrom(dir_ + "/link", std::string_view("new")).ok());
    ASSERT_TRUE(createFrom(dir_ + "/dangling", std::string_view("made"), 0640).ok());
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(modeOf(target), 0664u);
    // The dangling link's destination was never created.
    EXPECT_FALSE(fs::exists(dir_ + "/real/new.json"));
    for (const char* name : {"/link", "/dangling"}) {
      struct stat st {};
      // lstat inspects the entry itself, proving each link was replaced by a regular file.
      ASSERT_EQ(lstat((dir_ + name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(read(dir_ + "/link"), "new");
    EXPECT_EQ(read(dir_ + "/dangling"), "made");
    // Links again for the second round.
    ASSERT_EQ(unlink((dir_ + "/link").c_str()), 0);
    ASSERT_EQ(unlink((dir_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("real/other.json", (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/real/new.json").c_str(), (dir_ + "/dangling").c_str()), 0);
  }
}

// State files are read without following a link at their own name; other files follow links.
TEST_F(FileTest, ReadAllRefusesAFinalLinkWhenAsked) {
  std::string f = dir_ + "/f";
  ASSERT_TRUE(createFrom(f, std::string_view("x")).ok());
  ASSERT_EQ(symlink(f.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // dirlink points at dir_, so dirlink/f passes through a link in the directory part only.
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/dirlink").c_str()), 0);
  EXPECT_EQ(*ReadAll(dir_ + "/link", kConfigFileCap), "x");
  auto refused = ReadAll(dir_ + "/link", kConfigFileCap, FinalLink::kRefuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "open " + dir_ + "/link: a symbolic link, not followed");
  // Only the last element is checked: a link among the directories is followed.
  EXPECT_EQ(*ReadAll(dir_ + "/dirlink/f", kConfigFileCap, FinalLink::kRefuse), "x");
  EXPECT_EQ(*ReadAll(f, kConfigFileCap, FinalLink::kRefuse), "x");
}

TEST_F(FileTest, Exists) {
  std::string f = dir_ + "/f";
  ASSERT_TRUE(createFrom(f, std::string_view("x")).ok());
  ASSERT_EQ(symlink(f.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  const std::pair<std::string, bool> cases[] = {
      {f, true},     {dir_ + "/link", true},     {dir_ + "/dangling", false},
      {dir_, false}, {dir_ + "/nowhere", false},
  };
  for (const auto& [p, want] : cases) {
    EXPECT_EQ(Exists(p), want) << p;
  }
}

TEST_F(FileTest, Digests) {
  EXPECT_EQ(SHABuf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHABuf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 200000 bytes span several 64 KiB read chunks, so the chunked digest must equal the one-shot
  // digest.
  std::string big(200000, 'q');
  std::string f = dir_ + "/big";
  ASSERT_TRUE(createFrom(f, std::string_view(big)).ok());
  auto sum = SHAFile(f);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, SHABuf(big));
  auto missing = SHAFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none: no such file or directory");
}

TEST(DirSegmentsTest, Table) {
  // Cleaning happens before the walk, "/" and "." yield no segments, and a leading ".." is kept as
  // its own segment.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/var/lib/a/b", {"/var", "/var/lib", "/var/lib/a", "/var/lib/a/b"}},
      {"x/y", {"x", "x/y"}},
      {"//var//lib/./a/../b/", {"/var", "/var/lib", "/var/lib/b"}},
      {"/", {}},
      {".", {}},
      {"../x", {"..", "../x"}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(dirSegments(in), want) << in;
  }
}

TEST_F(FileTest, ReadAllGivesContentOrPathError) {
  std::string f = dir_ + "/r";
  ASSERT_TRUE(createFrom(f, std::string_view("line 1\nline 2\n")).ok());
  auto r = ReadAll(f, kConfigFileCap);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "line 1\nline 2\n");
  auto missing = ReadAll(dir_ + "/none", kConfigFileCap);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none: no such file or directory");
}

// Only regular files are read, up to the cap, and nothing blocks: a FIFO without a writer, a
// device that never ends and a directory fail at once.
TEST_F(FileTest, ReadAllRefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  // No writer ever opens the FIFO, so a blocking open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string exact = dir_ + "/exact";
  ASSERT_TRUE(createFrom(exact, std::string(100, 'x')).ok());
  struct Case {
    std::string path;
    size_t cap;
    std::string want;  // error text; empty: read
  };
  const Case cases[] = {
      {fifo, kConfigFileCap, "read " + fifo + ": not a regular file"},
      {"/dev/zero", kConfigFileCap, "read /dev/zero: not a regular file"},
      {dir_, kConfigFileCap, "read " + dir_ + ": not a regular file"},
      {exact, 100, ""},
      {exact, 99, "read " + exact + ": file larger than 99 bytes"},
  };
  for (const Case& c : cases) {
    auto r = ReadAll(c.path, c.cap);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
      EXPECT_EQ(r->size(), 100u);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace helmix::file
