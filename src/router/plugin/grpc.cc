#include "src/router/plugin/grpc.h"

#include <grpc/grpc.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/helpers/pools.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/tsan.h"
#include "pkg/log/log.h"

namespace helmix::reqrouter {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
constexpr nanoseconds kDefaultConnectTimeout = seconds(5);
constexpr nanoseconds kDefaultRequestTimeout = seconds(5);
constexpr nanoseconds kMaxRequestTimeout = seconds(30);
// A dial waits for its channel in slices of this length, so that Stop ends it promptly.
constexpr nanoseconds kDialSlice = milliseconds(100);

// One names table and one values table, made once.
const std::map<int8_t, std::string>& ServingStatusNames() {
  static const std::map<int8_t, std::string> names = [] {
    std::map<int8_t, std::string> m;
    for (int v = ::router::ServingStatus_MIN; v <= ::router::ServingStatus_MAX; ++v) {
      m[static_cast<int8_t>(v)] =
          ::router::EnumNameServingStatus(static_cast<::router::ServingStatus>(v));
    }
    return m;
  }();
  return names;
}

const std::map<std::string, int8_t, std::less<>>& ServingStatusValues() {
  static const std::map<std::string, int8_t, std::less<>> values = [] {
    std::map<std::string, int8_t, std::less<>> m;
    for (const auto& [v, name] : ServingStatusNames()) {
      m[name] = v;
    }
    return m;
  }();
  return values;
}

std::string_view CodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

// Channels of plugin clients: a pool of their own, so that a redial really dials instead of
// reusing a shared subchannel stuck in its back-off; reconnects about every second; no idle
// time-out, so a ready channel stays ready and the connected flag does not flicker.
grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  return args;
}

// Watches the connectivity of dialling channels for every plugin client on one completion
// queue and one thread, so a dial blocks neither an io thread nor a worker while it waits.
class ChannelWatcher {
 public:
  // Never destroyed, so a late caller still finds it (and its Watch refused). Its thread is
  // stopped at exit before the worker pool it posts to goes: the stopper is a static made after
  // that pool, so it is destroyed first.
  static ChannelWatcher& Get() {
    struct Stopper {
      explicit Stopper(ChannelWatcher* w) : watcher(w) { (void)SharedWorkerPool(); }
      ~Stopper() { watcher->Close(); }
      ChannelWatcher* watcher;
    };
    static ChannelWatcher* watcher = new ChannelWatcher();
    static Stopper stopper(watcher);
    return *watcher;
  }

  ChannelWatcher(const ChannelWatcher&) = delete;
  ChannelWatcher& operator=(const ChannelWatcher&) = delete;

  // Runs `fn` on the watcher thread once `channel` leaves `last` or `deadline` passes. `fn`
  // must not block. False (and `fn` dropped) once the watcher is closing, at exit.
  bool Watch(grpc::Channel& channel, grpc_connectivity_state last, SystemClock::time_point deadline,
             std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) {
      return false;
    }
    auto* tag = new std::function<void()>(std::move(fn));
    // What the caller wrote before (the tag, the dial it refers to) is read on the watcher
    // thread; the completion queue orders that, out of ThreadSanitizer's sight.
    TsanRelease(tag);
    channel.NotifyOnStateChange(last, deadline, &cq_, tag);
    return true;
  }

 private:
  ChannelWatcher() : thread_([this] { Run(); }) {}

  // Refuses new watches and waits for the thread: the watches in flight end within a dial
  // slice, and their callbacks find Watch refused.
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    cq_.Shutdown();
    thread_.join();
  }

  void Run() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      TsanAcquire(tag);
      std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(tag));
      (*fn)();
    }
  }

  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  grpc::CompletionQueue cq_;
  std::thread thread_;
};

}  // namespace

std::string ServingStatusString(int8_t status) {
  const auto& names = ServingStatusNames();
  auto it = names.find(status);
  if (it != names.end()) {
    return it->second;
  }
  return "ServingStatus(" + std::to_string(status) + ")";
}

