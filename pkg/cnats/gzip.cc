#include "pkg/cnats/gzip.h"

#include <zlib.h>

#include <cstdint>

#include "pkg/helpers/gzip.h"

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
  return Gunzip(data, limit, "gzip reader");
}

}  // namespace helmix::cnats
