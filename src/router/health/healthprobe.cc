#include "src/router/health/healthprobe.h"

#include <simdjson.h>

#include <algorithm>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <tuple>
#include <vector>

#include "pkg/ds/codec.h"
#include "pkg/helpers/rlimit.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"

namespace helmix::reqrouter {

namespace asio = boost::asio;

namespace {

constexpr ds::Duration kDefaultInterval{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};
constexpr ds::Duration kDefaultTimeout{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CleanRooted(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) {
      j = p.size();
    }
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) {
    out += "/" + s;
  }
  return out.empty() ? "/" : out;
}

bool SameDomains(const HealthProbe::ActiveDomains& a, const HealthProbe::ActiveDomains& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return *a == *b;
}

// Bodies up to this size are decoded on the io thread with the thread's own parser; larger
// ones on the worker pool with a parser of their own, never the shared one of large
// configurations (a node's answer must not queue behind a deployment, nor the probes of one
// io thread behind a node's multi-megabyte list).
constexpr std::size_t kInlineDecodeBytes = 1 << 20;

Status DecodeHealthDoc(std::string_view body, ds::HealthCheckResponse& doc) {
  if (body.size() <= kInlineDecodeBytes) {
    return ds::FromJSON(body, doc);
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto e = parser.parse(body.data(), body.size()).get(root)) {
    return ds::codec::SyntaxError(e);
  }
  return ds::codec::ReadValue(root, doc, "");
}

// A body that may hold a JSON object: its first byte after a byte-order mark and white space
// opens one.
bool MayBeObject(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
  }
  std::size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && body[i] == '{';
}

// Clamps a window size or threshold that the records carry as 64 bits.
void ClampWindowField(int64_t& v, const char* what) {
  if (v > kMaxWindowSize) {
    log::Error("health check %s %d is above %d, using %d", what, v, kMaxWindowSize, kMaxWindowSize);
    v = kMaxWindowSize;
  } else if (v < -kMaxWindowSize) {
    log::Error("health check %s %d is below %d, using %d", what, v, -kMaxWindowSize,
               -kMaxWindowSize);
    v = -kMaxWindowSize;
  }
}

}  // namespace

// ---- domain sets ----

DomainSet::DomainSet(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::size_t total = 0;
  for (const auto& n : names) {
    total += n.size();
  }
  arena_.reserve(total);
  ends_.reserve(names.size());
  for (const auto& n : names) {
    arena_ += n;
    ends_.push_back(static_cast<uint32_t>(arena_.size()));
  }
}

std::string_view DomainSet::At(std::size_t i) const {
  uint32_t b = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(arena_).substr(b, ends_[i] - b);
}

