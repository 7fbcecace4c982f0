// Inflation of gzip streams, shared by the bus (message bodies) and the outbound HTTP client
// (answer bodies). Readers (zlib inflate states) are pooled for the whole process: a reader is
// taken for each inflation and given back afterwards. The causes in the error texts are the
// ones Go peers print: "EOF", "unexpected EOF", "gzip: invalid header", "gzip: invalid
// checksum", "flate: corrupt input".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix {

// Inflates the whole stream (concatenated members read as one), at most `cap` bytes (exactly
// `cap` is accepted). An input that is empty, shorter than a header or without one fails before
// anything is inflated, with "<open_prefix>: <cause>" (the callers name that step differently:
// "gzip reset", "gzip reader"); a failure while inflating reads "gzip read: <cause>" (code
// kDataLoss), and output beyond `cap` "gzip read: decompressed body over <cap> bytes" (code
// kResourceExhausted). The output's room grows with what the stream actually inflates (doubling
// from 64 KiB; the size its trailer states only once the output has reached a 16th of it):
// a short stream that claims a large size costs what it inflates, not what it claims.
Result<std::string> Gunzip(std::string_view data, size_t cap, std::string_view open_prefix);

}  // namespace helmix
