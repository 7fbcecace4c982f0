#include "pkg/ds/names.h"

#include <re2/re2.h>

#include "pkg/helpers/patterns.h"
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
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) {
    return "";
  }
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

}  // namespace helmix::ds
