/*
 * Tests the interpreter through the public Template API. A shared map fixture supplies the data,
 * and RunT wraps each case body in a define of "T" inside the set "extroute1", parses and runs it,
 * and turns failures into texts prefixed "PARSE: " or "EXEC: ". One string comparison therefore
 * checks outputs and errors alike. Table tests cover the accepted language, what parsing refuses
 * and runtime errors. Further tests cover the field allow-list with line numbers, defines beside
 * the main text, nesting limits, concurrent runs of one parsed set and escapes cut off at the end
 * of the text.
 */
#include "pkg/gotmpl/gotmpl.h"

#include <gtest/gtest.h>

#include <thread>

namespace helmix::gotmpl {
namespace {

// M is written with "b" before "a", but Map sorts its keys, so range and printing see "a" first.
// Empty and Nothing are false for if, with and range's else. Keys that are absent, such as
// Missing, evaluate to nil.
Value Data() {
  return Value(Map{
      {"BaseURL", Value("http://n1.example")},
      {"Host", Value("www.example.com")},
      {"Path", Value("/a/b?x=1&y=2")},
      {"Empty", Value("")},
      {"N", Value(int64_t{3})},
      {"F", Value(2.5)},
      {"L", Value(List{Value("x"), Value("y"), Value("z")})},
      {"M", Value(Map{{"b", Value(int64_t{2})}, {"a", Value(int64_t{1})}})},
      {"Nothing", Value(List{})},
  });
}

// tmpl is the case body. want is the whole expected output in the execution table and a fragment
// expected inside the message in the error tables.
struct Case {
  const char* tmpl;
  const char* want;
};

// Wrapped the way external routes are: in a define of "T".
std::string RunT(const std::string& body) {
  // The set name and the define name both appear in error texts, as in "template: extroute1:1:
  // executing \"T\": ...".
  auto t = Template::Parse("extroute1", "{{define \"T\"}}" + body + "{{end}}");
  if (!t.ok()) {
    return "PARSE: " + t.error().Text();
  }
  auto out = t.value()->Execute("T", Data());
  if (!out.ok()) {
    return "EXEC: " + out.error().Text();
  }
  return out.value();
}

TEST(GoTemplate, Executes) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"{{.BaseURL}}/{{.Host}}{{.Path}}", "http://n1.example/www.example.com/a/b?x=1&y=2"},
      // Not HTML-escaped: "&" stays.
      {"{{.Path}}", "/a/b?x=1&y=2"},
      {"a  {{- .Host -}}  b", "awww.example.comb"},
      {"a\n {{- \"x\" -}} \n b", "axb"},
      {"{{-3}}", "-3"},
      {"{{$h := .Host}}{{$h}}", "www.example.com"},
      {"{{$h := .Host}}{{$h = \"other\"}}{{$h}}", "other"},
      {"{{$.Host}}", "www.example.com"},
      {"{{with .Host}}{{.}}{{end}}", "www.example.com"},
      {"{{with .Empty}}x{{else}}empty{{end}}", "empty"},
      {"{{if .Empty}}a{{else if .Host}}b{{else}}c{{end}}", "b"},
      {"{{if and .Host .Empty}}a{{else}}b{{end}}", "b"},
      {"{{and .Host .N}}", "3"},
      {"{{or .Empty .Host}}", "www.example.com"},
      {"{{or .Empty 0}}", "0"},
      {"{{not .Empty}}", "true"},
      {"{{eq .Host \"www.example.com\"}}", "true"},
      {"{{eq .N 1 2 3}}", "true"},
      {"{{ne .N 3}}", "false"},
      {"{{lt .N 4}} {{le .N 3}} {{gt .N 3}} {{ge .N 3}}", "true true false true"},
      {"{{lt \"a\" \"b\"}}", "true"},
      {"{{lt .F 3.0}}", "true"},
      {"{{range .L}}[{{.}}]{{end}}", "[x][y][z]"},
      {"{{range $i, $e := .L}}{{$i}}={{$e}} {{end}}", "0=x 1=y 2=z "},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .Nothing}}x{{else}}none{{end}}", "none"},
      {"{{printf \"%s://%s%s\" \"https\" .Host .Path}}", "https://www.example.com/a/b?x=1&y=2"},
      {"{{printf \"%d-%q-%v\" .N .Host .F}}", "3-\"www.example.com\"-2.5"},
      {"{{.Host | printf \"%s/x\"}}", "www.example.com/x"},
      {"{{.Path | urlquery}}", "%2Fa%2Fb%3Fx%3D1%26y%3D2"},
      {"{{urlquery \"a b\" \"c\"}}", "a+bc"},
      {"{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{js \"it's <b>=&\\\\\"}}", "it\\'s \\u003Cb\\u003E\\u003D\\u0026\\\\"},
      {"{{print 1 2 \"a\" 3 \"b\"}}", "1 2a3b"},
      {"{{println .Host 1}}", "www.example.com 1\n"},
      {"{{len .Host}} {{len .L}} {{len .M}}", "15 3 2"},
      {"{{index .L 1}} {{index .M \"b\"}}", "y 2"},
      {"{{index .M \"zz\"}}", "<no value>"},
      {"{{.L}} {{.M}}", "[x y z] map[a:1 b:2]"},
      {"{{(printf \"%s\" .Host) | len}}", "15"},
      {"{{0x10}} {{'a'}} {{1e3}} {{true}}", "16 97 1000 true"},
      {"{{`raw\\n`}}", "raw\\n"},
      {"{{if $x := .Host}}{{$x}}{{end}}", "www.example.com"},
      {"{{.Missing}}", "<no value>"},
  };
  for (const auto& c : cases) {
    // The template text is streamed into the failure message, so a failing row can be identified.
    EXPECT_EQ(RunT(c.tmpl), c.want) << c.tmpl;
  }
}

