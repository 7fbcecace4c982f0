#include "pkg/helpers/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace helmix {
namespace {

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
