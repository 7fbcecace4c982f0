// JSON string escaping, UTF-8 repair, hex and Base32.
#include <string>

#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/utf8.h"

namespace helmix {

namespace {
// The 32 symbols of standard Base32. The encoder writes no '=' padding, and the decoder accepts
// none.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bytes below 0x80 that a JSON string holds as they are (HTML-safe: no < > &).
constexpr bool JSONSafe(unsigned char b) {
  // Control bytes, the quote, the backslash and < > & all fall outside this set and are escaped
  // below.
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&' && b < 0x80;
}
}  // namespace

// Safe bytes accumulate as a run from start and are copied in one append. An escape flushes the
// run first. Valid multi-byte characters stay raw, except U+2028 and U+2029, which JavaScript
// treats as line terminators.
void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (JSONSafe(b)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A width of 1 at a byte of 0x80 or above is taken as an invalid sequence. Only that one byte
    // is replaced, and decoding resumes at the next byte.
    if (d.width == 1) {
      out.append(s, start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<size_t>(d.width);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.width);
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// Uses the same run copying as AppendJSONString. Each invalid byte becomes the three UTF-8 bytes
// of U+FFFD, so the output can be longer than the input.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1) {
      out.append(s, start, i - start);
      out.append("\xEF\xBF\xBD");
      ++i;
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.width);
  }
  out.append(s, start, s.size() - start);
  return out;
}

// When s[max] is a continuation byte, the head ends before that sequence's lead byte. A two-byte
// character straddling the cut is therefore dropped whole.
std::string_view ErrorValueHead(std::string_view s, size_t max) {
  if (s.size() <= max) {
    return s;
  }
  size_t n = max;
  // Back up over continuation bytes so that a sequence is never split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return s.substr(0, n);
}

std::string ErrorValueCut(std::string_view s, size_t max) {
  if (s.size() <= max) {
    return "";
  }
  // The marker gives the full original size, not the count of bytes cut.
  return "...(" + std::to_string(s.size()) + " bytes)";
}

std::string CutForError(std::string_view s, size_t max) {
  std::string out(ErrorValueHead(s, max));
  out += ErrorValueCut(s, max);
  return out;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 0xF];
  }
  return out;
}

// Takes in 8 bits per byte and emits 5 at a time. The leftover bits are padded with zeros into one
// last symbol: a single byte gives 2 symbols.
std::string Base32Encode(std::string_view bytes) {
  std::string out;
  // The symbol count, rounded up: (1 × 8 + 4) / 5 = 2 for one byte.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 0x1F]);
    }
  }
  if (bits > 0) {
    out.push_back(kBase32[(acc << (5 - bits)) & 0x1F]);
  }
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  size_t pos = 0;  // position among the bytes that are not CR or LF
  size_t chars = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') {
      continue;
    }
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= '2' && ch <= '7') {
      v = ch - '2' + 26;
    }
    if (v < 0) {
      // The position counts only bytes that are not CR or LF. Lowercase letters, '=' and the
      // digits 0, 1, 8 and 9 are rejected.
      return Error("illegal base32 data at input byte " + std::to_string(pos));
    }
    ++pos;
    ++chars;
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    // Bits left over at the end, always fewer than 8, are dropped as padding.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A last group of 1, 3 or 6 characters cannot come from any byte count.
  const size_t rest = chars % 8;
  // Byte counts 1 to 5 encode to 2, 4, 5, 7 and 8 symbols, so no byte count can leave a remainder
  // of 1, 3 or 6.
  if (rest == 1 || rest == 3 || rest == 6) {
    return Error("illegal base32 data at input byte " + std::to_string(pos));
  }
  return out;
}

}  // namespace helmix
