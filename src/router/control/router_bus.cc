// The router on the bus: the connection, the version handshake that gates every subscription
// and report, the table of the router's own subscriptions, option pushes (Configure) and the
// warning of failed answers.
#include <array>

#include "pkg/args/args.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/frontend/acme.h"
#include "src/router/outbound/version.h"

namespace helmix::reqrouter {

namespace {

constexpr std::chrono::seconds kPingTimeout{10};

// Drops a "null" body of a record handler, so no handler sees a record that is not there.
template <typename T, typename F>
cnats::PayloadHandler<std::shared_ptr<T>> Records(F f) {
  return [f = std::move(f)](const std::string& subject, const std::string& reply,
                            std::shared_ptr<T> v) {
    if (!v) {
      log::Debug("dropped a null payload on %s", subject);
      return;
    }
    f(subject, reply, *v);
  };
}

}  // namespace

// Drops the old connection under ncMu but closes it outside the lock, so Close never runs while
// ncMu is held. If the new connect fails, nc stays empty because the old pointer was already moved
// out.
Status Router::ConnectNats() {
  std::shared_ptr<cnats::NatsHelper> old;
  {
    MutexLock g(ncMu);
    old = std::move(nc);
  }
  if (old) {
    old->Close();
  }
  // The connect also runs outside ncMu, so a slow server does not block readers of nc. The lock is
  // taken again only to store the result.
  auto conn = cnats::Connect(args::GetNatsServer(), natsOpts);
  if (!conn.ok()) {
    return conn.error();
  }
  MutexLock g(ncMu);
  nc = std::move(conn.value());
  return OkStatus();
}

// Joins the context words with single spaces, so {"publish", "reply"} becomes "publish reply". An
// ok status returns at once, which lets callers pass every result through without checking it
// first.
void Router::HandleNatsError(const Status& err, std::initializer_list<std::string_view> context) {
  if (err.ok()) {
    return;
  }
  std::string words;
  for (std::string_view w : context) {
    if (!words.empty()) {
      words += ' ';
    }
    words += w;
  }
  // A reply fails for every request a bus user sends without a (valid) reply subject ("Invalid
  // Subject"): those lines come a few a second, counted.
  if (err.error().code() == ErrorCode::kInvalidArgument) {
    // A function-local static, so one limiter is shared by every kInvalidArgument warning from any
    // caller or Router instance.
    static log::Limited limit;
    limit.Warning("%s %v", words, cnats::HidePassword(err.error().Text()));
    return;
  }
  log::Warning("%s %v", words, cnats::HidePassword(err.error().Text()));
}

// Gates everything else: until a valid answer arrives, the router holds no subscriptions and sends
// no heartbeat. Once verified, or while there is no connection, the call does nothing, so it can
// be repeated. Any failure leaves the router unverified, and the next call retries the whole
// handshake.
void Router::SendPing() {
  auto n = Nats();
  if (GetQuorvexVerified() || n == nullptr) {
    return;
  }
  log::Debug("sending version check to quorvex, version: %s", kRouterVersion);
  // The generator is built with an empty name because only the shared ping subject is needed from
  // it.
  auto any = cnats::New("any", "");
  if (!any.ok()) {
    log::Error("failed to generate ANY subject %v", any.error().Text());
    return;
  }
  ds::Message ping;
  ping.Component = "router";
  ping.Version = kRouterVersion;
  ds::Message answer;
  // The version ping's inbox is the prefix and a token, without the router's name.
  std::string inbox = cnats::ReplyTo("router", "").Generate();
  // Blocks for up to kPingTimeout (10 seconds) waiting for the answer, which is decoded into
  // answer.
  Status s = n->Request(any->AnyPing(), ping, &answer, inbox, kPingTimeout);
  if (!s.ok()) {
    // A time-out and "no responders" both mean that nobody answered.
    log::Warning("version check failed (quorvex not updated or not running?): %v",
                 s.error().Text());
    return;
  }
  log::Info("version valid: %v Quorvex version: %s", answer.Valid, answer.Version);
  if (!answer.Valid) {
    log::Warning("version check failed: router version %s incompatible with Quorvex version %s",
                 kRouterVersion, answer.Version);
    return;
  }
  // The order matters. The router's own subjects come first, then the agent subscriptions. The
  // verified flag is set only after both, so a failed Subscribe leaves the flag false and the next
  // ping tries again.
  if (Status sub = Subscribe(); !sub.ok()) {
    log::Error("nats subscribe failed %v", sub.error().Text());
    return;
  }
  SubscribeAllAgents();
  SetQuorvexVerified(true);
  log::Info("version check passed: router %s compatible with Quorvex %s", kRouterVersion,
            answer.Version);
  SendHeartbeat();
}

// Takes confMutex for writing before subMu; that lock order must hold wherever both are needed.
// Every agent subscription is dropped, and unsubscribe errors are ignored. Each endpoint's SubHB
// is then reset and it is subscribed again, so no endpoint keeps a handle from before.
void Router::SubscribeAllAgents() {
  WriteGuard g(confMutex);
  MutexLock s(subMu);
  for (auto& [id, sub] : agentSubs) {
    if (sub) {
      (void)sub->Unsubscribe();
    }
  }
  agentSubs.clear();
  for (auto& [id, ep] : endpoints) {
    ep->SubHB.reset();
    // Called with both locks held, as its Locked suffix expects.
    SubscribeAgentLocked(ep);
  }
}

// Without a connection it returns success and subscribes nothing. All subjects are built from the
// router's bus name. The Subscriber gathers any error from the chained AddPayload calls, and it is
// read once at the end.
Status Router::Subscribe() {
  auto n = Nats();
  if (n == nullptr) {
    return OkStatus();
  }
  MutexLock lock(subMu);
  auto gen = cnats::New("router", GetIdentity().BusName());
  if (!gen.ok()) {
    return gen.error();
  }
  // Handlers wrapped in Records (trace, validation and both ACME subjects) never see a null body.
  // Deploy receives the shared_ptr as delivered.
  cnats::Subscriber s(*n);
  s.AddPayload<std::string>(gen->RouterSetUID(),
                            [this](const std::string& subj, const std::string& reply,
                                   std::string uid) { SetUIDNats(subj, reply, uid); })
      .AddPayload<std::shared_ptr<ds::RoutingConfig>>(
          gen->RouterDeploy(),
          [this](const std::string& subj, const std::string& reply,
                 std::shared_ptr<ds::RoutingConfig> c) { Deploy(subj, reply, std::move(c)); })
      .AddPayload<std::string>(gen->RouterLock(),
                               [this](const std::string& subj, const std::string& reply,
                                      std::string msg) { Lock(subj, reply, msg); })
      .AddPayload<std::string>(gen->RouterCPU(),
                               [this](const std::string& subj, const std::string& reply,
                                      std::string p) { CPUHandler(subj, reply, p); })
      .AddPayload<std::string>(gen->RouterMem(),
                               [this](const std::string& subj, const std::string& reply,
                                      std::string p) { MemoryHandler(subj, reply, p); })
      .AddPayload<std::string>(gen->RouterNet(),
                               [this](const std::string& subj, const std::string& reply,
                                      std::string p) { NetHandler(subj, reply, p); })
      .AddPayload<std::string>(gen->RouterDebug(),
                               [this](const std::string& subj, const std::string& reply,
                                      std::string kind) { Debug(subj, reply, kind); })
      .AddPayload<std::shared_ptr<ds::RouterTrace>>(
          gen->RouterTrace(),
          Records<ds::RouterTrace>([this](const std::string& subj, const std::string& reply,
                                          const ds::RouterTrace& t) { Trace(subj, reply, t); }))
      .AddPayload<std::shared_ptr<ds::RoutingSet>>(
          gen->RouterValidateRoutingRule(),
          Records<ds::RoutingSet>(
              [this](const std::string& subj, const std::string& reply, const ds::RoutingSet& rs) {
                ValidateRoutingRule(subj, reply, rs);
              }))
      .AddPayload<std::vector<ds::Config>>(
          gen->RouterConfigure(),
          [this](const std::string& subj, const std::string& reply, std::vector<ds::Config> c) {
            Configure(subj, reply, std::move(c));
          })
      .AddPayload<std::shared_ptr<ds::ACMEChallengeSolution>>(
          gen->AcmeDeploySolution(),
          Records<ds::ACMEChallengeSolution>(
              [this](const std::string&, const std::string& reply,
                     const ds::ACMEChallengeSolution& a) { ACMESolution(reply, a, true); }))
      .AddPayload<std::shared_ptr<ds::ACMEChallengeSolution>>(
          gen->AcmeUndeploySolution(),
          Records<ds::ACMEChallengeSolution>(
              [this](const std::string&, const std::string& reply,
                     const ds::ACMEChallengeSolution& a) { ACMESolution(reply, a, false); }))
      .AddPayload<std::string>(gen->RouterStatus(),
                               [this](const std::string& subj, const std::string& reply,
                                      std::string p) { RequestFullStatus(subj, reply, p); });
  // On failure, sgen and subs keep their previous values.
  if (Status err = s.Err(); !err.ok()) {
    // What was subscribed goes again, so a retry never doubles a handler.
    for (const auto& sub : s.Subscriptions()) {
      (void)sub->Unsubscribe();
    }
    return err;
  }
  // The generator and the subscription list are stored only after every subject has subscribed.
  sgen = std::move(gen.value());
  subs = s.Subscriptions();
  return OkStatus();
}

// Null entries are skipped. A failed unsubscribe is logged and the loop goes on. Both lists are
// cleared whatever the outcome, so later calls see no stale handles.
void Router::Unsubscribe() {
  MutexLock lock(subMu);
  auto end = [](const cnats::SubscriptionPtr& sub) {
    if (!sub) {
      return;
    }
    log::Debug("unsubscribing from nats subj: %s", sub->Subject());
    if (Status s = sub->Unsubscribe(); !s.ok()) {
      log::Error("failed to unsubscribe to %s, %v", sub->Subject(), s.error().Text());
    }
  };
  for (const auto& sub : subs) {
    end(sub);
  }
  for (const auto& [id, sub] : agentSubs) {
    end(sub);
  }
  subs.clear();
  agentSubs.clear();
}

// Every path answers the reply subject exactly once with a ConfigResp. A non-empty ErrorMsg marks
// failure, and only the success path sets Configs.
void Router::Configure(const std::string&, const std::string& reply,
                       std::vector<ds::Config> configs) {
  ds::ConfigResp resp;
  auto answer = [&] {
    if (auto n = Nats()) {
      HandleNatsError(n->PublishRequest(reply, "", resp));
    }
  };
  // A locked router refuses the push and writes nothing to disk.
  if (GetState() == ds::NodeState::Locked) {
    static log::Limited limit;
    limit.Warning("Router is LOCKED, will not apply configuration from quorvex.");
    resp.ErrorMsg = "router is locked";
    answer();
    return;
  }
  // The pushed options are written to baseDir/override.json and then read back, so the applied
  // values come from the file rather than from the message.
  const std::string path = baseDir + "/override.json";
  if (Status s = args::Global().WriteOverrideConfig("router", path, configs); !s.ok()) {
    resp.ErrorMsg = Sprintf("write new configuration failed, %v", s.error().Text());
    answer();
    return;
  }
  auto loaded = args::Global().LoadOverrideConfig("router", path);
  if (!loaded.ok()) {
    resp.ErrorMsg = Sprintf("load new configuration failed, %v", loaded.error().Text());
    answer();
    return;
  }
  // A reload runs only when the load reports a positive count; a result of 0 skips it. A failed
  // reload still clears the sync flag and returns the current options, with the reload error in
  // ErrorMsg.
  if (loaded.value() > 0) {
    if (Status s = ReloadConfiguration(); !s.ok()) {
      resp.ErrorMsg = s.error().Text();
    }
  }
  setNeedConfigSync(false);
  resp.Configs = args::Global().GetCurrent("router");
  answer();
}

// Without an acme frontend the solution is ignored, but an empty reply is still sent, so the
// requester always gets an answer.
void Router::ACMESolution(const std::string& reply, const ds::ACMEChallengeSolution& s,
                          bool deploy) {
  if (acme) {
    if (deploy) {
      acme->Deploy(s);
    } else {
      acme->Undeploy(s);
    }
  }
  if (auto n = Nats()) {
    HandleNatsError(n->PublishBody(reply, "", ""));
  }
}

// The debug report, the route trace and the routing-set validation: answered by the
// management layer (src/router/mgmt) through the handlers main sets.
void Router::Debug(const std::string& subject, const std::string& reply, const std::string& kind) {
  // With no handler set, the request is only logged. Nothing is published to reply, so the
  // requester gets no answer.
  if (!mgmtBus.debug) {
    log::Debug("no handler for %s, dropped", subject);
    return;
  }
  mgmtBus.debug(*this, reply, kind);
}

// Same rule as Debug: without mgmtBus.trace the trace request gets no reply.
void Router::Trace(const std::string& subject, const std::string& reply, const ds::RouterTrace& t) {
  if (!mgmtBus.trace) {
    log::Debug("no handler for %s, dropped", subject);
    return;
  }
  mgmtBus.trace(*this, reply, t);
}

// Same rule again: without mgmtBus.validate the routing set is not checked and no reply is sent.
void Router::ValidateRoutingRule(const std::string& subject, const std::string& reply,
                                 const ds::RoutingSet& rs) {
  if (!mgmtBus.validate) {
    log::Debug("no handler for %s, dropped", subject);
    return;
  }
  mgmtBus.validate(*this, reply, rs);
}

}  // namespace helmix::reqrouter
