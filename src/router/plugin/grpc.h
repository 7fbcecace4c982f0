// The client of one gRPC routing plugin. A rule holds one per plugin it uses: the client keeps a
// connection to the plugin's URI (redialling every second while it is not ready), records
// connection and request errors for the status report, and lets the request path call the
// plugin's RouterService under its shared lock. Clients survive re-deployments through Reset.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ds/records.h"
#include "pkg/helpers/cancel.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/stopper.h"
#include "src/router/plugin/fbs/router/router.grpc.fb.h"
#include "src/router/plugin/fbs/router/router_generated.h"

namespace helmix::reqrouter {

// A finished EndpointRequest buffer (flatbuffers::grpc::MessageBuilder::ReleaseMessage).
using PluginRequest = flatbuffers::grpc::Message<::router::EndpointRequest>;

// A SelectEndpoint reply: verified as an EndpointResponse buffer, held in aligned storage of its
// own (received bytes may sit at any address, and FlatBuffers reads scalars in place).
class PluginReply {
 public:
  PluginReply() = default;
  // Copies `bytes` and verifies them; a refusal is the call's error: shorter than 4 bytes, or
  // not a valid EndpointResponse buffer.
  static Result<PluginReply> Parse(std::string_view bytes);
  static Result<PluginReply> Parse(const grpc::ByteBuffer& buffer);

  const ::router::EndpointResponse* GetRoot() const;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  std::size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  std::size_t size_ = 0;
};

// The text of a serving status: its name, or "ServingStatus(n)" for a value without one.
std::string ServingStatusString(int8_t status);
// The value of a serving status name; none for a text that names none.
std::optional<int8_t> ServingStatusValue(std::string_view name);

// The error of a failed call: "rpc error: code = <Code> desc = <message>".
Error CallError(const grpc::Status& status);
// A call's DeadlineExceeded and a dial that ran out of time carry ErrorCode::kDeadlineExceeded
// (IsDeadlineExceeded of pkg/helpers/result.h).

class GRPC final : public Stopper {
 public:
  struct Service;
  // What one plugin call needs, taken in one short section under the client's lock: the call
  // then runs without holding any lock, so storing a connection error, publishing a redialled
  // connection, a reset or a stop never waits for calls in flight (which may take up to 30 s).
  // The service keeps its connection alive until the call ends.
  struct CallView {
    std::shared_ptr<const Service> service;  // null while not connected
    bool configured = false;                 // settings exist
    std::chrono::nanoseconds timeout{0};     // the request time-out, clamped to (0, 30 s]
    int64_t maxURILength = 0;                // the settings' value as given
    std::shared_ptr<const std::set<std::string>> allowedHeaders;  // lower case, never null
  };

  GRPC();
  // Stops the client (see Stop).
  ~GRPC() override;
  GRPC(const GRPC&) = delete;
  GRPC& operator=(const GRPC&) = delete;

  // Applies `settings` (or, without them, those parsed from `plugin`; a parse error is returned
  // and nothing starts) and starts the connect loop: the first dial one second from now.
  ::helmix::Status Start(std::optional<ds::PluginGRPC> settings, const ds::RoutingPlugin& plugin);
  // The plugin's free settings object read as gRPC settings.
  static Result<ds::PluginGRPC> ParsePlugin(const ds::RoutingPlugin& plugin);
  // Replaces the settings and the allowed header names (lower-cased).
  void UpdateConfig(std::optional<ds::PluginGRPC> settings);
  // New settings for a running client. A change of what the connection is made from (the URI,
  // verifyTLS) drops the connection, and the next dial uses the new settings; otherwise the
  // connection stays. Unparsable settings keep the old ones; a
  // stopped client is left as it is.
  void Reset(const ds::RoutingPlugin& plugin);
  // Ends the connect loop (a dial in progress ends at once), waits for it and drops the
  // connection. After Stop the client never dials again. Idempotent.
  void Stop() override;
  bool Stopped() const;

  // Settings exist and the connection is ready.
  bool GetConnected() const;
  // Records a failed call or an unusable reply ("request timed out." for an expired deadline).
  // Safe while the request lock is held.
  void SetReqError(const Error& err);

  // The client's lock, for readers of PGRPC(), AllowedHeaders() and Client(): take it with
  // ReadGuard (or WriteGuard) for short sections only (a call holds a CallView instead). Never
  // hold it across a call of the client's own methods: each takes the lock itself, and a second
  // shared hold on one thread deadlocks behind a waiting writer.
  RWLock& ReqMutex() const RETURN_CAPABILITY(grpcMutex_) { return grpcMutex_; }

  // Under the lock: the settings (null without), the allowed header names in lower case, and
  // the service stub (null while not connected).
  const ds::PluginGRPC* PGRPC() const REQUIRES_SHARED(grpcMutex_) {
    return pgrpc_ ? &*pgrpc_ : nullptr;
  }
  const std::set<std::string>& AllowedHeaders() const REQUIRES_SHARED(grpcMutex_) {
    return *allowedHeaders_;
  }
  ::router::RouterService::Stub* Client() const REQUIRES_SHARED(grpcMutex_);

