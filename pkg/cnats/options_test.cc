#include "pkg/cnats/options.h"

#include <gtest/gtest.h>

namespace helmix::cnats {
namespace {

TEST(HidePasswordTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"nats://user:secret@host:4222", "nats://user:[hidden]@host:4222"},
      {"nats://host:4222", "nats://host:4222"},
      {"localhost:4222", "localhost:4222"},
      {"", ""},
      {"nats://a:p1@h1:4222,nats://b:p2@h2:4222",
       "nats://a:[hidden]@h1:4222,nats://b:[hidden]@h2:4222"},
      // Another scheme, or only a token: everything from the first colon to "@" is hidden.
      {"tls://user:secret@host:4222", "tls:[hidden]@host:4222"},
      {"nats://token@host:4222", "nats:[hidden]@host:4222"},
      {"nats://host:4222,", "nats://host:4222"},
      {"nats://u:p@h:1,,", "nats://u:[hidden]@h:1"},
      // A password holding "@": the first "@" ends the match.
      {"nats://u:p@ss@h:4222", "nats://u:[hidden]@ss@h:4222"},
      // Error texts that carry an address.
      {"dial nats://u:p@h:4222 failed", "dial nats:[hidden]@h:4222 failed"},
      // "." does not match a newline.
      {"a:b\nc@d", "a:b\nc@d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HidePassword(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace helmix::cnats
