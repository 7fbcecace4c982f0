/*
 * Wraps the NATS C client. Connect turns the server list and its credentials into client options,
 * sizes a shared delivery pool, installs event handlers and returns a NatsWrapper that owns the
 * connection. Each subscription becomes a Subscription held in a SubscriptionRegistry that the
 * wrapper owns; a Subscription reaches it only through registry_.lock(), so it can outlive the
 * wrapper. Unsubscribe removes one entry, Count prunes ended ones, and Clear drops all on Close or
 * destruction. Asynchronous subscriptions hand a heap AsyncClosure to the client, whose completion
 * callback frees it. Requests use a reply subscription that is ended on every path.
 */
#include "pkg/cnats/cnats.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "pkg/cnats/handlers.h"
#include "pkg/helpers/cpus.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/urlquery.h"

namespace helmix::cnats {

namespace {

// A reply subject is what the peer gave: one the client refuses is the peer's fault
// (kInvalidArgument), which the callers tell from the connection's own failures.
Error ClientError(natsStatus s) {
  // Only NATS_INVALID_SUBJECT is marked as the peer's fault; every other status is kUnknown. The
  // text goes through HidePassword before it reaches callers.
  return Error(s == NATS_INVALID_SUBJECT ? ErrorCode::kInvalidArgument : ErrorCode::kUnknown,
               HidePassword(StatusText(s)));
}

// Copies subject, reply and payload into owned strings, so the natsMsg can be destroyed as soon as
// this returns. A null subject or reply stays empty, and a length of zero or less leaves Data
// empty.
Msg ToMsg(natsMsg* m) {
  Msg out;
  if (const char* s = natsMsg_GetSubject(m); s != nullptr) {
    out.Subject = s;
  }
  if (const char* r = natsMsg_GetReply(m); r != nullptr) {
    out.Reply = r;
  }
  const int len = natsMsg_GetDataLength(m);
  if (len > 0) {
    out.Data.assign(natsMsg_GetData(m), static_cast<size_t>(len));
  }
  return out;
}

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// What an asynchronous subscription's callback needs; freed once the client has delivered the
// subscription's last message.
struct AsyncClosure {
  MsgHandler handler;
  std::string subject;
};

void OnMessage(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* raw, void* closure) {
  // The message is owned from the first line, so it is destroyed even when the handler throws.
  MsgPtr msg(raw);
  auto* c = static_cast<AsyncClosure*>(closure);
  try {
    c->handler(ToMsg(msg.get()));
  } catch (const std::exception& e) {
    // Catching here keeps any exception out of the C client's delivery thread. Each catch clause
    // has one function-local limiter shared by all subscriptions.
    static log::Limited limit;
    limit.Error("handler of bus subject %s failed: %s", c->subject, std::string(e.what()));
  } catch (...) {
    static log::Limited limit;
    limit.Error("handler of bus subject %s failed", c->subject);
  }
}

// Registered as the completion callback, which the client runs after the subscription's last
// delivery; this is the only place a successful closure is freed.
void OnSubscriptionComplete(void* closure) { delete static_cast<AsyncClosure*>(closure); }

// The client's shared delivery threads: enough for handlers of different subscriptions to run
// side by side, few enough that a thousand subscriptions cost no more.
void SetUpDeliveryPool() {
  // The static initializer runs once per process, even with concurrent Connect calls. The size is
  // clamped to 2..16: 1 CPU gives 2, 8 gives 8, 64 gives 16.
  static const bool done = [] {
    const std::size_t cpus = std::max<std::size_t>(2, UsableCPUs());
    nats_SetMessageDeliveryPoolSize(static_cast<int>(std::min<std::size_t>(cpus, 16)));
    return true;
  }();
  (void)done;
}

Result<std::string> PercentDecode(std::string_view in) {
  // PathUnescape yields nothing on a malformed escape, which becomes an Error here.
  std::optional<std::string> out = PathUnescape(in);
  if (!out) {
    return Error("invalid URL escape");
  }
  return *std::move(out);
}

struct ServerList {
  std::vector<std::string> urls;  // without user information
  bool has_user_info = false;
  bool has_password = false;
  std::string user;  // the user name, or the token when there is no password
  std::string password;
};

// Splits the server addresses and takes the user information out of them, decoded, so that it
// reaches the server whatever characters the password holds.
Result<ServerList> ParseServers(std::string_view servers) {
  ServerList list;
  size_t start = 0;
  // Looping while start <= size also visits an empty last entry after a trailing comma (then
  // skipped); start = size+1 ends the loop once no comma is left.
  while (start <= servers.size()) {
    size_t comma = servers.find(',', start);
    std::string_view entry = servers.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? servers.size() + 1 : comma + 1;
    entry = Trim(entry, " \t");
    if (entry.empty()) {
      continue;
    }
    std::string_view scheme;
    std::string_view rest = entry;
    // An entry without "://" has no scheme, and rest is the whole entry.
    if (size_t p = entry.find("://"); p != std::string_view::npos) {
      scheme = entry.substr(0, p + 3);
      rest = entry.substr(p + 3);
    }
    // The authority ends at the first '/', so an '@' in a path is ignored. Taking the last '@'
    // keeps an unescaped '@' in the password inside info.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      list.urls.emplace_back(entry);
      continue;
    }
    const std::string_view info = authority.substr(0, at);
    // The user information is cut out of every address, even ones whose credentials are ignored.
    list.urls.push_back(std::string(scheme) + std::string(rest.substr(at + 1)));
    if (list.has_user_info) {
      continue;  // the first address's user information counts
    }
    // The first ':' splits user from password, so a user name can hold ':' only percent-encoded.
    const size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    if (!user.ok()) {
      return Error("parse " + HidePassword(entry), user.error());
    }
    list.has_user_info = true;
    list.user = std::move(user.value());
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(info.substr(colon + 1));
      if (!pass.ok()) {
        return Error("parse " + HidePassword(entry), pass.error());
      }
      list.has_password = true;
      list.password = std::move(pass.value());
    }
  }
  // Reached when every entry was blank, including an empty input.
  if (list.urls.empty()) {
    return Error("no server address");
  }
  return list;
}

}  // namespace

