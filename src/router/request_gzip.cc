/*
 * Inflates gzip bodies with a process-wide pool of zlib readers so each call reuses an initialized
 * stream instead of setting one up anew. Ungzip takes a reader from the pool, checks the gzip
 * magic, inflates in 64 KiB chunks up to a size cap and reads concatenated members as one stream.
 * A scope guard resets and returns the reader on every exit path, so the pool only ever holds
 * reset streams.
 */
#include "src/router/request_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pkg/helpers/textfmt.h"

namespace helmix::reqrouter {
namespace {

class GzipPool {
 public:
  ~GzipPool() {
    for (z_stream* z : free_) {
      inflateEnd(z);
      delete z;
    }
  }
  z_stream* Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    // Window bits 15 + 16 make zlib expect a gzip wrapper with a 32 KiB window.
    if (inflateInit2(z, 15 + 16) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  // Callers must reset the stream first; the guard in Ungzip does this.
  void Give(z_stream* z) {
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(z);
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

GzipPool& Gzips() {
  static GzipPool pool;
  return pool;
}

}  // namespace

Result<std::string> Ungzip(std::string_view compressed) {
  GzipPool& pool = Gzips();
  z_stream* z = pool.Take();
  if (z == nullptr) {
    return Error("gzip reset", Error("zlib: cannot allocate a reader"));
  }
  // Runs on every return below, including the early errors, so no reader leaks and none goes back
  // mid-stream.
  struct Return {
    GzipPool& p;
    z_stream* z;
    ~Return() {
      inflateReset(z);
      p.Give(z);
    }
  } ret{pool, z};
  if (compressed.empty()) {
    return Error("gzip reset", Error("EOF"));
  }
  if (compressed.size() < 10 || static_cast<unsigned char>(compressed[0]) != 0x1f ||
      static_cast<unsigned char>(compressed[1]) != 0x8b) {
    // Only reached when the input is not empty, so reading the first byte is in range; a short
    // input that starts like gzip counts as truncated.
    if (compressed.size() < 10 && static_cast<unsigned char>(compressed[0]) == 0x1f) {
      return Error("gzip reset", Error("unexpected EOF"));
    }
    return Error("gzip reset", Error("gzip: invalid header"));
  }
  std::string out;
  // One byte over the cap is the first failing size: 10485760 inflated bytes pass, 10485761 fail.
  constexpr std::size_t kLimit = kMaxBodyBytes + 1;
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  char chunk[65536];
  while (true) {
    z->next_out = reinterpret_cast<Bytef*>(chunk);
    z->avail_out = sizeof(chunk);
    int rc = inflate(z, Z_NO_FLUSH);
    std::size_t got = sizeof(chunk) - z->avail_out;
    std::size_t room = kLimit - out.size();
    out.append(chunk, std::min(got, room));
    if (out.size() >= kLimit) {
      return Error(Sprintf("gzip read: decompressed body over %d bytes", kMaxBodyBytes));
    }
    if (rc == Z_STREAM_END) {
      // Concatenated members are read on, as one stream.
      if (z->avail_in > 0) {
        // inflateReset leaves next_in and avail_in alone, so the next member is decoded from where
        // the last one ended.
        if (z->avail_in >= 2 && z->next_in[0] == 0x1f && z->next_in[1] == 0x8b) {
          inflateReset(z);
          continue;
        }
        return Error("gzip read", Error("gzip: invalid header"));
      }
      break;
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = z->msg != nullptr ? z->msg : "";
      if (msg.find("check") != std::string::npos) {
        return Error("gzip read", Error("gzip: invalid checksum"));
      }
      return Error("gzip read", Error("flate: corrupt input"));
    }
    // No progress with the input used up means the stream ended before its trailer.
    if (rc == Z_BUF_ERROR && z->avail_in == 0) {
      return Error("gzip read", Error("unexpected EOF"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error("gzip read", Error("flate: corrupt input"));
    }
  }
  return out;
}

}  // namespace helmix::reqrouter
