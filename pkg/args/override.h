// Overrides from Quorvex and the option reports: parsing an override by its data type, and the
// digest of a list of settings that heartbeats carry. The file operations and reports are
// members of Options (pkg/args/options.h).
#pragma once

#include <string>
#include <vector>

#include "pkg/args/value.h"
#include "pkg/ds/config.h"
#include "pkg/helpers/result.h"

namespace helmix::args {

// Parses `Override` by `DataType`; a data type outside the known ones gives no value.
Result<Value> GetOverride(const ds::Config& c);

// FNV-1a 64 of "flag:override:setFrom;" over the records sorted by ID, name and flag, largest
// first, as lower-case hexadecimal.
std::string SHAForConfig(std::vector<ds::Config> records);
// SHAForConfig of the list stored in a file (a symbolic link at its name is not followed).
Result<std::string> SHAForFileConfig(const std::string& path, std::string_view component);

}  // namespace helmix::args