// Subscription.

Subscription::~Subscription() {
  // A null handle is skipped.
  if (sub_ != nullptr) {
    natsSubscription_Destroy(sub_);
  }
}

Status Subscription::Unsubscribe() {
  // The registry entry is removed even when the client call fails, and the failure is still
  // reported. If the wrapper and its registry are already gone, lock() yields null and only the
  // client call happens.
  natsStatus s = natsSubscription_Unsubscribe(sub_);
  if (auto reg = registry_.lock()) {
    reg->Remove(this);
  }
  if (s != NATS_OK) {
    return ClientError(s);
  }
  return OkStatus();
}

bool Subscription::IsValid() const { return natsSubscription_IsValid(sub_); }

Result<Msg> Subscription::NextMsg(std::chrono::nanoseconds timeout) {
  natsMsg* raw = nullptr;
  natsStatus s = natsSubscription_NextMsg(&raw, sub_, ClientMillis(timeout));
  if (s != NATS_OK) {
    return ClientError(s);
  }
  MsgPtr msg(raw);
  return ToMsg(msg.get());
}

// SubscriptionRegistry.

void SubscriptionRegistry::Add(SubscriptionPtr sub) {
  std::lock_guard<std::mutex> lock(mu_);
  subs_.push_back(std::move(sub));
}

void SubscriptionRegistry::Remove(const Subscription* sub) {
  // Declared before the lock, so it is destroyed after the lock_guard. The Subscription's
  // destructor, which calls natsSubscription_Destroy, then runs outside mu_.
  SubscriptionPtr dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [sub](const SubscriptionPtr& p) { return p.get() == sub; });
  if (it != subs_.end()) {
    dropped = std::move(*it);
    subs_.erase(it);
  }
}

