#include "tests/testing/fake_plugin.h"

#include <grpcpp/generic/async_generic_service.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "pkg/helpers/tsan.h"

namespace helmix::testing {

// One call: reads the request, answers (at once, or held by the plugin's holder thread for the
// programmed delay and future) and finishes. grpc runs its reactions on threads of its own, each
// after the step that led to it, ordered by grpc's synchronisation that ThreadSanitizer does not
// see: every step that hands the call to grpc releases on it and every reaction acquires.
class FakePlugin::Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(FakePlugin& owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
    // After StartRead, which writes the read it asks for into the reactor's base (grpc binds
    // the stream and starts that read only once this constructor has returned).
    StartRead(&in_);
    TsanRelease(this);
  }

  void OnReadDone(bool ok) override {
    TsanAcquire(this);
    if (!ok) {
      FinishWith(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    if (ctx_->method() != "/router.RouterService/SelectEndpoint") {
      FinishWith(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx_->method()));
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string raw;
    if (in_.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) {
        raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    reply_ = owner_.Answer(raw);
    if (reply_.delay <= std::chrono::milliseconds::zero() && !reply_.until.valid()) {
      Respond();
      return;
    }
    heldUntil_ = std::chrono::steady_clock::now() + reply_.delay;
    owner_.HoldCall(this);
  }

  // True once a held call is to be answered: its delay passed and its future is ready, or the
  // client cancelled it.
  bool Due(std::chrono::steady_clock::time_point now) const {
    if (cancelled_.load()) {
      return true;
    }
    return now >= heldUntil_ &&
           (!reply_.until.valid() ||
            reply_.until.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  }

  void Respond() {
    if (!reply_.status.ok()) {
      FinishWith(reply_.status);
      return;
    }
    // The reply goes out as given, malformed or not.
    grpc::Slice slice(reply_.bytes.data(), reply_.bytes.size());
    out_ = grpc::ByteBuffer(&slice, 1);
    TsanRelease(this);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override {
    TsanAcquire(this);
    cancelled_.store(true);
    owner_.cancelled_.fetch_add(1);
    TsanRelease(this);
  }
  void OnWriteDone(bool) override { TsanAcquire(this); }
  // The last reaction: what the call did is released to the plugin, whose Stop acquires it once
  // the server has waited for its calls.
  void OnDone() override {
    TsanAcquire(this);
    TsanRelease(&owner_);
    delete this;
  }

 private:
  // The status is copied before the release: grpc reads none of this call's fields after it.
  void FinishWith(grpc::Status status) {
    TsanRelease(this);
    Finish(std::move(status));
  }

  FakePlugin& owner_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  FakePluginReply reply_;
  std::chrono::steady_clock::time_point heldUntil_;
  std::atomic<bool> cancelled_{false};
};

class FakePlugin::Generic final : public grpc::CallbackGenericService {
 public:
  explicit Generic(FakePlugin& owner) : owner_(owner) {}
  // Runs on grpc's threads; the plugin and this service were released before the server started.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    TsanAcquire(this);
    return new Call(owner_, ctx);
  }

 private:
  FakePlugin& owner_;
};

std::unique_ptr<FakePlugin> FakePlugin::Start(const FakePluginOptions& options) {
  std::unique_ptr<FakePlugin> p(new FakePlugin());
  p->generic_ = std::make_unique<Generic>(*p);
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options.cert_pem.empty()) {
    creds = grpc::InsecureServerCredentials();
  } else {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.key_pem, options.cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds, &p->port_);
  builder.RegisterCallbackGenericService(p->generic_.get());
  TsanRelease(p->generic_.get());
  p->server_ = builder.BuildAndStart();
  if (!p->server_ || p->port_ == 0) {
    return nullptr;
  }
  return p;
}

FakePlugin::~FakePlugin() { Stop(); }

std::string FakePlugin::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePlugin::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(handler);
}

std::string FakePlugin::EndpointReply(int64_t endpoint_id) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(::router::CreateEndpointResponse(fbb, endpoint_id));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

std::string FakePlugin::LastRequest() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

FakePluginReply FakePlugin::Answer(const std::string& raw) {
  Handler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    last_ = raw;
    handler = handler_;
  }
  calls_.fetch_add(1);
  // Read in place only from aligned, verified bytes.
  std::vector<uint64_t> words((raw.size() + 7) / 8);
  if (!raw.empty()) {
    std::memcpy(words.data(), raw.data(), raw.size());
  }
  const auto* data = reinterpret_cast<const uint8_t*>(words.data());
  flatbuffers::Verifier verifier(data, raw.size());
  if (!verifier.VerifyBuffer<::router::EndpointRequest>(nullptr)) {
    return FakePluginReply{std::string(),
                           grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request")};
  }
  if (!handler) {
    return FakePluginReply{EndpointReply(0)};
  }
  return handler(*flatbuffers::GetRoot<::router::EndpointRequest>(data));
}

void FakePlugin::HoldCall(Call* call) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopping_) {
      held_.push_back(call);
      if (!holder_.joinable()) {
        holder_ = std::thread([this] { HoldLoop(); });
      }
      cv_.notify_all();
      return;
    }
  }
  call->Respond();
}

void FakePlugin::HoldLoop() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    std::vector<Call*> due;
    auto now = std::chrono::steady_clock::now();
    std::erase_if(held_, [&](Call* c) {
      if (stopping_ || c->Due(now)) {
        due.push_back(c);
        return true;
      }
      return false;
    });
    if (!due.empty()) {
      g.unlock();
      for (Call* c : due) {
        c->Respond();
      }
      g.lock();
      continue;
    }
    if (stopping_) {
      return;
    }
    // A future that turns ready or a cancellation is seen within one slice.
    cv_.wait_for(g, std::chrono::milliseconds(20));
  }
}

void FakePlugin::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  cv_.notify_all();
  // The holder answers what it still holds and ends; no call is held after this.
  if (holder_.joinable()) {
    holder_.join();
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    TsanAcquire(this);
  }
}

}  // namespace helmix::testing