bool DomainSet::Contains(std::string_view fqdn) const {
  std::size_t lo = 0, hi = ends_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = At(mid).compare(fqdn);
    if (c == 0) {
      return true;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

std::vector<std::string> DomainSet::Names() const {
  std::vector<std::string> out;
  out.reserve(ends_.size());
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    out.emplace_back(At(i));
  }
  return out;
}

// ---- the cap on attempts in flight ----

bool AttemptGate::Enter(std::function<void()> wake) {
  MutexLock l(mu_);
  if (inFlight_ < cap_) {
    ++inFlight_;
    return true;
  }
  waiting_.push_back(std::move(wake));
  return false;
}

namespace {
// The gate whose Leave runs on this thread, and the leaves its woken waiters handed back.
thread_local const AttemptGate* leavingGate = nullptr;
thread_local std::size_t leavesHandedBack = 0;
}  // namespace

void AttemptGate::Leave() {
  // A woken waiter that no longer wants the place (its probe stopped while it waited) calls
  // Leave from inside its wake. That call is only counted here and handled by the loop below,
  // so a long run of such waiters does not nest one call per waiter on the stack.
  if (leavingGate == this) {
    ++leavesHandedBack;
    return;
  }
  const AttemptGate* outerGate = leavingGate;
  const std::size_t outerLeaves = leavesHandedBack;
  leavingGate = this;
  leavesHandedBack = 1;
  while (leavesHandedBack > 0) {
    --leavesHandedBack;
    std::function<void()> next;
    {
      MutexLock l(mu_);
      if (waitHead_ < waiting_.size() && inFlight_ <= cap_) {
        // The place passes to the first waiter; the count stays.
        next = std::move(waiting_[waitHead_++]);
        if (waitHead_ == waiting_.size()) {
          waiting_.clear();
          waitHead_ = 0;
        } else if (waitHead_ > 64 && waitHead_ * 2 > waiting_.size()) {
          waiting_.erase(waiting_.begin(),
                         waiting_.begin() + static_cast<std::ptrdiff_t>(waitHead_));
          waitHead_ = 0;
        }
      } else {
        --inFlight_;
      }
    }
    if (next) {
      next();
    }
  }
  leavingGate = outerGate;
  leavesHandedBack = outerLeaves;
}

void AttemptGate::SetCap(std::size_t cap) {
  std::vector<std::function<void()>> woken;
  {
    MutexLock l(mu_);
    cap_ = std::max<std::size_t>(cap, 1);
    while (inFlight_ < cap_ && waitHead_ < waiting_.size()) {
      ++inFlight_;
      woken.push_back(std::move(waiting_[waitHead_++]));
    }
    if (waitHead_ == waiting_.size()) {
      waiting_.clear();
      waitHead_ = 0;
    }
  }
  for (auto& w : woken) {
    w();
  }
}

std::size_t AttemptGate::Cap() const {
  MutexLock l(mu_);
  return cap_;
}

std::size_t AttemptGate::InFlight() const {
  MutexLock l(mu_);
  return inFlight_;
}

std::size_t AttemptGate::Waiting() const {
  MutexLock l(mu_);
  return waiting_.size() - waitHead_;
}

std::size_t AttemptCapForLimit(uint64_t soft_limit) {
  return static_cast<std::size_t>(std::max<uint64_t>(16, soft_limit / 2));
}

AttemptGate& ProbeAttemptGate() {
  static AttemptGate* gate = [] {
    auto lim = CurrentNoFileLimit();
    return new AttemptGate(AttemptCapForLimit(lim.ok() ? lim->soft : 1024));
  }();  // never destroyed: io threads may still leave it while the process exits
  return *gate;
}

ProbeLoopStats& ProbeStats() {
  static ProbeLoopStats stats;
  return stats;
}

void ApplyDefaults(ds::HealthCheck& hc) {
  ClampWindowField(hc.HealthCheckWindowSize, "window size");
  ClampWindowField(hc.HealthCheckThreshold, "threshold");
  if (hc.HealthCheckWindowSize < 0) {
    log::Error("health check window size %d is negative, using 6", hc.HealthCheckWindowSize);
    hc.HealthCheckWindowSize = 6;
  }
  if (hc.HealthCheckWindowSize == 0) {
    hc.HealthCheckWindowSize = 6;
  }
  if (hc.HealthCheckThreshold == 0) {
    hc.HealthCheckThreshold = 3;
  }
  if (hc.HealthCheckPath.empty()) {
    hc.HealthCheckPath = "/";
  }
  if (hc.HealthCheckMethod.empty()) {
    hc.HealthCheckMethod = "GET";
  }
  if (hc.HealthCheckInterval.ns == 0) {
    hc.HealthCheckInterval = kDefaultInterval;
  }
  if (hc.HealthCheckTimeout.ns < 0) {
    log::Error("health check time-out %d is negative, using 5s", hc.HealthCheckTimeout.ns);
    hc.HealthCheckTimeout = kDefaultTimeout;
  }
  if (hc.HealthCheckTimeout.ns == 0) {
    hc.HealthCheckTimeout = kDefaultTimeout;
  }
  if (hc.HealthCheckStatus == 0) {
    hc.HealthCheckStatus = 200;
  }
  if (hc.HealthCheckHeaders.IsNull()) {
    hc.HealthCheckHeaders.SetPresent();
  }
  static const std::pair<std::string, std::string> kDefaults[] = {
      {"Accept", std::string(kHealthJSONType)}, {"Accept-Encoding", "gzip"}};
  for (const auto& [name, value] : kDefaults) {
    if (hc.HealthCheckHeaders.find(name) == hc.HealthCheckHeaders.end()) {
      hc.HealthCheckHeaders.emplace(name, value);
    }
  }
}

namespace {

// Feeds the probe key's bytes to `out` (anything with Update(string_view)) field by field.
template <typename Out>
void WriteProbeKey(Out& out, std::string_view base_url, std::string_view domain,
                   const ds::HealthCheck& hc) {
  const std::string_view nul("\0", 1);
  auto field = [&](std::string_view v) {
    out.Update(v);
    out.Update(nul);
  };
  auto number = [&](int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    field(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  };
  field(base_url);
  field(domain);
  field(hc.HealthCheckMethod);
  field(hc.HealthCheckPath);
  number(hc.HealthCheckStatus);
  number(hc.HealthCheckWindowSize);
  number(hc.HealthCheckThreshold);
  number(hc.HealthCheckInterval.ns);
  number(hc.HealthCheckTimeout.ns);
  field(hc.HealthCheckVerifyTLS ? "true" : "false");
  for (const auto& [name, value] : hc.HealthCheckHeaders) {  // ascending byte order
    out.Update(name);
    out.Update("=");
    field(value);
  }
}

struct KeyText {
  void Update(std::string_view v) { text.append(v); }
  std::string text;
};

}  // namespace

std::string ProbeKey(std::string_view base_url, std::string_view domain,
                     const ds::HealthCheck& hc) {
  KeyText k;
  k.text.reserve(160);
  WriteProbeKey(k, base_url, domain, hc);
  return std::move(k.text);
}

std::chrono::nanoseconds ProbePhase(uint64_t key_hash, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) {
    return std::chrono::nanoseconds(0);
  }
  // The finaliser of splitmix64: FNV-1a's low bits alone spread poorly.
  uint64_t z = key_hash + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // One of 256 places (or every millisecond of a shorter interval): probes of one place fire
  // together and share their io threads' wake-ups, a burst of a 256th of the fleet at most.
  const int64_t places = std::clamp<int64_t>(interval.count() / 1'000'000, 1, 256);
  const int64_t place = static_cast<int64_t>(z % static_cast<uint64_t>(places));
  return std::chrono::nanoseconds(interval.count() / places * place);
}

uint64_t ProbeKeyHash(std::string_view base_url, std::string_view domain,
                      const ds::HealthCheck& hc) {
  Fnv1a64Hasher h;
  WriteProbeKey(h, base_url, domain, hc);
  return h.Sum();
}

std::string ProbeKeyForLog(const std::string& key) {
  // Fields 1 to 10 stand before the tenth NUL; the headers follow as name=value NUL. The log
  // form separates the fields by "|", hides header values and writes other control bytes as
  // \xNN, so that a key is one printable run on its line.
  std::string out;
  out.reserve(key.size());
  int field = 0;
  std::size_t pos = 0;
  while (pos < key.size()) {
    std::size_t end = key.find('\0', pos);
    std::string_view entry(key.data() + pos, (end == std::string::npos ? key.size() : end) - pos);
    if (field >= 10) {
      entry = entry.substr(0, entry.find('='));
    }
    for (unsigned char ch : entry) {
      if (ch < 0x20 || ch == 0x7f || ch == '|') {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[ch >> 4];
        out += kHex[ch & 0xf];
      } else {
        out += static_cast<char>(ch);
      }
    }
    if (field >= 10) {
      out += "=[hidden]";
    }
    if (end == std::string::npos) {
      break;
    }
    ++field;
    pos = end + 1;
    if (pos < key.size()) {
      out += '|';
    }
  }
  return out;
}

HealthJSON ParseHealthJSON(const std::string& body, const std::string& content_type) {
  HealthJSON out;
  std::string_view mt = TrimSpace(std::string_view(content_type).substr(0, content_type.find(';')));
  bool declared = EqualFoldASCII(mt, kHealthJSONType);
  if (!declared && !MayBeObject(body)) {
    return out;  // not a JSON object: nothing to decode
  }
  ProbeStats().healthDecodes.fetch_add(1, std::memory_order_relaxed);
  bool decoded = DecodeHealthDoc(body, out.doc).ok();
  if (declared) {
    out.isJSON = true;
    out.parsed = decoded;
    return out;
  }
  if (decoded && out.doc.Version > 0 &&
      (out.doc.Status == "down" || out.doc.Status == "healthy" ||
       out.doc.Status == "maintenance")) {
    out.isJSON = true;
    out.parsed = true;
  }
  return out;
}

Result<std::string> JoinURLPath(const std::string& base, const std::string& path) {
  std::size_t scheme = base.find("://");
  if (scheme == std::string::npos) {
    return Error(Sprintf("parse %q: missing protocol scheme", base));
  }
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7f) {
      return Error(Sprintf("parse %q: net/url: invalid control character in URL", base));
    }
  }
  std::size_t path_at = base.find_first_of("/?#", scheme + 3);
  std::string prefix = base.substr(0, path_at);
  std::string rest = path_at == std::string::npos ? std::string() : base.substr(path_at);
  std::size_t q = rest.find_first_of("?#");
  std::string base_path = rest.substr(0, q);
  std::string suffix = q == std::string::npos ? std::string() : rest.substr(q);
  std::string joined = CleanRooted(base_path + "/" + path);
  if (!path.empty() && path.back() == '/' && joined.back() != '/') {
    joined += '/';
  }
  return prefix + joined + suffix;
}