int SubscriptionRegistry::Count() {
  std::vector<SubscriptionPtr> ended;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps valid subscriptions in their order and moves ended ones (for example ones the client
  // closed) to the back. They are destroyed outside the lock, after the count is taken.
  auto it = std::stable_partition(subs_.begin(), subs_.end(),
                                  [](const SubscriptionPtr& p) { return p->IsValid(); });
  std::move(it, subs_.end(), std::back_inserter(ended));
  subs_.erase(it, subs_.end());
  return static_cast<int>(subs_.size());
}

void SubscriptionRegistry::Clear() {
  std::vector<SubscriptionPtr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out under the lock, so the subscriptions are destroyed after it is released.
    all.swap(subs_);
  }
}

// The synchronous subscription behind NatsSubHelper.
namespace {

// Adapts a synchronous Subscription to NatsSubHelper; its shared reference keeps the subscription
// alive as long as the helper.
class SyncSub : public NatsSubHelper {
 public:
  explicit SyncSub(SubscriptionPtr sub) : sub_(std::move(sub)) {}
  Result<Msg> NextMsg(std::chrono::nanoseconds timeout) override { return sub_->NextMsg(timeout); }
  Status Unsubscribe() override { return sub_->Unsubscribe(); }

 private:
  SubscriptionPtr sub_;
};

}  // namespace

// NatsWrapper.

NatsWrapper::NatsWrapper(natsConnection* nc, std::shared_ptr<ConnectionState> state)
    : conn_(nc, [](natsConnection* c) { natsConnection_Destroy(c); }),
      state_(std::move(state)),
      registry_(std::make_shared<SubscriptionRegistry>()) {}

// The body runs before conn_ is destroyed, so the registry's subscriptions are released while the
// connection still exists.
NatsWrapper::~NatsWrapper() { registry_->Clear(); }

void NatsWrapper::Close() {
  // The state reads as disconnected before the close starts; the registry is cleared only after
  // the client closes.
  state_->Set(false);
  natsConnection_Close(conn_.get());
  registry_->Clear();
}

