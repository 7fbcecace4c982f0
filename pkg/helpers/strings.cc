/*
 * Implements the ASCII-only text helpers declared in the header. Case mapping goes byte by byte
 * through the constexpr char converters, so any byte outside A–Z and a–z, UTF-8 included, passes
 * through unchanged. The comparison, prefix, suffix and search functions all reduce to
 * EqualFoldASCII or the same per-byte folding. Trimming, splitting and cutting return string_views
 * into the caller's text rather than copies, so their results are valid only while that text
 * lives.
 */
#include "pkg/helpers/strings.h"

#include <algorithm>

namespace helmix {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  LowerASCIIInPlace(out);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ToUpperASCII(c);
  }
  return out;
}

void LowerASCIIInPlace(std::string& s) {
  for (char& c : s) {
    c = ToLowerASCII(c);
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) {
      return false;
    }
  }
  return true;
}

// Bytes are compared after lower-casing, as unsigned values, so bytes from 0x80 up sort after all
// ASCII. When one text is a prefix of the other, the shorter sorts first: "host" < "hosts" gives
// -1.
int CompareFoldASCII(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ToLowerASCII(a[i]));
    const auto y = static_cast<unsigned char>(ToLowerASCII(b[i]));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.size() == b.size()) {
    return 0;
  }
  return a.size() < b.size() ? -1 : 1;
}

bool StartsWithFoldASCII(std::string_view s, std::string_view affix) {
  return s.size() >= affix.size() && EqualFoldASCII(s.substr(0, affix.size()), affix);
}

std::string LowerInitialASCII(std::string s) {
  // A one-byte text is always lowered ("X" gives "x"), since there is no second letter to protect.
  // Only A–Z changes, so a non-ASCII first byte stays as it is.
  if (!s.empty() && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = ToLowerASCII(s[0]);
  }
  return s;
}

bool EndsWithFoldASCII(std::string_view s, std::string_view affix) {
  return s.size() >= affix.size() && EqualFoldASCII(s.substr(s.size() - affix.size()), affix);
}

bool ContainsFoldASCII(std::string_view s, std::string_view word) {
  // The bound is written as i + word.size() <= s.size() so that a word longer than s runs no
  // iteration instead of wrapping an unsigned subtraction. An empty word matches at i = 0, even in
  // an empty s.
  for (size_t i = 0; i + word.size() <= s.size(); i++) {
    if (EqualFoldASCII(s.substr(i, word.size()), word)) {
      return true;
    }
  }
  return false;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) {
    // When every byte is in the cutset, the result is an empty view at the end of s, so its data
    // pointer still lies inside the input.
    return s.substr(s.size());
  }
  const size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

std::string_view TrimLeftSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kASCIISpace);
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}

std::string_view TrimRightSpace(std::string_view s) {
  const size_t e = s.find_last_not_of(kASCIISpace);
  // When there is no non-space byte, the result is an empty view at the start of s.
  return e == std::string_view::npos ? s.substr(0, 0) : s.substr(0, e + 1);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  // An empty separator would be found at offset 0 forever, so the whole text comes back as one
  // piece.
  if (sep.empty()) {
    return {s};
  }
  std::vector<std::string_view> out;
  for (;;) {
    // "a:::b" split on "::": the first match is at 1, "a" is pushed and the rest becomes ":b";
    // with no further match, ":b" is pushed last.
    const size_t p = s.find(sep);
    if (p == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The one-byte view points at the parameter `sep` and is used only during this call; the
  // returned pieces view `s`.
  return Split(s, std::string_view(&sep, 1));
}

std::vector<std::string_view> SplitTrimmedNonEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::string_view piece : Split(s, sep)) {
    piece = TrimSpace(piece);
    if (!piece.empty()) {
      out.push_back(piece);
    }
  }
  return out;
}

Cut CutAt(std::string_view s, std::string_view sep) {
  const size_t p = s.find(sep);
  if (p == std::string_view::npos) {
    // `after` is the empty view at the end of s, not a default-constructed view.
    return Cut{s, s.substr(s.size()), false};
  }
  return Cut{s.substr(0, p), s.substr(p + sep.size()), true};
}

}  // namespace helmix