std::optional<int8_t> ServingStatusValue(std::string_view name) {
  const auto& values = ServingStatusValues();
  auto it = values.find(name);
  if (it == values.end()) {
    return std::nullopt;
  }
  return it->second;
}

Error CallError(const grpc::Status& status) {
  std::string_view code = CodeName(status.error_code());
  std::string text = "rpc error: code = ";
  if (code.empty()) {
    text += "Code(" + std::to_string(static_cast<int>(status.error_code())) + ")";
  } else {
    text += code;
  }
  text += " desc = " + status.error_message();
  // gRPC's status codes are the numbers of ErrorCode; OK never reaches here.
  const int n = static_cast<int>(status.error_code());
  const ErrorCode ec = n >= 1 && n <= 16 ? static_cast<ErrorCode>(n) : ErrorCode::kUnknown;
  return Error(ec, std::move(text));
}

Result<PluginReply> PluginReply::Parse(std::string_view bytes) {
  constexpr std::string_view kRefused =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: ";
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) {
    return Error(std::string(kRefused) + "reply of " + std::to_string(bytes.size()) +
                 " bytes is shorter than 4");
  }
  PluginReply r;
  r.words_.resize((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(r.words_.data(), bytes.data(), bytes.size());
  r.size_ = bytes.size();
  flatbuffers::Verifier verifier(r.data(), r.size_);
  if (!verifier.VerifyBuffer<::router::EndpointResponse>(nullptr)) {
    return Error(std::string(kRefused) + "not a valid EndpointResponse buffer");
  }
  return r;
}

Result<PluginReply> PluginReply::Parse(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) {
    return Parse(std::string_view());
  }
  if (slices.size() == 1) {
    return Parse(
        std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()));
  }
  std::string joined;
  joined.reserve(buffer.Length());
  for (const grpc::Slice& s : slices) {
    joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return Parse(joined);
}

const ::router::EndpointResponse* PluginReply::GetRoot() const {
  return size_ == 0 ? nullptr : flatbuffers::GetRoot<::router::EndpointResponse>(data());
}

// The connect loop of one Start: its ticker lives on one io context.
struct GRPC::Loop {
  explicit Loop(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;  // touched only on its io context
  SteadyClock::time_point next;     // touched only on its io context
  std::atomic<bool> done{false};    // set (under grpcMutex_) by Stop
  std::atomic<bool> busy{false};    // one dial at a time
};

// The service client over one connection: the generated stub, and SelectEndpoint as a raw
// method so that its reply is verified where it is read (aligned storage, see PluginReply).
struct GRPC::Service {
  explicit Service(const std::shared_ptr<grpc::Channel>& channel)
      : channel(channel),
        stub(::router::RouterService::NewStub(channel)),
        select("/router.RouterService/SelectEndpoint", grpc::internal::RpcMethod::NORMAL_RPC,
               channel) {}
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::router::RouterService::Stub> stub;
  grpc::internal::RpcMethod select;
};

// One dial attempt.
struct GRPC::Dial {
  std::shared_ptr<Loop> loop;
  std::shared_ptr<grpc::Channel> channel;
  SteadyClock::time_point deadline;
  uint64_t generation = 0;  // of the settings it dials with
};

void GRPC::WaitGroup::Add() {
  std::lock_guard<std::mutex> g(mu_);
  ++n_;
}

void GRPC::WaitGroup::Done() {
  std::lock_guard<std::mutex> g(mu_);
  if (--n_ <= 0) {
    cv_.notify_all();
  }
}

void GRPC::WaitGroup::Wait() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [this] { return n_ <= 0; });
}

GRPC::GRPC() = default;

GRPC::~GRPC() { Stop(); }

Result<ds::PluginGRPC> GRPC::ParsePlugin(const ds::RoutingPlugin& plugin) {
  ds::PluginGRPC settings;
  // The settings object is kept as its JSON text; an absent one reads as empty settings.
  if (plugin.Plugin.IsNull()) {
    return settings;
  }
  ::helmix::Status st = ds::FromJSON(plugin.Plugin.text, settings);
  if (!st.ok()) {
    log::Warning("failed to unmarshal plugin %s %d", plugin.Name, plugin.ID);
    return st.error();
  }
  return settings;
}