Status NatsWrapper::Flush() {
  // Waits up to 10,000 ms for the server to acknowledge.
  natsStatus s = natsConnection_FlushTimeout(conn_.get(), 10'000);
  return s == NATS_OK ? OkStatus() : Status(ClientError(s));
}

bool NatsWrapper::IsConnected() { return state_->Connected(); }

int64_t NatsWrapper::MaxPayload() { return natsConnection_GetMaxPayload(conn_.get()); }

std::string NatsWrapper::NewRespInbox() {
  natsInbox* inbox = nullptr;
  // An empty string signals failure; on success the text is copied before the client's inbox is
  // freed.
  if (natsInbox_Create(&inbox) != NATS_OK || inbox == nullptr) {
    return {};
  }
  std::string out(inbox);
  natsInbox_Destroy(inbox);
  return out;
}

int NatsWrapper::NumSubscriptions() { return registry_->Count(); }

Status NatsWrapper::PublishBody(std::string_view subject, std::string_view reply,
                                std::string_view body) {
  // Copied into std::string because the client needs NUL-terminated subjects. An empty reply means
  // a plain publish.
  const std::string subj(subject);
  natsStatus s;
  if (reply.empty()) {
    s = natsConnection_Publish(conn_.get(), subj.c_str(), body.data(),
                               static_cast<int>(body.size()));
  } else {
    const std::string rep(reply);
    s = natsConnection_PublishRequest(conn_.get(), subj.c_str(), rep.c_str(), body.data(),
                                      static_cast<int>(body.size()));
  }
  return s == NATS_OK ? OkStatus() : Status(ClientError(s));
}

Result<SubscriptionPtr> NatsWrapper::SubscribeAsync(std::string_view subject,
                                                    std::string_view queue, MsgHandler handler) {
  const std::string subj(subject);
  // Allocated before subscribing; if the subscribe fails the client never took it, so it is
  // deleted right here.
  auto* closure = new AsyncClosure{std::move(handler), subj};
  natsSubscription* sub = nullptr;
  natsStatus s;
  if (queue.empty()) {
    s = natsConnection_Subscribe(&sub, conn_.get(), subj.c_str(), &OnMessage, closure);
  } else {
    const std::string q(queue);
    s = natsConnection_QueueSubscribe(&sub, conn_.get(), subj.c_str(), q.c_str(), &OnMessage,
                                      closure);
  }
  if (s != NATS_OK) {
    delete closure;
    return ClientError(s);
  }
  // From here on the closure belongs to the subscription. Should the subscription already be
  // closed (its connection closing meanwhile), a handler may still be running: the closure is
  // then left to the process rather than freed under it.
  natsSubscription_SetOnCompleteCB(sub, &OnSubscriptionComplete, closure);
  // The Subscription and the registry refer to each other: the registry holds it, and it reaches
  // the registry through registry_.lock() for Unsubscribe.
  SubscriptionPtr out(new Subscription(sub, subj, registry_));
  registry_->Add(out);
  return out;
}

Result<SubscriptionPtr> NatsWrapper::Subscribe(std::string_view subject, MsgHandler handler) {
  return SubscribeAsync(subject, {}, std::move(handler));
}

Result<SubscriptionPtr> NatsWrapper::QueueSubscribe(std::string_view subject,
                                                    std::string_view queue, MsgHandler handler) {
  // Refused here because SubscribeAsync takes an empty queue to mean no queue group.
  if (queue.empty()) {
    return Error("nats: invalid queue name");
  }
  return SubscribeAsync(subject, queue, std::move(handler));
}

Result<SubscriptionPtr> NatsWrapper::SubscribeSync(std::string_view subject) {
  const std::string subj(subject);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&sub, conn_.get(), subj.c_str());
  if (s != NATS_OK) {
    return ClientError(s);
  }
  SubscriptionPtr out(new Subscription(sub, subj, registry_));
  registry_->Add(out);
  return out;
}

Result<std::unique_ptr<NatsSubHelper>> NatsWrapper::SubSync(std::string_view subject) {
  auto sub = SubscribeSync(subject);
  if (!sub.ok()) {
    return sub.error();
  }
  return std::unique_ptr<NatsSubHelper>(new SyncSub(std::move(sub.value())));
}

Result<std::unique_ptr<NatsSubHelper>> NatsWrapper::SubSyncWithBuffer(std::string_view subject,
                                                                      int capacity) {
  auto sub = SubscribeSync(subject);
  if (!sub.ok()) {
    return sub.error();
  }
  // Allows at most capacity pending messages, with the byte limit passed as -1. The error is
  // captured before the cleanup unsubscribe, whose own result is ignored.
  natsStatus s = natsSubscription_SetPendingLimits((*sub)->Raw(), capacity, -1);
  if (s != NATS_OK) {
    Error err = ClientError(s);
    (void)(*sub)->Unsubscribe();
    return err;
  }
  return std::unique_ptr<NatsSubHelper>(new SyncSub(std::move(sub.value())));
}

