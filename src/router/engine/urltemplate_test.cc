/*
 * Checks that URL templates fill BaseURL, Host and Path through plain fields, pipelines,
 * conditionals and urlquery, and that parse errors name the set extroute7 and the failing
 * construct.
 */
#include "src/router/engine/urltemplate.h"

#include <gtest/gtest.h>

namespace helmix::reqrouter {
namespace {

TEST(URLTemplate, FillsBaseURLHostAndPath) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"{{.BaseURL}}/{{.Host}}{{.Path}}", "http://ext.example/www.example.com/p?a=1&b=2"},
      {"{{.BaseURL}}{{.Path | printf \"/r%s\"}}", "http://ext.example/r/p?a=1&b=2"},
      {"{{if eq .Host \"www.example.com\"}}https://a{{else}}https://b{{end}}", "https://a"},
      {"{{.BaseURL}}/?u={{urlquery .Path}}", "http://ext.example/?u=%2Fp%3Fa%3D1%26b%3D2"},
  };
  // The path holds ? and &, which urlquery turns into %3F and %26 while plain {{.Path}} keeps
  // them.
  ds::URLData d{"http://ext.example", "www.example.com", "/p?a=1&b=2"};
  for (const auto& c : cases) {
    auto t = URLTemplate::Parse(7, c.tmpl);
    ASSERT_TRUE(t.ok()) << c.tmpl << ": " << t.error().Text();
    auto out = t.value()->Execute(d);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out.value(), c.want);
    EXPECT_EQ(t.value()->Text(), c.tmpl);
  }
}

// In the last case the text's {{end}} closes the "T" wrapper early, so the wrapper's own {{end}}
// is the unexpected one.
TEST(URLTemplate, ParseFailuresNameTheRouteAndWhat) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"{{.Query}}", "template: extroute7:1: unsupported field \".Query\""},
      {"{{lower .Host}}", "template: extroute7:1: function \"lower\" not defined"},
      {"{{template \"x\"}}", "template: extroute7:1: unsupported action \"template\""},
      {"{{end}}", "template: extroute7:1: unexpected {{end}}"},
  };
  for (const auto& c : cases) {
    auto t = URLTemplate::Parse(7, c.tmpl);
    ASSERT_FALSE(t.ok()) << c.tmpl;
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace helmix::reqrouter
