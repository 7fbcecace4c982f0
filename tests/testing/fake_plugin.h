// A routing plugin for tests: an in-process gRPC server of router.RouterService on 127.0.0.1,
// built from the same schema as the router, with programmable replies, delays and raw (even
// malformed) reply bytes. It serves raw bytes (a generic service), copies each request into
// aligned storage and verifies it before the handler reads it. Plain text, or TLS.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/router/plugin/fbs/router/router.grpc.fb.h"
#include "src/router/plugin/fbs/router/router_generated.h"

namespace helmix::testing {

// What the plugin answers to one SelectEndpoint call.
struct FakePluginReply {
  // The reply message as sent: any bytes (FakePlugin::EndpointReply builds a sound one).
  std::string bytes;
  // A non-OK status fails the call instead.
  grpc::Status status = grpc::Status::OK;
  // Held before answering; the wait ends early when the server stops or the call is cancelled.
  std::chrono::milliseconds delay{0};
  // When valid: held until it is ready (ending early in the same way), after any delay.
  std::shared_future<void> until{};
};

struct FakePluginOptions {
  // 0 binds a free port; a given port restarts a plugin where an earlier one listened.
  int port = 0;
  // With a certificate the plugin speaks TLS.
  std::string cert_pem;
  std::string key_pem;
};

class FakePlugin {
 public:
  using Handler = std::function<FakePluginReply(const ::router::EndpointRequest& request)>;

  // Starts the plugin; null when the port cannot be bound.
  static std::unique_ptr<FakePlugin> Start(const FakePluginOptions& options = {});
  ~FakePlugin();
  FakePlugin(const FakePlugin&) = delete;
  FakePlugin& operator=(const FakePlugin&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the URI a plugin record names it by.
  std::string Address() const;

  // Sets how SelectEndpoint calls are answered (default: EndpointId 0, nothing custom).
  void SetHandler(Handler handler);
  // A finished EndpointResponse buffer choosing `endpoint_id`.
  static std::string EndpointReply(int64_t endpoint_id);

  // SelectEndpoint calls received so far, and the bytes of the last request.
  int64_t Calls() const { return calls_.load(); }
  // Calls that the client cancelled (or whose deadline passed) before they were answered.
  int64_t Cancelled() const { return cancelled_.load(); }
  std::string LastRequest() const;

  // Stops serving: calls in flight are cancelled, connections closed. Idempotent.
  void Stop();

 private:
  class Generic;
  class Call;
  FakePlugin() = default;

  // The reply to one request's bytes (a refusal for bytes that are no EndpointRequest).
  FakePluginReply Answer(const std::string& raw);
  // Keeps `call` until it is due (or the plugin stops), then answers it on the holder thread:
  // one thread for every held call, so hundreds of held calls cost no thread each.
  void HoldCall(Call* call);
  void HoldLoop();

  int port_ = 0;
  std::unique_ptr<Generic> generic_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;    // guarded by mu_
  Handler handler_;          // guarded by mu_
  std::string last_;         // guarded by mu_
  std::vector<Call*> held_;  // guarded by mu_
  std::thread holder_;       // started (under mu_) by the first held call
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> cancelled_{0};
};

}  // namespace helmix::testing