Result<Msg> NatsWrapper::RequestBody(std::string_view subject, std::string_view body,
                                     std::string_view reply, std::chrono::nanoseconds timeout) {
  const std::string rep(reply);
  natsSubscription* raw = nullptr;
  // Subscribing before publishing means a reply that comes back at once cannot be missed.
  natsStatus s = natsConnection_SubscribeSync(&raw, conn_.get(), rep.c_str());
  if (s != NATS_OK) {
    return Error("error subscribing to reply subject " + rep, ClientError(s));
  }
  // The reply subscription ends on every path, with an explicit unsubscribe: the client's
  // auto-unsubscribe counts the server's no-responders answer as the one message and then
  // never tells the server, which would keep the subscription for good.
  std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> sub(raw, [](natsSubscription* p) {
    natsSubscription_Unsubscribe(p);
    natsSubscription_Destroy(p);
  });
  if (Status st = PublishBody(subject, reply, body); !st.ok()) {
    return st.error();
  }
  natsMsg* m = nullptr;
  s = natsSubscription_NextMsg(&m, sub.get(), ClientMillis(timeout));
  // A timeout, a no-responders answer and any other failure each produce a distinct message naming
  // the reply subject.
  if (s == NATS_TIMEOUT) {
    return Error("timeout waiting for reply on subject " + rep);
  }
  if (s == NATS_NO_RESPONDERS) {
    // The server's answer when nobody listens on the subject: not an (empty) reply.
    return Error("no message received on reply subject " + rep, Error(natsStatus_GetText(s)));
  }
  if (s != NATS_OK) {
    return Error("no message received on reply subject " + rep);
  }
  MsgPtr msg(m);
  return ToMsg(msg.get());
}

std::vector<std::string> NatsWrapper::Servers() {
  char** servers = nullptr;
  int count = 0;
  std::vector<std::string> out;
  if (natsConnection_GetServers(conn_.get(), &servers, &count) != NATS_OK) {
    return out;
  }
  // The client allocates the array and each string; both are freed with free once copied.
  for (int i = 0; i < count; ++i) {
    out.emplace_back(servers[i]);
    free(servers[i]);
  }
  free(servers);
  return out;
}

Statistics NatsWrapper::Stats() {
  // Left zeroed when the statistics object cannot be made or read.
  Statistics out;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) {
    return out;
  }
  if (natsConnection_GetStats(conn_.get(), stats) == NATS_OK) {
    natsStatistics_GetCounts(stats, &out.InMsgs, &out.InBytes, &out.OutMsgs, &out.OutBytes,
                             &out.Reconnects);
  }
  natsStatistics_Destroy(stats);
  return out;
}

Result<std::shared_ptr<NatsWrapper>> Connect(std::string_view servers, const ConnectOptions& opts) {
  SetUpDeliveryPool();
  // Options are built before the server list is parsed, so a bad option fails first.
  auto built = opts.Build();
  if (!built.ok()) {
    return built.error();
  }
  natsOptions* o = built->get();
  auto list = ParseServers(servers);
  if (!list.ok()) {
    return list.error();
  }
  std::vector<const char*> urls;
  for (const std::string& u : list->urls) {
    urls.push_back(u.c_str());
  }
  natsStatus s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK && list->has_user_info) {
    // Credentials of the address take the place of a configured token.
    if (list->has_password) {
      // With a password the token is cleared and the user and password are set; without one the
      // user part is sent as a token.
      s = natsOptions_SetToken(o, nullptr);
      if (s == NATS_OK) {
        s = natsOptions_SetUserInfo(o, list->user.c_str(), list->password.c_str());
      }
    } else {
      s = natsOptions_SetToken(o, list->user.c_str());
    }
  }
  if (s == NATS_OK) {
    // Deliveries then go through the pool sized by SetUpDeliveryPool.
    s = natsOptions_UseGlobalMessageDelivery(o, true);
  }
  auto state = std::make_shared<ConnectionState>();
  // Owned by the unique_ptr until the connect succeeds, so every early return frees it.
  auto closure = std::make_unique<EventClosure>(EventClosure{state});
  if (s == NATS_OK) {
    s = SetEventHandlers(o, closure.get());
  }
  if (s != NATS_OK) {
    return ClientError(s);
  }
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, o);
  if (s != NATS_OK) {
    return ClientError(s);  // a connect that fails delivers no events: the closure goes here
  }
  closure.release();  // the closed event deletes it
  OnConnected(nc, nullptr);
  return std::make_shared<NatsWrapper>(nc, std::move(state));
}

}  // namespace helmix::cnats
