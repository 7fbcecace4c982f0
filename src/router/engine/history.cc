#include "src/router/engine/history.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "pkg/helpers/duration.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"

namespace helmix::reqrouter {

namespace {

// The key of an entry: the client address followed by the request type.
std::string Key(std::string_view client_ip, std::string_view req_type) {
  std::string k;
  k.reserve(client_ip.size() + req_type.size());
  k.append(client_ip);
  k.append(req_type);
  return k;
}

// The snapshot names, sorted, joined with "-".
std::string Names(const History::EndpointList& eps) {
  std::vector<std::string> names;
  names.reserve(eps.size());
  for (const auto& ep : eps) {
    names.push_back(ep->WithState([](const EpState& s) { return s.Name; }));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out.push_back('-');
    }
    out += names[i];
  }
  return out;
}

// The same endpoint objects, in any order.
bool SameObjects(const History::EndpointList& a, const History::EndpointList& b) {
  if (a.size() != b.size()) {
    return false;
  }
  if (std::equal(a.begin(), a.end(), b.begin())) {
    return true;
  }
  std::vector<const Endpoint*> x;
  std::vector<const Endpoint*> y;
  for (std::size_t i = 0; i < a.size(); ++i) {
    x.push_back(a[i].get());
    y.push_back(b[i].get());
  }
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// The entry is past its TTL at `now`. Differences of two clock readings cannot overflow; a
// negative TTL makes every entry stale.
bool Stale(History::Clock::time_point last_used, History::Clock::time_point now,
           std::chrono::nanoseconds ttl) {
  return now > last_used && std::chrono::nanoseconds(now - last_used) > ttl;
}

std::chrono::nanoseconds CheckedInterval(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) {
    log::Warning("history reap interval %s is not positive, using %s",
                 FormatDuration(interval.count()),
                 FormatDuration(History::kDefaultReapInterval.count()));
    return History::kDefaultReapInterval;
  }
  return interval;
}

}  // namespace

// The reaper's timer, shared with its pending handlers so that it outlives the history while
// a handler may still run. Touched only on its io thread.
struct History::Timer {
  explicit Timer(boost::asio::io_context& io) : io(io), timer(io) {}
  boost::asio::io_context& io;
  boost::asio::steady_timer timer;
};

std::shared_ptr<History> History::Make(IoPool& io) {
  return std::shared_ptr<History>(new History(io));
}

History::History(IoPool& io) : timer_(std::make_shared<Timer>(io.Next())) {}

History::~History() {
  // Handlers hold only a weak reference; cancel the pending wait so the timer goes soon.
  auto t = timer_;
  boost::asio::post(t->io, [t] { t->timer.cancel(); });
}

void History::Init(std::chrono::nanoseconds ttl, std::chrono::nanoseconds reap_interval,
                   int64_t max_entries) {
  reap_interval = CheckedInterval(reap_interval);
  uint64_t gen = 0;
  {
    WriteGuard g(lock_);
    if (stopped_ || started_) {
      return;
    }
    started_ = true;
    ttl_ = ttl;
    maxEntries_ = max_entries;
    interval_ = reap_interval;
    gen = ++generation_;
  }
  Arm(gen, reap_interval);
}

void History::Update(std::chrono::nanoseconds ttl, std::chrono::nanoseconds reap_interval,
                     int64_t max_entries) {
  reap_interval = CheckedInterval(reap_interval);
  uint64_t gen = 0;
  {
    WriteGuard g(lock_);
    if (stopped_) {
      return;
    }
    ttl_ = ttl;
    maxEntries_ = max_entries;
    interval_ = reap_interval;
    gen = ++generation_;
  }
  Arm(gen, reap_interval);
}

