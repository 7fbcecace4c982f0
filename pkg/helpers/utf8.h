// UTF-8 decoding and encoding as Go's unicode/utf8 does it: overlong forms, surrogates and
// runes above U+10FFFF are invalid and decode as (U+FFFD, 1). Used by the text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace helmix {

inline constexpr uint32_t kRuneError = 0xFFFD;
inline constexpr uint32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  uint32_t rune;
  int width;  // bytes consumed; 1 with kRuneError for an invalid byte, 0 for empty input
};

inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kRuneError, 0};
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) {
      return -1;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) {
      return {kRuneError, 1};
    }
    return {(uint32_t(b0 & 0x1F) << 6) | uint32_t(c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) {
      return {kRuneError, 1};
    }
    const uint32_t r = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(c1) << 6) | uint32_t(c2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) {
      return {kRuneError, 1};
    }
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) {
      return {kRuneError, 1};
    }
    const uint32_t r =
        (uint32_t(b0 & 0x07) << 18) | (uint32_t(c1) << 12) | (uint32_t(c2) << 6) | uint32_t(c3);
    if (r < 0x10000 || r > kMaxRune) {
      return {kRuneError, 1};
    }
    return {r, 4};
  }
  return {kRuneError, 1};
}

inline bool ValidRune(uint32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends r in UTF-8; invalid runes append U+FFFD.
inline void AppendRune(std::string& out, uint32_t r) {
  if (!ValidRune(r)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The number of runes in s, each invalid byte counting as one.
inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    i += static_cast<size_t>(DecodeRune(s.substr(i)).width);
  }
  return n;
}

}  // namespace helmix
