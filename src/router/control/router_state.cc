// Node state, the UID lock and the state kept in the router's directory: router.uid (the UID as
// received) and routing_manifest.json (the last deployed configuration, deployed again at start).
// Both are written by rename and read without following a link at their name: a link planted
// there is refused when read and replaced when written, its target never touched.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/args/args.h"
#include "pkg/ds/codec.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"

namespace helmix::reqrouter {
namespace {

constexpr const char* kUIDFile = "router.uid";
constexpr const char* kManifestFile = "routing_manifest.json";
// Routing configurations of large fleets run to tens of megabytes.
constexpr std::size_t kManifestCap = 512u << 20;
// The manifest holds TLS private keys: never readable by others.
constexpr mode_t kSecretMode = 0640;

}  // namespace

ds::NodeState Router::GetState() const {
  ReadGuard lock(stateMutex);
  return state;
}

void Router::SetState(ds::NodeState s) {
  WriteGuard lock(stateMutex);
  if (s != state) {
    log::Info("Changing state: %s -> %s", ds::NodeStateText(state), ds::NodeStateText(s));
  }
  state = s;
}

std::string Router::GetUID() const {
  ReadGuard lock(uidMutex);
  return uid;
}

bool Router::ValidUID(const std::string& u) const {
  ReadGuard lock(uidMutex);
  return !uid.empty() && u == uid;
}

void Router::SetUID(const std::string& u) {
  WriteGuard lock(uidMutex);
  if (uid.empty()) {
    log::Debug("setting a new UID: %s", CutForError(u));
    uid = u;
    std::string path = baseDir + "/" + kUIDFile;
    // The file is rewritten only when its content differs (a restart reads it back).
    Result<std::string> on_disk = file::ReadAll(path, 1 << 20, file::FinalLink::kRefuse);
    if (!on_disk.ok() || *on_disk != u) {
      if (Status st = file::createFrom(path, u); !st.ok()) {
        log::Warning("failed to write UID file %s %v", path, st.error().Text());
      }
    }
    return;
  }
  if (u != uid) {
    log::Warning(
        "router has wrong UID: %s compared to quorvex: %s going into LOCKED mode until manually "
        "resolved.",
        CutForError(uid), CutForError(u));
    lockLocked();
  }
}

// Called with uidMutex held (or before anything else runs): moves to Locked and notes whether a
// UID file existed, which is what a later unlock by deleting it needs.
void Router::lockLocked() {
  struct stat st {};
  uidFileAtLock.store(::stat((baseDir + "/" + kUIDFile).c_str(), &st) == 0);
  SetState(ds::NodeState::Locked);
}

void Router::SetUIDNats(const std::string&, const std::string&, const std::string& u) {
  if (u != GetUID()) {
    statusDirty.store(1);
    AskFullStatus();
  }
  SetUID(u);
}

void Router::Lock(const std::string&, const std::string& reply, const std::string& msg) {
  if (GetState() != ds::NodeState::Locked) {
    log::Warning("Router will become LOCKED, msg from quorvex: %s", CutForError(msg));
    WriteGuard lock(uidMutex);
    lockLocked();
  }
  std::shared_ptr<cnats::NatsHelper> conn = Nats();
  Status st = conn ? conn->PublishBody(reply, "", "") : Status(Error("not connected"));
  HandleNatsError(st, {""});
}

void Router::unlockWhenUIDFileGone() {
  if (GetState() != ds::NodeState::Locked || !uidFileAtLock.load()) {
    return;
  }
  struct stat st {};
  std::string path = baseDir + "/" + kUIDFile;
  // Only a file that is really gone unlocks; a stat that fails otherwise (permissions, I/O)
  // keeps the lock.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return;
  }
  log::Info("State LOCKED, but UID file is gone, changing state to RUNNING.");
  WriteGuard lock(uidMutex);
  SetState(ds::NodeState::Running);
  uid.clear();
  uidFileAtLock.store(false);
}