  // The settings and connection for one call (takes the lock shared for a moment).
  CallView ForCall() const;
  // One SelectEndpoint call with the view's time-out, holding no lock. Errors: "grpc plugin
  // not connected" without settings or service; a failed call or a refused reply, recorded
  // with SetReqError first.
  Result<PluginReply> SelectEndpoint(const CallView& view, const PluginRequest& request);
  // ForCall, then the call.
  Result<PluginReply> SelectEndpoint(const PluginRequest& request);

  // The most SelectEndpoint calls of one client in flight at once: beyond it a call fails at
  // once, so that one slow plugin cannot take more than its share of anything.
  static constexpr int64_t kMaxCallsInFlight = 256;
  // One SelectEndpoint call that holds no thread while it waits (grpc's callback API). `done`
  // runs once, on a grpc thread (at once on the caller's when the call cannot start), with the
  // verified reply or the error, recorded with SetReqError first (not for a cancelled call). The
  // call ends at the view's time-out or at `deadline`, whichever is first, and is cancelled when
  // `cancel` (may be null) fires. Errors besides the blocking call's: "plugin has %d calls in
  // flight" (code kResourceExhausted) beyond kMaxCallsInFlight, "plugin call cancelled" (code
  // kCancelled). `self` keeps the client alive for the call.
  static void SelectEndpointAsync(std::shared_ptr<GRPC> self, const CallView& view,
                                  PluginRequest request,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::shared_ptr<CancelToken>& cancel,
                                  std::function<void(Result<PluginReply>)> done);
  // Calls in flight now (SelectEndpointAsync's).
  int64_t CallsInFlight() const { return inFlight_.load(std::memory_order_relaxed); }

  // The connection health for the status report; none without settings. RouterID and
  // UpdatedAt are left to the caller.
  std::optional<ds::PluginGRPCHealth> Status() const;
  // The debug form: {"AllowedHeaders":{name:true,...},"PGRPC":settings or null,"Health":...}.
  std::string MarshalJSON() const;

 private:
  struct Loop;
  struct Dial;
  class WaitGroup {
   public:
    void Add();
    void Done();
    void Wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t n_ = 0;
  };

  std::chrono::nanoseconds getConnectInterval() const;
  void ScheduleTick(const std::shared_ptr<Loop>& loop);
  void OnTick(const std::shared_ptr<Loop>& loop);
  void DialStart(const std::shared_ptr<Loop>& loop);
  void DialWatch(const std::shared_ptr<Dial>& dial, grpc_connectivity_state state);
  void DialFinish(const std::shared_ptr<Dial>& dial, std::optional<Error> err);
  void DialEnd(const std::shared_ptr<Loop>& loop);
  void UpdateConfigLocked(std::optional<ds::PluginGRPC> settings) REQUIRES(grpcMutex_);
  void SetConnected(bool connected, std::shared_ptr<grpc::Channel> conn);
  void SetConnectedLocked(bool connected, std::shared_ptr<grpc::Channel> conn) REQUIRES(grpcMutex_);
  void SetConnError(const Error& err);

  mutable RWLock grpcMutex_;
  std::shared_ptr<grpc::Channel> conn_ GUARDED_BY(grpcMutex_);
  std::shared_ptr<const Service> client_ GUARDED_BY(grpcMutex_);
  std::shared_ptr<const std::set<std::string>> allowedHeaders_ GUARDED_BY(grpcMutex_) =
      std::make_shared<const std::set<std::string>>();
  std::optional<ds::PluginGRPC> pgrpc_ GUARDED_BY(grpcMutex_);
  // The connection's health (its request-error members stay empty: those are below).
  ds::PluginGRPCHealth health_ GUARDED_BY(grpcMutex_);
  // Request errors have a lock of their own: calls record them holding no other lock.
  mutable RWLock reqErrorMutex_;
  decltype(ds::PluginGRPCHealth::LastReqError) lastReqError_ GUARDED_BY(reqErrorMutex_);
  decltype(ds::PluginGRPCHealth::LastReqErrorAt) lastReqErrorAt_ GUARDED_BY(reqErrorMutex_);
  bool stopped_ GUARDED_BY(grpcMutex_) = false;
  std::shared_ptr<Loop> loop_ GUARDED_BY(grpcMutex_);
  uint64_t generation_ GUARDED_BY(grpcMutex_) = 0;  // bumped when URI or TLS switch change
  WaitGroup wg_;                                    // the connect loop and each dial attempt
  std::atomic<int64_t> connectInterval_{0};         // nanoseconds
  std::atomic<int64_t> inFlight_{0};                // asynchronous calls not yet done
};

}  // namespace helmix::reqrouter