// ---- the loop ----

// What one health answer says, decoded once per distinct body.
struct HealthProbe::Decoded {
  bool isJSON = false;
  bool parsed = false;
  std::string status;
  double mbps = 0;
  double maxMbps = 0;
  double score = 0;
  ActiveDomains domains;  // null: the document had no list
};

// A steady timer bound to its io_context's own executor: a third smaller than the type-erased
// asio::steady_timer, and so is each armed wait.
using ProbeTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                              asio::wait_traits<std::chrono::steady_clock>,
                                              asio::io_context::executor_type>;

// The loops of one io context whose ticks fall on the same moments (one interval, one phase)
// share one timer: they fire together anyway, and a timer with its armed wait would be a fifth
// of each probe's memory. A place is used on its context's thread only (each context of an
// IoPool runs on one thread). Its armed wait owns it, and it owns its loops until they are
// cancelled; a place without loops ends at its next tick.
struct HealthProbe::TickPlace : std::enable_shared_from_this<TickPlace> {
  using Clock = std::chrono::steady_clock;

  TickPlace(asio::io_context& c, std::chrono::nanoseconds period, std::chrono::nanoseconds phase)
      : timer(c.get_executor()), interval(period) {
    auto now = Clock::now();
    phase0 = Clock::time_point{} + phase;
    while (phase0 > now) {
      phase0 -= interval;  // a clock younger than the phase
    }
  }

