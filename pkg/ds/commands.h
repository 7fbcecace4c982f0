// Commands for agents and the named option sets of components (ConfigSet, ConfigValue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/config.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"

namespace helmix::ds {

// A command for an agent and its result.
struct Command {
  int64_t ID = 0;
  std::string Cmd;
  std::string TraceID;
  int64_t AgentID = 0;
  RawJSON Result;
  std::string Status;
  std::string Error;
  // Defaulted equality compares every member, so two commands differ even if only their Result
  // payloads differ.
  bool operator==(const Command&) const = default;
  // Lists each member with its C++ name and its wire key; the key may differ from the member name,
  // as Cmd travels under "command".
  static constexpr auto Fields() {
    using C = Command;
    return std::make_tuple(F("ID", "id", &C::ID), F("Cmd", "command", &C::Cmd),
                           F("TraceID", "traceId", &C::TraceID),
                           F("AgentID", "agentId", &C::AgentID), F("Result", "result", &C::Result),
                           F("Status", "status", &C::Status), F("Error", "error", &C::Error));
  }
};

// A named set of option values for components of one kind, and one value in such a set.
struct ConfigValue {
  int64_t ID = 0;
  // Links the value to a ConfigSet by that set's ID.
  int64_t ConfigSetID = 0;
  std::string Flag;
  std::string Value;
  bool Overridable = false;
  std::string DataType;
  std::string Description;
  bool operator==(const ConfigValue&) const = default;
  static constexpr auto Fields() {
    using C = ConfigValue;
    // The key is spelled "configSetID" with a capital ID, unlike "agentId" in Command, so peers
    // must match this exact case.
    return std::make_tuple(F("ID", "id", &C::ID), F("ConfigSetID", "configSetID", &C::ConfigSetID),
                           F("Flag", "flag", &C::Flag), F("Value", "value", &C::Value),
                           F("Overridable", "overridable", &C::Overridable),
                           F("DataType", "dataType", &C::DataType),
                           F("Description", "description", &C::Description));
  }
};

struct ConfigSet {
  int64_t ID = 0;
  std::string Name;
  // A plain text; nothing in this struct checks it against the component kinds listed in config.h.
  ComponentType Type;
  int64_t Weight = 0;
  List<int64_t> Components;
  // Embedded records, so equality recurses into each ConfigValue.
  List<ConfigValue> Values;
  List<Tag> Tags;
  // Optional, so a set without times compares unequal to one whose times are filled.
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const ConfigSet&) const = default;
  static constexpr auto Fields() {
    using C = ConfigSet;
    return std::make_tuple(
        F("ID", "id", &C::ID), F("Name", "name", &C::Name), F("Type", "type", &C::Type),
        F("Weight", "weight", &C::Weight), F("Components", "components", &C::Components),
        F("Values", "values", &C::Values), F("Tags", "tags", &C::Tags),
        F("CreatedAt", "createdAt", &C::CreatedAt), F("UpdatedAt", "updatedAt", &C::UpdatedAt));
  }
};

// Declares the codec operations that commands.cc defines with HELMIX_DS_DEFINE.
HELMIX_DS_DECLARE(Command)
HELMIX_DS_DECLARE(ConfigValue)
HELMIX_DS_DECLARE(ConfigSet)

}  // namespace helmix::ds
