// Report and message records: heartbeats, the version ping, signed statistics, the debug report,
// routing traces, ACME DNS-01 solutions, URL-template data and a node's JSON health answer.
// Heartbeats and statistics are signed over their canonical bytes, so their member lists and
// order are part of the format. Records owned by other packages (the log history, the request
// counters, host figures) are carried as Foreign members (pkg/ds/record.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"

namespace helmix::ds {

// A router's or an agent's heartbeat. Keys are the member names.
struct Heartbeat {
  NodeState State{};
  double Mbps = 0;
  double Score = 0;
  std::string UID;
  std::string Version;
  std::string Signature;
  int64_t UptimeSeconds = 0;
  std::optional<helmix::Time> Time;
  std::string SHA;
  std::string ConfigSHA;
  std::string CorvaneState;
  std::string CorvaneVersion;
  List<std::string> StaticTags;
  List<LoadedCCL> LoadedCCLs;
  std::string BaseURLCertificateSHA;
  List<PluginGRPCHealth> GRPCHealth;
  List<ds::RoutingHealth> RoutingHealth;
  bool HealthFull = false;
  std::string HealthSHA;
  bool operator==(const Heartbeat&) const = default;
  static constexpr auto Fields() {
    using H = Heartbeat;
    return std::make_tuple(
        F("State", "State", &H::State), F("Mbps", "Mbps", &H::Mbps), F("Score", "Score", &H::Score),
        F("UID", "UID", &H::UID), F("Version", "Version", &H::Version),
        F("Signature", "Signature", &H::Signature),
        F("UptimeSeconds", "UptimeSeconds", &H::UptimeSeconds), F("Time", "Time", &H::Time),
        F("SHA", "SHA", &H::SHA), F("ConfigSHA", "ConfigSHA", &H::ConfigSHA),
        F("CorvaneState", "CorvaneState", &H::CorvaneState, kOmitEmpty),
        F("CorvaneVersion", "CorvaneVersion", &H::CorvaneVersion, kOmitEmpty),
        F("StaticTags", "StaticTags", &H::StaticTags, kOmitEmpty),
        F("LoadedCCLs", "LoadedCCLs", &H::LoadedCCLs, kOmitEmpty),
        F("BaseURLCertificateSHA", "BaseURLCertificateSHA", &H::BaseURLCertificateSHA, kOmitEmpty),
        F("GRPCHealth", "GRPCHealth", &H::GRPCHealth, kOmitEmpty),
        F("RoutingHealth", "RoutingHealth", &H::RoutingHealth, kOmitEmpty),
        F("HealthFull", "HealthFull", &H::HealthFull, kOmitEmpty),
        F("HealthSHA", "HealthSHA", &H::HealthSHA, kOmitEmpty));
  }
};

// The version ping. Keys are the member names.
struct Message {
  ComponentType Component;
  std::string ComponentID;
  std::string Hostname;
  bool Valid = false;
  std::string Version;
  bool operator==(const Message&) const = default;
  static constexpr auto Fields() {
    using M = Message;
    return std::make_tuple(F("Component", "Component", &M::Component),
                           F("ComponentID", "ComponentID", &M::ComponentID),
                           F("Hostname", "Hostname", &M::Hostname), F("Valid", "Valid", &M::Valid),
                           F("Version", "Version", &M::Version));
  }
};

// The kinds of the Foreign members of the reports. The request counters and the log history
// are read back by this package; the host figures by the reader that pkg/metrics registers
// (RegisterForeignReader), or else as text with record bytes, which their tables give too.
inline constexpr ForeignKind kForeignStats{"routerstats.Stats"};
inline constexpr ForeignKind kForeignCPU{"metrics.CPUStats"};
inline constexpr ForeignKind kForeignMemory{"metrics.MemStats"};
inline constexpr ForeignKind kForeignNetwork{"metrics.NetStats"};
inline constexpr ForeignKind kForeignLogHistory{"log.Saved"};

// The router's signed statistics. Keys are the member names. Stats holds the request counters
// (pkg/routerstats), CPU, Memory and Network the host figures, each wrapped with MakeForeign.
struct RouterStatDescr {
  Foreign Stats;
  Foreign CPU;
  Foreign Memory;
  Foreign Network;
  std::string Signature;
  bool operator==(const RouterStatDescr&) const = default;
  static constexpr auto Fields() {
    using R = RouterStatDescr;
    return std::make_tuple(F("Stats", "Stats", &R::Stats, kForeignStats),
                           F("CPU", "CPU", &R::CPU, kForeignCPU),
                           F("Memory", "Memory", &R::Memory, kForeignMemory),
                           F("Network", "Network", &R::Network, kForeignNetwork),
                           F("Signature", "Signature", &R::Signature));
  }
};

// The process's memory figures. PauseNs, PauseEnd and BySize are always written as null.
struct Memory {
  uint64_t Alloc = 0;       // bytes in use by the allocator's clients
  uint64_t TotalAlloc = 0;  // bytes handed out since start
  uint64_t Sys = 0;         // bytes obtained from the system
  uint64_t Mallocs = 0;
  uint64_t Frees = 0;
  uint64_t HeapAlloc = 0;
  uint64_t HeapSys = 0;
  uint64_t HeapIdle = 0;
  uint64_t HeapInuse = 0;
  uint64_t HeapReleased = 0;
  uint64_t MaxRSS = 0;  // peak resident set in bytes
  uint64_t RSS = 0;     // current resident set in bytes
  uint32_t NumGC = 0;
  JSONNull PauseNs;
  JSONNull PauseEnd;
  JSONNull BySize;
  bool operator==(const Memory&) const = default;
  static constexpr auto Fields() {
    using M = Memory;
    return std::make_tuple(
        F("Alloc", "Alloc", &M::Alloc), F("TotalAlloc", "TotalAlloc", &M::TotalAlloc),
        F("Sys", "Sys", &M::Sys), F("Mallocs", "Mallocs", &M::Mallocs),
        F("Frees", "Frees", &M::Frees), F("HeapAlloc", "HeapAlloc", &M::HeapAlloc),
        F("HeapSys", "HeapSys", &M::HeapSys), F("HeapIdle", "HeapIdle", &M::HeapIdle),
        F("HeapInuse", "HeapInuse", &M::HeapInuse),
        F("HeapReleased", "HeapReleased", &M::HeapReleased), F("MaxRSS", "MaxRSS", &M::MaxRSS),
        F("RSS", "RSS", &M::RSS), F("NumGC", "NumGC", &M::NumGC),
        F("PauseNs", "PauseNs", &M::PauseNs), F("PauseEnd", "PauseEnd", &M::PauseEnd),
        F("BySize", "BySize", &M::BySize));
  }
};

// Process data shared by every component's debug report.
struct Debug {
  std::string Version;
  std::string Revision;
  ds::Memory Memory;
  Map<std::string, double> GCQuantile;
  int64_t GCLast = 0;
  double GCSum = 0;
  int64_t GCCount = 0;
  int64_t CPUs = 0;
  int64_t CPUThreads = 0;
  std::string RuntimeVersion;  // the compiler and standard library the program was built with
  int64_t RunningTasks = 0;    // threads of the process
  bool NatsConnected = false;
  int64_t NatsMaxPayload = 0;
  List<std::string> NatsServers;
  int64_t NatsNumSubscriptions = 0;
  uint64_t NatsStatsInMsgs = 0;
  uint64_t NatsStatsOutMsgs = 0;
  uint64_t NatsStatsInBytes = 0;
  uint64_t NatsStatsOutBytes = 0;
  uint64_t NatsStatsReconnects = 0;
  helmix::Time StartedTime;
  std::string Uptime;
  std::string DebugFetchDuration;
  Foreign LogOutputs;  // the log history (pkg/log Saved)
  Map<std::string, Map<std::string, std::string>> Configuration;
  std::string Hostname;
  bool operator==(const Debug&) const = default;
  static constexpr auto Fields() {
    using D = Debug;
    return std::make_tuple(
        F("Version", "version", &D::Version), F("Revision", "revision", &D::Revision),
        F("Memory", "memory", &D::Memory), F("GCQuantile", "gcQuantile", &D::GCQuantile),
        F("GCLast", "gcLast", &D::GCLast), F("GCSum", "gcSum", &D::GCSum),
        F("GCCount", "gcCount", &D::GCCount), F("CPUs", "CPUs", &D::CPUs),
        F("CPUThreads", "CPUThreads", &D::CPUThreads),
        F("RuntimeVersion", "runtimeVersion", &D::RuntimeVersion),
        F("RunningTasks", "runningTasks", &D::RunningTasks),
        F("NatsConnected", "natsConnected", &D::NatsConnected),
        F("NatsMaxPayload", "natsMaxPayload", &D::NatsMaxPayload),
        F("NatsServers", "natsServers", &D::NatsServers),
        F("NatsNumSubscriptions", "natsNumSubscriptions", &D::NatsNumSubscriptions),
        F("NatsStatsInMsgs", "natsInMsgs", &D::NatsStatsInMsgs),
        F("NatsStatsOutMsgs", "natsOutMsgs", &D::NatsStatsOutMsgs),
        F("NatsStatsInBytes", "natsInBytes", &D::NatsStatsInBytes),
        F("NatsStatsOutBytes", "natsOutBytes", &D::NatsStatsOutBytes),
        F("NatsStatsReconnects", "natsReconnects", &D::NatsStatsReconnects),
        F("StartedTime", "startedTime", &D::StartedTime), F("Uptime", "uptime", &D::Uptime),
        F("DebugFetchDuration", "debugFetchDuration", &D::DebugFetchDuration),
        F("LogOutputs", "logOutputs", &D::LogOutputs, kForeignLogHistory),
        F("Configuration", "configuration", &D::Configuration),
        F("Hostname", "hostname", &D::Hostname));
  }
};

// The router's debug report: the debug data's keys, then the router's own.
struct RouterDebug {
  ds::Debug Debug;  // embedded
  int64_t ID = 0;
  std::string QuorvexUID;
  int64_t RuleReloads = 0;
  std::string Name;
  List<std::string> StaticTags;
  std::string State;
  RouterConfig Config;
  RawJSON RoutingRules;
  RawJSON Endpoints;
  Map<int64_t, std::string> Tags;
  Map<std::string, bool> NameServers;
  List<PluginGRPCHealth> GRPCHealth;
  bool operator==(const RouterDebug&) const = default;
  static constexpr auto Fields() {
    using R = RouterDebug;
    return std::make_tuple(
        F("Debug", "", &R::Debug, kEmbed), F("ID", "id", &R::ID),
        F("QuorvexUID", "quorvexUID", &R::QuorvexUID),
        F("RuleReloads", "rRuleReloads", &R::RuleReloads), F("Name", "name", &R::Name),
        F("StaticTags", "staticTags", &R::StaticTags), F("State", "state", &R::State),
        F("Config", "config", &R::Config), F("RoutingRules", "routingRules", &R::RoutingRules),
        F("Endpoints", "endpoints", &R::Endpoints), F("Tags", "tags", &R::Tags),
        F("NameServers", "nameServers", &R::NameServers),
        F("GRPCHealth", "grpcHealth", &R::GRPCHealth));
  }
};

// A routing trace: the request from Quorvex, the outcome from the router.
struct RouterTrace {
  std::string ClientIP;
  std::string DomainName;
  std::string Path;
  std::string TraceID;
  std::string RouterName;
  int64_t RouterID = 0;
  std::string AgentName;
  int64_t AgentID = 0;
  List<std::string> Trace;
  std::string RouteType;
  std::string RedirectURL;
  std::string Location;
  std::string RedirectIPv4;
  std::string RedirectIPv6;
  std::string Error;
  std::string Subdecision;
  std::string RouteMatch;
  std::string ClientGeoCity;
  double ClientGeoLat = 0;
  double ClientGeoLon = 0;
  double AgentGeoLat = 0;
  double AgentGeoLon = 0;
  Duration LookupTime;
  Duration HistoryTime;
  bool operator==(const RouterTrace&) const = default;
  static constexpr auto Fields() {
    using T = RouterTrace;
    return std::make_tuple(
        F("ClientIP", "clientIP", &T::ClientIP), F("DomainName", "domainName", &T::DomainName),
        F("Path", "path", &T::Path), F("TraceID", "traceID", &T::TraceID),
        F("RouterName", "routerName", &T::RouterName), F("RouterID", "routerID", &T::RouterID),
        F("AgentName", "agentName", &T::AgentName), F("AgentID", "agentId", &T::AgentID),
        F("Trace", "trace", &T::Trace), F("RouteType", "routeType", &T::RouteType),
        F("RedirectURL", "redirectURL", &T::RedirectURL), F("Location", "location", &T::Location),
        F("RedirectIPv4", "redirectIPv4", &T::RedirectIPv4),
        F("RedirectIPv6", "redirectIPv6", &T::RedirectIPv6), F("Error", "error", &T::Error),
        F("Subdecision", "subdecision", &T::Subdecision),
        F("RouteMatch", "routeMatch", &T::RouteMatch),
        F("ClientGeoCity", "clientGeoCity", &T::ClientGeoCity),
        F("ClientGeoLat", "clientGeoLat", &T::ClientGeoLat),
        F("ClientGeoLon", "clientGeoLon", &T::ClientGeoLon),
        F("AgentGeoLat", "agentGeoLat", &T::AgentGeoLat),
        F("AgentGeoLon", "agentGeoLon", &T::AgentGeoLon),
        F("LookupTime", "lookupTime", &T::LookupTime),
        F("HistoryTime", "historyTime", &T::HistoryTime));
  }
};

// An ACME DNS-01 solution pushed to routers.
struct ACMEChallengeSolution {
  std::string Name;
  std::string Domain;
  std::string Solution;
  bool operator==(const ACMEChallengeSolution&) const = default;
  static constexpr auto Fields() {
    using A = ACMEChallengeSolution;
    return std::make_tuple(F("Name", "name", &A::Name), F("Domain", "domain", &A::Domain),
                           F("Solution", "content", &A::Solution));
  }
};

// The data of an external route's URL template; never travels.
struct URLData {
  std::string BaseURL;
  std::string Host;
  std::string Path;
  bool operator==(const URLData&) const = default;
};

// The JSON body of a node's health answer.
struct HealthCheckResponse {
  int64_t Version = 0;
  HealthCheckStatus Status;
  helmix::Time UpdatedAt;
  List<std::string> Domains;
  double Mbps = 0;
  double MaxMbps = 0;
  double Score = 0;
  bool operator==(const HealthCheckResponse&) const = default;
  static constexpr auto Fields() {
    using H = HealthCheckResponse;
    return std::make_tuple(F("Version", "version", &H::Version), F("Status", "status", &H::Status),
                           F("UpdatedAt", "updated_at", &H::UpdatedAt),
                           F("Domains", "domains", &H::Domains), F("Mbps", "mbps", &H::Mbps),
                           F("MaxMbps", "max_mbps", &H::MaxMbps), F("Score", "score", &H::Score));
  }
};

HELMIX_DS_DECLARE(Heartbeat)
HELMIX_DS_DECLARE(Message)
HELMIX_DS_DECLARE(RouterStatDescr)
HELMIX_DS_DECLARE(Memory)
HELMIX_DS_DECLARE(Debug)
HELMIX_DS_DECLARE(RouterDebug)
HELMIX_DS_DECLARE(RouterTrace)
HELMIX_DS_DECLARE(ACMEChallengeSolution)
HELMIX_DS_DECLARE(HealthCheckResponse)

}  // namespace helmix::ds
