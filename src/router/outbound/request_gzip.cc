/*
 * Inflates gzip answer bodies up to kMaxBodyBytes; failures at the stream's start carry "gzip
 * reset".
 */
#include "src/router/outbound/request_gzip.h"

#include "pkg/helpers/gzip.h"

namespace helmix::reqrouter {

Result<std::string> Ungzip(std::string_view compressed) {
  return Gunzip(compressed, kMaxBodyBytes, "gzip reset");
}

}  // namespace helmix::reqrouter
