#include "pkg/cnats/gzip.h"

#include <zlib.h>

#include <cstdint>

namespace helmix::cnats {

namespace {

constexpr int kGzipWindow = 15 + 16;  // deflate window of 32 KiB, gzip wrapper

std::string ZlibText(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) {
    return zs.msg;
  }
  return zError(rc);
}

}  // namespace

bool IsGzip(std::string_view body) {
  return body.size() > 1 && static_cast<uint8_t>(body[0]) == 0x1f &&
         static_cast<uint8_t>(body[1]) == 0x8b;
}

Result<std::string> gzipData(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    return Error("gzip write", Error(ZlibText(zs, rc)));
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    Error cause(ZlibText(zs, rc));
    deflateEnd(&zs);
    return Error("gzip close", cause);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> gunzipData(std::string_view data, size_t limit) {
  // The fixed part of a gzip header: magic, method (8 = deflate), flags, time, extra flags, OS.
  if (data.size() < 10) {
    return Error("gzip reader", Error("unexpected EOF"));
  }
  if (!IsGzip(data) || static_cast<uint8_t>(data[2]) != 8) {
    return Error("gzip reader", Error("gzip: invalid header"));
  }
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindow);
  if (rc != Z_OK) {
    return Error("gzip reader", Error(ZlibText(zs, rc)));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  Status status;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof(buf) - zs.avail_out;
    if (out.size() + produced > limit) {
      status =
          Error("gzip read", Error("inflated body exceeds " + std::to_string(limit) + " bytes"));
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        break;
      }
      // Another member follows: read it as part of the same stream.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      status = Error("gzip read", Error("unexpected EOF"));
      break;
    }
    if (rc != Z_OK) {
      status = Error("gzip read", Error(ZlibText(zs, rc)));
      break;
    }
  }
  inflateEnd(&zs);
  if (!status.ok()) {
    return status.error();
  }
  return out;
}

}  // namespace helmix::cnats
