// Bodies against the maximum payload (plain, gzip, too large) and the back-off that keeps a
// report that did not fit from being built again at every tick.
#include "pkg/cnats/fit.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/cnats/gzip.h"

namespace helmix::cnats {
namespace {

using namespace std::chrono_literals;
using Form = FittedBody::Form;

std::string Noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

TEST(FitBody, PlainGzipOrTooLarge) {
  const std::string json(10000, 'a');  // compresses to a few dozen bytes
  const std::string noise = Noise(10000);
  struct Case {
    const char* what;
    std::string body;
    int64_t limit;
    Form form;
  };
  const Case cases[] = {
      {"no limit known", json, 0, Form::kPlain},
      {"fits exactly", json, 10000, Form::kPlain},
      {"one byte over: gzip", json, 9999, Form::kGzip},
      {"incompressible and over", noise, 9999, Form::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<FittedBody> f = FitBody(c.body, c.limit);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->form, c.form);
    EXPECT_EQ(f->plainBytes, c.body.size());
    switch (c.form) {
      case Form::kPlain:
        EXPECT_EQ(f->body, c.body);
        EXPECT_EQ(f->gzipBytes, 0u);
        break;
      case Form::kGzip:
        EXPECT_TRUE(IsGzip(f->body));
        EXPECT_EQ(f->gzipBytes, f->body.size());
        EXPECT_EQ(*gunzipData(f->body), c.body);
        break;
      case Form::kTooLarge:
        EXPECT_TRUE(f->body.empty());
        EXPECT_GT(f->gzipBytes, 9999u);
        break;
    }
  }
}

TEST(OversizeBackoff, DoublesAndYieldsToANewLimitOrContent) {
  OversizeBackoff b(1min, 4min);
  const auto t0 = OversizeBackoff::Clock::time_point{} + 1h;
  EXPECT_TRUE(b.Allow(t0, 100, 1));
  b.Failed(t0, 100, 1);
  EXPECT_FALSE(b.Allow(t0 + 59s, 100, 1));
  EXPECT_TRUE(b.Allow(t0 + 59s, 200, 1)) << "a larger maximum payload";
  EXPECT_TRUE(b.Allow(t0 + 59s, 100, 2)) << "changed content";
  EXPECT_TRUE(b.Allow(t0 + 60s, 100, 1));
  // Failures in a row wait 2 and then at most 4 minutes.
  b.Failed(t0 + 60s, 100, 1);
  EXPECT_FALSE(b.Allow(t0 + 60s + 119s, 100, 1));
  EXPECT_TRUE(b.Allow(t0 + 60s + 120s, 100, 1));
  b.Failed(t0 + 180s, 100, 1);
  b.Failed(t0 + 420s, 100, 1);
  EXPECT_EQ(b.RetryAt(), t0 + 420s + 4min);
  // A failure against other content starts from the first wait again; so does a sent report.
  b.Failed(t0 + 700s, 100, 2);
  EXPECT_EQ(b.RetryAt(), t0 + 700s + 1min);
  b.Sent();
  EXPECT_FALSE(b.Blocked());
  EXPECT_TRUE(b.Allow(t0 + 700s, 100, 2));
}

TEST(OversizeBackoff, LogsOnceAMinute) {
  OversizeBackoff b(1s, 1s);
  const auto t0 = OversizeBackoff::Clock::time_point{} + 1h;
  uint64_t unlogged = 0;
  int lines = 0;
  for (int beat = 0; beat < 40; ++beat) {  // a failure every 3 s for two minutes
    auto now = t0 + std::chrono::seconds(3 * beat);
    b.Failed(now, 100, 1);
    if (b.ShouldLog(now, 1min, unlogged)) {
      ++lines;
      EXPECT_EQ(unlogged, beat == 0 ? 1u : 20u) << beat;
    }
  }
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace helmix::cnats
