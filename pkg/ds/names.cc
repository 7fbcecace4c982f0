/*
 * Checks and sanitises names with the shared Name and NameSanitize patterns from GetPatterns.
 */
#include "pkg/ds/names.h"

#include <re2/re2.h>

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {

Status ValidateName(std::string_view name) {
  if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), GetPatterns().Name)) {
    return Errorf("%v is not a valid name", std::string(name));
  }
  return OkStatus();
}

std::string SanitizeName(std::string_view name) {
  std::string out(name);
  re2::RE2::GlobalReplace(&out, GetPatterns().NameSanitize, "-");
  // Trimming removes the dashes left where a replaced run touched either end.
  return std::string(Trim(out, "-"));
}

}  // namespace helmix::ds
