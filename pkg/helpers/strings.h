// ASCII text helpers shared by every package: case folding, case-insensitive comparison,
// trimming and splitting. Protocol texts (header names, schemes, JSON keys, option values) are
// ASCII-case-insensitive, never locale-dependent: nothing here calls <cctype>.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace helmix {

// The ASCII white space that Go's strings.TrimSpace removes from ASCII text.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ASCII letters lower-cased (upper-cased); every other byte, UTF-8 included, unchanged.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
void LowerASCIIInPlace(std::string& s);
// The first letter lower-cased unless the second is a capital too, so an acronym stays
// ("No such file" gives "no such file", "EOF" stays): the form of error texts from the system.
std::string LowerInitialASCII(std::string s);

// Equal ignoring ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Three-way comparison ignoring ASCII case (as if both were lower-cased): <0, 0 or >0.
int CompareFoldASCII(std::string_view a, std::string_view b);
// `s` starts (ends) with `affix`, ignoring ASCII case.
bool StartsWithFoldASCII(std::string_view s, std::string_view affix);
bool EndsWithFoldASCII(std::string_view s, std::string_view affix);
// `word` occurs in `s`, ignoring ASCII case (an empty word always does).
bool ContainsFoldASCII(std::string_view s, std::string_view word);

// Transparent ordering and hashing that ignore ASCII case, for maps keyed by header names:
// std::map<std::string, V, LessFoldASCII>.
struct LessFoldASCII {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return CompareFoldASCII(a, b) < 0;
  }
};

// ASCII white space (kASCIISpace) removed from both ends / the start / the end.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Every byte of `cutset` removed from both ends.
std::string_view Trim(std::string_view s, std::string_view cutset);

// Go's strings.Split: the pieces between the separators; an empty text gives one empty piece,
// n separators give n+1 pieces. An empty separator is refused (it gives the whole text).
std::vector<std::string_view> Split(std::string_view s, char sep);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// The non-empty pieces, each trimmed of ASCII white space: "a, ,b" gives {"a", "b"}.
std::vector<std::string_view> SplitTrimmedNonEmpty(std::string_view s, char sep);

// Go's strings.Cut: the text before and after the first `sep`; found false (and before = s,
// after empty) when `sep` does not occur.
struct Cut {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
Cut CutAt(std::string_view s, std::string_view sep);

}  // namespace helmix