  // The place of (interval, phase) on the calling thread's context; made when there is none.
  static std::shared_ptr<TickPlace> For(asio::io_context& c, std::chrono::nanoseconds interval,
                                        std::chrono::nanoseconds phase) {
    thread_local std::map<std::tuple<asio::io_context*, int64_t, int64_t>, std::weak_ptr<TickPlace>>
        places;
    std::weak_ptr<TickPlace>& w = places[{&c, interval.count(), phase.count()}];
    std::shared_ptr<TickPlace> p = w.lock();
    if (!p) {
      p = std::make_shared<TickPlace>(c, interval, phase);
      w = p;
    }
    return p;
  }

  // The loop's first tick is the first of the place that lies at least one interval ahead.
  void Add(const std::shared_ptr<Run>& run);
  void Remove(Run& run);

  void Arm() {
    auto now = Clock::now();
    // Fixed phase: the next tick lies on phase0 + k * interval; missed ticks are skipped.
    uint64_t next = k + 1;
    if (now > phase0) {
      uint64_t passed = static_cast<uint64_t>((now - phase0) / interval);
      next = std::max(next, passed + 1);
    }
    k = next;
    due = phase0 + interval * static_cast<int64_t>(k);
    armed = true;
    timer.expires_at(due);
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->OnTick(ec); });
  }

  void OnTick(const boost::system::error_code& ec);

  ProbeTimer timer;
  std::chrono::nanoseconds interval;
  Clock::time_point phase0;
  Clock::time_point due;
  uint64_t k = 0;
  bool armed = false;
  std::vector<std::shared_ptr<Run>> runs;
};

struct HealthProbe::Run : std::enable_shared_from_this<Run> {
  Run(asio::io_context& c, std::weak_ptr<HealthProbe> p, std::chrono::nanoseconds period,
      uint64_t key_hash)
      : ioc(c), probe(std::move(p)), interval(period), phase(ProbePhase(key_hash, period)) {}

  void Begin() {
    if (stopped.load()) {
      return;  // stopped before its batch was flushed
    }
    TickPlace::For(ioc, interval, phase)->Add(shared_from_this());
  }

  // One tick of the loop's place, due at `tick`.
  void OnTick(std::chrono::steady_clock::time_point tick) {
    if (stopped.load()) {
      return;
    }
    due = tick;
    const int64_t late_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - due)
                                .count();
    int64_t late = late_us;
    int bucket = 0;
    while (late > 1 && bucket < 31) {
      late >>= 1;
      ++bucket;
    }
    ProbeStats().lateUs[bucket].fetch_add(1, std::memory_order_relaxed);
    ProbeStats().lateSumUs.fetch_add(static_cast<uint64_t>(std::max<int64_t>(late_us, 0)),
                                     std::memory_order_relaxed);
    if (busy) {
      // One tick waits while an attempt runs or waits for a place; further ticks are dropped.
      if (pending || waitingGate) {
        ProbeStats().ticksDropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        pending = true;
      }
    } else {
      TryStart();
    }
  }

  // Starts an attempt when the process's cap allows; otherwise this tick waits for a place.
  void TryStart() {
    busy = true;
    std::function<void()> wake = [w = weak_from_this()] {
      if (auto self = w.lock()) {
        asio::post(self->ioc, [self] { self->OnPlace(); });
      } else {
        ProbeAttemptGate().Leave();
      }
    };
    if (ProbeAttemptGate().Enter(std::move(wake))) {
      StartAttempt();
      return;
    }
    waitingGate = true;
    ProbeStats().gateWaits.fetch_add(1, std::memory_order_relaxed);
  }

  void OnPlace() {
    waitingGate = false;
    StartAttempt();
  }

  // Holds a place under the cap.
  void StartAttempt() {
    auto p = probe.lock();
    if (!p || stopped.load() || !p->Attempt(shared_from_this())) {
      ProbeAttemptGate().Leave();
      busy = false;
      return;
    }
    ProbeStats().attempts.fetch_add(1, std::memory_order_relaxed);
  }

  void OnResult(HTTPResult r) {
    inflight = RequestHandle();
    // The connection is closed before the result arrives: the place is free again.
    ProbeAttemptGate().Leave();
    auto p = probe.lock();
    if (!p || stopped.load()) {
      busy = false;
      return;
    }
    p->Intake(shared_from_this(), std::move(r), [self = shared_from_this()] { self->Done(); });
  }

  void Done() {
    busy = false;
    if (pending && !stopped.load()) {
      pending = false;
      TryStart();
    }
  }

  void Cancel() {
    if (place != nullptr) {
      place->Remove(*this);
    }
    inflight.Cancel();
  }

  asio::io_context& ioc;
  std::weak_ptr<HealthProbe> probe;
  std::chrono::nanoseconds interval;
  std::atomic<bool> stopped{false};
  // io thread only:
  std::chrono::nanoseconds phase;
  // The place that ticks the loop (it owns the loop meanwhile) and the loop's index in it.
  TickPlace* place = nullptr;
  std::size_t placeAt = 0;
  // The tick being handled, or before the first one that tick: earlier ticks of the place
  // pass the loop by.
  std::chrono::steady_clock::time_point due;
  bool busy = false;  // an attempt runs, waits for a place, or its answer is being taken in
  bool pending = false;
  bool waitingGate = false;
  RequestHandle inflight;
  // The last health JSON answer taken in: an equal one is not decoded again. Only health JSON
  // is remembered; other answers hold nothing here.
  struct Memo {
    std::size_t hash = 0;
    std::size_t size = 0;
    std::string contentType;
    std::shared_ptr<const Decoded> decoded;
  };
  std::unique_ptr<Memo> memo;
};

