// The bus client of the router: NatsHelper is the interface every module uses to publish,
// subscribe and make requests; NatsWrapper implements it over one libnats connection. Typed
// subscriptions (SubscribePayload, Subscriber) decode each body before the handler sees it.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/cnats/options.h"
#include "pkg/cnats/payload.h"
#include "pkg/helpers/result.h"
#include "pkg/log/log.h"

namespace helmix::cnats {

// A received message: its subject, its reply subject (empty when none) and its body.
struct Msg {
  std::string Subject;
  std::string Reply;
  std::string Data;
};

// Called for each message of an asynchronous subscription, on a delivery thread of the client;
// the messages of one subscription arrive one at a time and in order.
using MsgHandler = std::function<void(const Msg&)>;

// The connection's counters.
struct Statistics {
  uint64_t InMsgs = 0;
  uint64_t OutMsgs = 0;
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t Reconnects = 0;
};

class SubscriptionRegistry;

// Whether a connection is up, as its events last said. Kept apart from the client's own status,
// which waits on the connection lock: a reconnect attempt holds that lock through a whole
// connect time-out when a server accepts the connection and never answers (a frozen process).
class ConnectionState {
 public:
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  void Set(bool connected) { connected_.store(connected, std::memory_order_release); }

 private:
  std::atomic<bool> connected_{true};
};

// One subscription. It stays active until Unsubscribe or until its connection closes, whether
// or not the caller keeps this handle.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ends the subscription; the handler is not called for messages that arrive afterwards.
  Status Unsubscribe();
  // Whether the subscription is still active.
  bool IsValid() const;
  const std::string& Subject() const { return subject_; }
  // The next message of a synchronous subscription, waiting at most `timeout`.
  Result<Msg> NextMsg(std::chrono::nanoseconds timeout);
  // The client's own handle, for anything else the client offers.
  natsSubscription* Raw() const { return sub_; }

 private:
  friend class NatsWrapper;
  Subscription(natsSubscription* sub, std::string subject,
               std::weak_ptr<SubscriptionRegistry> registry)
      : sub_(sub), subject_(std::move(subject)), registry_(std::move(registry)) {}

  natsSubscription* sub_;
  std::string subject_;
  std::weak_ptr<SubscriptionRegistry> registry_;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// A synchronous subscription.
class NatsSubHelper {
 public:
  virtual ~NatsSubHelper() = default;
  virtual Result<Msg> NextMsg(std::chrono::nanoseconds timeout) = 0;
  virtual Status Unsubscribe() = 0;
};

// The bus operations. The virtual members carry bodies; the templates encode and decode
// payloads (bytes and text raw, records as JSON) on top of them.
class NatsHelper {
 public:
  virtual ~NatsHelper() = default;

  virtual void Close() = 0;
  // Flushes the connection, waiting at most 10 seconds.
  virtual Status Flush() = 0;
  // Answers at once, from the connection state the client keeps; never waits on the client.
  virtual bool IsConnected() = 0;
  virtual int64_t MaxPayload() = 0;
  // A fresh inbox with the client's default prefix "_INBOX.".
  virtual std::string NewRespInbox() = 0;
  virtual int NumSubscriptions() = 0;
  // Publishes a body as it is, with a reply subject when `reply` is not empty.
  virtual Status PublishBody(std::string_view subject, std::string_view reply,
                             std::string_view body) = 0;
  virtual Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                 MsgHandler handler) = 0;
  // Subscribes `reply`, publishes the body to `subject` with that reply subject and waits at
  // most `timeout` for one reply; the reply subscription is gone when this returns.
  virtual Result<Msg> RequestBody(std::string_view subject, std::string_view body,
                                  std::string_view reply, std::chrono::nanoseconds timeout) = 0;
  virtual std::vector<std::string> Servers() = 0;
  virtual Statistics Stats() = 0;
  virtual Result<std::unique_ptr<NatsSubHelper>> SubSync(std::string_view subject) = 0;
  virtual Result<std::unique_ptr<NatsSubHelper>> SubSyncWithBuffer(std::string_view subject,
                                                                   int capacity) = 0;
  virtual Result<SubscriptionPtr> Subscribe(std::string_view subject, MsgHandler handler) = 0;
  virtual Result<SubscriptionPtr> SubscribeSync(std::string_view subject) = 0;

  // Publishes the encoded payload without a reply subject.
  template <typename T>
  Status Publish(std::string_view subject, const T& payload) {
    auto body = encodePayload(payload);
    if (!body.ok()) {
      return body.error();
    }
    return PublishBody(subject, {}, body.value());
  }
  // Publishes the encoded payload gzip-compressed.
  template <typename T>
  Status PublishGzip(std::string_view subject, const T& payload) {
    auto body = encodeGzipPayload(payload);
    if (!body.ok()) {
      return body.error();
    }
    return PublishBody(subject, {}, body.value());
  }
  template <typename T>
  Status PublishRequest(std::string_view subject, std::string_view reply, const T& payload) {
    auto body = encodePayload(payload);
    if (!body.ok()) {
      return body.error();
    }
    return PublishBody(subject, reply, body.value());
  }
  // Request/reply on a reply subject made by the caller. A Msg target receives the raw reply;
  // any other target is decoded from the (inflated) JSON body; an empty body leaves it as it is.
  template <typename T, typename R>
  Status Request(std::string_view subject, const T& payload, R* target, std::string_view reply,
                 std::chrono::nanoseconds timeout) {
    auto body = encodePayload(payload);
    if (!body.ok()) {
      return body.error();
    }
    auto msg = RequestBody(subject, body.value(), reply, timeout);
    if (!msg.ok()) {
      return msg.error();
    }
    if constexpr (std::is_same_v<R, Msg>) {
      *target = std::move(msg.value());
      return OkStatus();
    } else {
      std::string data = std::move(msg->Data);
      if (data.empty()) {
        return OkStatus();
      }
      if (IsGzip(data)) {
        auto inflated = gunzipData(data);
        if (!inflated.ok()) {
          return Error("gzip decompress reply on subject " + std::string(reply), inflated.error());
        }
        data = std::move(inflated.value());
      }
      auto v = PayloadCodec<R>::Decode(data);
      if (!v.ok()) {
        return v.error();
      }
      *target = std::move(v.value());
      return OkStatus();
    }
  }
};

