#include "pkg/helpers/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pkg/helpers/mutex.h"

namespace helmix {
namespace {

constexpr int kGzipWindow = 15 + 16;  // deflate window of 32 KiB, gzip wrapper

class InflatePool {
 public:
  ~InflatePool() {
    MutexLock l(mu_);
    for (z_stream* z : free_) {
      inflateEnd(z);
      delete z;
    }
  }
  // A reader reset for a new stream, or null when zlib cannot make one.
  z_stream* Take() {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    if (inflateInit2(z, kGzipWindow) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  void Give(z_stream* z) {
    inflateReset(z);
    MutexLock l(mu_);
    free_.push_back(z);
  }

 private:
  Mutex mu_;
  std::vector<z_stream*> free_ GUARDED_BY(mu_);
};

InflatePool& Pool() {
  static InflatePool pool;
  return pool;
}

// What is wrong with the fixed part of a member's header, or null: fewer than its 10 bytes
// are cut short, else the magic and the method must be there.
const char* HeaderFault(const Bytef* p, size_t n) {
  if (n < 10) {
    return "unexpected EOF";
  }
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
    return "gzip: invalid header";
  }
  return nullptr;
}

Error ReadError(const char* cause) {
  return Error(ErrorCode::kDataLoss, "gzip read", Error(cause));
}

}  // namespace

Result<std::string> Gunzip(std::string_view data, size_t cap, std::string_view open_prefix) {
  const std::string prefix(open_prefix);
  if (data.empty()) {
    return Error(ErrorCode::kDataLoss, prefix, Error("EOF"));
  }
  // The fixed part of a header: magic, method (8, deflate), flags, time, extra flags, OS.
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  if (const char* cause = HeaderFault(bytes, data.size()); cause != nullptr) {
    return Error(ErrorCode::kDataLoss, prefix, Error(cause));
  }
  InflatePool& pool = Pool();
  z_stream* z = pool.Take();
  if (z == nullptr) {
    return Error(ErrorCode::kResourceExhausted, prefix, Error("zlib: cannot allocate a reader"));
  }
  struct GiveBack {
    InflatePool& pool;
    z_stream* z;
    ~GiveBack() { pool.Give(z); }
  } give_back{pool, z};

  std::string out;
  const size_t limit = cap + 1;  // one byte more than allowed tells a body over the cap
  z->next_in = const_cast<Bytef*>(bytes);
  z->avail_in = static_cast<uInt>(data.size());
  char chunk[65536];
  while (true) {
    z->next_out = reinterpret_cast<Bytef*>(chunk);
    z->avail_out = sizeof(chunk);
    const int rc = inflate(z, Z_NO_FLUSH);
    const size_t got = sizeof(chunk) - z->avail_out;
    out.append(chunk, std::min(got, limit - out.size()));
    if (out.size() >= limit) {
      return Error(ErrorCode::kResourceExhausted,
                   "gzip read: decompressed body over " + std::to_string(cap) + " bytes");
    }
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) {
        return out;
      }
      // Another member follows: it is read as part of the same stream.
      if (const char* cause = HeaderFault(z->next_in, z->avail_in); cause != nullptr) {
        return ReadError(cause);
      }
      inflateReset(z);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      const bool checksum =
          z->msg != nullptr && std::string_view(z->msg).find("check") != std::string_view::npos;
      return ReadError(checksum ? "gzip: invalid checksum" : "flate: corrupt input");
    }
    if (rc == Z_BUF_ERROR && z->avail_in == 0) {
      return ReadError("unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return ReadError("flate: corrupt input");
    }
  }
}

}  // namespace helmix
