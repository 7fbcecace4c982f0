// Name checks of the options: ValidateName accepts names of ASCII letters, digits and "-";
// SanitizeName turns a host name into such a name (router and agent names default to it).
#pragma once

#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::ds {

// None, or "%v is not a valid name".
Status ValidateName(std::string_view name);

// Every run of other characters becomes one "-", then "-" is trimmed from both ends.
std::string SanitizeName(std::string_view name);

}  // namespace helmix::ds