TEST(GoTemplate, RefusesWhatItDoesNotKnow) {
  const Case cases[] = {
      {"{{template \"x\"}}", "unsupported action \"template\""},
      {"{{block \"x\" .}}{{end}}", "unsupported action \"block\""},
      {"{{range .L}}{{break}}{{end}}", "unsupported action \"break\""},
      {"{{/* note */}}", "unsupported comment"},
      {"{{- /* note */ -}}", "unsupported comment"},
      {"{{lower .Host}}", "function \"lower\" not defined"},
      {"{{.Host | upper}}", "function \"upper\" not defined"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{if .Host}}x", "unexpected EOF"},
      {"{{end}}", "unexpected {{end}}"},
      {"{{.Host", "unrecognized character in action: \"{\""},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{(.Host}}", "unclosed left paren"},
      {"{{.Host .Path}}", "can't give argument to non-function"},
      {"{{.Host | .Path}}", "can't give argument to non-function"},
      {"{{define \"U\"}}{{end}}", "unexpected {{define}} inside a template"},
      {"{{else with .Host}}", "unexpected {{else}}"},
      {"{{if .Host}}{{else with .Path}}{{end}}", "unsupported \"with\" after else"},
      {"{{nil}}", "nil is not a command"},
      {"{{3abc}}", "bad number syntax"},
      {"{{#}}", "unrecognized character in action"},
      {"{{}}", "missing value for command"},
  };
  for (const auto& c : cases) {
    std::string got = RunT(c.tmpl);
    EXPECT_TRUE(got.starts_with("PARSE: template: extroute1:1: ")) << c.tmpl << " -> " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.tmpl << " -> " << got;
  }
}