::helmix::Status GRPC::Start(std::optional<ds::PluginGRPC> settings,
                             const ds::RoutingPlugin& plugin) {
  if (!settings) {
    Result<ds::PluginGRPC> parsed = ParsePlugin(plugin);
    if (!parsed.ok()) {
      return parsed.error();
    }
    settings = std::move(parsed).value();
  }
  connectInterval_.store(nanoseconds(seconds(1)).count());
  UpdateConfig(std::move(settings));
  std::shared_ptr<Loop> loop;
  {
    WriteGuard g(grpcMutex_);
    if (loop_ && !stopped_) {
      return OkStatus();  // already running: only the settings change
    }
    stopped_ = false;
    loop_ = std::make_shared<Loop>(SharedIoPool().Next());
    loop = loop_;
    wg_.Add();
  }
  loop->next = SteadyClock::now();
  boost::asio::post(loop->timer.get_executor(), [this, loop] { ScheduleTick(loop); });
  return OkStatus();
}

void GRPC::UpdateConfig(std::optional<ds::PluginGRPC> settings) {
  WriteGuard g(grpcMutex_);
  UpdateConfigLocked(std::move(settings));
}

void GRPC::UpdateConfigLocked(std::optional<ds::PluginGRPC> settings) {
  auto allowed = std::make_shared<std::set<std::string>>();
  if (settings) {
    for (const std::string& h : settings->AllowedHeaders) {
      allowed->insert(ToLowerASCII(h));
    }
  }
  allowedHeaders_ = std::move(allowed);
  pgrpc_ = std::move(settings);
}

void GRPC::Reset(const ds::RoutingPlugin& plugin) {
  Result<ds::PluginGRPC> parsed = ParsePlugin(plugin);
  if (!parsed.ok()) {
    log::Error("failed to reset gRPC plugin: %v", parsed.error());
    return;
  }
  // Compare, drop and store in one section: a dial that starts after it uses the new URI, and
  // one that started before it is discarded when it ends (its generation is stale).
  WriteGuard g(grpcMutex_);
  if (stopped_) {
    return;
  }
  // A connection is made from the URI and the TLS switch (DialStart); a change of either is a
  // new connection, or a plugin switched to TLS would go on getting requests in clear.
  const bool new_uri = pgrpc_ && pgrpc_->URI != parsed->URI;
  const bool new_tls = pgrpc_ && pgrpc_->VerifyTLS != parsed->VerifyTLS;
  if (new_uri || new_tls) {
    if (new_uri) {
      log::Debug("Restart gRPC service due to changed URI.");
    } else {
      log::Debug("Restart gRPC service due to changed TLS setting.");
    }
    conn_.reset();
    client_.reset();
    health_.Connected = false;
    ++generation_;
  }
  UpdateConfigLocked(std::move(parsed).value());
}

void GRPC::Stop() {
  std::shared_ptr<Loop> loop;
  {
    WriteGuard g(grpcMutex_);
    if (loop_ && !stopped_) {
      loop = loop_;
      loop->done.store(true);
      stopped_ = true;
    }
  }
  if (loop) {
    boost::asio::post(loop->timer.get_executor(), [loop] { loop->timer.cancel(); });
    wg_.Wait();
  }
  WriteGuard g(grpcMutex_);
  conn_.reset();
  client_.reset();
  health_.Connected = false;
}

bool GRPC::Stopped() const {
  ReadGuard g(grpcMutex_);
  return stopped_;
}

bool GRPC::GetConnected() const {
  ReadGuard g(grpcMutex_);
  return pgrpc_.has_value() && health_.Connected;
}

void GRPC::SetConnected(bool connected, std::shared_ptr<grpc::Channel> conn) {
  WriteGuard g(grpcMutex_);
  SetConnectedLocked(connected, std::move(conn));
}