void HealthProbe::TickPlace::Add(const std::shared_ptr<Run>& run) {
  const auto first = Clock::now() + interval;
  const auto ticks = (first - phase0 + interval - std::chrono::nanoseconds(1)) / interval;
  run->due = phase0 + interval * ticks;
  run->place = this;
  run->placeAt = runs.size();
  runs.push_back(run);
  if (!armed) {
    Arm();
  }
}

void HealthProbe::TickPlace::Remove(Run& run) {
  if (run.place != this) {
    return;
  }
  const std::size_t at = run.placeAt;
  run.place = nullptr;
  if (at + 1 != runs.size()) {
    runs[at] = std::move(runs.back());
    runs[at]->placeAt = at;
  }
  runs.pop_back();
}

void HealthProbe::TickPlace::OnTick(const boost::system::error_code& ec) {
  armed = false;
  if (ec) {
    return;
  }
  // A loop removes itself only from a handler of its own (Cancel), never during this walk.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = *runs[i];
    if (run.due <= due) {
      run.OnTick(due);
    }
  }
  if (!runs.empty()) {
    Arm();
  }
}

std::shared_ptr<const ProbeSettings> MakeProbeSettings(std::string base_url, ds::HealthCheck hc) {
  ApplyDefaults(hc);
  return std::make_shared<const ProbeSettings>(ProbeSettings{std::move(base_url), std::move(hc)});
}

std::shared_ptr<HealthProbe> HealthProbe::Make(IoPool& io, WorkerPool& workers, Outbound& out) {
  return std::make_shared<HealthProbe>(MakeKey{}, io, workers, out);
}

HealthProbe::HealthProbe(MakeKey, IoPool& io, WorkerPool& workers, Outbound& out)
    : io_(io), workers_(workers), out_(out) {
  published_.Store(std::make_unique<Published>());
}

HealthProbe::~HealthProbe() {
  std::shared_ptr<Run> run;
  {
    MutexLock l(mu_);
    run = std::move(run_);
  }
  if (run) {
    run->stopped.store(true);
    asio::post(run->ioc, [run] { run->Cancel(); });
  }
}

void StatusChanges::Queue(std::weak_ptr<HealthProbe> p) {
  {
    MutexLock l(mu_);
    queued_.push_back(std::move(p));
  }
  raised_.store(true);
}

void StatusChanges::RaiseAll() {
  all_.store(true);
  raised_.store(true);
}

bool StatusChanges::Take(bool& all, std::vector<std::weak_ptr<HealthProbe>>& probes) {
  if (!raised_.exchange(false)) {
    return false;
  }
  all = all_.exchange(false);
  MutexLock l(mu_);
  probes.swap(queued_);
  queued_.clear();
  return true;
}

void HealthProbe::MarkStatusChanged() {
  if (marked_.load(std::memory_order_relaxed) || marked_.exchange(true)) {
    return;
  }
  if (std::shared_ptr<StatusChanges> c = changes_.load()) {
    c->Queue(weak_from_this());
  }
}

void HealthProbe::SetStatusChanges(std::shared_ptr<StatusChanges> c) {
  changes_.store(std::move(c));
  // Whatever was marked before is covered: a new probe of an endpoint changes its domains,
  // and the endpoint reports all its entries once.
  marked_.store(false);
}

void HealthProbe::AttachWindowLocked() {
  if (window_) {
    window_->SetObserver(weak_from_this());
  }
}

void HealthProbe::PublishLocked() {
  auto p = std::make_unique<Published>();
  p->running = window_ && window_->Healthy();
  p->active = activeDomains_;
  published_.Store(std::move(p));
}

void HealthProbe::Init(const std::string& base_url, const ProbeDomain* domain,
                       const std::shared_ptr<ds::HealthCheck>& hc, EndpointOwner* rh,
                       const std::shared_ptr<ProbedEndpoint>& ep) {
  ApplyDefaults(*hc);
  Init(std::make_shared<const ProbeSettings>(ProbeSettings{base_url, *hc}), domain, rh, ep);
}

