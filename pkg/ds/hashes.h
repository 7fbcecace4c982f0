// Digests of routing configurations. A deployment reuses a CCL group's rules when the digest of
// its routing set and that of the agent list both equal the ones of the previous deployment;
// the digests cover normalised copies (only the members that shape routing, lists sorted), so
// Quorvex's bookkeeping and the order in which lists arrive do not count as changes.
#pragma once

#include <string>

#include "pkg/ds/records.h"
#include "pkg/helpers/result.h"

namespace helmix::ds {

// SHA-256 of the normalised set's JSON, 64 lower-case hex characters. Fails only when the
// JSON writer refuses a value (a NaN or an infinity): "RoutingSetSHA: marshal error: ...".
Result<std::string> RoutingSetSHA(const RoutingSet& set);

// SHA-256 of the normalised agent list's JSON; "AgentsSHA: marshal error: ..." on failure.
Result<std::string> AgentsSHA(const List<Agent>& agents);

// FNV-1a 64 of the canonical bytes of the normalised configuration, in lower-case hex without
// leading zeros. Never fails.
std::string RoutingConfigSHA(const RoutingConfig& config);

// The normalised copies behind the digests. Every list they hold is sorted by ID, largest
// first; entries with equal IDs are ordered by their own encoding, so the result never depends
// on the order of the input.
RoutingSet normalizeRoutingSet(const RoutingSet& set);
List<Agent> normalizeAgents(const List<Agent>& agents);
RoutingConfig normalizeRoutingConfig(const RoutingConfig& config);

}  // namespace helmix::ds