// Each case parses and then fails while running, so its message carries the executing "T" part
// that Exec::Fail adds.
TEST(GoTemplate, ExecutionErrors) {
  const Case cases[] = {
      {"{{.Host.Sub}}", "can't evaluate field Sub in type string"},
      {"{{eq .N 3.0}}", "incompatible types for comparison"},
      {"{{lt true false}}", "invalid type for comparison"},
      {"{{index .L 7}}", "index out of range: 7"},
      {"{{len .N}}", "len of type int"},
      {"{{range .N}}x{{end}}", "range can't iterate over 3"},
      {"{{printf .N}}", "wrong type for value; expected string; got int"},
      {"{{not 1 2}}", "wrong number of args for not: want 1 got 2"},
  };
  for (const auto& c : cases) {
    std::string got = RunT(c.tmpl);
    EXPECT_TRUE(got.starts_with("EXEC: template: extroute1:1: executing \"T\": "))
        << c.tmpl << " -> " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.tmpl << " -> " << got;
  }
}

TEST(GoTemplate, FieldSchemaAndLines) {
  ParseOptions opts;
  opts.fields = {"BaseURL", "Host", "Path"};
  EXPECT_TRUE(Template::Parse("t", "{{.BaseURL}}{{.Host}}{{.Path}}", opts).ok());
  auto bad = Template::Parse("t", "line1\n{{.Host}}\n{{.Query}}", opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "template: t:3: unsupported field \".Query\"");
}

TEST(GoTemplate, DefinesAndMain) {
  auto t = Template::Parse("set", "main {{define \"A\"}}a{{.}}{{end}} {{define \"B\"}}b{{end}}");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t.value()->Execute("A", Value("1")).value(), "a1");
  EXPECT_EQ(t.value()->Execute("B", Value()).value(), "b");
  // The main template keeps the text outside the defines: "main " plus the blank between the two
  // defines, giving "main  ".
  EXPECT_EQ(t.value()->Execute("set", Value()).value(), "main  ");
  EXPECT_FALSE(t.value()->Has("C"));
  auto missing = t.value()->Execute("C", Value());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "template: no template \"C\" associated with template \"set\"");
  // A template cut short by its own {{end}} leaves text after the define's end.
  auto early = Template::Parse("x", "{{define \"T\"}}a{{end}}b{{end}}");
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().Text().find("unexpected {{end}}"), std::string::npos);
}

// 200 unclosed ifs would also hit end of text, but the depth error must be the one reported. The
// 5000 parentheses only need to fail while parsing.
TEST(GoTemplate, DeepNestingIsRefused) {
  std::string body;
  for (int i = 0; i < 200; ++i) {
    body += "{{if .Host}}";
  }
  EXPECT_NE(RunT(body).find("template nesting too deep"), std::string::npos);
  std::string parens(5000, '(');
  EXPECT_TRUE(RunT("{{" + parens + "}}").starts_with("PARSE: "));
}

// Four threads run 2000 executions each on one shared parsed set, each with its own host in the
// data. Any failed or mismatched output increments the atomic counter, which must end at zero.
TEST(GoTemplate, ConcurrentExecution) {
  auto t = Template::Parse("x", "{{define \"T\"}}{{.BaseURL}}/{{.Host}}{{.Path}}{{end}}");
  ASSERT_TRUE(t.ok());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 2000; ++i) {
        std::string host = "h" + std::to_string(k);
        auto out = t.value()->Execute(
            "T", Value(Map{{"BaseURL", Value("b")}, {"Host", Value(host)}, {"Path", Value("/p")}}));
        if (!out.ok() || out.value() != "b/" + host + "/p") {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace helmix::gotmpl

namespace helmix::gotmpl {
namespace {

// Constants cut off right after a backslash, at the very end of the text (found by fuzzing:
// the escape was read past the end).
TEST(GoTemplate, EscapeAtTheEndIsRefused) {
  // The texts end right after a backslash in a character constant, in a quoted string, and in a
  // character constant inside an open define.
  for (const char* text : {"{{'\\", "{{\"\\", "{{define \"T\"}}{{'\\"}) {
    EXPECT_FALSE(Template::Parse("t", text).ok()) << text;
  }
}

}  // namespace
}  // namespace helmix::gotmpl
