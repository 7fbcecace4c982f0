/*
 * Checks the hash that Start keeps and BcryptHash's round trip, including fresh salts and refused
 * input.
 */
#include "pkg/auth/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace helmix::auth {
namespace {

bool Matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // Re-hashing with the stored hash as setting reproduces it only for the right password;
  // make_unique value-initializes, so crypt_data starts zeroed.
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  return out != nullptr && hash == out;
}

TEST(AuthTest, StartKeepsADummyBcryptHash) {
  EXPECT_EQ(DummyHash(), "");
  Start();
  const std::string first = DummyHash();
  EXPECT_EQ(first.substr(0, 7), "$2b$10$");
  EXPECT_EQ(first.size(), 60u);
  EXPECT_TRUE(Matches("dummy", first));
  Start();
  EXPECT_EQ(DummyHash(), first);
}

TEST(AuthTest, BcryptHashAndMatch) {
  auto a = BcryptHash("secret", 4);
  auto b = BcryptHash("secret", 4);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);  // fresh salts
  EXPECT_TRUE(Matches("secret", *a));
  EXPECT_FALSE(Matches("secreT", *a));
  // Cost 3 is below bcrypt's minimum of 4.
  EXPECT_FALSE(BcryptHash("x", 3).ok());
  EXPECT_FALSE(BcryptHash(std::string("a\0b", 3), 4).ok());
}

}  // namespace
}  // namespace helmix::auth
