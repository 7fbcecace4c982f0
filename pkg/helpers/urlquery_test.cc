/*
 * Checks the query and path helpers and the URI escaper against tables of inputs and expected
 * results. Each request target is split by TargetQuery before QueryFirst looks up a key. Each
 * escaped text is checked as both a target and a reference, and PathUnescape round trips show that
 * the escaper loses no bytes.
 */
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
  // Keys are decoded before they are compared, and "+" in a value becomes a blank. A truncated
  // escape drops its pair, so with no other pair the result is nullopt.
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
    // Streaming the target names the failing case in the test output.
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

// What may not stand in a URI is percent-encoded and decodes back to the bytes given; escapes
// that are there stay; a target loses its "#", "[" and "]" to escapes, a whole reference keeps
// them.
TEST(URLQueryTest, URIEscapes) {
  struct Case {
    std::string in;
    std::string target, reference;
  } cases[] = {
      {"/a/b?c=1&d=e;f", "/a/b?c=1&d=e;f", "/a/b?c=1&d=e;f"},
      {"/\xc3\xa9\xff", "/%C3%A9%FF", "/%C3%A9%FF"},
      {"/%C3%a9%41", "/%C3%a9%41", "/%C3%a9%41"},
      {"/%zz%4%", "/%25zz%254%25", "/%25zz%254%25"},
      {"/a b\"<>\\^`{|}\x7f\x01", "/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01",
       "/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01"},
      {"/x#y[z]", "/x%23y%5Bz%5D", "/x#y[z]"},
      {"http://[::1]:8080/~u-._!$&'()*+,;=:@", "http://%5B::1%5D:8080/~u-._!$&'()*+,;=:@",
       "http://[::1]:8080/~u-._!$&'()*+,;=:@"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The "pre:" prefix shows that AppendURIEscaped appends rather than overwrites.
    std::string target = "pre:", reference;
    AppendURIEscaped(target, c.in, URIPart::kTarget);
    AppendURIEscaped(reference, c.in, URIPart::kReference);
    EXPECT_EQ(target, "pre:" + c.target) << c.in;
    EXPECT_EQ(reference, c.reference) << c.in;
    // Input holding "%" is left out: its escapes stay as they are, so decoding the output would
    // change them.
    if (c.in.find('%') == std::string::npos) {
      EXPECT_EQ(PathUnescape(c.target), c.in);
    }
  }
}

}  // namespace
}  // namespace helmix