void HealthProbe::Init(std::shared_ptr<const ProbeSettings> settings, const ProbeDomain* domain,
                       EndpointOwner* rh, const std::shared_ptr<ProbedEndpoint>& ep) {
  Stop();
  rh_.store(rh);
  const std::string& base_url = settings->baseURL;
  {
    MutexLock t(mu_);
    if (domain != nullptr) {
      dom_ = domain->FQDN;
    }
    conf_ = std::move(settings);
    ep_ = ep;
    hasEndpoint_ = ep != nullptr;
    stopDone_ = false;
  }
  SetGrace(false);
  if (ep) {
    log::Debug("Init probe for %s for %s", ep->ProbeName(), base_url);
  } else {
    log::Debug("Init (external) probe for %s", base_url);
  }
  MutexLock g(mu_);
  activeDomains_ = nullptr;
  const ds::HealthCheck& hc = conf_->hc;
  int size = static_cast<int>(hc.HealthCheckWindowSize);
  int threshold = static_cast<int>(hc.HealthCheckThreshold);
  if (window_) {
    window_ = ProbeWindow::Resize(window_, size, threshold);
  } else {
    window_ = std::make_shared<ProbeWindow>(size, threshold, hc.HealthCheckStartHealthy);
  }
  AttachWindowLocked();
  PublishLocked();
  MarkStatusChanged();
}

void HealthProbe::Start() {
  MutexLock t(mu_);
  if (started_.load() != 0) {
    return;
  }
  started_.store(NowUnixNano());
  if (stopDone_ || !conf_) {
    // A stopped probe is not re-armed until the next Init.
    return;
  }
  if (conf_->hc.HealthCheckInterval.ns <= 0) {
    log::Warning("Health probe interval <= 0, not starting probe.");
    return;
  }
  auto run = std::make_shared<Run>(io_.Next(), weak_from_this(),
                                   std::chrono::nanoseconds(conf_->hc.HealthCheckInterval.ns),
                                   ProbeKeyHash(conf_->baseURL, dom_, conf_->hc));
  run_ = run;
  if (ProbeStartBatch* batch = ProbeStartBatch::Current()) {
    batch->runs_.push_back(std::move(run));
    return;
  }
  asio::post(run->ioc, [run] { run->Begin(); });
}

namespace {
thread_local ProbeStartBatch* currentBatch = nullptr;
}  // namespace

ProbeStartBatch::ProbeStartBatch() : outer_(currentBatch) { currentBatch = this; }

ProbeStartBatch::~ProbeStartBatch() {
  Flush();
  currentBatch = outer_;
}

ProbeStartBatch* ProbeStartBatch::Current() { return currentBatch; }

void ProbeStartBatch::Flush() {
  using Run = HealthProbe::Run;
  std::map<asio::io_context*, std::vector<std::shared_ptr<Run>>> byContext;
  for (auto& r : runs_) {
    auto run = std::static_pointer_cast<Run>(std::move(r));
    byContext[&run->ioc].push_back(std::move(run));
  }
  runs_.clear();
  // In slices, so that no handler of a context waits long behind the arming of its timers.
  constexpr std::size_t kSlice = 512;
  for (auto& [ioc, runs] : byContext) {
    for (std::size_t at = 0; at < runs.size(); at += kSlice) {
      std::vector<std::shared_ptr<Run>> slice(
          std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(at)),
          std::make_move_iterator(runs.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(runs.size(), at + kSlice))));
      asio::post(*ioc, [slice = std::move(slice)] {
        for (const auto& run : slice) {
          run->Begin();
        }
      });
    }
  }
}

void HealthProbe::Stop() {
  std::shared_ptr<Run> run;
  {
    MutexLock t(mu_);
    if (stopDone_) {
      return;
    }
    stopDone_ = true;
    run = std::move(run_);
    if (run) {
      run->stopped.store(true);
    }
    started_.store(0);
  }
  if (run) {
    asio::post(run->ioc, [run] { run->Cancel(); });
  }
}

bool HealthProbe::Stopped() const {
  MutexLock t(mu_);
  return stopDone_;
}

bool HealthProbe::Attempt(const std::shared_ptr<Run>& run) {
  // Runs on the loop's io thread. The request starts under the probe's lock, so that once
  // Stop has returned the loop sends nothing more through the Outbound, whose owner may then
  // let it go; a loop stopped meanwhile sends nothing.
  MutexLock t(mu_);
  if (run->stopped.load() || run_ != run) {
    return false;
  }
  const ds::HealthCheck& hc = conf_->hc;
  HTTPRequest req;
  req.tlsCheck = hc.HealthCheckVerifyTLS;
  req.method = hc.HealthCheckMethod;
  req.timeout = std::chrono::nanoseconds(hc.HealthCheckTimeout.ns);
  req.host = dom_;
  req.headers.assign(hc.HealthCheckHeaders.begin(), hc.HealthCheckHeaders.end());
  auto url = JoinURLPath(conf_->baseURL, hc.HealthCheckPath);
  if (!url.ok()) {
    log::Error("cannot join health check base url and path: %v", url.error());
    req.url = conf_->baseURL + hc.HealthCheckPath;
  } else {
    req.url = std::move(*url);
  }
  run->inflight =
      out_.DoAsync(run->ioc, std::move(req), [run](HTTPResult r) { run->OnResult(std::move(r)); });
  return true;
}

