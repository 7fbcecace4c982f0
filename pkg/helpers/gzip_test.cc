#include "pkg/helpers/gzip.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// What this test binary has allocated through operator new, and the most it held at once since
// the meter was last started (each allocation counted at the allocator's usable size).
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Counted(void* p) {
  if (p != nullptr) {
    const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                         static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}
void Uncounted(void* p) {
  if (p != nullptr) {
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
  }
}
void* CountedOrThrow(std::size_t n) {
  void* p = Counted(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return CountedOrThrow(n); }
void* operator new[](std::size_t n) { return CountedOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(n == 0 ? 1 : n));
}
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Uncounted(p); }

namespace helmix {
namespace {

// The most the calls between Start and Peak held at once above what was held at Start.
class AllocMeter {
 public:
  AllocMeter() : base_(g_live.load()) { g_peak.store(base_); }
  int64_t Peak() const { return g_peak.load() - base_; }

 private:
  int64_t base_;
};

std::string Deflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Gunzip, StreamsAndErrors) {
  const std::string gz = Deflate("hello world");
  std::string bad_crc = gz;
  bad_crc[gz.size() - 8] ^= 0x01;
  std::string bad_method = gz;
  bad_method[2] = 7;
  std::string corrupt = gz;
  corrupt[10] = '\xff';  // a reserved block type
  const struct {
    std::string in;
    const char* want;  // the output, or the error text
    bool ok;
  } cases[] = {
      {gz, "hello world", true},
      {gz + gz, "hello worldhello world", true},  // members read as one stream
      {Deflate(""), "", true},
      {"", "open: EOF", false},
      {"\x1f", "open: unexpected EOF", false},
      {"\x1f\x8b\x08", "open: unexpected EOF", false},
      {"plain text", "open: gzip: invalid header", false},
      {"{}", "open: unexpected EOF", false},  // shorter than a header, whatever it holds
      {bad_method, "open: gzip: invalid header", false},
      {gz.substr(0, gz.size() - 6), "gzip read: unexpected EOF", false},
      {bad_crc, "gzip read: gzip: invalid checksum", false},
      {corrupt, "gzip read: flate: corrupt input", false},
      {gz + "trailing bytes", "gzip read: gzip: invalid header", false},
      {gz + "\x1f\x8b", "gzip read: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Gunzip(c.in, 1 << 20, "open");
    ASSERT_EQ(r.ok(), c.ok) << c.want;
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), ErrorCode::kDataLoss) << c.want;
    }
  }
}

TEST(Gunzip, Cap) {
  const std::string data(100000, 'z');
  const std::string gz = Deflate(data);
  ASSERT_TRUE(Gunzip(gz, data.size(), "p").ok());  // exactly the cap
  Result<std::string> over = Gunzip(gz, data.size() - 1, "p");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "gzip read: decompressed body over 99999 bytes");
  EXPECT_EQ(over.error().code(), ErrorCode::kResourceExhausted);
  // Over the cap across members, and a reader given back after a failure serves the next one.
  EXPECT_FALSE(Gunzip(gz + gz, data.size() + 1, "p").ok());
  EXPECT_EQ(Gunzip(gz + gz, 2 * data.size(), "p")->size(), 2 * data.size());
}

