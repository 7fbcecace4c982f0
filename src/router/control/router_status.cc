// Status, heartbeat and statistics: the health report with its fingerprints (full reports and
// deltas), the signed heartbeat, the signed statistics and the host-figure answers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "pkg/args/args.h"
#include "pkg/args/override.h"
#include "pkg/ds/codec.h"
#include "pkg/ds/statsforeign.h"
#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/metrics/metrics.h"
#include "pkg/tokens/sign.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/rule.h"

namespace helmix::reqrouter {
namespace {

bool HealthLess(const ds::RoutingHealth& a, const ds::RoutingHealth& b) {
  if (a.AgentName != b.AgentName) {
    return a.AgentName < b.AgentName;
  }
  return a.DomainID < b.DomainID;
}

std::string StaticTagsHash(const std::vector<std::string>& tags) {
  // The list as one text: the items in brackets, separated by one blank.
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    out += i == 0 ? "" : " ";
    out += tags[i];
  }
  return out + "]";
}

// A report never carries a number JSON cannot hold; the first such value is logged.
void FiniteOrZero(double& v, std::string_view what, const ds::RoutingHealth& h) {
  if (std::isfinite(v)) {
    return;
  }
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    log::Warning("%s of agent %s for domain %d is not a finite number, reported as 0", what,
                 h.AgentName, h.DomainID);
  }
  v = 0;
}

tokens::PrivateKey KeyOf(const std::string& raw) {
  tokens::PrivateKey k{};
  std::memcpy(k.data(), raw.data(), std::min(raw.size(), k.size()));
  return k;
}

}  // namespace

// The two texts below are the printf forms "%d,%d,%d,%d,%d,%d,%s,%s,%s,%d,%t" and "%s:%d;",
// put together directly: they are built for every entry at every collection.
std::string routingHealthEntryHash(const ds::RoutingHealth& h) {
  std::string out;
  out.reserve(48 + h.LastError.size() + h.Method.size() + h.URL.size());
  for (int64_t v : {h.AgentID, h.DomainID, h.Healthy, h.Threshold, h.WindowSize,
                    static_cast<int64_t>(h.State)}) {
    out += std::to_string(v);
    out += ',';
  }
  out += h.LastError;
  out += ',';
  out += h.Method;
  out += ',';
  out += h.URL;
  out += ',';
  out += std::to_string(h.ExpectedStatus);
  out += h.Grace ? ",true" : ",false";
  return out;
}

std::string HealthKey(const ds::RoutingHealth& h) {
  std::string out = h.AgentName;
  out += ':';
  out += std::to_string(h.DomainID);
  return out;
}

std::string routingHealthStructuralHash(const std::vector<ds::RoutingHealth>& sorted) {
  std::string out;
  for (const ds::RoutingHealth& h : sorted) {
    out += HealthKey(h);
    out += ';';
  }
  return out;
}

std::string grpcHealthHash(const std::vector<ds::PluginGRPCHealth>& sorted) {
  std::string out;
  for (const ds::PluginGRPCHealth& g : sorted) {
    out += Sprintf("%d,%t,%s,%s;", g.PluginGRPCID, g.Connected, g.LastConnError, g.LastReqError);
  }
  return out;
}

std::string HealthSHA(const std::vector<ds::RoutingHealth>& sorted_health,
                      const std::vector<ds::PluginGRPCHealth>& sorted_grpc) {
  return file::SHABuf(routingHealthStructuralHash(sorted_health) + grpcHealthHash(sorted_grpc));
}

