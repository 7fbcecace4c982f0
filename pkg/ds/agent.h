// The records of the agents: tags, the CCL programs loaded on a cache server, an agent's
// settings and the agent record itself (Quorvex sends them in routing documents and keeps
// them in its database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/certificate.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"

namespace helmix::ds {

// A tag with its own OrgID. Agent keeps two lists of them, Tags and StaticTags, while the Static
// flag marks each tag.
struct Tag {
  int64_t ID = 0;
  std::string Name;
  bool Static = false;
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Tag&) const = default;
  static constexpr auto Fields() {
    // Unlike the other records, it names members as &Tag:: without a local alias, but the name,
    // key and member layout is the same.
    return std::make_tuple(F("ID", "id", &Tag::ID), F("Name", "name", &Tag::Name),
                           F("Static", "static", &Tag::Static), F("OrgID", "orgId", &Tag::OrgID),
                           F("CreatedAt", "createdAt", &Tag::CreatedAt),
                           F("UpdatedAt", "updatedAt", &Tag::UpdatedAt));
  }
};

// A CCL program loaded on an agent's cache server.
struct LoadedCCL {
  int64_t AgentID = 0;
  std::string Name;
  // Label is a flag here, not a text as it is in Session and CustomSession.
  bool Label = false;
  std::string CCLName;
  std::string Temp;
  std::string Status;
  std::string State;
  double Busy = 0;
  bool operator==(const LoadedCCL&) const = default;
  static constexpr auto Fields() {
    using L = LoadedCCL;
    return std::make_tuple(F("AgentID", "agentId", &L::AgentID), F("Name", "name", &L::Name),
                           F("Label", "label", &L::Label), F("CCLName", "cclName", &L::CCLName),
                           F("Temp", "temp", &L::Temp), F("Status", "status", &L::Status),
                           F("State", "state", &L::State), F("Busy", "busy", &L::Busy));
  }
};

// An agent's routing data.
struct AgentConfig {
  // Held by value inside Agent, so every agent record carries one. The struct does not tie AgentID
  // to the owning agent's ID.
  int64_t AgentID = 0;
  std::string BaseURL;
  double Latitude = 0;
  double Longitude = 0;
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::string CorvaneHost;
  int64_t CorvanePort = 0;
  double MaxMbpsHard = 0;
  std::string NICs;
  std::string UtilizationProbeURL;
  std::string UtilizationProbeMethod;
  Duration UtilizationProbeTimeout;
  Duration UtilizationProbeInterval;
  bool UtilizationProbeTLSVerify = false;
  bool SecureCreateFSPerms = false;
  std::string SecureCreateFSGroup;
  bool operator==(const AgentConfig&) const = default;
  static constexpr auto Fields() {
    using A = AgentConfig;
    // The five UtilizationProbe entries are the only ones with kOmitEmpty. Keys here keep acronyms
    // upper-case, as in "baseURL" and "secureCreateFSPerms", while IDP writes "baseUrl", so the
    // spelling must match exactly wherever keys are read.
    return std::make_tuple(
        F("AgentID", "agentId", &A::AgentID), F("BaseURL", "baseURL", &A::BaseURL),
        F("Latitude", "latitude", &A::Latitude), F("Longitude", "longitude", &A::Longitude),
        F("IPv4", "ipv4", &A::IPv4), F("IPv6", "ipv6", &A::IPv6), F("CNAME", "cname", &A::CNAME),
        F("CorvaneHost", "corvaneHost", &A::CorvaneHost),
        F("CorvanePort", "corvanePort", &A::CorvanePort),
        F("MaxMbpsHard", "maxMbpsHard", &A::MaxMbpsHard), F("NICs", "nics", &A::NICs),
        F("UtilizationProbeURL", "utilizationProbeURL", &A::UtilizationProbeURL, kOmitEmpty),
        F("UtilizationProbeMethod", "utilizationProbeMethod", &A::UtilizationProbeMethod,
          kOmitEmpty),
        F("UtilizationProbeTimeout", "utilizationProbeTimeout", &A::UtilizationProbeTimeout,
          kOmitEmpty),
        F("UtilizationProbeInterval", "utilizationProbeInterval", &A::UtilizationProbeInterval,
          kOmitEmpty),
        F("UtilizationProbeTLSVerify", "utilizationProbeTLSVerify", &A::UtilizationProbeTLSVerify,
          kOmitEmpty),
        F("SecureCreateFSPerms", "secureCreateFSPerms", &A::SecureCreateFSPerms),
        F("SecureCreateFSGroup", "secureCreateFSGroup", &A::SecureCreateFSGroup));
  }
};

// A cache node as Quorvex describes it; the router builds one endpoint per agent.
struct Agent {
  // Besides its own values, an agent holds its tags, loaded CCL programs, certificate and config
  // by value, so copying an Agent copies all of them.
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;
  int64_t PrivateTokenID = 0;
  std::string CorvaneVersion;
  std::string CorvaneState;
  std::string AgentVersion;
  // NodeState comes from enums.h, and {} sets it to the value 0.
  NodeState State{};
  bool StopRouting = false;
  double Mbps = 0;
  // These times stay std::nullopt until set; LastHb is written under "lastHB".
  std::optional<Time> LastStateChange;
  std::optional<Time> LastHb;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::string SHA;
  std::string ConfigSHA;
  // StaticTags is a separate list, and the struct does not check it against each tag's Static
  // flag.
  List<Tag> Tags;
  List<Tag> StaticTags;
  List<LoadedCCL> LoadedCCLs;
  // A CertificateTLS from certificate.h, always present rather than boxed like Account::Role.
  CertificateTLS Certificate;
  AgentConfig Config;
  // The same TokenType as PrivateToken::Type.
  TokenType AccessLevel{};
  bool operator==(const Agent&) const = default;
  static constexpr auto Fields() {
    using A = Agent;
    // No entry here has kNoJSON or kOmitEmpty. Note the mixed case of "sha" and "configSHA".
    return std::make_tuple(
        F("ID", "id", &A::ID), F("Name", "name", &A::Name),
        F("UptimeSeconds", "uptimeSeconds", &A::UptimeSeconds),
        F("PrivateTokenID", "privateTokenId", &A::PrivateTokenID),
        F("CorvaneVersion", "corvaneVersion", &A::CorvaneVersion),
        F("CorvaneState", "corvaneState", &A::CorvaneState),
        F("AgentVersion", "agentVersion", &A::AgentVersion), F("State", "state", &A::State),
        F("StopRouting", "stopRouting", &A::StopRouting), F("Mbps", "mbps", &A::Mbps),
        F("LastStateChange", "lastStateChange", &A::LastStateChange),
        F("LastHb", "lastHB", &A::LastHb), F("CreatedAt", "createdAt", &A::CreatedAt),
        F("UpdatedAt", "updatedAt", &A::UpdatedAt), F("SHA", "sha", &A::SHA),
        F("ConfigSHA", "configSHA", &A::ConfigSHA), F("Tags", "tags", &A::Tags),
        F("StaticTags", "staticTags", &A::StaticTags),
        F("LoadedCCLs", "loadedCCLs", &A::LoadedCCLs),
        F("Certificate", "certificate", &A::Certificate), F("Config", "config", &A::Config),
        F("AccessLevel", "accessLevel", &A::AccessLevel));
  }
};

// Paired with the HELMIX_DS_DEFINE lines in agent.cc for the same four records.
HELMIX_DS_DECLARE(Tag)
HELMIX_DS_DECLARE(LoadedCCL)
HELMIX_DS_DECLARE(AgentConfig)
HELMIX_DS_DECLARE(Agent)

}  // namespace helmix::ds