void HealthProbe::Intake(const std::shared_ptr<Run>& run, HTTPResult r,
                         std::function<void()> done) {
  int64_t expected = 0;
  {
    MutexLock t(mu_);
    if (run->stopped.load() || run_ != run) {
      done();
      return;
    }
    expected = conf_->hc.HealthCheckStatus;
  }
  if (r.error || r.status != expected) {
    Apply(run, r, nullptr);
    done();
    return;
  }
  // A node answers the same health JSON most of the time: an equal body is not decoded
  // again, and its domain set is the one already held.
  std::optional<std::size_t> hash;
  if (run->memo) {
    hash = std::hash<std::string_view>{}(r.body);
    const Run::Memo& m = *run->memo;
    if (*hash == m.hash && r.body.size() == m.size && r.contentType == m.contentType) {
      Apply(run, r, m.decoded);
      done();
      return;
    }
  }
  auto remember = [](Run& rn, std::optional<std::size_t> h, const HTTPResult& res,
                     std::shared_ptr<const Decoded> d) {
    if (!d->isJSON) {
      rn.memo.reset();
      return;
    }
    if (!rn.memo) {
      rn.memo = std::make_unique<Run::Memo>();
    }
    rn.memo->hash = h ? *h : std::hash<std::string_view>{}(res.body);
    rn.memo->size = res.body.size();
    rn.memo->contentType = res.contentType;
    rn.memo->decoded = std::move(d);
  };
  if (r.body.size() <= kInlineDecodeBytes) {
    auto d = Decode(r.body, r.contentType);
    remember(*run, hash, r, d);
    Apply(run, r, d);
    done();
    return;
  }
  auto res = std::make_shared<HTTPResult>(std::move(r));
  workers_.Post(
      [self = shared_from_this(), run, res, hash, remember, done = std::move(done)]() mutable {
        auto d = Decode(res->body, res->contentType);
        asio::post(run->ioc, [self, run, res, hash, remember, d, done = std::move(done)] {
          remember(*run, hash, *res, d);
          res->body.clear();
          self->Apply(run, *res, d);
          done();
        });
      });
}

std::shared_ptr<const HealthProbe::Decoded> HealthProbe::Decode(const std::string& body,
                                                                const std::string& content_type) {
  // Answers without a decoded document share one object each: they carry nothing of their own.
  static const auto* plain = new std::shared_ptr<const Decoded>(std::make_shared<Decoded>());
  static const auto* unparsed = new std::shared_ptr<const Decoded>([] {
    auto d = std::make_shared<Decoded>();
    d->isJSON = true;
    return d;
  }());
  HealthJSON h = ParseHealthJSON(body, content_type);
  if (!h.parsed) {
    return h.isJSON ? *unparsed : *plain;
  }
  auto d = std::make_shared<HealthProbe::Decoded>();
  d->isJSON = h.isJSON;
  d->parsed = true;
  d->status = std::move(h.doc.Status);
  d->mbps = h.doc.Mbps;
  d->maxMbps = h.doc.MaxMbps;
  d->score = h.doc.Score;
  if (!h.doc.Domains.IsNull()) {
    std::vector<std::string> names = std::move(h.doc.Domains);
    d->domains = std::make_shared<const DomainSet>(std::move(names));
  }
  return d;
}

void HealthProbe::Apply(const std::shared_ptr<Run>& run, const HTTPResult& r,
                        const std::shared_ptr<const Decoded>& d) {
  std::shared_ptr<ProbedEndpoint> ep;
  {
    MutexLock t(mu_);
    if (!ApplyLocked(run, r, d.get(), ep)) {
      return;
    }
  }
  // The grace check queues after the probe's lock is released: SetGrace takes the
  // endpoint's grace lock before its probe lock.
  if (ep && ep->GetGrace()) {
    ep->QueueVerifyGrace();
  }
}

