/*
 * Makes and reads tokens: base32 text of a header byte (the kind in the high four bits, the ID's
 * byte count in the low four), the ID's significant bytes with the lowest first, then a payload.
 * NewUID draws a 32-byte Ed25519 seed and adds a kind prefix; DecodeUID strips that prefix,
 * decodes, and expands the seed into a 64-byte private key (seed, then public key) and its public
 * key. SignBytes signs with the private key's seed and wraps the 64-byte signature as a Private
 * token of the signer's ID. unique_ptrs with the matching free calls own the OpenSSL handles.
 */
#include "pkg/tokens/tokens.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/helpers/textfmt.h"

namespace helmix::tokens {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

constexpr size_t kSeedSize = 32;
constexpr size_t kSignatureSize = 64;

Pkey KeyFromSeed(const uint8_t* seed) {
  // Reads only the first 32 bytes, so a 64-byte private key passed here is used through its seed
  // half.
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize));
}

// The 64-byte private key (seed, public key) of a 32-byte seed.
bool ExpandSeed(const uint8_t* seed, PrivateKey& priv, PublicKey& pub) {
  Pkey key = KeyFromSeed(seed);
  if (!key) {
    return false;
  }
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return false;
  }
  std::memcpy(priv.data(), seed, kSeedSize);
  std::memcpy(priv.data() + kSeedSize, pub.data(), pub.size());
  return true;
}

std::string_view Prefix(TokenType kind) {
  switch (kind) {
    case TokenType::Shared:
      return "SHARE-";
    case TokenType::Private:
      return "PRIVATE-";
    default:
      return "";
  }
}

}  // namespace

std::string String(TokenType t) {
  switch (t) {
    case TokenType::Unknown:
      return "unknown";
    case TokenType::System:
      return "system";
    case TokenType::Shared:
      return "shared";
    case TokenType::Private:
      return "private";
  }
  return "";
}

std::string EmbedTokenID(std::string_view payload, uint64_t id, TokenType kind) {
  uint8_t n = 0;
  // n counts the ID's significant bytes: 300 = 0x12C needs 2, and ID 0 gives n = 0 with no ID
  // bytes at all.
  for (uint64_t v = id; v != 0; v >>= 8) {
    ++n;
  }
  std::string out;
  out.reserve(1 + n + payload.size());
  // n is at most 8, so it fits in the low four bits beside the kind.
  out.push_back(static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(kind) << 4) | n));
  for (uint8_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  }
  out.append(payload);
  return out;
}

Result<DecodedToken> DecodeToken(std::string_view text) {
  auto raw = Base32Decode(text);
  if (!raw.ok()) {
    return raw.error();
  }
  const std::string& b = *raw;
  if (b.size() < 2) {
    return Error("invalid uid");
  }
  auto header = static_cast<uint8_t>(b[0]);
  size_t n = header & 0x0f;
  // More than 8 ID bytes cannot fit in a uint64.
  if (n > 8) {
    return Errorf("invalid uid: ID field of %d bytes, at most 8", n);
  }
  // The payload may be empty; only the header and the n ID bytes are required.
  if (1 + n > b.size()) {
    return Errorf("invalid uid: ID field of %d bytes in a token of %d bytes", n, b.size());
  }
  DecodedToken t;
  t.kind = static_cast<TokenType>(header >> 4);
  for (size_t i = 0; i < n; ++i) {
    // Reassembles lowest byte first: bytes 0x2C, 0x01 give 0x012C = 300.
    t.id |= uint64_t{static_cast<uint8_t>(b[1 + i])} << (8 * i);
  }
  t.payload = b.substr(1 + n);
  return t;
}

Result<std::string> NewUID(uint64_t id, TokenType kind) {
  uint8_t seed[kSeedSize];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 32 bytes are read.
  while (got < sizeof seed) {
    ssize_t r = getrandom(seed + got, sizeof seed - got, 0);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errorf("reading random bytes: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  PrivateKey priv;
  PublicKey pub;
  if (!ExpandSeed(seed, priv, pub)) {
    return Error("generating an Ed25519 key failed");
  }
  // The token carries the seed, not the expanded key; DecodeUID derives the public key again.
  std::string bytes =
      EmbedTokenID(std::string_view(reinterpret_cast<const char*>(seed), kSeedSize), id, kind);
  std::memset(seed, 0, sizeof seed);
  return std::string(Prefix(kind)) + Base32Encode(bytes);
}

Result<DecodedUID> DecodeUID(std::string_view token) {
  // Everything up to the last dash is dropped, so both prefixed and bare tokens decode.
  if (size_t dash = token.rfind('-'); dash != std::string_view::npos) {
    token.remove_prefix(dash + 1);
  }
  auto t = DecodeToken(token);
  if (!t.ok()) {
    return t.error();
  }
  // Only a 32-byte seed payload is accepted, so a 64-byte signature token fails here.
  if (t->payload.size() != kSeedSize) {
    return Error("wrong size of uid");
  }
  DecodedUID u;
  u.id = t->id;
  u.kind = t->kind;
  if (!ExpandSeed(reinterpret_cast<const uint8_t*>(t->payload.data()), u.private_key,
                  u.public_key)) {
    return Error("making the Ed25519 key of the uid failed");
  }
  std::fill(t->payload.begin(), t->payload.end(), '\0');
  return u;
}

std::string SignBytes(const PrivateKey& key, uint64_t id, std::string_view bytes) {
  uint8_t sig[kSignatureSize];
  size_t sig_len = sizeof sig;
  Pkey pkey = KeyFromSeed(key.data());
  MdCtx ctx(EVP_MD_CTX_new());
  // Any 32 bytes are a valid seed: only a failed allocation can stop this.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size()) != 1 ||
      sig_len != sizeof sig) {
    // Callers see a failure only as an empty text.
    return "";
  }
  // The signature token is always of Private kind, whatever kind the key's own token had.
  return Base32Encode(EmbedTokenID(std::string_view(reinterpret_cast<const char*>(sig), sig_len),
                                   id, TokenType::Private));
}

}  // namespace helmix::tokens
