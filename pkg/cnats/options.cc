#include "pkg/cnats/options.h"

#include <re2/re2.h>

namespace helmix::cnats {

namespace {

const RE2& PasswordPattern() {
  static const RE2* const re = new RE2("(nats://)?(.*?:)(.*?)(@)");
  return *re;
}

}  // namespace

std::string HidePassword(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string part(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    RE2::GlobalReplace(&part, PasswordPattern(), "\\1\\2[hidden]\\4");
    out += part;
    if (comma == std::string_view::npos) {
      break;
    }
    out += ',';
    start = comma + 1;
  }
  while (!out.empty() && out.back() == ',') {
    out.pop_back();
  }
  return out;
}

}  // namespace helmix::cnats