void Router::RemoveWriteLeftovers() {
  // A whole-file write goes through ".<name>.tmp" followed by 16 hex digits (pkg/file); a crash
  // in the middle leaves that file behind, up to a manifest's size. Only the router's own.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(baseDir, ec)) {
    const std::string name = entry.path().filename().string();
    for (const char* own : {kManifestFile, kUIDFile, "override.json"}) {
      const std::string prefix = std::string(".") + own + ".tmp";
      if (name.size() != prefix.size() + 16 || !name.starts_with(prefix) ||
          name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) {
        continue;
      }
      std::error_code rm;
      if (std::filesystem::remove(entry.path(), rm)) {
        log::Warning("removed %s, left by an interrupted write", entry.path().string());
      } else if (rm) {
        log::Warning("could not remove %s: %v", entry.path().string(), rm.message());
      }
    }
  }
}

void Router::LoadManifests() {
  if (!args::GetLoadFromDisk()) {
    log::Debug("Skipping manifest load, load from disk not enabled (or stand-alone).");
    return;
  }
  std::string uid_path = baseDir + "/" + kUIDFile;
  if (file::Exists(uid_path)) {
    Result<std::string> content = file::ReadAll(uid_path, 1 << 20, file::FinalLink::kRefuse);
    if (!content.ok()) {
      log::Warning("failed to read UID file, %s %v", uid_path, content.error().Text());
    } else {
      log::Debug("Reading UID from disk: %s", CutForError(*content));
      SetUID(*content);
    }
  } else {
    log::Debug("could not find any UID file.");
  }
  std::string path = baseDir + "/" + kManifestFile;
  if (!file::Exists(path)) {
    log::Debug("could not find any routing manifest.");
    return;
  }
  Result<std::string> body = file::ReadAll(path, kManifestCap, file::FinalLink::kRefuse);
  if (!body.ok()) {
    log::Error("failed to read routing manifest. %v", body.error().Text());
    return;
  }
  ds::RoutingConfig c;
  if (Status st = ds::FromJSON(*body, c); !st.ok()) {
    log::Error("failed to unmarshal routing manifest %v", st.error().Text());
    return;
  }
  std::size_t agents = c.Agents.size();
  std::size_t sets = c.RoutingSets.size();
  DoDeployment(std::move(c), true);
  log::Info("Loaded endpoints from manifest: %d", agents);
  log::Info("Loaded routing rules from manifest: %d", sets);
}

void Router::SaveManifests(const ds::RoutingConfig& c) { SaveManifestText(ds::ToJSON(c)); }

void Router::SaveManifestText(Result<std::string> body) {
  if (!body.ok()) {
    log::Warning("failed to save marshal deployments");
    return;
  }
  log::Debug("updating routing manifest file.");
  MutexLock l(manifestMu);
  manifestRetry.reset();
  if (Status st = file::createFrom(baseDir + "/" + kManifestFile, *body, kSecretMode); !st.ok()) {
    log::Warning("failed to create routing manifest file %v", st.error().Text());
    // Tried again at the pump's pace, with a back-off, until it is written or replaced.
    const auto now = std::chrono::steady_clock::now();
    manifestRetry =
        ManifestRetry{std::move(*body), kManifestRetryFirst, now + kManifestRetryFirst, now, 1};
  }
}

void Router::RetryManifestSave() {
  MutexLock l(manifestMu);
  if (!manifestRetry.has_value()) {
    return;
  }
  ManifestRetry& r = *manifestRetry;
  const auto now = std::chrono::steady_clock::now();
  if (now < r.next) {
    return;
  }
  Status st = file::createFrom(baseDir + "/" + kManifestFile, r.body, kSecretMode);
  if (st.ok()) {
    log::Info("routing manifest file written after %d failed attempts", r.failures);
    manifestRetry.reset();
    return;
  }
  ++r.failures;
  r.backoff = std::min(r.backoff * 2, kManifestRetryMax);
  r.next = now + r.backoff;
  // Once a minute in the log, and so in the debug report's log history.
  if (now - r.logged >= std::chrono::minutes(1)) {
    r.logged = now;
    log::Warning(
        "failed to create routing manifest file %v (%d attempts, the live configuration "
        "is not on disk; retrying)",
        st.error().Text(), r.failures);
  }
}

}  // namespace helmix::reqrouter
