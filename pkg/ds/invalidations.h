// Cache invalidations of CCL groups: requests, agents watched, their errors, and the
// invalidation record with its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/thread_annotations.h"

namespace helmix::ds {

// States of an invalidation: numbers without texts.
enum class InvalidationState : int64_t {};

// A lock that belongs to one record value: copies and assignments get a lock of their own, and
// it never makes two records differ. It is not a member of any field table.
struct RecordLock {
  mutable RWLock mu;
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }
  bool operator==(const RecordLock&) const { return true; }
};

// A simple invalidation request.
struct BasicInvalidationRequest {
  std::string Domain;
  int64_t Retries = 0;
  Duration AttemptTTL;
  MapStringString Headers;
  std::string Method;
  std::string Path;
  bool Broadcast = false;
  bool operator==(const BasicInvalidationRequest&) const = default;
  static constexpr auto Fields() {
    using B = BasicInvalidationRequest;
    return std::make_tuple(F("Domain", "domain", &B::Domain), F("Retries", "retries", &B::Retries),
                           F("AttemptTTL", "attemptTtl", &B::AttemptTTL),
                           F("Headers", "headers", &B::Headers), F("Method", "method", &B::Method),
                           F("Path", "path", &B::Path), F("Broadcast", "broadcast", &B::Broadcast));
  }
};

// One agent's error for an invalidation.
struct InvalidationError {
  int64_t ID = 0;
  int64_t InvalidationID = 0;
  int64_t AgentID = 0;
  std::string Error;
  std::optional<Time> CreatedAt;
  bool operator==(const InvalidationError&) const = default;
  static constexpr auto Fields() {
    using I = InvalidationError;
    return std::make_tuple(F("ID", "id", &I::ID),
                           F("InvalidationID", "invalidationId", &I::InvalidationID),
                           F("AgentID", "agentId", &I::AgentID), F("Error", "error", &I::Error),
                           F("CreatedAt", "createdAt", &I::CreatedAt));
  }
};

// An agent watched by an invalidation.
struct AgentInvalidation {
  int64_t ID = 0;
  int64_t InvalidationID = 0;
  int64_t AgentID = 0;
  int64_t Seq = 0;
  Box<ds::Agent> Agent;
  bool operator==(const AgentInvalidation&) const = default;
  static constexpr auto Fields() {
    using A = AgentInvalidation;
    return std::make_tuple(F("ID", "id", &A::ID),
                           F("InvalidationID", "invalidationId", &A::InvalidationID),
                           F("AgentID", "agentId", &A::AgentID), F("Seq", "seq", &A::Seq),
                           F("Agent", "agent", &A::Agent, kOmitEmpty));
  }
};

// A cache invalidation of a CCL group. Its own lock guards QuorvexErrors for AppendQuorvexErr.
struct Invalidation {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  Duration ExecutionTTL;
  std::string Method;
  List<Domain> Domains;
  List<std::string> Paths;
  MapStringString Headers;
  List<List<Tag>> Tags;
  bool Monitoring = false;
  InvalidationState State{};
  List<std::string> QuorvexErrors GUARDED_BY(lock.mu);
  int64_t ObjectsInvalidated = 0;
  List<InvalidationError> AgentErrors;
  List<AgentInvalidation> Agents;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RecordLock lock;
  bool operator==(const Invalidation&) const = default;
  // Appends the text to QuorvexErrors under the invalidation's lock.
  void AppendQuorvexErr(std::string text);
  // 0 without an ID; in state 2 or 3 the span from creation to the last update, in any other
  // state the time from creation to `now`; to the nearest millisecond (halves away from zero).
  // An absent time counts as the zero time.
  Duration CalcDuration(Time now = Time::Now()) const;
  static constexpr auto Fields() {
    using I = Invalidation;
    return std::make_tuple(
        F("ID", "id", &I::ID), F("CCLGroupID", "cclGroupId", &I::CCLGroupID),
        F("ExecutionTTL", "executionTtl", &I::ExecutionTTL), F("Method", "method", &I::Method),
        F("Domains", "domains", &I::Domains), F("Paths", "paths", &I::Paths),
        F("Headers", "headers", &I::Headers), F("Tags", "tags", &I::Tags),
        F("Monitoring", "monitoring", &I::Monitoring), F("State", "state", &I::State),
        F("QuorvexErrors", "quorvexErrors", &I::QuorvexErrors),
        F("ObjectsInvalidated", "objectsInvalidated", &I::ObjectsInvalidated),
        F("AgentErrors", "agentErrors", &I::AgentErrors), F("Agents", "agents", &I::Agents),
        F("CreatedAt", "createdAt", &I::CreatedAt), F("UpdatedAt", "updatedAt", &I::UpdatedAt));
  }
};

HELMIX_DS_DECLARE(BasicInvalidationRequest)
HELMIX_DS_DECLARE(InvalidationError)
HELMIX_DS_DECLARE(AgentInvalidation)
HELMIX_DS_DECLARE(Invalidation)

}  // namespace helmix::ds