void GRPC::SetConnectedLocked(bool connected, std::shared_ptr<grpc::Channel> conn) {
  if (!pgrpc_) {
    return;
  }
  if (conn_ != conn) {
    // Dropping the stub and the channel closes the old connection.
    client_.reset();
    conn_ = std::move(conn);
  }
  if (connected && conn_) {
    client_ = std::make_shared<const Service>(conn_);
  }
  health_.Connected = connected;
}

void GRPC::SetConnError(const Error& err) {
  WriteGuard g(grpcMutex_);
  health_.LastConnErrorAt = Time::Now().UTC();
  health_.LastConnError = IsDeadlineExceeded(err) ? "connection timed out." : err.Text();
}

void GRPC::SetReqError(const Error& err) {
  WriteGuard g(reqErrorMutex_);
  lastReqErrorAt_ = Time::Now().UTC();
  lastReqError_ = IsDeadlineExceeded(err) ? "request timed out." : err.Text();
}

GRPC::CallView GRPC::ForCall() const {
  CallView v;
  ReadGuard g(grpcMutex_);
  v.service = client_;
  v.allowedHeaders = allowedHeaders_;
  if (pgrpc_) {
    v.configured = true;
    v.maxURILength = pgrpc_->MaxURILength;
    nanoseconds timeout(pgrpc_->RequestTimeout.Nanoseconds());
    if (timeout <= nanoseconds::zero()) {
      timeout = kDefaultRequestTimeout;
    } else if (timeout > kMaxRequestTimeout) {
      timeout = kMaxRequestTimeout;
    }
    v.timeout = timeout;
  }
  return v;
}

Result<PluginReply> GRPC::SelectEndpoint(const PluginRequest& request) {
  return SelectEndpoint(ForCall(), request);
}

Result<PluginReply> GRPC::SelectEndpoint(const CallView& view, const PluginRequest& request) {
  if (!view.configured || !view.service) {
    return UnavailableError("grpc plugin not connected");
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(SystemClock::now() +
                   std::chrono::duration_cast<SystemClock::duration>(view.timeout));
  grpc::ByteBuffer out(&request.BorrowSlice(), 1);
  grpc::ByteBuffer in;
  grpc::Status st = grpc::internal::BlockingUnaryCall(view.service->channel.get(),
                                                      view.service->select, &ctx, out, &in);
  if (!st.ok()) {
    Error err = CallError(st);
    SetReqError(err);
    return err;
  }
  Result<PluginReply> reply = PluginReply::Parse(in);
  if (!reply.ok()) {
    SetReqError(reply.error());
  }
  return reply;
}

namespace {

// One asynchronous call: what grpc reads and writes while it runs, kept until it completes.
struct AsyncCall {
  grpc::ClientContext ctx;
  PluginRequest request;
  grpc::ByteBuffer out;
  grpc::ByteBuffer in;
  std::atomic<bool> cancelled{false};
};

}  // namespace

void GRPC::SelectEndpointAsync(std::shared_ptr<GRPC> self, const CallView& view,
                               PluginRequest request, SteadyClock::time_point deadline,
                               const std::shared_ptr<CancelToken>& cancel,
                               std::function<void(Result<PluginReply>)> done) {
  if (!view.configured || !view.service) {
    done(Error(ErrorCode::kUnavailable, "grpc plugin not connected"));
    return;
  }
  if (cancel && cancel->Cancelled()) {
    done(Error(ErrorCode::kCancelled, "plugin call cancelled"));
    return;
  }
  if (self->inFlight_.fetch_add(1, std::memory_order_relaxed) >= kMaxCallsInFlight) {
    self->inFlight_.fetch_sub(1, std::memory_order_relaxed);
    Error err(ErrorCode::kResourceExhausted,
              Sprintf("plugin has %d calls in flight", kMaxCallsInFlight));
    self->SetReqError(err);
    done(std::move(err));
    return;
  }
  auto call = std::make_shared<AsyncCall>();
  auto now = SteadyClock::now();
  auto end =
      std::min(deadline, now + std::chrono::duration_cast<SteadyClock::duration>(view.timeout));
  call->ctx.set_deadline(SystemClock::now() +
                         std::chrono::duration_cast<SystemClock::duration>(end - now));
  call->request = std::move(request);
  call->out = grpc::ByteBuffer(&call->request.BorrowSlice(), 1);
  std::shared_ptr<const Service> service = view.service;  // its channel lives for the call
  // What the completion owns, handed to grpc's thread that runs it.
  struct Completion {
    std::shared_ptr<AsyncCall> call;
    std::shared_ptr<GRPC> client;
    std::shared_ptr<const Service> service;
    std::function<void(Result<PluginReply>)> done;
  };
  grpc::internal::CallbackUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      service->channel.get(), service->select, &call->ctx, &call->out, &call->in,
      [handoff = TsanHandoff<Completion>(Completion{call, self, service, std::move(done)})](
          const grpc::Status& st) mutable {
        // The callback owns nothing once it ran: grpc may keep the function object a while.
        Completion k = handoff.Take();
        k.service.reset();
        k.client->inFlight_.fetch_sub(1, std::memory_order_relaxed);
        if (!st.ok()) {
          if (k.call->cancelled.load()) {
            k.done(Error(ErrorCode::kCancelled, "plugin call cancelled"));
            return;
          }
          Error err = CallError(st);
          k.client->SetReqError(err);
          k.done(std::move(err));
          return;
        }
        Result<PluginReply> reply = PluginReply::Parse(k.call->in);
        if (!reply.ok()) {
          k.client->SetReqError(reply.error());
        }
        k.done(std::move(reply));
      });
  if (cancel) {
    std::weak_ptr<AsyncCall> weak = call;
    cancel->OnCancel([weak] {
      if (auto c = weak.lock()) {
        c->cancelled = true;
        c->ctx.TryCancel();
      }
    });
  }
}

