// The configuration records of the options: `Config`, one setting pushed by Quorvex or reported
// back, and `ConfigResp`, the answer to a configuration push; with the texts of the component
// kinds (`ComponentType`) and of the sources of a value (`FlagFromType`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/ds/record.h"

namespace helmix::ds {

// Component kinds.
inline constexpr std::string_view kComponentAgent = "agent";
inline constexpr std::string_view kComponentRouter = "router";
inline constexpr std::string_view kComponentAPIGW = "api-gw";
inline constexpr std::string_view kComponentQuorvex = "quorvex";
inline constexpr std::string_view kComponentUIServer = "ui-server";

// Sources of an option's value.
inline constexpr std::string_view kFlagFromDefault = "default";
inline constexpr std::string_view kFlagFromFile = "file";
inline constexpr std::string_view kFlagFromEnvironment = "environment";
inline constexpr std::string_view kFlagFromArgument = "argument";
inline constexpr std::string_view kFlagFromOverride = "override";
// These source texts fill SetFrom and FallbackSetFrom of Config.
inline constexpr std::string_view kFlagFromConfigSet = "configset";

struct Config {
  int64_t ID = 0;
  int64_t ConfigSetID = 0;
  // Encoded even when false, unlike Overridable, which carries kOmitEmpty.
  bool HasOverride = false;
  std::string Type;  // a component kind
  std::string Name;
  std::string Flag;
  std::string Override;
  std::string Value;
  // FallbackValue, FallbackConfigSetID and FallbackSetFrom describe a second value next to Value,
  // ConfigSetID and SetFrom; of the three, only FallbackValue carries kOmitEmpty.
  std::string FallbackValue;
  int64_t FallbackConfigSetID = 0;
  std::string FallbackSetFrom;  // a source text
  std::string DataType;
  std::string SetFrom;  // a source text
  std::string Default;
  std::string Description;
  bool Overridable = false;
  std::string Error;
  List<std::string> Detected;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  bool operator==(const Config&) const = default;
  // Eight of the twenty members carry kOmitEmpty, among them Overridable and both times; ID, Flag,
  // Value, Override and HasOverride do not, so changing a flag here changes which keys a peer may
  // find missing.
  static constexpr auto Fields() {
    using C = Config;
    return std::make_tuple(
        F("ID", "id", &C::ID), F("ConfigSetID", "configSetID", &C::ConfigSetID),
        F("HasOverride", "hasOverride", &C::HasOverride), F("Type", "type", &C::Type),
        F("Name", "name", &C::Name), F("Flag", "flag", &C::Flag),
        F("Override", "override", &C::Override), F("Value", "value", &C::Value),
        F("FallbackValue", "fallbackValue", &C::FallbackValue, kOmitEmpty),
        F("FallbackConfigSetID", "fallbackConfigSetID", &C::FallbackConfigSetID),
        F("FallbackSetFrom", "fallbackSetFrom", &C::FallbackSetFrom),
        F("DataType", "dataType", &C::DataType, kOmitEmpty), F("SetFrom", "setFrom", &C::SetFrom),
        F("Default", "default", &C::Default, kOmitEmpty),
        F("Description", "description", &C::Description, kOmitEmpty),
        F("Overridable", "overridable", &C::Overridable, kOmitEmpty),
        F("Error", "error", &C::Error, kOmitEmpty), F("Detected", "detected", &C::Detected),
        F("CreatedAt", "createdAt", &C::CreatedAt, kOmitEmpty),
        F("UpdatedAt", "updatedAt", &C::UpdatedAt, kOmitEmpty));
  }
};

struct ConfigResp {
  std::string ErrorMsg;
  // Each entry has its own Error next to the response-wide ErrorMsg.
  List<Config> Configs;

  bool operator==(const ConfigResp&) const = default;
  static constexpr auto Fields() {
    // The wire keys equal the member names, "ErrorMsg" and "Configs", unlike the camelCase keys of
    // the other records in these files.
    return std::make_tuple(F("ErrorMsg", "ErrorMsg", &ConfigResp::ErrorMsg),
                           F("Configs", "Configs", &ConfigResp::Configs));
  }
};

// Declares the codec operations that config.cc defines.
HELMIX_DS_DECLARE(Config)
HELMIX_DS_DECLARE(ConfigResp)

}  // namespace helmix::ds