// Every subscription of one connection: what NumSubscriptions counts and Close ends.
class SubscriptionRegistry {
 public:
  void Add(SubscriptionPtr sub);
  void Remove(const Subscription* sub);
  // The number of active subscriptions (ended ones are dropped on the way).
  int Count();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<SubscriptionPtr> subs_;  // guarded by mu_
};

// NatsHelper over one libnats connection.
class NatsWrapper : public NatsHelper {
 public:
  // Takes over a connection made by natsConnection_Connect, whose event handlers keep `state`.
  NatsWrapper(natsConnection* nc, std::shared_ptr<ConnectionState> state);
  ~NatsWrapper() override;

  void Close() override;
  Status Flush() override;
  bool IsConnected() override;
  int64_t MaxPayload() override;
  std::string NewRespInbox() override;
  int NumSubscriptions() override;
  Status PublishBody(std::string_view subject, std::string_view reply,
                     std::string_view body) override;
  Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue,
                                         MsgHandler handler) override;
  Result<Msg> RequestBody(std::string_view subject, std::string_view body, std::string_view reply,
                          std::chrono::nanoseconds timeout) override;
  std::vector<std::string> Servers() override;
  Statistics Stats() override;
  Result<std::unique_ptr<NatsSubHelper>> SubSync(std::string_view subject) override;
  Result<std::unique_ptr<NatsSubHelper>> SubSyncWithBuffer(std::string_view subject,
                                                           int capacity) override;
  Result<SubscriptionPtr> Subscribe(std::string_view subject, MsgHandler handler) override;
  Result<SubscriptionPtr> SubscribeSync(std::string_view subject) override;

  // The connection itself, for everything else the client offers.
  natsConnection* Conn() const { return conn_.get(); }

 private:
  Result<SubscriptionPtr> SubscribeAsync(std::string_view subject, std::string_view queue,
                                         MsgHandler handler);

  std::shared_ptr<natsConnection> conn_;
  std::shared_ptr<ConnectionState> state_;
  std::shared_ptr<SubscriptionRegistry> registry_;
};

// Connects to the servers (a comma-separated list of addresses; user information in an address
// may be percent-encoded) with the options, and wraps the connection. Messages of all
// subscriptions are delivered by the client's shared pool of delivery threads.
Result<std::shared_ptr<NatsWrapper>> Connect(std::string_view servers, const ConnectOptions& opts);

// Subscribes with a handler of decoded values: each body is decoded into a T (bytes, text, a
// record, a reference to one, a list); one that cannot be decoded is logged and dropped. A
// reference type gets an empty reference for a body of "null".
template <typename T>
using PayloadHandler =
    std::function<void(const std::string& subject, const std::string& reply, T value)>;

template <typename T>
Result<SubscriptionPtr> SubscribePayload(NatsHelper& nc, std::string_view subject,
                                         PayloadHandler<T> handler) {
  std::string subscribed(subject);
  auto sub = nc.Subscribe(subject, [subscribed, handler = std::move(handler)](const Msg& m) {
    auto v = decodePayload<T>(m.Data);
    if (!v.ok()) {
      // Any publisher on the subject can send what does not decode: a few lines a second.
      static log::Limited limit;
      limit.Error("could not unmarshal JSON for subject %s into type %s: %v", subscribed,
                  PayloadTypeName<T>(), v.error().Text());
      return;
    }
    handler(m.Subject, m.Reply, std::move(v.value()));
  });
  if (sub.ok()) {
    log::Debug("subscribed to: %s", subscribed);
  }
  return sub;
}

// A chain of typed subscriptions that stops at the first error.
class Subscriber {
 public:
  explicit Subscriber(NatsHelper& nc) : nc_(&nc) {}

  template <typename T>
  Subscriber& AddPayload(std::string_view subject, PayloadHandler<T> handler) {
    if (err_.has_value()) {
      return *this;
    }
    auto sub = SubscribePayload<T>(*nc_, subject, std::move(handler));
    if (!sub.ok()) {
      err_ = sub.error();
    } else {
      subs_.push_back(std::move(sub.value()));
    }
    return *this;
  }
  // The first error of the chain.
  Status Err() const { return err_.has_value() ? Status(*err_) : OkStatus(); }
  const std::vector<SubscriptionPtr>& Subscriptions() const { return subs_; }

 private:
  NatsHelper* nc_;
  std::vector<SubscriptionPtr> subs_;
  std::optional<Error> err_;
};

inline Subscriber NewSubscriber(NatsHelper& nc) { return Subscriber(nc); }

}  // namespace helmix::cnats