void History::Arm(uint64_t gen, std::chrono::nanoseconds interval) {
  std::weak_ptr<History> weak = weak_from_this();
  auto t = timer_;
  boost::asio::post(t->io, [weak, t, gen, interval] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    {
      ReadGuard g(self->lock_);
      if (self->stopped_ || self->generation_ != gen) {
        return;  // a later Update re-armed it, or the history stopped
      }
    }
    t->timer.expires_after(interval);
    t->timer.async_wait([weak, t, gen, interval](const boost::system::error_code& ec) {
      if (ec) {
        return;
      }
      auto self = weak.lock();
      if (!self) {
        return;
      }
      ReapOnLoop(std::move(self), t, Clock::now(), gen, interval);
    });
  });
}

void History::ReapOnLoop(std::shared_ptr<History> self, std::shared_ptr<Timer> t,
                         Clock::time_point now, uint64_t gen, std::chrono::nanoseconds interval) {
  if (!self->ReapBatch(now)) {
    self->Arm(gen, interval);
    return;
  }
  // More to remove: the next batch comes a moment later, after what else waits on this io
  // thread, so the selections that queued for the lock (a writer-preferring one) get in between
  // batches and probes sharing the thread are not held up by a large expiry either. A re-arm
  // (Update) or Stop cancels the wait; the next tick then removes the rest.
  std::weak_ptr<History> weak = self;
  t->timer.expires_after(kReapPause);
  t->timer.async_wait([weak, t, now, gen, interval](const boost::system::error_code& ec) mutable {
    if (ec) {
      return;
    }
    if (auto s = weak.lock()) {
      ReapOnLoop(std::move(s), std::move(t), now, gen, interval);
    }
  });
}

bool History::Stopped() const {
  ReadGuard g(lock_);
  return stopped_;
}

History::Found History::Exists(std::string_view client_ip, std::string_view req_type) const {
  std::string key = Key(client_ip, req_type);
  auto now = Clock::now();
  ReadGuard g(lock_);
  auto it = lookup_.find(key);
  if (it == lookup_.end() || Stale(it->second->LastUsed, now, ttl_)) {
    return {};
  }
  return Found{it->second->Endpoints, it->second->LastUsed};
}

void History::Add(std::string_view client_ip, std::string_view req_type, const EndpointList& eps) {
  if (eps.empty()) {
    return;
  }
  std::string names = Names(eps);
  std::string key = Key(client_ip, req_type);
  WriteGuard g(lock_);
  if (stopped_) {
    return;
  }
  auto now = Clock::now();
  auto it = lookup_.find(key);
  if (it != lookup_.end()) {
    HNode& node = *it->second;
    node.LastUsed = now;
    // A list of other endpoint objects replaces the cached one even under equal names: an
    // endpoint recreated under its old name must not leave the stopped one cached.
    if (node.Names != names || !SameObjects(node.Endpoints, eps)) {
      node.Endpoints = eps;
      node.Names = std::move(names);
    }
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  if (maxEntries_ > 0 && static_cast<int64_t>(lookup_.size()) >= maxEntries_ && !order_.empty()) {
    lookup_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(HNode{eps, std::move(names), now, key});
  lookup_.emplace(std::move(key), std::prev(order_.end()));
}

bool History::ReapBatch(Clock::time_point now) {
  Order dropped;
  bool more = false;
  {
    WriteGuard g(lock_);
    std::size_t n = 0;
    auto end = order_.begin();
    while (end != order_.end() && Stale(end->LastUsed, now, ttl_)) {
      if (n == kReapBatch) {
        more = true;
        break;
      }
      lookup_.erase(end->key);
      ++end;
      ++n;
    }
    dropped.splice(dropped.end(), order_, order_.begin(), end);
  }
  // The entries (their keys and endpoint references) are freed outside the lock.
  return more;
}

void History::Reap(Clock::time_point now) {
  while (ReapBatch(now)) {
  }
}

void History::Stop() {
  Order dropped;
  {
    WriteGuard g(lock_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    ++generation_;
    lookup_.clear();
    dropped.swap(order_);
  }
  auto t = timer_;
  boost::asio::post(t->io, [t] { t->timer.cancel(); });
  // `dropped` releases the cached endpoints outside the lock.
}

std::size_t History::Size() const {
  ReadGuard g(lock_);
  return lookup_.size();
}

}  // namespace helmix::reqrouter
