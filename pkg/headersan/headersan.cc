/*
 * Checks and cleans header names and values before they are written. A name must be a non-empty
 * run of token characters and must not be a framing header, and a value must hold no CR, LF or
 * NUL. A value that passes has blanks and tabs trimmed at both ends and its other control
 * characters removed. CleanHeader applies these checks in that order and returns a HeaderFault.
 * SanitizeHeader wraps it with a copy of the value and logs one warning for each dropped or
 * cleaned header.
 */
#include "pkg/headersan/headersan.h"

#include <algorithm>

#include "pkg/helpers/strings.h"
#include "pkg/log/log.h"

namespace helmix {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool ValidHeaderValue(std::string_view value) {
  // A plain loop: find_first_of over a set searches the set once per character.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return false;
    }
  }
  return true;
}

namespace {

// Tab does not count as a control character, so "a\tb" keeps its tab; DEL (0x7f) does count.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

bool IsFramingHeader(std::string_view name) {
  for (std::string_view f :
       {"Content-Length", "Transfer-Encoding", "Connection", "Trailer", "Upgrade"}) {
    // The whole name must match, ignoring ASCII case, so "CONNECTION" is caught while
    // "Keep-Alive-Hint" passes.
    if (EqualFoldASCII(name, f)) {
      return true;
    }
  }
  return false;
}

std::string_view HeaderFaultText(HeaderFault f) {
  switch (f) {
    case HeaderFault::kNone:
      return "";
    case HeaderFault::kCleaned:
      return "control characters removed";
    case HeaderFault::kBadName:
      return "invalid name";
    case HeaderFault::kBadValue:
      return "CR, LF or NUL in value";
    case HeaderFault::kFraming:
      return "framing header";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

HeaderFault CleanHeader(std::string_view name, std::string* value) {
  // All three rejections come before `*value` is touched, so a dropped header's value stays
  // exactly as given.
  if (!ValidHeaderName(name)) {
    return HeaderFault::kBadName;
  }
  if (IsFramingHeader(name)) {
    return HeaderFault::kFraming;
  }
  if (!ValidHeaderValue(*value)) {
    return HeaderFault::kBadValue;
  }
  std::string& v = *value;
  auto trim = [&v] { v = std::string(Trim(v, " \t")); };
  trim();
  auto bad = [](char c) { return IsControl(static_cast<unsigned char>(c)); };
  // Nothing to remove after trimming, so the trimmed value is returned as kNone.
  if (std::none_of(v.begin(), v.end(), bad)) {
    return HeaderFault::kNone;
  }
  // Example "\x01 v \x02": the first trim leaves it unchanged because the ends are not blanks, the
  // removal gives " v ", and the second trim gives "v", reported as kCleaned.
  v.erase(std::remove_if(v.begin(), v.end(), bad), v.end());
  trim();  // a removed control character may have stood between blanks and an end
  return HeaderFault::kCleaned;
}

std::optional<std::string> SanitizeHeader(std::string_view where, std::string_view name,
                                          std::string_view value) {
  // CleanHeader edits in place, so the caller's view is copied first.
  std::string v(value);
  HeaderFault f = CleanHeader(name, &v);
  switch (f) {
    case HeaderFault::kNone:
      return v;
    case HeaderFault::kCleaned:
      log::Warning("header %q from %s: %s", name, where, HeaderFaultText(f));
      return v;
    default:
      log::Warning("header %q dropped from %s: %s", name, where, HeaderFaultText(f));
      return std::nullopt;
  }
}

}  // namespace helmix
