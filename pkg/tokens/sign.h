// SignMessage: the signature text of a record, over its canonical bytes (ToBytes of the record
// layer, pkg/ds) while its own Signature member is empty. The router signs its heartbeats and
// statistics with it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/tokens/tokens.h"

namespace helmix::tokens {

// `ToBytes(value)` is found next to the record's type (pkg/ds records declare it). A record
// whose Signature member already holds a text is signed as if it were empty.
template <typename T>
std::string SignMessage(const PrivateKey& key, uint64_t id, const T& value) {
  if constexpr (requires { value.Signature.empty(); }) {
    if (!value.Signature.empty()) {
      T unsigned_copy = value;
      unsigned_copy.Signature.clear();
      return SignBytes(key, id, ToBytes(unsigned_copy));
    }
  }
  return SignBytes(key, id, ToBytes(value));
}

}  // namespace helmix::tokens
