/*
 * Connect opens a bus connection and subscribes, in order, to version pings, router heartbeats and
 * router statistics. Each handler runs on the client's threads, records into vectors under mu_ and
 * notifies cv_ so the Wait methods wake. Heartbeats are inflated when gzipped, parsed, and checked
 * by re-signing their bytes with the signature cleared, using the token TrustToken registered for
 * the subject's bus name. The publishing methods build router subjects from a bus name and flush
 * before returning, while Configure and Lock wait up to kRequestTimeout for a reply.
 */
#include "tests/testing/fake_quorvex.h"

#include "pkg/cnats/gzip.h"
#include "pkg/cnats/subject.h"
#include "pkg/tokens/sign.h"

namespace helmix::testing {

namespace {

// Deadline for Configure and Lock, the two calls that wait for the router's reply.
constexpr std::chrono::seconds kRequestTimeout{10};

Result<cnats::SubjectGenerator> RouterSubjects(const std::string& bus_name) {
  return cnats::New("router", bus_name);
}

// The bus name in a subject "v1.router.<name>.router.<task>".
std::string NameOf(const std::string& subject) {
  auto a = cnats::Agent(subject);
  // A subject cnats::Agent cannot parse gives an empty name rather than an error.
  return a.ok() ? a.value() : std::string();
}

}  // namespace

std::string NewPrivateToken(uint64_t id) {
  return tokens::NewUID(id, tokens::TokenType::Private).value();
}

Result<std::unique_ptr<FakeQuorvex>> FakeQuorvex::Connect(const std::string& url) {
  cnats::ConnectOptions opts;
  opts.SetName("fake-quorvex");
  auto nc = cnats::Connect(url, opts);
  if (!nc.ok()) {
    return nc.error();
  }
  std::unique_ptr<FakeQuorvex> q(new FakeQuorvex());
  q->nc_ = std::move(nc.value());
  // The handlers capture this raw pointer, which moving the unique_ptr does not change; the
  // destructor unsubscribes them.
  FakeQuorvex* self = q.get();
  auto ping = q->nc_->Subscribe(cnats::NewAny().AnyPing(), [self](const cnats::Msg& m) {
    ds::Message answer;
    {
      std::lock_guard l(self->mu_);
      // Silent pings are still counted, so Pings() shows that a router asked even when nothing
      // answered.
      ++self->pings_;
      if (self->silent_) {
        return;
      }
      // The answer is copied under the lock and published outside it, so a publish never holds
      // mu_.
      answer.Valid = self->valid_;
      answer.Version = self->version_;
    }
    answer.Component = "quorvex";
    (void)self->nc_->PublishRequest(m.Reply, "", answer);
  });
  if (!ping.ok()) {
    return ping.error();
  }
  // subs_.front() must stay the ping subscription, since StopListeningForPings relies on it.
  q->subs_.push_back(ping.value());
  auto hb = q->nc_->Subscribe("v1.router.*.router.hbupdate", [self](const cnats::Msg& m) {
    Heartbeat h;
    h.received = std::chrono::steady_clock::now();
    h.bytes = m.Data.size();
    h.subject = m.Subject;
    // As Quorvex reads every payload: a body that starts with 1f 8b is inflated first.
    h.gzipped = cnats::IsGzip(m.Data);
    Result<std::string> body = h.gzipped ? cnats::gunzipData(m.Data) : Result<std::string>(m.Data);
    // A body that fails to inflate or parse is dropped without a record, so a WaitForHeartbeat
    // expecting it times out.
    if (!body.ok() || !ds::FromJSON(*body, h.hb).ok()) {
      return;
    }
    // CheckSignature re-signs these bytes, so they must match what the router signed byte for
    // byte.
    ds::Heartbeat unsigned_copy = h.hb;
    unsigned_copy.Signature.clear();
    // Called before mu_ is taken here, because CheckSignature locks mu_ itself and std::mutex is
    // not recursive.
    h.signatureValid = self->CheckSignature(m.Subject, h.hb.Signature, ds::ToBytes(unsigned_copy));
    std::lock_guard l(self->mu_);
    self->heartbeats_.push_back(std::move(h));
    // WaitForHeartbeat and WaitForStats share cv_; each re-checks its own predicate after waking.
    self->cv_.notify_all();
  });
  if (!hb.ok()) {
    return hb.error();
  }
  q->subs_.push_back(hb.value());
  auto stats = q->nc_->Subscribe("v1.router.*.router.statsupdate", [self](const cnats::Msg& m) {
    Stats s;
    s.subject = m.Subject;
    s.gzipped = cnats::IsGzip(m.Data);
    Result<std::string> body = s.gzipped ? cnats::gunzipData(m.Data) : Result<std::string>(m.Data);
    if (!body.ok()) {
      return;
    }
    s.body = std::move(*body);
    // The counters' canonical bytes are the router's own; the check here is that the signature
    // carries the ID of the token the subject names.
    const std::string key = "\"Signature\":\"";
    // rfind takes the last Signature key in the body; without it signatureValid stays false. If no
    // closing quote follows, end is npos and substr takes the rest of the body.
    if (auto at = s.body.rfind(key); at != std::string::npos) {
      auto end = s.body.find('"', at + key.size());
      std::string sig = s.body.substr(at + key.size(), end - at - key.size());
      auto dec = tokens::DecodeToken(sig);
      std::string name = NameOf(m.Subject);
      // The counters themselves are not verified. For token ID 7, the bus name "7-edge" passes and
      // "70-edge" fails the prefix test.
      s.signatureValid =
          dec.ok() && dec->payload.size() == 64 && name.starts_with(std::to_string(dec->id) + "-");
    }
    std::lock_guard l(self->mu_);
    self->stats_.push_back(std::move(s));
    self->cv_.notify_all();
  });
  if (!stats.ok()) {
    return stats.error();
  }
  q->subs_.push_back(stats.value());
  if (Status s = q->nc_->Flush(); !s.ok()) {
    return s.error();
  }
  return q;
}

FakeQuorvex::~FakeQuorvex() {
  for (auto& s : subs_) {
    (void)s->Unsubscribe();
  }
  if (nc_) {
    nc_->Close();
  }
}

// Returns false when no token is trusted for the subject's bus name or the token does not decode;
// otherwise compares a fresh signature text over canonical with the received one.
bool FakeQuorvex::CheckSignature(const std::string& subject, const std::string& signature,
                                 const std::string& canonical) const {
  std::string token;
  {
    // Only the map lookup runs under mu_; decoding and signing run unlocked.
    std::lock_guard l(mu_);
    auto it = tokens_.find(NameOf(subject));
    if (it == tokens_.end()) {
      return false;
    }
    token = it->second;
  }
  auto dec = tokens::DecodeUID(token);
  if (!dec.ok()) {
    return false;
  }
  // Ed25519 signatures are deterministic: the same key over the same bytes gives the same text.
  return tokens::SignBytes(dec->private_key, dec->id, canonical) == signature;
}

void FakeQuorvex::SetPingAnswer(bool valid, std::string version) {
  std::lock_guard l(mu_);
  valid_ = valid;
  version_ = std::move(version);
}

void FakeQuorvex::SetPingSilent(bool silent) {
  std::lock_guard l(mu_);
  silent_ = silent;
}

// The subscription stays in subs_, so the destructor unsubscribes it again and discards that
// result.
Status FakeQuorvex::StopListeningForPings() {
  // The ping subscription is the first one Connect makes.
  if (Status s = subs_.front()->Unsubscribe(); !s.ok()) {
    return s;
  }
  // Flushing lets the unsubscribe reach the server before the test sends its next ping.
  return nc_->Flush();
}

int FakeQuorvex::Pings() const {
  std::lock_guard l(mu_);
  return pings_;
}

void FakeQuorvex::TrustToken(const std::string& bus_name, const std::string& token) {
  std::lock_guard l(mu_);
  // A later token for the same bus name replaces the earlier one and applies only to messages
  // checked afterwards.
  tokens_[bus_name] = token;
}

Status FakeQuorvex::SetUID(const std::string& bus_name, const std::string& uid) {
  auto g = RouterSubjects(bus_name);
  if (!g.ok()) {
    return g.error();
  }
  // Sent as a raw body with no reply subject, so nothing confirms the router took it.
  if (Status s = nc_->PublishBody(g->RouterSetUID(), "", uid); !s.ok()) {
    return s;
  }
  return nc_->Flush();
}

Status FakeQuorvex::Deploy(const std::string& bus_name, const ds::RoutingConfig& c, bool gzip) {
  auto g = RouterSubjects(bus_name);
  if (!g.ok()) {
    return g.error();
  }
  Status s = gzip ? nc_->PublishGzip(g->RouterDeploy(), c) : nc_->Publish(g->RouterDeploy(), c);
  if (!s.ok()) {
    return s;
  }
  return nc_->Flush();
}

Result<ds::ConfigResp> FakeQuorvex::Configure(const std::string& bus_name,
                                              const std::vector<ds::Config>& configs) {
  auto g = RouterSubjects(bus_name);
  if (!g.ok()) {
    return g.error();
  }
  ds::ConfigResp resp;
  if (Status s =
          nc_->Request(g->RouterConfigure(), configs, &resp, nc_->NewRespInbox(), kRequestTimeout);
      !s.ok()) {
    return s.error();
  }
  return resp;
}

Status FakeQuorvex::Lock(const std::string& bus_name, const std::string& msg) {
  auto g = RouterSubjects(bus_name);
  if (!g.ok()) {
    return g.error();
  }
  cnats::Msg reply;
  // The reply is received into a local and dropped; the caller sees only the request's Status.
  return nc_->Request(g->RouterLock(), msg, &reply, nc_->NewRespInbox(), kRequestTimeout);
}

Status FakeQuorvex::RequestFullStatus(const std::string& bus_name) {
  auto g = RouterSubjects(bus_name);
  if (!g.ok()) {
    return g.error();
  }
  if (Status s = nc_->PublishBody(g->RouterStatus(), "", "full"); !s.ok()) {
    return s;
  }
  return nc_->Flush();
}

Status FakeQuorvex::AgentHeartbeat(const std::string& agent_bus_name, const ds::Heartbeat& hb) {
  auto g = cnats::New("agent", agent_bus_name);
  if (!g.ok()) {
    return g.error();
  }
  if (Status s = nc_->Publish(g->AgentHeartbeatUpdate(), hb); !s.ok()) {
    return s;
  }
  return nc_->Flush();
}

std::vector<FakeQuorvex::Heartbeat> FakeQuorvex::Heartbeats() const {
  std::lock_guard l(mu_);
  return heartbeats_;
}

std::optional<FakeQuorvex::Heartbeat> FakeQuorvex::WaitForHeartbeat(
    const std::function<bool(const Heartbeat&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  std::optional<Heartbeat> found;
  // The predicate runs under mu_ and scans every heartbeat since the start, so one that arrived
  // before the call is found at once; pred must not call Heartbeats(). On timeout found stays
  // empty.
  cv_.wait_for(l, timeout, [&] {
    for (const auto& h : heartbeats_) {
      if (pred(h)) {
        found = h;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<FakeQuorvex::Stats> FakeQuorvex::StatsReports() const {
  std::lock_guard l(mu_);
  return stats_;
}

bool FakeQuorvex::WaitForStats(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // True as soon as any report is recorded, including ones received before the call.
  return cv_.wait_for(l, timeout, [&] { return !stats_.empty(); });
}

}  // namespace helmix::testing
