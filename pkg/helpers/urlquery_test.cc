#include "pkg/helpers/urlquery.h"

#include <gtest/gtest.h>

namespace helmix {
namespace {

TEST(URLQueryTest, FirstValue) {
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/healthy", "check", std::nullopt},
      {"/healthy?check=nats,any-endpoint", "check", "nats,any-endpoint"},
      {"/healthy?check=a&check=b", "check", "a"},
      {"/health?domain=www.example.com&x=1", "domain", "www.example.com"},
      {"/health?domain", "domain", ""},
      {"/health?domain=", "domain", ""},
      {"/h?d%6Fmain=a%20b+c", "domain", "a b c"},
      {"/h?domain=%zz&domain=ok", "domain", "ok"},  // a broken escape skips that pair
      {"/h?domain=%4", "domain", std::nullopt},
      {"/h?&&domain=x", "domain", "x"},
      {"/h?dom=x", "domain", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryFirst(TargetQuery(c.target), c.key), c.want) << c.target;
  }
  EXPECT_EQ(TargetPath("/a/b?c=d"), "/a/b");
  EXPECT_EQ(TargetPath("/a/b"), "/a/b");
}

TEST(URLQueryTest, PathUnescapeKeepsPlus) {
  EXPECT_EQ(PathUnescape("/a+b%20c%2F"), "/a+b c/");
  EXPECT_EQ(PathUnescape("/x%zz"), std::nullopt);
  EXPECT_EQ(PathUnescape("/x%4"), std::nullopt);
  EXPECT_EQ(QueryUnescape("a+b"), "a b");
}

}  // namespace
}  // namespace helmix