::router::RouterService::Stub* GRPC::Client() const {
  return client_ ? client_->stub.get() : nullptr;
}

std::optional<ds::PluginGRPCHealth> GRPC::Status() const {
  ReadGuard g(grpcMutex_);
  ReadGuard r(reqErrorMutex_);
  if (!pgrpc_) {
    return std::nullopt;
  }
  ds::PluginGRPCHealth h;
  h.PluginGRPCID = pgrpc_->ID;
  h.LastConnError = health_.LastConnError;
  h.LastConnErrorAt = health_.LastConnErrorAt;
  h.LastReqError = lastReqError_;
  h.LastReqErrorAt = lastReqErrorAt_;
  h.Connected = health_.Connected;
  return h;
}

std::string GRPC::MarshalJSON() const {
  ReadGuard g(grpcMutex_);
  std::string out = "{\"AllowedHeaders\":{";
  bool first = true;
  for (const std::string& h : *allowedHeaders_) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendJSONString(out, h);
    out += ":true";
  }
  out += "},\"PGRPC\":";
  if (pgrpc_) {
    // Settings hold no floats, the only values the writer refuses.
    (void)ds::AppendJSON(out, *pgrpc_);
  } else {
    out += "null";
  }
  out += ",\"Health\":";
  ds::PluginGRPCHealth h;
  {
    h = health_;
    ReadGuard r(reqErrorMutex_);
    h.LastReqError = lastReqError_;
    h.LastReqErrorAt = lastReqErrorAt_;
  }
  (void)ds::AppendJSON(out, h);
  out += '}';
  return out;
}

std::chrono::nanoseconds GRPC::getConnectInterval() const {
  return nanoseconds(connectInterval_.load());
}

void GRPC::ScheduleTick(const std::shared_ptr<Loop>& loop) {
  auto now = SteadyClock::now();
  loop->next += getConnectInterval();
  if (loop->next < now) {
    loop->next = now + getConnectInterval();  // ticks missed while the context was busy drop
  }
  loop->timer.expires_at(loop->next);
  loop->timer.async_wait([this, loop](const boost::system::error_code& ec) {
    if (ec || loop->done.load()) {
      wg_.Done();
      return;
    }
    OnTick(loop);
  });
}

