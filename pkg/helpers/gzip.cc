#include "pkg/helpers/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkg/helpers/memory.h"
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

// Output room above which a failed inflation gives its memory back to the system.
constexpr size_t kReleaseAfter = size_t{1} << 20;

// The first room the output gets, and the least it grows by.
constexpr size_t kFirstRoom = size_t{64} << 10;

// The room after a full `room`, for output kept up to `keep` bytes (the size the trailer
// states): twice as much, or `keep` itself once that is at most 16 times what has come out.
// So a lying trailer costs at most 16 times what the stream inflates, and a large honest one
// (a forged one too) grows in few copies, the last from a 16th of its size (Inflate starts it
// again there rather than hold both).
size_t NextRoom(size_t room, size_t keep) {
  const size_t next = std::max(kFirstRoom, room * 2);
  return next >= keep || keep / 16 <= room ? keep : next;
}

// Inflates the stream from its start and gives the size of its whole output, or the error of a
// stream that is not sound or passes `cap`. The output is kept in `out` while it is at most
// `keep` bytes: its room grows with what comes out (NextRoom), and a full room grows only once
// the stream has shown one more byte (inflated into a probe), so a stream that ends right at its
// room, or stops there, does not make it grow. Output past `keep` is only counted, through a
// scratch buffer, and what was kept is dropped. `held` becomes the largest room `out` had.
Result<size_t> Inflate(z_stream* z, std::string_view data, size_t cap, size_t keep,
                       std::string& out, size_t& held) {
  inflateReset(z);
  z->next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  size_t total = 0;
  bool kept = true;  // all output so far is in `out`
  char scratch[65536];
  while (true) {
    const bool full = !kept || total == out.size();
    if (full) {
      z->next_out = reinterpret_cast<Bytef*>(scratch);
      z->avail_out = kept ? 1 : sizeof(scratch);
    } else {
      z->next_out = reinterpret_cast<Bytef*>(out.data() + total);
      z->avail_out = static_cast<uInt>(std::min<size_t>(out.size() - total, 1u << 30));
    }
    const uInt offered = z->avail_out;
    const int rc = inflate(z, Z_NO_FLUSH);
    const size_t produced = offered - z->avail_out;
    if (kept && full && produced > 0) {
      const size_t next = out.size() < keep ? NextRoom(out.size(), keep) : 0;
      if (next == keep && total > kFirstRoom) {
        // The last step, to the size the trailer states: what was kept (a 16th of it at most)
        // goes first and the stream is inflated again from its start into the room, so the
        // output is never held twice.
        std::string().swap(out);
        out.resize(keep);
        held = std::max(held, out.size());
        inflateReset(z);
        z->next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
        z->avail_in = static_cast<uInt>(data.size());
        total = 0;
        continue;
      }
      if (next > 0) {
        // A new string of exactly the next room: growing in place would round the capacity up.
        std::string grown;
        grown.resize(next);
        std::memcpy(grown.data(), out.data(), total);
        grown[total] = scratch[0];
        out.swap(grown);
        held = std::max(held, out.size());
      } else {
        kept = false;
        std::string().swap(out);
      }
    }
    total += produced;
    if (total > cap) {
      return Error(ErrorCode::kResourceExhausted,
                   "gzip read: decompressed body over " + std::to_string(cap) + " bytes");
    }
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) {
        if (kept) {
          out.resize(total);
        }
        return total;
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
  // The size the last member's trailer states (any four bytes when the stream is cut or lies):
  // what one sound member inflates to. Output is kept up to that size, in room that grows with
  // it; a stream that states more than the cap, or proves its trailer wrong by inflating more,
  // is inflated on without keeping its output, only to learn its size (and whether it passes
  // the cap or fails), and is inflated again into room of that size when it turns out sound
  // and within the cap. Nothing is allocated for what a trailer only claims.
  size_t keep = 0;
  if (data.size() >= 18) {
    const auto* t = bytes + data.size() - 4;
    const size_t stated = static_cast<size_t>(t[0]) | static_cast<size_t>(t[1]) << 8 |
                          static_cast<size_t>(t[2]) << 16 | static_cast<size_t>(t[3]) << 24;
    keep = stated <= cap ? stated : 0;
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
  size_t held = 0;
  Result<size_t> total = Inflate(z, data, cap, keep, out, held);
  if (total.ok() && *total != out.size()) {
    out.resize(*total);  // the size the stream has shown it inflates to
    total = Inflate(z, data, cap, *total, out, held);
  }
  if (!total.ok()) {
    std::string().swap(out);  // frees the room now (a move-assignment of "" would keep it)
    if (held >= kReleaseAfter) {
      ReleaseFreeMemory();
    }
    return total.error();
  }
  return out;
}

}  // namespace helmix
