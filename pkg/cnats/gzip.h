// Gzip bodies of bus messages: the sender compresses a whole body as one gzip member; a
// receiver inflates a body that starts with the gzip magic before decoding it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::cnats {

// The most a received body may inflate to; a larger one is refused.
inline constexpr size_t kMaxInflatedBody = size_t{128} << 20;

// True when the body is longer than one byte and starts with 1f 8b.
bool IsGzip(std::string_view body);

// The bytes compressed as one gzip member at the default level.
Result<std::string> gzipData(std::string_view data);

// The whole gzip stream inflated (concatenated members are read as one stream), refusing more
// than `limit` bytes of output (helmix::Gunzip; a bad start reads "gzip reader: <cause>").
Result<std::string> gunzipData(std::string_view data, size_t limit = kMaxInflatedBody);

}  // namespace helmix::cnats
