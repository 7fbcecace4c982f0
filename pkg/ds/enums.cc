/*
 * Turns the numeric enumerations into texts through small number-to-text tables and one linear
 * lookup, and checks route-kind texts. Type, String and GetRoutingTypeToIdentifier all read the
 * shared route-kind table, while ValidRoutingType keeps its own two lists, so a new kind must be
 * added in both places.
 */
#include "pkg/ds/enums.h"

#include <array>
#include <utility>

#include "pkg/helpers/strings.h"

namespace helmix::ds {
namespace {

// Scans the table in order and returns the first text whose number equals v; an unlisted number,
// such as a cast 0 for DeployStatus, gets fallback.
template <size_t N>
std::string Pick(int64_t v, const std::array<std::pair<int64_t, const char*>, N>& table,
                 const char* fallback) {
  for (const auto& [k, text] : table) {
    if (k == v) {
      return text;
    }
  }
  return fallback;
}

// Numbers equal RoutingTypeIdentifier's values; texts keep their capitals here and are lowered
// only for the reverse map.
constexpr std::array<std::pair<int64_t, const char*>, 13> kRouteKinds = {{
    {1, "History"},
    {2, "Tags"},
    {3, "GeoIP"},
    {4, "LeastUtilized"},
    {5, "Random"},
    {6, "External"},
    {7, "Plugin"},
    {8, "ASN"},
    {9, "CIDR"},
    {10, "Geolocation"},
    {11, "Reject"},
    {12, "RegExp"},
    {13, "Score"},
}};

}  // namespace

std::string NodeStateText(NodeState s) {
  static constexpr std::array<std::pair<int64_t, const char*>, 6> kTexts = {{
      {0, "Unknown"},
      {1, "Running"},
      {2, "Failing"},
      {3, "Down"},
      {4, "ReadOnly"},
      {5, "Locked"},
  }};
  // 0 is listed as "Unknown" and the fallback is the same text, so a real Unknown and an
  // out-of-range value print alike.
  return Pick(static_cast<int64_t>(s), kTexts, "Unknown");
}

std::string String(Subdecision s) {
  static constexpr std::array<std::pair<int64_t, const char*>, 6> kTexts = {{
      {0, "Healthy"},
      {1, "Leastutilized"},
      {2, "Random"},
      {3, "Weight"},
      {4, "N/A"},
      {5, "Score"},
  }};
  // The fallback "Unknown" is capitalised, unlike the "unknown" of route kinds and the deploy
  // enums.
  return Pick(static_cast<int64_t>(s), kTexts, "Unknown");
}

RoutingType Type(RoutingTypeIdentifier id) {
  return Pick(static_cast<int64_t>(id), kRouteKinds, "unknown");
}

std::string String(RoutingTypeIdentifier id) { return Type(id); }

std::map<std::string, RoutingTypeIdentifier> GetRoutingTypeToIdentifier() {
  std::map<std::string, RoutingTypeIdentifier> m;
  for (const auto& [k, text] : kRouteKinds) {
    // Keys are lowered, e.g. "LeastUtilized" becomes "leastutilized", so callers must lower their
    // input before looking it up.
    m.emplace(ToLowerASCII(text), static_cast<RoutingTypeIdentifier>(k));
  }
  return m;
}

bool ValidRoutingType(std::string_view entry, bool with_id) {
  const std::string e = ToLowerASCII(entry);
  // With an id, an entry passes if it equals a kind or starts with the kind and a colon: "cidr:12"
  // and "Tags:3" pass, "cidrx" fails.
  if (with_id) {
    static constexpr std::array<std::string_view, 7> kWithID = {
        "regexp", "asn", "tags", "cidr", "plugin", "reject", "geolocation"};
    for (std::string_view k : kWithID) {
      if (e == k) {
        return true;
      }
      // The size test keeps e[k.size()] in range; "cidr:" with nothing after the colon still
      // passes.
      if (e.size() > k.size() && e.compare(0, k.size(), k) == 0 && e[k.size()] == ':') {
        return true;
      }
    }
    return false;
  }
  // Only exact names pass here, so "history:1" is rejected.
  static constexpr std::array<std::string_view, 6> kPlain = {"history",  "geoip",         "random",
                                                             "external", "leastutilized", "score"};
  for (std::string_view k : kPlain) {
    if (e == k) {
      return true;
    }
  }
  return false;
}

// Compared ignoring case, so "GRPC" passes too.
bool ValidRoutingPluginType(std::string_view t) { return ToLowerASCII(t) == "grpc"; }

std::string String(CertificateLocation l) {
  static constexpr std::array<std::pair<int64_t, const char*>, 3> kTexts = {{
      {1, "Database"},
      {2, "Disk"},
      {3, "ACME-DB"},
  }};
  return Pick(static_cast<int64_t>(l), kTexts, "Unknown");
}

std::string String(AcmeState s) {
  static constexpr std::array<std::pair<int64_t, const char*>, 6> kTexts = {{
      {1, "Prepare check"},
      {2, "Obtaining"},
      {3, "Obtained"},
      {4, "Failed"},
      {5, "Revoked"},
      {6, "Expired"},
  }};
  return Pick(static_cast<int64_t>(s), kTexts, "Unknown");
}

std::string String(DeployMethod m) {
  static constexpr std::array<std::pair<int64_t, const char*>, 5> kTexts = {{
      {1, "random"},
      {2, "all"},
      {3, "agents"},
      {4, "tag"},
      {5, "tag-all"},
  }};
  return Pick(static_cast<int64_t>(m), kTexts, "unknown");
}

std::string String(DeployStatus s) {
  static constexpr std::array<std::pair<int64_t, const char*>, 3> kTexts = {{
      {1, "running"},
      {2, "success"},
      {3, "fail"},
  }};
  return Pick(static_cast<int64_t>(s), kTexts, "unknown");
}

std::string String(RollingUpgradeStatus s) {
  static constexpr std::array<std::pair<int64_t, const char*>, 5> kTexts = {{
      {0, "pending"},
      {1, "running"},
      {2, "success"},
      {3, "failed"},
      {4, "aborted"},
  }};
  return Pick(static_cast<int64_t>(s), kTexts, "unknown");
}

std::string String(CGRollingUpgradeStatus s) {
  static constexpr std::array<std::pair<int64_t, const char*>, 4> kTexts = {{
      {0, "none"},
      {1, "pending"},
      {2, "ongoing"},
      {3, "applied"},
  }};
  return Pick(static_cast<int64_t>(s), kTexts, "unknown");
}

}  // namespace helmix::ds