bool HealthProbe::ApplyLocked(const std::shared_ptr<Run>& run, const HTTPResult& r,
                              const Decoded* d, std::shared_ptr<ProbedEndpoint>& ep) {
  if (run->stopped.load() || run_ != run) {
    return false;
  }
  ep = hasEndpoint_ ? ep_.lock() : nullptr;
  if (hasEndpoint_ && !ep) {
    return false;  // the endpoint is gone
  }
  const ds::HealthCheck& hc = conf_->hc;
  bool healthy = false;
  bool is_json = false;
  bool maintenance = false;
  bool resort = false;
  ActiveDomains old_active = activeDomains_;
  std::string old_error = std::move(lastError_);
  lastError_.clear();
  if (r.error) {
    lastError_ = Sprintf("Error: %v, Status: %d", *r.error, r.status);
  } else if (r.status == hc.HealthCheckStatus && d != nullptr) {
    is_json = d->isJSON;
    if (!d->isJSON) {
      healthy = true;
      activeDomains_ = nullptr;
    } else if (d->parsed) {
      healthy = d->status == "healthy";
      maintenance = d->status == "maintenance";
      if (ep) {
        ep->SetUtilizationLimit(d->maxMbps);
        if (d->mbps != ep->GetUtilization() || d->score != ep->GetUtilizationScore()) {
          ep->SetUtilization(d->mbps, d->score);
          resort = true;
        }
      }
      activeDomains_ = d->domains;
    } else {
      lastError_ = "health JSON could not be parsed";
    }
  } else {
    lastError_ = Sprintf("Got status: %d, Expected: %d", r.status, hc.HealthCheckStatus);
  }
  bool error_changed = lastError_ != old_error;
  auto rec = window_->Record(healthy, r.duration);
  if (rec.oldState != rec.newState) {
    log::Info("state changed from %s to %s for %s",
              ds::NodeStateText(static_cast<ds::NodeState>(rec.oldState)),
              ds::NodeStateText(static_cast<ds::NodeState>(rec.newState)),
              ep ? ep->ProbeName() : conf_->baseURL);
  }
  bool active_changed = !SameDomains(old_active, activeDomains_);
  if (rec.oldState != rec.newState || active_changed) {
    PublishLocked();
  }
  EndpointOwner* rh = rh_.load();
  if ((rec.changed || error_changed || active_changed) && rh != nullptr) {
    rh->SetStatusDirty();
  }
  if (!ep) {
    return true;
  }
  if (!r.error && is_json != dom_.empty() && is_json != ep->SingleProbe()) {
    ep->QueueReshape(is_json);
  }
  if (maintenance) {
    log::Info("maintenance detected for %s, removing endpoint", ep->ProbeName());
    ep->QueueRemoval();
  }
  if (resort) {
    ep->QueueSort();
  }
  return true;
}

void HealthProbe::SetGrace(bool grace) {
  EndpointOwner* rh = rh_.load();
  if (grace_.exchange(grace) != grace) {
    MarkStatusChanged();
    if (rh != nullptr) {
      rh->SetStatusDirty();
    }
  }
}

bool HealthProbe::GetGrace() const { return grace_.load(); }

HealthProbe::ActiveDomains HealthProbe::GetActiveDomains() const {
  MutexLock g(mu_);
  return activeDomains_;
}

void HealthProbe::SetActiveDomains(ActiveDomains d) {
  {
    MutexLock g(mu_);
    activeDomains_ = std::move(d);
    PublishLocked();
  }
  MarkStatusChanged();
}

bool HealthProbe::HealthyForDomain(std::string_view fqdn) const {
  rcu::ReadSection s;
  const Published* p = published_.Load();
  if (!p->running) {
    return false;
  }
  return !p->active || p->active->Contains(fqdn);
}

bool HealthProbe::Healthy() const {
  rcu::ReadSection s;
  return published_.Load()->running;
}

ds::RoutingHealth HealthProbe::Status() const {
  ds::RoutingHealth h;
  h.Grace = GetGrace();
  MutexLock t(mu_);
  if (conf_) {
    h.URL = conf_->baseURL;
    h.Method = conf_->hc.HealthCheckMethod;
    h.ExpectedStatus = conf_->hc.HealthCheckStatus;
    h.WindowSize = conf_->hc.HealthCheckWindowSize;
    h.Threshold = conf_->hc.HealthCheckThreshold;
  }
  if (window_) {
    h.Healthy = window_->HealthyCount();
    h.State = static_cast<ds::NodeState>(window_->State());
    h.AvgProbeTime = window_->AvgTimeUs() * 1000;
  }
  h.LastError = lastError_;
  int64_t started = started_.load();
  h.Started = started == 0 ? Time() : Time::FromUnixNano(started);
  return h;
}

std::string HealthProbe::Key() const {
  MutexLock t(mu_);
  return conf_ ? ProbeKey(conf_->baseURL, dom_, conf_->hc) : std::string();
}

std::string HealthProbe::Domain() const {
  MutexLock t(mu_);
  return dom_;
}

ds::NodeState HealthProbe::GetState() const {
  MutexLock g(mu_);
  return window_ ? static_cast<ds::NodeState>(window_->State()) : ds::NodeState::Down;
}

void HealthProbe::SetState(ds::NodeState s) {
  MutexLock g(mu_);
  if (window_) {
    window_->SetState(static_cast<int>(s));
    PublishLocked();
  }
}

std::shared_ptr<ProbeWindow> HealthProbe::Window() const {
  MutexLock g(mu_);
  return window_;
}

void HealthProbe::SetWindow(std::shared_ptr<ProbeWindow> w) {
  {
    MutexLock g(mu_);
    window_ = std::move(w);
    AttachWindowLocked();
    PublishLocked();
  }
  MarkStatusChanged();
}

}  // namespace helmix::reqrouter