// A gzip member from its parts: the 10-byte header, deflate data, and a trailer of CRC-32 and
// stated size (both little-endian).
std::string Member(const std::string& deflate, uint32_t crc, uint32_t size) {
  std::string m("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  m += deflate;
  for (uint32_t v : {crc, size}) {
    for (int i = 0; i < 4; ++i) {
      m.push_back(static_cast<char>(v >> (8 * i)));
    }
  }
  return m;
}

// Trailers that lie, are missing or are cut off cost what the stream inflates, never what the
// trailer states: each case's peak of allocated memory stays under its ceiling, and an honest
// stream still ends in a string of exactly its size.
TEST(Gunzip, RoomFollowsWhatIsInflatedNotTheTrailer) {
  constexpr size_t kCap = size_t{128} << 20;
  constexpr int64_t kSmall = 256 << 10;          // the first room, a pooled reader and its window
  const std::string empty_block("\x03\x00", 2);  // a final fixed-Huffman block of nothing
  const std::string mib4(size_t{4} << 20, 'a');
  const std::string gz4 = Deflate(mib4);
  std::string under = gz4;  // states 10 bytes, inflates 4 MiB
  under.replace(under.size() - 4, 4, std::string("\x0a\x00\x00\x00", 4));
  std::string over = gz4;  // states 127 MiB, inflates 4 MiB
  over.replace(over.size() - 4, 4, std::string("\x00\x00\xf0\x07", 4));
  // A stored block that announces 65535 bytes and brings four, which read as a size of
  // 128 MiB - 1 where a trailer would be.
  const std::string cut_stored =
      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x00\xff\xff\x00\x00", 15) +
      std::string("\xff\xff\xff\x07", 4);
  const std::string gz1 = Deflate(std::string(size_t{1} << 20, 'b'));
  const struct {
    const char* what;
    std::string in;
    const char* error;  // empty: succeeds
    size_t size;        // the output's size when it succeeds
    int64_t ceiling;    // the most the call may hold at once
  } cases[] = {
      {"empty block, trailer claims 127 MiB", Member(empty_block, 0, 127u << 20),
       "gzip read: gzip: invalid checksum", 0, kSmall},
      {"empty block, trailer claims 128 MiB + 1", Member(empty_block, 0, (128u << 20) + 1),
       "gzip read: gzip: invalid checksum", 0, kSmall},
      {"cut inside a stored block", cut_stored, "gzip read: unexpected EOF", 0, kSmall},
      {"no trailer at all", gz4.substr(0, gz4.size() - 8), "gzip read: unexpected EOF", 0,
       (int64_t{7} << 20)},
      {"trailer cut in half", gz4.substr(0, gz4.size() - 4), "gzip read: unexpected EOF", 0,
       (int64_t{7} << 20)},
      {"trailer states less", under, "gzip read: gzip: invalid checksum", 0, (int64_t{7} << 20)},
      {"trailer states more", over, "gzip read: gzip: invalid checksum", 0, (int64_t{7} << 20)},
      {"honest trailer, 4 MiB", gz4, "", mib4.size(), (int64_t{7} << 20)},
      {"two members, the last trailer states only its own", gz1 + Deflate("tail"), "",
       (size_t{1} << 20) + 4, (int64_t{2} << 20)},
  };
  for (const auto& c : cases) {
    AllocMeter meter;
    Result<std::string> r = Gunzip(c.in, kCap, "open");
    const int64_t peak = meter.Peak();
    EXPECT_LE(peak, c.ceiling) << c.what;
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Text();
    EXPECT_EQ(r->size(), c.size) << c.what;
    EXPECT_LE(r->capacity(), c.size + c.size / 8) << c.what;
  }
  // A bomb stops at the cap, having held little more than the cap.
  const std::string bomb_in = Deflate(std::string(size_t{9} << 20, '\0'));
  AllocMeter meter;
  Result<std::string> bomb = Gunzip(bomb_in, 8 << 20, "p");
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().code(), ErrorCode::kResourceExhausted);
  EXPECT_LE(meter.Peak(), int64_t{13} << 20);
}

TEST(Gunzip, PooledReadersFromManyThreads) {
  const std::string gz = Deflate(std::string(70000, 'a') + "end");
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        Result<std::string> r = Gunzip(i % 5 == 0 ? gz.substr(0, 40) : gz, 1 << 20, "p");
        good[t] += r.ok() && r->size() == 70003 ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (int g : good) {
    EXPECT_EQ(g, 40);
  }
}

}  // namespace
}  // namespace helmix
