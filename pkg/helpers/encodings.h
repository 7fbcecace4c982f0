// Digits of the text encodings: the value of a hexadecimal digit, for every decoder of %XX
// escapes and \x escapes (the encoders, HexLower and the rest, are in pkg/helpers/textfmt.h).
#pragma once

namespace helmix {

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

}  // namespace helmix
