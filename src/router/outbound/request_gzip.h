// Inflation of gzip answer bodies, up to the client's body cap (pkg/helpers/gzip.h pools the
// readers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::reqrouter {

// Largest body taken in, raw or inflated.
inline constexpr std::size_t kMaxBodyBytes = 10485760;

// Inflates a gzip body, at most kMaxBodyBytes.
Result<std::string> Ungzip(std::string_view compressed);

}  // namespace helmix::reqrouter