std::vector<ds::RoutingHealth> Router::getRoutingHealthStatus() const {
  std::vector<ds::RoutingHealth> out;
  ReadGuard lock(confMutex);
  for (const auto& [id, ep] : endpoints) {
    std::vector<ds::RoutingHealth> s = ep->ProbeStatus();
    out.insert(out.end(), s.begin(), s.end());
  }
  for (const auto* m : {&table->rules, &table->wildcardRules}) {
    for (const auto& [name, rule] : *m) {
      std::vector<ds::RoutingHealth> s = rule->Status();
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

std::vector<ds::PluginGRPCHealth> Router::getGRPCHealthStatus() const {
  std::vector<ds::PluginGRPCHealth> out;
  ReadGuard lock(confMutex);
  for (const auto* m : {&table->rules, &table->wildcardRules}) {
    for (const auto& [name, rule] : *m) {
      std::vector<ds::PluginGRPCHealth> s = rule->GRPCStatus();
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

void Router::collectStatus() {
  collectStatusFrom(StaticTags(), getGRPCHealthStatus(), getRoutingHealthStatus());
}

void Router::collectStatusFrom(std::vector<std::string> static_tags_now,
                               std::vector<ds::PluginGRPCHealth> grpc,
                               std::vector<ds::RoutingHealth> health) {
  routerStatusSnapshot snap;
  snap.StaticTags = std::move(static_tags_now);
  std::sort(grpc.begin(), grpc.end(),
            [](const auto& a, const auto& b) { return a.PluginGRPCID < b.PluginGRPCID; });
  std::sort(health.begin(), health.end(), HealthLess);
  for (ds::RoutingHealth& h : health) {
    FiniteOrZero(h.Score, "score", h);
    FiniteOrZero(h.UtilizationMbps, "utilization", h);
  }
  snap.GRPCHealth = grpc;
  snap.staticTagsHash = StaticTagsHash(snap.StaticTags);
  snap.grpcHash = grpcHealthHash(grpc);
  snap.HealthSHA = HealthSHA(health, grpc);

  if (firstStatusUpdate.load() != 0) {
    prevHealthMap.clear();
    prevProbeTimeMap.clear();
    prevScoreMap.clear();
    prevHealthMap.reserve(health.size());
    prevProbeTimeMap.reserve(health.size());
    prevScoreMap.reserve(health.size());
    for (const ds::RoutingHealth& h : health) {
      std::string key = HealthKey(h);
      prevHealthMap[key] = routingHealthEntryHash(h);
      prevProbeTimeMap[key] = h.AvgProbeTime.ns;
      prevScoreMap[key] = h.Score;
    }
    snap.RoutingHealth = std::move(health);
    snap.HealthFull = true;
  } else {
    decltype(prevHealthMap) new_health;
    decltype(prevProbeTimeMap) new_probe;
    decltype(prevScoreMap) new_score;
    new_health.reserve(health.size());
    new_probe.reserve(health.size());
    new_score.reserve(health.size());
    std::vector<ds::RoutingHealth> changed;
    std::unordered_set<std::string> changed_keys;
    for (const ds::RoutingHealth& h : health) {
      std::string key = HealthKey(h);
      std::string fp = routingHealthEntryHash(h);
      new_health[key] = fp;
      new_probe[key] = h.AvgProbeTime.ns;
      new_score[key] = h.Score;
      bool is_changed = false;
      auto ph = prevHealthMap.find(key);
      if (ph == prevHealthMap.end() || ph->second != fp) {
        is_changed = true;
      }
      if (!is_changed) {
        auto pt = prevProbeTimeMap.find(key);
        if (pt != prevProbeTimeMap.end() && pt->second > 0 && h.AvgProbeTime.ns > 0) {
          double ratio = static_cast<double>(h.AvgProbeTime.ns) / static_cast<double>(pt->second);
          is_changed = ratio > 2 || ratio < 0.5;
        } else if (pt != prevProbeTimeMap.end() && pt->second == 0 && h.AvgProbeTime.ns > 0) {
          // Reported before its probe had a time (a full report right after a deployment):
          // the first time it has is reported, and becomes the baseline.
          is_changed = true;
        }
      }
      if (!is_changed) {
        auto ps = prevScoreMap.find(key);
        // NaN compares unequal to everything, itself included.
        is_changed = ps == prevScoreMap.end() || !(ps->second == h.Score);
      }
      if (is_changed) {
        changed.push_back(h);
        changed_keys.insert(key);
      }
    }
    prevHealthMap = std::move(new_health);
    // An entry's baseline moves only when the entry is reported.
    for (auto& [key, t] : new_probe) {
      if (changed_keys.contains(key)) {
        continue;
      }
      if (auto it = prevProbeTimeMap.find(key); it != prevProbeTimeMap.end()) {
        t = it->second;
      }
      if (auto it = prevScoreMap.find(key); it != prevScoreMap.end()) {
        new_score[key] = it->second;
      }
    }
    prevProbeTimeMap = std::move(new_probe);
    prevScoreMap = std::move(new_score);
    if (changed.empty() && snap.staticTagsHash == prevStatus.staticTagsHash &&
        snap.grpcHash == prevStatus.grpcHash) {
      log::Debug("Status collection skipped, no changes detected.");
      statusFields.HealthSHA = snap.HealthSHA;
      prevStatus = std::move(snap);
      return;
    }
    snap.RoutingHealth = std::move(changed);
    snap.HealthFull = false;
  }
  statusDirty.store(1);
  // Only the fingerprints of the previous snapshot are compared: it keeps no entries.
  prevStatus.StaticTags = snap.StaticTags;
  prevStatus.GRPCHealth = snap.GRPCHealth;
  prevStatus.RoutingHealth.clear();
  prevStatus.staticTagsHash = snap.staticTagsHash;
  prevStatus.grpcHash = snap.grpcHash;
  prevStatus.HealthFull = snap.HealthFull;
  prevStatus.HealthSHA = snap.HealthSHA;
  statusFields = std::move(snap);
  firstStatusUpdate.store(0);
}

void Router::SendHeartbeat() {
  std::lock_guard hb(hbMutex);
  RouterIdentity id = GetIdentity();
  if (!GetQuorvexVerified() || id.privateKey.empty()) {
    return;
  }
  unlockWhenUIDFileGone();

  ds::Heartbeat h;
  h.State = GetState();
  h.UID = GetUID();
  h.Version = "7.6.0";
  h.UptimeSeconds = uptime ? uptime->GetUptimeAndStarted().first : 0;
  h.SHA = DeployedSHA();

  if (getNeedConfigSync()) {
    cachedConfigSHA.clear();
  } else {
    std::string path = baseDir + "/override.json";
    if (file::Exists(path)) {
      Result<std::string> s = args::SHAForFileConfig(path, "router");
      if (s.ok()) {
        cachedConfigSHA = *s;
      } else {
        log::Debug("failed to generate SHA for config in heartbeat: %v", s.error().Text());
      }
    }
  }
  h.ConfigSHA = cachedConfigSHA;

  auto now = std::chrono::steady_clock::now();
  if (firstStatusUpdate.load() != 0 || statusDirty.load() != 0 ||
      lastStatusCollect == std::chrono::steady_clock::time_point{} ||
      now - lastStatusCollect >= args::GetStatusRate()) {
    collectStatus();
    lastStatusCollect = now;
  }
  h.HealthSHA = statusFields.HealthSHA;
  bool carried = false;
  if (statusDirty.exchange(0) != 0) {
    carried = true;
    h.StaticTags = statusFields.StaticTags;
    h.GRPCHealth = statusFields.GRPCHealth;
    h.RoutingHealth = statusFields.RoutingHealth;
    h.HealthFull = statusFields.HealthFull;
  }
  h.Signature = tokens::SignMessage(KeyOf(id.privateKey), id.privateTokenID, h);

  std::shared_ptr<cnats::NatsHelper> conn = Nats();
  std::string subject;
  {
    std::lock_guard lock(subMu);
    subject = sgen.RouterHeartbeatUpdate();
  }
  Status st =
      conn ? publishHeartbeat(*conn, subject, h, carried, id) : Status(Error("not connected"));
  if (!st.ok()) {
    HandleNatsError(st, {"heartbeat"});
    // The health changes it carried would otherwise never reach Quorvex (the fingerprint
    // covers the structure only): the next collection makes a full report.
    if (carried) {
      firstStatusUpdate.store(1);
    }
    return;
  }
  log::Debug("sending HB State: %s", ds::NodeStateText(h.State));
}

Status Router::publishHeartbeat(cnats::NatsHelper& conn, const std::string& subject,
                                ds::Heartbeat& h, bool& carried, const RouterIdentity& id) {
  Result<std::string> body = ds::ToJSON(h);
  if (!body.ok()) {
    return body.error();
  }
  const int64_t limit = conn.MaxPayload();
  if (carried && limit > 0 && static_cast<int64_t>(body->size()) > limit) {
    // The bus would refuse the whole heartbeat and Quorvex would take the router for gone:
    // it goes out without the report, and the next collection tries a full report again.
    log::Error(
        "health report of %d entries (%d bytes) exceeds the bus's maximum payload of %d "
        "bytes; heartbeat sent without it",
        static_cast<int64_t>(h.RoutingHealth.size()), static_cast<int64_t>(body->size()), limit);
    firstStatusUpdate.store(1);
    carried = false;
    h.StaticTags = {};
    h.GRPCHealth = {};
    h.RoutingHealth = {};
    h.HealthFull = false;
    h.Signature.clear();
    h.Signature = tokens::SignMessage(KeyOf(id.privateKey), id.privateTokenID, h);
    body = ds::ToJSON(h);
    if (!body.ok()) {
      return body.error();
    }
  }
  return conn.PublishBody(subject, {}, *body);
}

void Router::RequestFullStatus(const std::string&, const std::string&, const std::string&) {
  firstStatusUpdate.store(1);
  statusDirty.store(1);
}

void Router::SendStats() {
  RouterIdentity id = GetIdentity();
  if (!GetQuorvexVerified() || id.privateKey.empty()) {
    return;
  }
  uint32_t expected = 0;
  if (!statsLock.compare_exchange_strong(expected, 1)) {
    return;
  }
  struct Release {
    std::atomic<uint32_t>& f;
    ~Release() { f.store(0); }
  } release{statsLock};

  ds::RouterStatDescr d;
  d.Stats = ds::MakeForeign(stats.Load());
  Result<metrics::CPUStats> cpu = metrics::GetCPU();
  if (!cpu.ok()) {
    log::Error("%v", cpu.error().Text());
  }
  d.CPU = ds::MakeForeign(cpu.ok() ? *cpu : metrics::CPUStats{});
  Result<metrics::MemStats> mem = metrics::GetMem();
  if (!mem.ok()) {
    log::Error("%v", mem.error().Text());
  }
  d.Memory = ds::MakeForeign(mem.ok() ? *mem : metrics::MemStats{});
  Result<metrics::NetStats> net = metrics::GetNet(false);
  if (!net.ok()) {
    log::Error("%v", net.error().Text());
  }
  d.Network = ds::MakeForeign(net.ok() ? *net : metrics::NetStats{});
  d.Signature = tokens::SignMessage(KeyOf(id.privateKey), id.privateTokenID, d);
  log::Debug("Send stats update");
  std::shared_ptr<cnats::NatsHelper> conn = Nats();
  std::string subject;
  {
    std::lock_guard lock(subMu);
    subject = sgen.RouterStatsUpdate();
  }
  Status st = conn ? conn->Publish(subject, d) : Status(Error("not connected"));
  if (!st.ok()) {
    log::Error("got an error publishing stats, %v", st.error().Text());
  }
}

namespace {

template <typename T, typename Read>
void AnswerFigures(Router& r, const std::string& reply, const char* kind, Read read) {
  Result<T> v = read();
  if (!v.ok()) {
    log::Error("%v", v.error().Text());
  }
  std::shared_ptr<cnats::NatsHelper> conn = r.Nats();
  Status st = conn ? conn->Publish(reply, v.ok() ? *v : T{}) : Status(Error("not connected"));
  Router::HandleNatsError(st, {kind});
}

}  // namespace

void Router::CPUHandler(const std::string& subject, const std::string& reply,
                        const std::string& payload) {
  log::Debug("%s CPU request: %s %s", payload, subject, reply);
  AnswerFigures<metrics::CPUStats>(*this, reply, "CPUStats", [] { return metrics::GetCPU(); });
}

void Router::MemoryHandler(const std::string& subject, const std::string& reply,
                           const std::string& payload) {
  log::Debug("%s mem request: %s %s", payload, subject, reply);
  AnswerFigures<metrics::MemStats>(*this, reply, "MemStats", [] { return metrics::GetMem(); });
}

void Router::NetHandler(const std::string& subject, const std::string& reply,
                        const std::string& payload) {
  log::Debug("%s net request: %s %s", payload, subject, reply);
  AnswerFigures<metrics::NetStats>(*this, reply, "NetStats", [] { return metrics::GetNet(false); });
}

}  // namespace helmix::reqrouter
