// The decision history of a rule: which endpoints were chosen for a client and request type,
// so that the client keeps getting them for a while (the History route kind). Entries expire
// after the TTL; the cache is bounded, evicting its oldest entry when full; a reaper task on a
// timer of the shared io pool removes expired entries in bounded batches. Times are monotonic.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/helpers/pools.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/stopper.h"

namespace helmix::reqrouter {

class Endpoint;

class History final : public Stopper, public std::enable_shared_from_this<History> {
 public:
  using Clock = std::chrono::steady_clock;
  using EndpointList = std::vector<std::shared_ptr<Endpoint>>;

  // The reaper interval used when a given one is 0 or less.
  static constexpr std::chrono::nanoseconds kDefaultReapInterval = std::chrono::seconds(30);

  static std::shared_ptr<History> Make(IoPool& io = SharedIoPool());
  ~History() override;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Starts a new history: TTL, reaper interval (0 or less: the default, with a warning) and
  // size bound (0 or less: none).
  void Init(std::chrono::nanoseconds ttl, std::chrono::nanoseconds reap_interval,
            int64_t max_entries);
  // New TTL, bound and interval for a running history; entries keep their times. Nothing once
  // stopped.
  void Update(std::chrono::nanoseconds ttl, std::chrono::nanoseconds reap_interval,
              int64_t max_entries);
  bool Stopped() const;

  struct Found {
    EndpointList Endpoints;  // empty when nothing valid is cached
    Clock::time_point LastUsed{};
  };
  // The valid entry of the key, not refreshed.
  Found Exists(std::string_view client_ip, std::string_view req_type) const;
  // Remembers or refreshes a decision. An entry whose endpoints differ (by name or by object)
  // takes the new list.
  void Add(std::string_view client_ip, std::string_view req_type, const EndpointList& eps);
  // Ends the reaper and empties the cache for good. Idempotent, safe from several threads.
  void Stop() override;

  // Entries held (tests, debugging).
  std::size_t Size() const;
  // One reaper pass as of `now`, in batches of at most kReapBatch entries, each under the lock
  // held exclusively for one batch only, so a selection never waits for a whole large expiry
  // (tests call it directly; the timer runs the batches as separate io tasks).
  void Reap(Clock::time_point now);
  // Removes at most kReapBatch expired entries; true when expired ones remain.
  bool ReapBatch(Clock::time_point now);
  static constexpr std::size_t kReapBatch = 1024;
  // The timer's pause between two batches.
  static constexpr std::chrono::microseconds kReapPause{100};

 private:
  struct HNode {
    EndpointList Endpoints;
    std::string Names;
    Clock::time_point LastUsed;
    std::string key;
  };
  using Order = std::list<HNode>;

  struct Timer;

  explicit History(IoPool& io);
  // Arms the timer of generation `gen` with `interval` (on the timer's io thread).
  void Arm(uint64_t gen, std::chrono::nanoseconds interval);
  // A reaper pass on the timer's io thread: one batch per task, then the timer again.
  static void ReapOnLoop(std::shared_ptr<History> self, std::shared_ptr<Timer> t,
                         Clock::time_point now, uint64_t gen, std::chrono::nanoseconds interval);

  std::shared_ptr<Timer> timer_;  // shared with its handlers
  mutable RWLock lock_;
  std::unordered_map<std::string, Order::iterator> lookup_;  // guarded by lock_
  Order order_;                                              // guarded by lock_
  std::chrono::nanoseconds ttl_{0};                          // guarded by lock_
  int64_t maxEntries_ = 0;                                   // guarded by lock_
  std::chrono::nanoseconds interval_{0};                     // guarded by lock_
  bool stopped_ = false;                                     // guarded by lock_
  bool started_ = false;                                     // guarded by lock_
  uint64_t generation_ = 0;                                  // guarded by lock_
};

}  // namespace helmix::reqrouter
