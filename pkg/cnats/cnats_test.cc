/*
 * Checks the bus client against one server started for the whole suite, with a fresh connection
 * for each test made in SetUp. Handlers push what they receive into Inbox queues, and the test
 * body takes values out in arrival order. Messages of one subscription arrive in order, so a test
 * publishes a good message after a bad one: when the good one arrives, the bad one has already
 * been handled and dropped. Decode failures are checked through the lines they log. The gzip bomb
 * test also measures the largest single allocation through the sanitizer hooks.
 */
#include "pkg/cnats/cnats.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <simdjson.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pkg/cnats/common_test.h"
#include "pkg/cnats/subject.h"
#include "pkg/ds/reports.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/nats_server.h"

// The sanitizers' allocation hooks (ASan, TSan); absent in a plain build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own name
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace helmix::cnats {
namespace {

using testing::NatsServer;

// The largest single allocation of the process while tracking is on.
std::atomic<bool> tracking{false};
// The size of the biggest single malloc seen while tracking is true, not a total. Each case resets
// it to 0 before it starts.
std::atomic<size_t> largest{0};
// The pointer is ignored; only the requested size counts toward the peak.
void OnMalloc(const volatile void*, size_t size) {
  if (tracking.load(std::memory_order_relaxed) && size > largest.load(std::memory_order_relaxed)) {
    largest.store(size, std::memory_order_relaxed);
  }
}
// Frees are not tracked, but the hook pair is installed as one call, so a free hook is still
// passed.
void OnFree(const volatile void*) {}
// The function-local static installs the hooks at most once. In a plain build the weak symbol is
// null, so this returns false and the bomb test skips. A zero return from the installer also
// counts as not installed.
bool TrackAllocations() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

// A small record of the test's own with its JSON form.
struct TestRec {
  std::string name;
  int64_t n = 0;

  // Builds the JSON by hand, so the tests can compare raw bodies with it. For example, {"r", 7}
  // gives {"name":"r","n":7}.
  std::string ToJSON() const {
    return "{\"name\":\"" + name + "\",\"n\":" + std::to_string(n) + "}";
  }
  // Both fields are required. A missing field, a wrong type or text that is not JSON returns the
  // simdjson error message instead of a half-filled record.
  Status FromJSON(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto err = parser.parse(text.data(), text.size()).get(doc); err) {
      return Error(simdjson::error_message(err));
    }
    std::string_view s;
    if (auto err = doc["name"].get(s); err) {
      return Error(simdjson::error_message(err));
    }
    name = std::string(s);
    if (auto err = doc["n"].get(n); err) {
      return Error(simdjson::error_message(err));
    }
    return OkStatus();
  }
  // Defaulted equality compares name and n, which lets EXPECT_EQ compare decoded records.
  bool operator==(const TestRec&) const = default;
};

// Values handed to a handler, in arrival order.
template <typename T>
class Inbox {
 public:
  // Pushes under the lock and then wakes every waiting Take.
  void Put(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Generous: the gzip-bomb case inflates 128 MiB first, slow in sanitizer builds.
  std::optional<T> Take(std::chrono::seconds timeout = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate form rechecks the queue after spurious wakeups. On timeout it returns nullopt,
    // so a missing delivery fails an ASSERT instead of blocking the test.
    if (!cv_.wait_for(lock, timeout, [this] { return !q_.empty(); })) {
      return std::nullopt;
    }
    // Takes from the front, so values come out in the order the handlers put them in.
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

// The token is empty unless one is given. "router-test" is the name that
// SubscriptionsAndConnection later finds on the server's connection list.
ConnectOptions DefaultOpts(std::string token = "") {
  auto o = ClientOpts(10 * kSecond, kSecond / 10, 2 * kSecond, "", "", "", token, "router-test",
                      false, 2);
  EXPECT_TRUE(o.ok());
  return o.value();
}

class BusTest : public ::testing::Test {
 protected:
  // Starts the server once for all tests. release() hands ownership to the raw static, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto s = NatsServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s.value()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Drops the lines logged while connecting, so each test's log checks see only its own lines.
  void SetUp() override {
    auto nc = Connect(server_->URL(), DefaultOpts());
    ASSERT_TRUE(nc.ok()) << nc.error().Text();
    nc_ = nc.value();
    Log().Drain();
    Log().Take();
  }
  // nc_ is null when a test has already closed and reset it itself.
  void TearDown() override {
    if (nc_) {
      nc_->Close();
    }
  }
  // The subscriptions the server holds for this connection, as its monitoring page lists them.
  std::string ServerSubs() {
    // Flushing first makes the server handle every subscription sent so far before its monitoring
    // page is read. On failure an empty string is returned, so later finds report nothing.
    EXPECT_TRUE(nc_->Flush().ok());
    auto body = server_->Monitor("/connz?subs=1");
    EXPECT_TRUE(body.ok());
    return body.ok() ? body.value() : std::string();
  }

  static NatsServer* server_;
  std::shared_ptr<NatsWrapper> nc_;
};
// Out-of-class definition of the static member that holds the suite's server.
NatsServer* BusTest::server_ = nullptr;

// Assumes compression succeeds; value() is taken without a check.
std::string Gzip(std::string_view s) { return gzipData(s).value(); }

// Joins n copies. Applied to a gzip body, it gives a stream of n gzip members.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

TEST_F(BusTest, TextAndBytesBodies) {
  Inbox<std::string> texts;
  auto sub = SubscribePayload<std::string>(
      *nc_, "t.text", [&](const std::string&, const std::string&, std::string v) { texts.Put(v); });
  ASSERT_TRUE(sub.ok());
  // SubscribePayload logs this debug line only after the subscription succeeds.
  EXPECT_TRUE(Log().WaitFor("subscribed to: t.text").has_value());
  Inbox<Bytes> bytes;
  ASSERT_TRUE(
      SubscribePayload<Bytes>(
          *nc_, "t.bytes", [&](const std::string&, const std::string&, Bytes v) { bytes.Put(v); })
          .ok());

  struct Case {
    std::string body;  // sent as it is
    std::string want;  // what the text handler gets
  };
  const std::string big(200000, 'x');
  // Each body is published raw. The text handler gets gzip bodies inflated and all other bodies
  // unchanged.
  const Case cases[] = {
      {"hello", "hello"},
      {"", ""},
      {"\x1f", "\x1f"},               // a single 1f byte is no gzip
      {Gzip("hello"), "hello"},       // inflated before the handler
      {Gzip("a") + Gzip("b"), "ab"},  // concatenated members read as one stream
      {Gzip(big), big},
      {"\"quoted\"", "\"quoted\""},  // text travels without JSON
  };
  // There is one Take per publish on a single subscription, so each case's value arrives in the
  // same turn as the case.
  for (const Case& c : cases) {
    ASSERT_TRUE(nc_->PublishBody("t.text", "", c.body).ok());
    auto got = texts.Take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // These raw bytes include a zero and 0xff, and they must come back byte for byte.
  const Bytes raw = {0, 1, 0xff, 0x1f};
  ASSERT_TRUE(nc_->Publish("t.bytes", raw).ok());
  EXPECT_EQ(bytes.Take(), raw);

  // Encoding: text and bytes unchanged, a missing value as null.
  Inbox<std::string> seen;
  // A plain Subscribe does no decoding, so this handler shows exactly what Publish put on the
  // wire.
  ASSERT_TRUE(nc_->Subscribe("t.raw", [&](const Msg& m) { seen.Put(m.Data); }).ok());
  ASSERT_TRUE(nc_->Publish("t.raw", std::string("abc")).ok());
  // nullptr and an empty shared_ptr both encode as the literal null.
  ASSERT_TRUE(nc_->Publish("t.raw", nullptr).ok());
  ASSERT_TRUE(nc_->Publish("t.raw", std::shared_ptr<TestRec>()).ok());
  ASSERT_TRUE(nc_->Publish("t.raw", TestRec{"r", 7}).ok());
  ASSERT_TRUE(nc_->Publish("t.raw", std::vector<TestRec>{{"a", 1}, {"b", 2}}).ok());
  EXPECT_EQ(seen.Take(), "abc");
  EXPECT_EQ(seen.Take(), "null");
  EXPECT_EQ(seen.Take(), "null");
  EXPECT_EQ(seen.Take(), "{\"name\":\"r\",\"n\":7}");
  EXPECT_EQ(seen.Take(), "[{\"name\":\"a\",\"n\":1},{\"name\":\"b\",\"n\":2}]");
  // The raw handler does not inflate, so it still sees a gzip body, which gunzipData turns back
  // into "zip".
  ASSERT_TRUE(nc_->PublishGzip("t.raw", std::string("zip")).ok());
  auto zipped = seen.Take();
  ASSERT_TRUE(zipped.has_value());
  EXPECT_TRUE(IsGzip(*zipped));
  EXPECT_EQ(gunzipData(*zipped).value(), "zip");
}

TEST_F(BusTest, RecordBodies) {
  Inbox<TestRec> recs;
  ASSERT_TRUE(
      SubscribePayload<TestRec>(
          *nc_, "t.rec", [&](const std::string&, const std::string&, TestRec v) { recs.Put(v); })
          .ok());
  Inbox<std::shared_ptr<TestRec>> refs;
  ASSERT_TRUE(
      SubscribePayload<std::shared_ptr<TestRec>>(
          *nc_, "t.ref",
          [&](const std::string&, const std::string&, std::shared_ptr<TestRec> v) { refs.Put(v); })
          .ok());
  Inbox<std::vector<TestRec>> lists;
  ASSERT_TRUE(SubscribePayload<std::vector<TestRec>>(*nc_, "t.list",
                                                     [&](const std::string&, const std::string&,
                                                         std::vector<TestRec> v) { lists.Put(v); })
                  .ok());
  const TestRec good{"edge", 3};
  const std::string json = good.ToJSON();
  struct Case {
    std::string subject, body;
    bool delivered;
    std::string logged;  // on a dropped message
  };
  const Case cases[] = {
      {"t.rec", json, true, ""},
      {"t.rec", Gzip(json), true, ""},  // compressed and plain decode alike
      {"t.rec", "", false, "could not unmarshal JSON for subject t.rec into type"},
      {"t.rec", "{\"name\":", false, "could not unmarshal JSON for subject t.rec"},
      {"t.rec", std::string("\x1f\x8b\x08\x00garbage-garbage", 19), false, "gzip read: "},
      {"t.rec", Gzip(json).substr(0, 20), false, "gzip read: unexpected EOF"},
      {"t.rec", "\x1f\x8b", false, "gzip reader: "},
      // Inflating stops at 128 MiB (129 members of 1 MiB of zeros each).
      {"t.rec", Repeat(Gzip(std::string(size_t{1} << 20, '\0')), 129), false,
       "gzip read: decompressed body over 134217728 bytes"},
      {"t.ref", json, true, ""},
      {"t.ref", "null", true, ""},  // an empty reference
      {"t.list", "[" + json + "," + json + "]", true, ""},
      {"t.list", "null", true, ""},
      {"t.list", "{}", false, "could not unmarshal JSON for subject t.list"},
  };
  // Each case publishes its body and then a body known to decode ("[]" for lists, the good record
  // otherwise).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.body.substr(0, 20));
    ASSERT_TRUE(nc_->PublishBody(c.subject, "", c.body).ok());
    // A good message after it: when it arrives, a dropped one would have arrived before it.
    ASSERT_TRUE(nc_->PublishBody(c.subject, "", c.subject == "t.list" ? "[]" : json).ok());
    // The first Take yields the good record in both kinds of case. When the case is dropped, it is
    // the follow-up. When the case is delivered, it is the case itself, which decodes to the same
    // record, and a second Take then collects the follow-up.
    if (c.subject == "t.rec") {
      EXPECT_EQ(recs.Take(), good);
      if (c.delivered) {
        EXPECT_EQ(recs.Take(), good);
      }
    } else if (c.subject == "t.ref") {
      // Every t.ref case is delivered. The first value is the case itself: empty for "null", the
      // record otherwise. The second value is the follow-up.
      auto first = refs.Take();
      ASSERT_TRUE(first.has_value());
      if (c.body == "null") {
        EXPECT_EQ(*first, nullptr);
      } else {
        ASSERT_NE(*first, nullptr);
        EXPECT_EQ(**first, good);
      }
      ASSERT_TRUE(refs.Take().has_value());
    } else {
      // For a dropped list case, the first value is the "[]" follow-up and its size is not
      // checked. A "null" list decodes to size 0, and the two-record list decodes to size 2.
      auto first = lists.Take();
      ASSERT_TRUE(first.has_value());
      if (c.delivered) {
        EXPECT_EQ(first->size(), c.body == "null" ? 0u : 2u);
        ASSERT_TRUE(lists.Take().has_value());
      }
    }
    // Drain makes the dropped message's line visible before Has looks for it. Take then clears the
    // log for the next case.
    Log().Drain();
    if (!c.logged.empty()) {
      EXPECT_TRUE(Log().Has(c.logged));
    } else {
      EXPECT_FALSE(Log().Has("could not unmarshal"));
    }
    Log().Take();
  }
}

// Gzip bombs over the bus are refused with the one error of the bound, and inflating them never
// takes room beyond it: a bomb whose trailer states its size, or a small last member, takes
// none; one whose trailer lies takes at most the bound. A sound body within the bound is
// inflated into one allocation of its size, with no copies while it grows.
TEST_F(BusTest, GzipBombsTakeNoRoomBeyondTheBound) {
  // Without the hooks the peak cannot be measured, so the test is skipped rather than passed.
  if (!TrackAllocations()) {
    GTEST_SKIP() << "needs a sanitizer build's allocation hooks";
  }
  const std::string honest = testing::GzipZeros(size_t{256} << 20);
  // Its trailer states exactly the bound.
  const std::string forged =
      testing::GzipZeros(size_t{256} << 20, static_cast<uint32_t>(kMaxInflatedBody));
  // 129 members of 1 MiB of zeros each, one member beyond the 128 MiB bound.
  const std::string members = Repeat(Gzip(std::string(size_t{1} << 20, '\0')), 129);
  // A sound body that must arrive whole. Its room is text.size() + 1, which is one buffer of the
  // final size plus the string's terminator.
  const std::string text(size_t{10} << 20, 'x');
  Inbox<std::string> texts;
  ASSERT_TRUE(SubscribePayload<std::string>(*nc_, "t.bomb",
                                            [&](const std::string&, const std::string&,
                                                std::string v) { texts.Put(std::move(v)); })
                  .ok());
  const struct {
    std::string name;
    std::string body;
    // For example, the honest bomb would inflate to 256 MiB, yet no single allocation may exceed 2
    // MiB while it is refused.
    size_t room;  // the most one allocation may take while it is decoded
    bool refused;
  } cases[] = {
      {"trailer tells its size", honest, size_t{2} << 20, true},
      {"129 members of 1 MiB", members, size_t{3} << 20, true},
      {"trailer tells the bound", forged, kMaxInflatedBody + 1, true},
      {"10 MiB of text", Gzip(text), text.size() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Take();
    // The peak is reset and tracking is switched on after the bodies are built, so building them
    // does not count.
    largest = 0;
    tracking = true;
    ASSERT_TRUE(nc_->PublishBody("t.bomb", "", c.body).ok());
    ASSERT_TRUE(nc_->PublishBody("t.bomb", "", "after").ok());
    // For a refused bomb the first delivery is "after", which shows the bomb never reached the
    // handler. Exactly one line must carry the bound's error.
    auto first = texts.Take();
    ASSERT_TRUE(first.has_value());
    if (c.refused) {
      EXPECT_EQ(*first, "after");
      Log().Drain();
      int errors = 0;
      for (const std::string& line : Log().Take()) {
        errors += line.find(
                      "could not unmarshal JSON for subject t.bomb into type string: gzip "
                      "read: decompressed body over 134217728 bytes") != std::string::npos;
      }
      EXPECT_EQ(errors, 1);
    } else {
      EXPECT_EQ(*first, text);
      EXPECT_EQ(texts.Take(), "after");
    }
    // Tracking stops before the comparison, so only the publish, decode and delivery of this case
    // are measured.
    tracking = false;
    EXPECT_LE(largest.load(), c.room);
  }
}

// The shared records travel through their own field tables.
TEST_F(BusTest, SharedRecords) {
  // ds::Heartbeat travels by value, gzipped by reference, as "null" and as an undecodable "[1]".
  Inbox<std::shared_ptr<ds::Heartbeat>> beats;
  ASSERT_TRUE(SubscribePayload<std::shared_ptr<ds::Heartbeat>>(
                  *nc_, "r.hb",
                  [&](const std::string&, const std::string&, std::shared_ptr<ds::Heartbeat> v) {
                    beats.Put(v);
                  })
                  .ok());
  ds::Heartbeat hb;
  hb.UID = "edge-3";
  hb.Score = 0.5;
  ASSERT_TRUE(nc_->Publish("r.hb", hb).ok());
  auto got = beats.Take();
  ASSERT_TRUE(got.has_value() && *got != nullptr);
  EXPECT_EQ(**got, hb);
  ASSERT_TRUE(nc_->PublishGzip("r.hb", std::make_shared<ds::Heartbeat>(hb)).ok());
  got = beats.Take();
  ASSERT_TRUE(got.has_value() && *got != nullptr);
  EXPECT_EQ(**got, hb);
  // A body of "null" gives an empty reference, not a default record.
  ASSERT_TRUE(nc_->PublishBody("r.hb", "", "null").ok());
  got = beats.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  // "[1]" does not decode into the record. The good publish after it is the only value that
  // arrives, and the drop is confirmed by the logged line with the type name.
  ASSERT_TRUE(nc_->PublishBody("r.hb", "", "[1]").ok());
  ASSERT_TRUE(nc_->Publish("r.hb", hb).ok());
  ASSERT_TRUE(beats.Take().has_value());
  EXPECT_TRUE(Log()
                  .WaitFor("could not unmarshal JSON for subject r.hb into type *ds.Heartbeat: ")
                  .has_value());

  // A Message reply, as the version ping reads it.
  ASSERT_TRUE(nc_->Subscribe("r.ping",
                             [&](const Msg& m) {
                               // Replies on the request's reply subject. Request then decodes the
                               // JSON reply into the ds::Message target.
                               ds::Message reply;
                               reply.Version = "2.1";
                               reply.Valid = true;
                               (void)nc_->Publish(m.Reply, reply);
                             })
                  .ok());
  ds::Message msg;
  // Request needs a reply subject made by the caller, so a fresh one is generated from ReplyTo.
  ASSERT_TRUE(
      nc_->Request("r.ping", ds::Message{}, &msg, ReplyTo("router", "").Generate(), 10 * kSecond)
          .ok());
  EXPECT_EQ(msg.Version, "2.1");
  EXPECT_TRUE(msg.Valid);
}

TEST_F(BusTest, Request) {
  // Chooses the reply by request body: "zip" gets a gzipped record, "empty" gets an empty body,
  // and any other text is echoed inside a record.
  ASSERT_TRUE(nc_->Subscribe("svc.echo",
                             [&](const Msg& m) {
                               if (m.Data == "zip") {
                                 (void)nc_->PublishGzip(m.Reply, TestRec{"z", 9});
                               } else if (m.Data == "empty") {
                                 (void)nc_->PublishBody(m.Reply, "", "");
                               } else {
                                 (void)nc_->Publish(m.Reply, TestRec{m.Data, 1});
                               }
                             })
                  .ok());
  // Subscribed but never replying, so requests to it run into their time-out.
  ASSERT_TRUE(nc_->Subscribe("svc.silent", [](const Msg&) {}).ok());
  const ReplyAddress addr = ReplyTo("router", "");

  TestRec rec;
  std::string reply = addr.Generate();
  ASSERT_TRUE(nc_->Request("svc.echo", std::string("hi"), &rec, reply, 10 * kSecond).ok());
  EXPECT_EQ(rec, (TestRec{"hi", 1}));

  // The gzipped reply is inflated before it is decoded into rec.
  ASSERT_TRUE(
      nc_->Request("svc.echo", std::string("zip"), &rec, addr.Generate(), 10 * kSecond).ok());
  EXPECT_EQ(rec, (TestRec{"z", 9}));

  // An empty reply leaves the target as it was.
  ASSERT_TRUE(
      nc_->Request("svc.echo", std::string("empty"), &rec, addr.Generate(), 10 * kSecond).ok());
  EXPECT_EQ(rec, (TestRec{"z", 9}));

  // A Msg target takes the raw reply, so its Data is the JSON exactly as published.
  Msg raw;
  ASSERT_TRUE(nc_->Request("svc.echo", std::string("m"), &raw, addr.Generate(), 10 * kSecond).ok());
  EXPECT_EQ(raw.Data, TestRec({"m", 1}).ToJSON());

  reply = addr.Generate();
  // A 200 ms time-out keeps the test short. The error text names the reply subject, which is why
  // reply is kept.
  Status st = nc_->Request("svc.silent", std::string("x"), &rec, reply, kSecond / 5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "timeout waiting for reply on subject " + reply);

  // Nobody listens: an error, not an empty success.
  reply = addr.Generate();
  // With no subscriber on the subject, the error differs from the time-out text above.
  st = nc_->Request("svc.nobody", std::string("x"), &rec, reply, 10 * kSecond);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "no message received on reply subject " + reply);

  // The space makes the reply subject invalid, so subscribing to it fails before anything is
  // published.
  st = nc_->Request("svc.echo", std::string("x"), &rec, "bad subject", 10 * kSecond);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "error subscribing to reply subject bad subject");

  // No reply subscription is left behind.
  const std::string subs = ServerSubs();
  // After successful, timed-out and failed requests alike, the server holds no subscription with
  // the inbox prefix. The two left are svc.echo and svc.silent.
  EXPECT_NE(subs.find("svc.echo"), std::string::npos) << subs;
  EXPECT_EQ(subs.find(std::string(kInboxPrefix)), std::string::npos) << subs;
  EXPECT_EQ(nc_->NumSubscriptions(), 2);
}

TEST_F(BusTest, SubscriptionsAndConnection) {
  auto a = nc_->Subscribe("s.a", [](const Msg&) {});
  ASSERT_TRUE(a.ok());
  auto q = nc_->QueueSubscribe("s.q", "workers", [](const Msg&) {});
  ASSERT_TRUE(q.ok());
  auto sync = nc_->SubSync("s.sync");
  ASSERT_TRUE(sync.ok());
  // The asynchronous, queue and synchronous subscriptions are all counted.
  EXPECT_EQ(nc_->NumSubscriptions(), 3);
  ASSERT_TRUE(nc_->Publish("s.sync", std::string("one")).ok());
  auto m = (*sync)->NextMsg(10 * kSecond);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Data, "one");
  EXPECT_EQ(m->Subject, "s.sync");
  // Nothing more was published, so a 10 ms wait returns an error.
  EXPECT_FALSE((*sync)->NextMsg(kSecond / 100).ok());
  ASSERT_TRUE((*sync)->Unsubscribe().ok());
  ASSERT_TRUE((*a)->Unsubscribe().ok());
  // Three minus the two unsubscribed leaves only the queue subscription, which the server still
  // lists.
  EXPECT_EQ(nc_->NumSubscriptions(), 1);
  EXPECT_TRUE(ServerSubs().find("s.q") != std::string::npos);

  // A subscription whose handle is dropped stays active.
  Inbox<std::string> got;
  // The returned handle is discarded at once, yet deliveries continue.
  ASSERT_TRUE(nc_->Subscribe("s.kept", [&](const Msg& m) { got.Put(m.Data); }).ok());
  ASSERT_TRUE(nc_->Publish("s.kept", std::string("still")).ok());
  EXPECT_EQ(got.Take(), "still");

  // A handler that throws does not stop the subscription.
  ASSERT_TRUE(nc_->Subscribe("s.throw",
                             [&](const Msg& m) {
                               if (m.Data == "boom") {
                                 throw std::runtime_error("boom");
                               }
                               got.Put(m.Data);
                             })
                  .ok());
  ASSERT_TRUE(nc_->Publish("s.throw", std::string("boom")).ok());
  ASSERT_TRUE(nc_->Publish("s.throw", std::string("after")).ok());
  EXPECT_EQ(got.Take(), "after");

  EXPECT_TRUE(nc_->IsConnected());
  EXPECT_GT(nc_->MaxPayload(), 0);
  // At least four messages were sent here: one to s.sync, one to s.kept and two to s.throw.
  EXPECT_GE(nc_->Stats().OutMsgs, 4u);
  ASSERT_FALSE(nc_->Servers().empty());
  EXPECT_EQ(nc_->Servers()[0], server_->URL());
  // The default "_INBOX." prefix followed by 22 alphanumeric characters.
  EXPECT_TRUE(RE2::FullMatch(nc_->NewRespInbox(), R"(_INBOX\.[0-9A-Za-z]{22})"));

  // The connection's name as the server sees it.
  const std::string conns = ServerSubs();
  EXPECT_NE(conns.find("\"name\": \"" + ConnectionName("router-test") + "\""), std::string::npos)
      << conns;

  nc_->Close();
  // IsConnected answers from the state the connection's event handlers keep, which reads false
  // once Close has run. The log line waited for next is written on close.
  EXPECT_FALSE(nc_->IsConnected());
  EXPECT_TRUE(Log().WaitFor("Closed connection to NATS:").has_value());
  // Resetting nc_ makes TearDown skip a second Close.
  nc_.reset();
}

TEST_F(BusTest, SubscriberChain) {
  Subscriber chain = NewSubscriber(*nc_);
  auto noop = [](const std::string&, const std::string&, std::string) {};
  // The invalid middle subject fails. AddPayload then returns early, so c.three is never
  // subscribed, and only c.one is logged, kept and counted.
  chain.AddPayload<std::string>("c.one", noop)
      .AddPayload<std::string>("c two", noop)  // not a valid subject
      .AddPayload<std::string>("c.three", noop);
  ASSERT_FALSE(chain.Err().ok());
  ASSERT_EQ(chain.Subscriptions().size(), 1u);
  EXPECT_EQ(chain.Subscriptions()[0]->Subject(), "c.one");
  Log().Drain();
  EXPECT_TRUE(Log().Has("subscribed to: c.one"));
  EXPECT_FALSE(Log().Has("subscribed to: c two"));
  EXPECT_FALSE(Log().Has("subscribed to: c.three"));
  EXPECT_EQ(nc_->NumSubscriptions(), 1);
}

}  // namespace
}  // namespace helmix::cnats
