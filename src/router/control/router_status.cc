// Status, heartbeat and statistics: the health report with its fingerprints (full reports and
// deltas), the signed heartbeat, the signed statistics and the host-figure answers.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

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
#include "src/router/outbound/version.h"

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

// The printf form "%d,%d,%d,%d,%d,%d,%s,%s,%s,%d,%t" put together directly: it is built for
// every entry a collection reads (the structural text "%s:%d;" likewise, in healthSHALocked).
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

namespace {

HealthCellKey CellKeyOf(const ds::RoutingHealth& h) { return {h.AgentName, h.DomainID}; }

// The probe time moved enough against the one last reported: new divided by stored above 2
// or below 0.5, both above zero; or a first time where the last report had none.
bool ProbeTimeMoved(int64_t stored, int64_t now) {
  if (stored == 0 && now > 0) {
    // Reported before its probe had a time (a full report right after a deployment): the first
    // time it has is reported, and becomes the baseline.
    return true;
  }
  if (stored <= 0 || now <= 0) {
    return false;
  }
  double ratio = static_cast<double>(now) / static_cast<double>(stored);
  return ratio > 2 || ratio < 0.5;
}

std::string HexOf(const unsigned char* md, unsigned int len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string grpcHealthHash(const std::vector<ds::PluginGRPCHealth>& sorted) {
  std::string out;
  for (const ds::PluginGRPCHealth& g : sorted) {
    out += Sprintf("%d,%t,%s,%s;", g.PluginGRPCID, g.Connected, g.LastConnError, g.LastReqError);
  }
  return out;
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

void Router::clearStatusMemory() {
  healthCells.clear();
  entrySources.clear();
  ruleCellKeys.clear();
  statusTable.reset();
  probedRules.clear();
  pluginRules.clear();
  structDirty = true;
}

std::string Router::healthSHALocked(const std::string& grpc_hash) {
  // SHA-256 of "<agent>:<domain>;" of every entry in report order, then the plugin part. The
  // structural part changes only with the set of entries: its digest state is kept.
  if (!structCtx) {
    structCtx = {EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    structDirty = true;
  }
  if (structDirty) {
    EVP_DigestInit_ex(structCtx.get(), EVP_sha256(), nullptr);
    std::string chunk;
    chunk.reserve(1 << 16);
    for (const auto& [key, cell] : healthCells) {
      chunk += key.first;
      chunk += ':';
      chunk += std::to_string(key.second);
      chunk += ';';
      if (chunk.size() >= (1 << 16) - 256) {
        EVP_DigestUpdate(structCtx.get(), chunk.data(), chunk.size());
        chunk.clear();
      }
    }
    EVP_DigestUpdate(structCtx.get(), chunk.data(), chunk.size());
    structDirty = false;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(c.get(), structCtx.get());
  EVP_DigestUpdate(c.get(), grpc_hash.data(), grpc_hash.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), md, &len);
  return HexOf(md, len);
}

void Router::collectStatus(bool full_held_back) {
  // Only what changed since the last collection is read: the entries the endpoints and their
  // probes marked, the entries of vanished or replaced endpoints (gone), and the few rules with
  // external probes or plugins. A full report reads every entry.
  // The ask is taken as the collection starts: one raised while it reads (a deployment that
  // ends meanwhile) stays for the next collection instead of being lowered with this one.
  const bool full = !full_held_back && firstStatusUpdate.exchange(0) != 0;
  std::vector<ds::RoutingHealth> updates;
  std::vector<HealthCellKey> removed;
  std::vector<ds::PluginGRPCHealth> grpc;
  {
    ReadGuard lock(confMutex);
    auto src = entrySources.begin();
    for (const auto& [id, ep] : endpoints) {
      while (src != entrySources.end() && src->first < id) {
        removed.insert(removed.end(), src->second.keys.begin(), src->second.keys.end());
        src = entrySources.erase(src);
      }
      const bool known =
          src != entrySources.end() && src->first == id && src->second.ep.lock() == ep;
      const std::size_t from = updates.size();
      bool all = false;
      if (ep->TakeStatusChanges(updates, all, full || !known) && all) {
        if (src == entrySources.end() || src->first != id) {
          src = entrySources.emplace_hint(src, id, EntrySource{});
        }
        EntrySource& es = src->second;
        // Keys it gave before and not now are gone; storeCollection keeps those read again.
        removed.insert(removed.end(), es.keys.begin(), es.keys.end());
        es.ep = ep;
        es.keys.clear();
        es.keys.reserve(updates.size() - from);
        for (std::size_t i = from; i < updates.size(); ++i) {
          es.keys.push_back(CellKeyOf(updates[i]));
        }
      }
      if (src != entrySources.end() && src->first == id) {
        ++src;
      }
    }
    while (src != entrySources.end()) {
      removed.insert(removed.end(), src->second.keys.begin(), src->second.keys.end());
      src = entrySources.erase(src);
    }
    if (statusTable.lock() != table) {
      statusTable = table;
      probedRules.clear();
      pluginRules.clear();
      for (const auto* m : {&table->rules, &table->wildcardRules}) {
        for (const auto& [name, rule] : *m) {
          if (!rule->Status().empty()) {
            probedRules.push_back(rule);
          }
          if (!rule->GRPC.empty()) {
            pluginRules.push_back(rule);
          }
        }
      }
    }
    removed.insert(removed.end(), ruleCellKeys.begin(), ruleCellKeys.end());
    ruleCellKeys.clear();
    for (const auto& rule : probedRules) {
      for (ds::RoutingHealth& h : rule->Status()) {
        ruleCellKeys.push_back(CellKeyOf(h));
        updates.push_back(std::move(h));
      }
    }
    for (const auto& rule : pluginRules) {
      std::vector<ds::PluginGRPCHealth> g = rule->GRPCStatus();
      grpc.insert(grpc.end(), g.begin(), g.end());
    }
  }
  storeCollection(StaticTags(), std::move(grpc), std::move(updates), removed, full);
}

void Router::collectStatusFrom(std::vector<std::string> static_tags_now,
                               std::vector<ds::PluginGRPCHealth> grpc,
                               std::vector<ds::RoutingHealth> health) {
  // The given lists are every entry: what is not among them is gone.
  const bool full = firstStatusUpdate.exchange(0) != 0;
  std::vector<HealthCellKey> removed;
  if (!full) {
    std::set<HealthCellKey> now;
    for (const ds::RoutingHealth& h : health) {
      now.insert(CellKeyOf(h));
    }
    for (const auto& [key, cell] : healthCells) {
      if (!now.contains(key)) {
        removed.push_back(key);
      }
    }
  }
  storeCollection(std::move(static_tags_now), std::move(grpc), std::move(health), removed, full);
}

void Router::storeCollection(std::vector<std::string> static_tags_now,
                             std::vector<ds::PluginGRPCHealth> grpc,
                             std::vector<ds::RoutingHealth> updates,
                             const std::vector<HealthCellKey>& removed, bool full) {
  routerStatusSnapshot snap;
  snap.StaticTags = std::move(static_tags_now);
  std::sort(grpc.begin(), grpc.end(),
            [](const auto& a, const auto& b) { return a.PluginGRPCID < b.PluginGRPCID; });
  for (ds::RoutingHealth& h : updates) {
    FiniteOrZero(h.Score, "score", h);
    FiniteOrZero(h.UtilizationMbps, "utilization", h);
  }
  snap.GRPCHealth = grpc;
  snap.staticTagsHash = StaticTagsHash(snap.StaticTags);
  snap.grpcHash = grpcHealthHash(grpc);

  if (full) {
    std::sort(updates.begin(), updates.end(), HealthLess);
    healthCells.clear();
    for (const ds::RoutingHealth& h : updates) {
      healthCells.insert_or_assign(
          healthCells.end(), CellKeyOf(h),
          HealthCell{routingHealthEntryHash(h), h.AvgProbeTime.ns, h.Score});
    }
    structDirty = true;
    snap.HealthSHA = healthSHALocked(snap.grpcHash);
    snap.RoutingHealth = std::move(updates);
    snap.HealthFull = true;
  } else {
    if (!removed.empty()) {
      std::set<HealthCellKey> read;
      for (const ds::RoutingHealth& h : updates) {
        read.insert(CellKeyOf(h));
      }
      for (const HealthCellKey& key : removed) {
        if (!read.contains(key) && healthCells.erase(key) != 0) {
          structDirty = true;
        }
      }
    }
    std::vector<ds::RoutingHealth> changed;
    for (ds::RoutingHealth& h : updates) {
      auto [it, inserted] = healthCells.try_emplace(CellKeyOf(h));
      HealthCell& cell = it->second;
      std::string fp = routingHealthEntryHash(h);
      // Changed: new, another fingerprint, the probe time moved against the reported one, or
      // another score (a NaN on either side counts as different).
      bool is_changed = inserted || cell.fingerprint != fp ||
                        ProbeTimeMoved(cell.probeTime, h.AvgProbeTime.ns) ||
                        !(cell.score == h.Score);
      structDirty = structDirty || inserted;
      cell.fingerprint = std::move(fp);
      if (is_changed) {
        // An entry's baseline moves only when the entry is reported.
        cell.probeTime = h.AvgProbeTime.ns;
        cell.score = h.Score;
        changed.push_back(std::move(h));
      }
    }
    std::sort(changed.begin(), changed.end(), HealthLess);
    snap.HealthSHA = healthSHALocked(snap.grpcHash);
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
}

void Router::SendHeartbeat() {
  sampleProbeRate(ProbeStats().attempts.load());
  MutexLock hb(hbMutex);
  RouterIdentity id = GetIdentity();
  if (!GetQuorvexVerified() || id.privateKey.empty()) {
    return;
  }
  unlockWhenUIDFileGone();

  ds::Heartbeat h;
  h.State = GetState();
  h.UID = GetUID();
  h.Version = std::string(kRouterVersion);
  h.UptimeSeconds = uptime ? uptime->GetUptimeAndStarted().first : 0;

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
  std::shared_ptr<cnats::NatsHelper> conn = Nats();
  const int64_t limit = conn ? conn->MaxPayload() : 0;
  bool collect = firstStatusUpdate.load() != 0 || statusDirty.load() != 0 ||
                 lastStatusCollect == std::chrono::steady_clock::time_point{} ||
                 now - lastStatusCollect >= args::GetStatusRate();
  // A full report that did not fit even gzipped is not built again before its back-off has
  // passed, the maximum payload changed or a new full report was asked for; until then the
  // collections make deltas against it, which are small and reach Quorvex, and the full report
  // stays asked for.
  const bool held_back =
      firstStatusUpdate.load() != 0 && !hbBackoff.Allow(now, limit, fullAsks.load());
  if (collect) {
    collectedAsks = fullAsks.load();
    collectStatus(held_back);
    lastStatusCollect = now;
  }
  // Read after the collection: a deployment that ends before it is in the report and in the
  // SHA, one that ends during it asks for a full report that the next heartbeat carries.
  h.SHA = DeployedSHA();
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

  std::string subject;
  {
    MutexLock lock(subMu);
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
  Result<cnats::FittedBody> fit = cnats::FitBody(std::move(*body), limit);
  if (!fit.ok()) {
    return fit.error();
  }
  if (fit->form == cnats::FittedBody::Form::kGzip) {
    hbSizes.gzipped.fetch_add(1);
  }
  if (fit->form == cnats::FittedBody::Form::kTooLarge && carried) {
    // The bus would refuse the whole heartbeat and Quorvex would take the router for gone:
    // it goes out without the report. A full report is asked for, built again once the
    // back-off has passed (or sooner, see SendHeartbeat).
    hbSizes.tooLarge.fetch_add(1);
    auto now = std::chrono::steady_clock::now();
    hbBackoff.Failed(now, limit, collectedAsks);
    uint64_t times = 0;
    if (hbBackoff.ShouldLog(now, std::chrono::minutes(1), times)) {
      log::Error(
          "health report of %d entries (%d bytes, %d gzipped) exceeds the bus's maximum payload "
          "of %d bytes; heartbeat sent without it (%d times since the last such line), a full "
          "report is built again in %ds at the latest",
          static_cast<int64_t>(h.RoutingHealth.size()), static_cast<int64_t>(fit->plainBytes),
          static_cast<int64_t>(fit->gzipBytes), limit, static_cast<int64_t>(times),
          static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(hbBackoff.RetryAt() - now).count()));
    }
    firstStatusUpdate.store(1);
    // The stored report is not offered again: the next deltas are measured against it.
    statusFields.RoutingHealth.clear();
    statusFields.HealthFull = false;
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
    return conn.PublishBody(subject, {}, *body);
  }
  if (fit->form == cnats::FittedBody::Form::kTooLarge) {
    // Without a report there is nothing to leave out; the bus's refusal is the error.
    return conn.PublishBody(subject, {}, ds::ToJSON(h).value());
  }
  Status st = conn.PublishBody(subject, {}, fit->body);
  if (st.ok() && carried && h.HealthFull) {
    hbBackoff.Sent();
  }
  return st;
}

void Router::RequestFullStatus(const std::string&, const std::string&, const std::string&) {
  AskFullStatus();
  statusDirty.store(1);
}

void Router::AskFullStatus() {
  fullAsks.fetch_add(1);
  firstStatusUpdate.store(1);
}

void Router::SendStats() {
  RouterIdentity id = GetIdentity();
  if (!GetQuorvexVerified() || id.privateKey.empty()) {
    return;
  }
  if (!statsMu.try_lock()) {
    return;
  }
  sendStatsLocked(id);
  statsMu.unlock();
}

void Router::sendStatsLocked(const RouterIdentity& id) {
  // Statistics that did not fit even gzipped are not built again before their back-off has
  // passed, the maximum payload changed or a deployment changed the counted domains.
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<cnats::NatsHelper> conn = Nats();
  const int64_t limit = conn ? conn->MaxPayload() : 0;
  const auto epoch = static_cast<uint64_t>(ruleReloads.load());
  if (!statsBackoff.Allow(now, limit, epoch)) {
    return;
  }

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
  std::string subject;
  {
    MutexLock lock(subMu);
    subject = sgen.RouterStatsUpdate();
  }
  Status st = [&]() -> Status {
    statsMu.AssertHeld();
    if (!conn) {
      return Error("not connected");
    }
    Result<std::string> body = ds::ToJSON(d);
    if (!body.ok()) {
      return body.error();
    }
    Result<cnats::FittedBody> fit = cnats::FitBody(std::move(*body), limit);
    if (!fit.ok()) {
      return fit.error();
    }
    if (fit->form == cnats::FittedBody::Form::kTooLarge) {
      statsSizes.tooLarge.fetch_add(1);
      statsBackoff.Failed(now, limit, epoch);
      uint64_t times = 0;
      if (!statsBackoff.ShouldLog(now, std::chrono::minutes(1), times)) {
        return OkStatus();
      }
      return Error(Sprintf(
          "statistics of %d bytes (%d gzipped) exceed the bus's maximum payload of %d bytes (%d "
          "times since the last such line), built again in %ds at the latest",
          static_cast<int64_t>(fit->plainBytes), static_cast<int64_t>(fit->gzipBytes), limit,
          static_cast<int64_t>(times),
          static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(statsBackoff.RetryAt() - now)
                  .count())));
    }
    if (fit->form == cnats::FittedBody::Form::kGzip) {
      statsSizes.gzipped.fetch_add(1);
    }
    Status sent = conn->PublishBody(subject, {}, fit->body);
    if (sent.ok()) {
      statsBackoff.Sent();
    }
    return sent;
  }();
  if (!st.ok()) {
    log::Error("got an error publishing stats, %v", st.error().Text());
  }
}

std::string Router::UpkeepMetrics() const {
  std::string router_label = "router=\"";
  for (char c : args::GetRouterName()) {
    if (c == '\\' || c == '"') {
      router_label += '\\';
    }
    router_label += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  router_label += '"';
  std::string out;
  struct Family {
    const char* name;
    const char* help;
    uint64_t heartbeat;
    uint64_t statistics;
  };
  const Family families[] = {
      {"router_reports_gzipped",
       "Reports sent gzip-compressed because their JSON exceeded the bus's maximum payload.",
       hbSizes.gzipped.load(), statsSizes.gzipped.load()},
      {"router_reports_too_large",
       "Reports held back because they exceeded the bus's maximum payload even gzip-compressed.",
       hbSizes.tooLarge.load(), statsSizes.tooLarge.load()},
  };
  for (const Family& f : families) {
    out += Sprintf("# HELP %s %s\n# TYPE %s counter\n", f.name, f.help, f.name);
    out += Sprintf("%s{%s,report=\"heartbeat\"} %d\n", f.name, router_label,
                   static_cast<int64_t>(f.heartbeat));
    out += Sprintf("%s{%s,report=\"statistics\"} %d\n", f.name, router_label,
                   static_cast<int64_t>(f.statistics));
  }

  // The health probes: attempts, their rate over the last minute, ticks dropped behind a
  // running attempt, and how late ticks fire (an overloaded router falls behind its schedule).
  ProbeLoopStats& ps = ProbeStats();
  const uint64_t attempts = ps.attempts.load();
  const double rate = sampleProbeRate(attempts);
  auto counter = [&](const char* name, const char* help, uint64_t v) {
    out += Sprintf("# HELP %s %s\n# TYPE %s counter\n%s{%s} %d\n", name, help, name, name,
                   router_label, static_cast<int64_t>(v));
  };
  counter("router_probe_attempts", "Health probe attempts started.", attempts);
  out += Sprintf(
      "# HELP router_probe_attempts_per_second Health probe attempts per second over the last "
      "minute.\n# TYPE router_probe_attempts_per_second gauge\n"
      "router_probe_attempts_per_second{%s} ",
      router_label);
  AppendFloatJSON(out, rate);
  out += '\n';
  counter("router_probe_ticks_dropped",
          "Health probe ticks dropped because an attempt of the same probe still ran.",
          ps.ticksDropped.load());
  counter("router_probe_gate_waits",
          "Health probe attempts that waited for a place under the process's cap.",
          ps.gateWaits.load());
  // How late ticks fire: all ticks, and those late by more than about 1 ms, 8 ms, 66 ms,
  // 0.5 s, 4.2 s and 34 s (the edges of the probes' power-of-two histogram, whose bucket i
  // counts ticks late by [2^i, 2^(i+1)) microseconds), and the lateness summed.
  uint64_t ticks = 0;
  uint64_t late[32] = {};
  for (int i = 0; i < 32; ++i) {
    late[i] = ps.lateUs[i].load();
    ticks += late[i];
  }
  counter("router_probe_ticks", "Health probe ticks fired.", ticks);
  out +=
      "# HELP router_probe_ticks_late Health probe ticks that fired later than `over` "
      "seconds.\n# TYPE router_probe_ticks_late counter\n";
  uint64_t above = ticks;
  for (int i = 0; i < 32; ++i) {
    above -= late[i];
    if (i >= 9 && i <= 24 && (i - 9) % 3 == 0) {
      std::string over;
      AppendFloatJSON(over, static_cast<double>(uint64_t{2} << i) / 1e6);
      out += Sprintf("router_probe_ticks_late{%s,over=\"%s\"} %d\n", router_label, over,
                     static_cast<int64_t>(above));
    }
  }
  counter("router_probe_lateness_microseconds", "Health probe tick lateness, summed.",
          ps.lateSumUs.load());
  return out;
}

double Router::sampleProbeRate(uint64_t attempts) const {
  MutexLock l(rateMu);
  auto now = std::chrono::steady_clock::now();
  attemptSamples.emplace_back(now, attempts);
  while (attemptSamples.size() > 2 && now - attemptSamples[1].first >= std::chrono::minutes(1)) {
    attemptSamples.pop_front();
  }
  const auto& [t0, a0] = attemptSamples.front();
  double secs = std::chrono::duration<double>(now - t0).count();
  return secs < 1 ? 0 : static_cast<double>(attempts - a0) / secs;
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