void GRPC::OnTick(const std::shared_ptr<Loop>& loop) {
  if (!loop->busy.exchange(true)) {
    wg_.Add();
    // The dial takes the client's lock, which calls in flight may hold for seconds: never on
    // an io thread.
    SharedWorkerPool().Post([this, loop] { DialStart(loop); });
  }
  ScheduleTick(loop);
}

void GRPC::DialStart(const std::shared_ptr<Loop>& loop) {
  grpc_connectivity_state state = GRPC_CHANNEL_IDLE;
  ds::PluginGRPC settings;
  uint64_t generation = 0;
  {
    ReadGuard g(grpcMutex_);
    if (conn_) {
      state = conn_->GetState(false);
    }
    if (pgrpc_) {
      settings = *pgrpc_;
    }
    generation = generation_;
  }
  if (state == GRPC_CHANNEL_READY || loop->done.load()) {
    DialEnd(loop);
    return;
  }
  SetConnected(false, nullptr);
  if (settings.URI.empty()) {
    DialEnd(loop);
    return;
  }
  nanoseconds timeout(settings.ConnectTimeout.Nanoseconds());
  if (timeout <= nanoseconds::zero()) {
    timeout = kDefaultConnectTimeout;
  }
  // TLS with the system's root authorities, the server name taken from the URI; or plain text.
  std::shared_ptr<grpc::ChannelCredentials> creds =
      settings.VerifyTLS ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                         : grpc::InsecureChannelCredentials();
  auto dial = std::make_shared<Dial>();
  dial->loop = loop;
  dial->channel = grpc::CreateCustomChannel(settings.URI, creds, ChannelArgs());
  dial->deadline = SteadyClock::now() + timeout;
  dial->generation = generation;
  DialWatch(dial, dial->channel->GetState(true));
}

void GRPC::DialWatch(const std::shared_ptr<Dial>& dial, grpc_connectivity_state state) {
  if (dial->loop->done.load()) {
    // Stopped: no error to record, the client is going away.
    SharedWorkerPool().Post([this, loop = dial->loop] { DialEnd(loop); });
    return;
  }
  std::optional<Error> err;
  auto now = SteadyClock::now();
  if (state == GRPC_CHANNEL_READY) {
    SharedWorkerPool().Post([this, dial] { DialFinish(dial, std::nullopt); });
    return;
  }
  if (state == GRPC_CHANNEL_SHUTDOWN) {
    err = CancelledError("grpc: the client connection is closing");
  } else if (now >= dial->deadline) {
    err = DeadlineExceededError(std::string(kDeadlineExceeded));
  }
  if (err) {
    SharedWorkerPool().Post([this, dial, e = *err] { DialFinish(dial, e); });
    return;
  }
  auto slice = std::min<SteadyClock::duration>(dial->deadline - now, kDialSlice);
  bool watched = ChannelWatcher::Get().Watch(
      *dial->channel, state,
      SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(slice),
      [this, dial] { DialWatch(dial, dial->channel->GetState(true)); });
  if (!watched) {
    // The process exits: the dial ends here, so nothing waits for it.
    SharedWorkerPool().Post([this, dial] {
      DialFinish(dial, CancelledError("grpc: the client connection is closing"));
    });
  }
}

void GRPC::DialFinish(const std::shared_ptr<Dial>& dial, std::optional<Error> err) {
  if (err) {
    log::Debug("failed to connect to gRPC service, %v", *err);
    SetConnError(*err);
    SetConnected(false, nullptr);
  } else {
    WriteGuard g(grpcMutex_);
    // A dial that outlived its settings (URI or TLS switch changed meanwhile) or its loop is
    // dropped; the next tick dials with the current settings.
    if (!dial->loop->done.load() && generation_ == dial->generation) {
      SetConnectedLocked(true, dial->channel);
    }
  }
  DialEnd(dial->loop);
}

void GRPC::DialEnd(const std::shared_ptr<Loop>& loop) {
  loop->busy.store(false);
  wg_.Done();
}

}  // namespace helmix::reqrouter
