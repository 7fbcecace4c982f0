/*
 * Tests the token functions against the layouts documented in tokens.h. Tokens are made with
 * NewUID, then Base32-decoded by hand to check the prefix, the header, the ID bytes and the seed.
 * They are then read back with DecodeUID, along with malformed texts and their error texts. A
 * published Ed25519 vector checks key derivation and SignBytes.
 */
#include "pkg/tokens/tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/helpers/textfmt.h"

namespace helmix::tokens {
namespace {

// Reads hex two digits at a time into bytes; a trailing odd digit is ignored.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies any byte array (key or public key) into a string so parts of it can be compared with
// substr.
std::string Bytes(const auto& arr) {
  return std::string(reinterpret_cast<const char*>(arr.data()), arr.size());
}

TEST(TokenTypeTest, Texts) {
  EXPECT_EQ(String(TokenType::Unknown), "unknown");
  EXPECT_EQ(String(TokenType::System), "system");
  EXPECT_EQ(String(TokenType::Shared), "shared");
  EXPECT_EQ(String(TokenType::Private), "private");
  EXPECT_EQ(String(static_cast<TokenType>(4)), "");
  EXPECT_EQ(String(static_cast<TokenType>(255)), "");
}

TEST(TokenTest, NewAndDecode) {
  struct Case {
    uint64_t id;
    TokenType kind;
    std::string_view prefix;
    size_t length;         // whole text
    std::string id_field;  // decoded header and ID bytes
  };
  // Base32 here is unpadded: ID 0 gives 1 + 32 = 33 bytes, ceil(264 / 5) = 53 characters. Header
  // 0x32 for ID 300 is kind 3 in the high nibble and 2 ID bytes, then 300 = 0x012c least
  // significant first.
  const Case cases[] = {
      {0, TokenType::System, "", 53, "\x10"},
      {200, TokenType::Unknown, "", 55, std::string("\x01\xc8", 2)},
      {300, TokenType::Private, "PRIVATE-", 8 + 56, "\x32\x2c\x01"},
      {65536, TokenType::Shared, "SHARE-", 6 + 58, std::string("\x23\x00\x00\x01", 4)},
      {UINT64_MAX, TokenType::Private, "PRIVATE-", 8 + 66, "\x38" + std::string(8, '\xff')},
  };
  for (const auto& c : cases) {
    auto text = NewUID(c.id, c.kind);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(text->size(), c.length) << *text;
    EXPECT_EQ(text->substr(0, c.prefix.size()), c.prefix);
    auto raw = Base32Decode(text->substr(c.prefix.size()));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->substr(0, c.id_field.size()), c.id_field) << c.id;
    EXPECT_EQ(raw->size(), c.id_field.size() + 32);

    auto u = DecodeUID(*text);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->id, c.id);
    EXPECT_EQ(u->kind, c.kind);
    // The first half of the 64-byte private key is exactly the seed carried after the ID field,
    // and the second half equals the public key.
    EXPECT_EQ(Bytes(u->private_key).substr(0, 32), raw->substr(c.id_field.size()));
    EXPECT_EQ(Bytes(u->private_key).substr(32), Bytes(u->public_key));
  }
  // Two new tokens never share a key.
  EXPECT_NE(*NewUID(1, TokenType::Private), *NewUID(1, TokenType::Private));
}

TEST(TokenTest, DecodeIgnoresEverythingBeforeTheLastDash) {
  std::string bare = *NewUID(7, TokenType::Private);
  // Strips the "PRIVATE-" prefix (8 characters) to get the bare Base32 text. The last case shows
  // that a CR LF inside the payload is still accepted.
  bare = bare.substr(8);
  for (std::string text : {bare, "PRIVATE-" + bare, "SHARE-" + bare, "x-y-" + bare,
                           bare.substr(0, 20) + "\r\n" + bare.substr(20)}) {
    auto u = DecodeUID(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->id, 7u);
    EXPECT_EQ(u->kind, TokenType::Private);
  }
}

TEST(TokenTest, Refusals) {
  std::string seed(32, 'k');
  struct Case {
    std::string text;
    std::string error;  // the start of the error text
  };
  // Empty text and a lone header byte give the bare "invalid uid". Header 0x35 claims 5 ID bytes
  // but only 2 follow, and 0x39 and 0x3f claim more than 8. These give "invalid uid: " with
  // details.
  const Case cases[] = {
      {"", "invalid uid"},
      {Base32Encode("\x10"), "invalid uid"},
      {Base32Encode(EmbedTokenID(std::string(31, 'k'), 5, TokenType::Private)),
       "wrong size of uid"},
      {Base32Encode(EmbedTokenID(std::string(33, 'k'), 5, TokenType::Private)),
       "wrong size of uid"},
      // A signature text is no token.
      {SignBytes(PrivateKey{}, 5, "x"), "wrong size of uid"},
      // The header counts more ID bytes than there are, or more than 8.
      {Base32Encode(std::string("\x35\x01\x02", 3)), "invalid uid: "},
      {Base32Encode("\x39" + std::string(40, '\x01')), "invalid uid: "},
      {Base32Encode("\x3f" + std::string(40, '\x01')), "invalid uid: "},
      {"PRIVATE-abc!", "illegal base32 data at input byte"},
  };
  for (const auto& c : cases) {
    auto u = DecodeUID(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().Text().substr(0, c.error.size()), c.error) << u.error().Text();
    // Only the short-input refusals must carry no detail after the text; the others are matched by
    // prefix.
    if (c.error == "invalid uid") {
      EXPECT_EQ(u.error().Text(), "invalid uid");
    }
  }
  // The header may count exactly all remaining bytes: an empty payload.
  auto t = DecodeToken(Base32Encode(std::string("\x22\x01\x02", 3)));
  ASSERT_TRUE(t.ok());
  // Header 0x22 is kind 2 (shared) with 2 ID bytes 0x01 0x02, read least significant first as
  // 0x0201.
  EXPECT_EQ(t->id, 0x0201u);
  EXPECT_EQ(t->kind, TokenType::Shared);
  EXPECT_EQ(t->payload, "");
}

// DecodeUID takes no raw seed, so the seed is wrapped as a System token with ID 0 and decoded to
// get the derived key.
PrivateKey KeyOfSeed(std::string_view seed_hex) {
  std::string seed = Unhex(seed_hex);
  std::string token = Base32Encode(EmbedTokenID(seed, 0, TokenType::System));
  auto u = DecodeUID(token);
  EXPECT_TRUE(u.ok());
  return u->private_key;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(SignatureTest, Rfc8032Vector1) {
  PrivateKey key = KeyOfSeed("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  EXPECT_EQ(HexLower(Bytes(key).substr(32)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The key came from a System token, yet the signature text's header carries kind private and the
  // given ID 42.
  std::string text = SignBytes(key, 42, "");
  auto t = DecodeToken(text);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->id, 42u);
  EXPECT_EQ(t->kind, TokenType::Private);
  EXPECT_EQ(HexLower(t->payload),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // The signature text: Base32 of 0x31 0x2a and the signature, 106 characters.
  EXPECT_EQ(text.size(), 106u);
  EXPECT_EQ(text, Base32Encode("\x31\x2a" + t->payload));
}

}  // namespace
}  // namespace helmix::tokens
