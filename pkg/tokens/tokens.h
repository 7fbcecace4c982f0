// Node tokens and record signatures. A token is a short Base32 text carrying a node's ID, the
// kind of token and the seed of its Ed25519 key; the router signs its heartbeats and
// statistics with that key, and Quorvex checks the signature texts against the token.
// Records are signed over their canonical bytes: see pkg/tokens/sign.h for SignMessage.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::tokens {

// The kind of a token; travels as a number. Any 8-bit value may occur.
enum class TokenType : uint8_t {
  Unknown = 0,
  System = 1,
  Shared = 2,
  Private = 3,
};

// "unknown", "system", "shared", "private"; the empty text for any other value.
std::string String(TokenType t);

// An Ed25519 private key in the 64-byte layout: the 32-byte seed, then the public key.
using PrivateKey = std::array<uint8_t, 64>;
using PublicKey = std::array<uint8_t, 32>;

struct DecodedUID {
  uint64_t id = 0;
  TokenType kind = TokenType::Unknown;
  PrivateKey private_key{};
  PublicKey public_key{};
};

// A new token with a fresh key from the system's secure random source: the kind's prefix
// ("SHARE-", "PRIVATE-" or none), then the Base32 text of the ID field and the 32-byte seed.
Result<std::string> NewUID(uint64_t id, TokenType kind);

// Reads a token: whatever stands before its last "-" is ignored; the payload must be the
// 32-byte seed ("wrong size of uid"). Errors: the Base32 decoder's, "invalid uid" for fewer
// than two bytes or an ID field that does not fit.
Result<DecodedUID> DecodeUID(std::string_view token);

// The signature text over `bytes`: Base32 of the ID field (kind private, `id`) followed by
// the 64-byte Ed25519 signature (plain Ed25519, no pre-hash, no context).
std::string SignBytes(const PrivateKey& key, uint64_t id, std::string_view bytes);

// The ID field followed by `payload`: a header byte (kind in the high four bits, the number n
// of ID bytes in the low four), then the n low-order bytes of `id`, least significant first,
// n being the fewest that hold it (0 for ID 0).
std::string EmbedTokenID(std::string_view payload, uint64_t id, TokenType kind);

struct DecodedToken {
  uint64_t id = 0;
  TokenType kind = TokenType::Unknown;
  std::string payload;
};

// Base32-decodes `text` and splits it into ID, kind and payload.
Result<DecodedToken> DecodeToken(std::string_view text);

}  // namespace helmix::tokens
