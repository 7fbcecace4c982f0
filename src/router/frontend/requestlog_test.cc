/*
 * Tests the request log in three ways: line formatting, path decoding, and the real output path
 * through standard output. The formatting tests compare FormatRequestLog output for HTTP and DNS
 * lines in the forwarded, rejected and failed cases, including how control characters are escaped.
 * The output tests point STDOUT_FILENO at a pipe, because the process-wide sink writes to that
 * descriptor. They then read the pipe while listener loops log, and restore standard output before
 * checking. The sink and its dropped count live for the whole process, so these tests compare
 * counts against a value taken before they start.
 */
#include "src/router/frontend/requestlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpserver/httpserver.h"
#include "tests/testing/log_capture.h"

namespace helmix::reqrouter {
namespace {

using namespace std::chrono_literals;

// In the expected lines, 90s shows as "1m30s" and %f prints lat 48.1374 as 48.137400. Of fwd's two
// endpoints, the HTTP line names only the first, while the DNS line joins both with ", ".
TEST(RequestLogTest, GoldenLines) {
  std::vector<std::string> trace = {"geo:1", "leastutilized"};
  std::vector<std::string> ips = {"192.0.2.1", "2001:db8::1"};
  LogSelection fwd;
  fwd.city = "M\xc3\xbcnchen";
  fwd.lat = 48.1374;
  fwd.lon = 11.5755;
  fwd.historyTime = 90s;
  fwd.routeType = "GeoIP";
  fwd.trace = &trace;
  fwd.endpointNames = {"node-1", "node-2"};
  fwd.selectedIPs = &ips;

  // Without a city, LocationText is empty. So the HTTP line reads "Client IP: ..., UA:" and the
  // DNS line gets two spaces before "Lookup-Type".
  LogSelection plain;  // no city, no age, no trace
  plain.routeType = "Leastutilized";
  plain.endpointNames = {"node-1"};

  LogSelection rej;
  rej.rejected = true;
  rej.routeType = "Reject";

  // A selection that is not null but has no endpoints and is not rejected still gives the failed
  // line; its routeType is not printed.
  LogSelection none;  // neither endpoints nor reject
  none.routeType = "Leastutilized";

  // The target's path is decoded to "a b/c" and its query is dropped. The Location value is quoted
  // exactly as given.
  LogHTTP http{"GET", "www.example.com", "/a%20b/c?x=1", "curl/8.0 \"q\"",
               "http://node-1/www.example.com/a%20b/c?x=1"};
  // An empty method is printed as "GET".
  LogHTTP no_method{"", "h.example", "/", "UA", ""};
  // In the quoted UA, the control bytes become \x01 and \n, the valid UTF-8 euro sign stays, and
  // the lone 0xff byte becomes \xff.
  LogHTTP ctl{"GET", "h.example", "/p", "bad\x01ua\nnext \xe2\x82\xac \xff", "L"};

  struct Case {
    const LogSelection* sel;
    std::string failure;
    std::string client;
    std::string qname;
    const LogHTTP* http;
    std::string want;
  } cases[] = {
      {&fwd, "", "203.0.113.7", "", &http,
       "HTTP request \"GET\" \"www.example.com/a b/c\" forwarded to (node-1) "
       "\"http://node-1/www.example.com/a%20b/c?x=1\" (Client IP: \"203.0.113.7\", Location: "
       "M\xc3\xbcnchen Lat: 48.137400 Lon: 11.575500 UA: \"curl/8.0 \\\"q\\\"\", Lookup-Type: "
       "GeoIP(Age: 1m30s) Trace: [geo:1 leastutilized])\n"},
      {&plain, "", "10.0.0.1", "", &http,
       "HTTP request \"GET\" \"www.example.com/a b/c\" forwarded to (node-1) "
       "\"http://node-1/www.example.com/a%20b/c?x=1\" (Client IP: \"10.0.0.1\", UA: "
       "\"curl/8.0 \\\"q\\\"\", Lookup-Type: Leastutilized Trace: [])\n"},
      {&rej, "", "10.0.0.1", "", &no_method,
       "HTTP request \"GET\" \"h.example/\" REJECTED (Client IP: \"10.0.0.1\", UA: \"UA\", "
       "Lookup-Type: Reject Trace: [])\n"},
      {nullptr, "FQDN h.example not known", "10.0.0.1", "", &no_method,
       "HTTP request \"GET\" \"h.example/\" failed: \"FQDN h.example not known\" (Client IP: "
       "\"10.0.0.1\" UA: \"UA\")\n"},
      {&none, "No endpoint available.", "::1", "", &ctl,
       "HTTP request \"GET\" \"h.example/p\" failed: \"No endpoint available.\" (Client IP: "
       "\"::1\" UA: \"bad\\x01ua\\nnext \xe2\x82\xac \\xff\")\n"},
      {&fwd, "", "198.51.100.1", "WWW.Example.com.", nullptr,
       "DNS request \"WWW.Example.com.\" forwarded to node-1, node-2 (192.0.2.1,2001:db8::1) "
       "(Client IP: \"198.51.100.1\", Location: M\xc3\xbcnchen Lat: 48.137400 Lon: 11.575500  "
       "Lookup-Type: GeoIP(Age: 1m30s) Trace: [geo:1 leastutilized])\n"},
      {&plain, "", "198.51.100.1", "a.example.", nullptr,
       "DNS request \"a.example.\" forwarded to node-1 () (Client IP: \"198.51.100.1\",  "
       "Lookup-Type: Leastutilized Trace: [])\n"},
      {&rej, "", "198.51.100.1", "a.example.", nullptr,
       "DNS request \"a.example.\" REJECTED (Client IP: \"198.51.100.1\",  Lookup-Type: Reject "
       "Trace: [])\n"},
      {&none, "No endpoint available", "198.51.100.1", "a.example.", nullptr,
       "DNS request \"a.example.\" failed: \"No endpoint available\" (Client IP: "
       "\"198.51.100.1\")\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRequestLog(c.sel, c.failure, c.client, c.qname, c.http), c.want);
  }
}

// Injected newlines, carriage returns and escape bytes in unquoted fields must come out escaped in
// both line kinds.
TEST(RequestLogTest, UnquotedFieldsCannotSplitALine) {
  std::vector<std::string> trace = {"a\nDNS request \"x\" forwarded", "b\r"};
  LogSelection s;
  s.city = "Evil\nCity";
  s.lat = 1;
  s.lon = 2;
  s.routeType = "Plugin\x1b[31m";
  s.trace = &trace;
  s.endpointNames = {"node\n1", "n\t2"};
  std::vector<std::string> ips = {"1.2.3.4\n"};
  s.selectedIPs = &ips;
  LogHTTP http{"GET", "h", "/", "ua", "loc"};
  const LogHTTP* kinds[] = {&http, nullptr};
  for (const LogHTTP* h : kinds) {
    std::string line = FormatRequestLog(&s, "", "1.1.1.1", "q.", h);
    ASSERT_FALSE(line.empty());
    // The only newline allowed is the line's final one. Anything else means an unquoted field
    // split the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("Evil\\nCity"), std::string::npos) << line;
    EXPECT_NE(line.find("Plugin\\x1b[31m"), std::string::npos) << line;
  }
  // Only the DNS line shows every endpoint name and address, and each one is escaped on its own.
  EXPECT_NE(FormatRequestLog(&s, "", "1.1.1.1", "q.", nullptr).find("node\\n1, n\\t2 (1.2.3.4\\n)"),
            std::string::npos);
}

// "/bad%zz%4" fails to decode, so the raw path is kept. "+" stays "+", since path decoding does
// not turn it into a space. An empty target gives an empty path.
TEST(RequestLogTest, LogPathTable) {
  struct {
    std::string target, want;
  } cases[] = {
      {"/", "/"},
      {"/a/b?c=d", "/a/b"},
      {"/a%2Fb%20c", "/a/b c"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"/a+b", "/a+b"},
      {"/x#frag", "/x"},
      {"/%e2%82%ac", "/\xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogPath(c.target), c.want) << c.target;
  }
}

// Lines written from two listener loops at once go through a pipe whole: the loops batch them,
// and no write mixes lines or cuts one (long lines included), however the reads fall.
TEST(RequestLogTest, LoopLinesStayWholeOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Standard output is flushed before the swap so that buffered output does not end up in the
  // pipe.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  std::string text;
  // The reader drains the pipe while lines are written, so the writer thread never blocks on a
  // full pipe.
  std::thread reader([&] {
    char buf[1000];  // smaller than a batch: reads end anywhere
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int kLines = 3000;
  {
    httpserver::Loops loops(2);
    std::latch done(2);
    for (std::size_t l = 0; l < 2; l++) {
      // Each loop writes all its lines inside one handler. The posted flush cannot run until that
      // handler returns, so hand-overs happen at kFlushAt (16 KiB), in batches far larger than
      // PIPE_BUF.
      boost::asio::post(loops.Context(l), [l, &done] {
        for (int i = 0; i < kLines; i++) {
          // Every 500th line is longer than a pipe's atomic write (PIPE_BUF).
          std::string qname = "q" + std::to_string(l) + "-" + std::to_string(i) +
                              std::string(i % 500 == 0 ? 5000 : i % 37, 'x');
          // With a null selection, every line is the failed DNS line.
          RequestLog(nullptr, "f", "192.0.2.1", qname, nullptr);
        }
        done.count_down();
      });
    }
    // Leaving the scope ends the loops' threads. Their thread_local LoopLines destructors then
    // flush what is still pending.
    done.wait();
  }  // the loops' threads end: what they still held is handed over
  // This waits until the sink has written everything to the pipe before standard output is put
  // back.
  FlushRequestLog();
  // This closes the last write end of the pipe, so the reader sees end of file and can be joined.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
  std::map<std::string, int> seen;
  std::size_t start = 0;
  int lines = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    lines++;
    ASSERT_TRUE(line.starts_with("DNS request \"q") &&
                line.ends_with("\" failed: \"f\" (Client IP: \"192.0.2.1\")"))
        << line.substr(0, 200);
    std::size_t dash = line.find('-');
    // "DNS request \"q" is 14 characters long. For example, "DNS request \"q1-74\"..." has its
    // dash at index 15, so who is "1" and i is 74; stoi stops at the first 'x'.
    std::string who = line.substr(14, dash - 14);
    int i = std::stoi(line.substr(dash + 1));
    // Each loop's lines must appear in the order that loop wrote them, even when the two loops'
    // batches interleave.
    EXPECT_EQ(seen[who], i) << "lines of one loop in order";
    seen[who] = i + 1;
  }
  // The text must end exactly at a newline, with no partial line left over.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, 2 * kLines);
}

// Standard output that stops taking lines (its reader stalls) holds up no listener loop: the
// loop goes on serving while its lines are dropped, counted and warned about; once the reader
// takes lines again, new ones arrive.
TEST(RequestLogTest, AStalledStandardOutputHoldsUpNoLoop) {
  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  // The dropped count only ever grows across tests, so the check compares it with this earlier
  // value.
  uint64_t dropped_before = RequestLogDropped();
  httpserver::Loops loops(1);
  // 8 MiB of lines, more than the pipe and the buffer hold together.
  for (int i = 0; i < 8192; i++) {
    // 8192 lines of about 1 KiB each are more than the 4 MiB sink buffer and the unread pipe can
    // hold.
    boost::asio::post(loops.Context(0), [i] {
      RequestLog(nullptr, "f", "192.0.2.1", "q" + std::to_string(i) + std::string(1000, 'x'),
                 nullptr);
    });
  }
  std::promise<void> served;
  // This handler is queued behind every logging handler. It can run only if none of them blocked
  // on the stalled output.
  boost::asio::post(loops.Context(0), [&served] { served.set_value(); });
  bool loop_went_on = served.get_future().wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(loop_went_on) << "the loop waited for standard output";
  // The warning comes from the sink's drop callback.
  std::optional<std::string> warning = logs.WaitFor("request log: ");
  // The reader takes lines again.
  std::string text;
  // The reader starts only now, so the pipe stays full until here.
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  FlushRequestLog();  // what was kept has gone out: there is room again
  std::promise<void> last;
  boost::asio::post(loops.Context(0), [&last] {
    // This line is written after room was freed, so it must reach the pipe even though earlier
    // lines were dropped.
    RequestLog(nullptr, "f", "192.0.2.1", "after", nullptr);
    last.set_value();
  });
  last.get_future().wait();
  loops.Stop();  // the loop's thread hands over what it still held
  // This waits for the sink to write out the loop's last hand-over before the pipe is closed.
  FlushRequestLog();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
  EXPECT_GT(RequestLogDropped(), dropped_before);
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("lines dropped, standard output does not take them"), std::string::npos)
      << *warning;
  EXPECT_NE(text.find("DNS request \"after\" failed"), std::string::npos);
}

}  // namespace
}  // namespace helmix::reqrouter
