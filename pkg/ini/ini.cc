/*
 * Parses INI text into sections_, keyed by lower-cased section name, where each section holds
 * items keyed by lower-cased key while keeping names and values as written. Parse walks the text
 * line by line, trimming each line with a UTF-8 aware Trim. Get and GetItem lower-case their
 * arguments the same way, so lookups ignore case. Lower-casing decodes each UTF-8 sequence, maps
 * it through fixed ranges and re-encodes it; invalid bytes are copied unchanged.
 */
#include "pkg/ini/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/file.h"
#include "pkg/helpers/patterns.h"

namespace helmix::ini {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for an
// invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    return {c, 1};
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  // The 0xc2 lower bound, the 0x800 and 0x10000 minimums and the surrogate gap reject overlong and
  // non-scalar forms, which then fall through to the invalid-byte result.
  if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) {
    return {((c & 0x1f) << 6) | (b(i + 1) & 0x3f), 2};
  }
  if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2)) {
    int32_t r = ((c & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    if (r >= 0x800 && (r < 0xd800 || r > 0xdfff)) {
      return {r, 3};
    }
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) |
                (b(i + 3) & 0x3f);
    if (r >= 0x10000 && r <= 0x10ffff) {
      return {r, 4};
    }
  }
  return {-1, 1};
}

// Takes a code point from 0 to 0x10ffff, as DecodeRune and LowerRune give.
void EncodeRune(int32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

int32_t LowerRune(int32_t r) {
  if (r >= 'A' && r <= 'Z') {
    return r + 32;
  }
  if (r < 0xc0) {
    return r;
  }
  // In these ranges the lower case sits 32 above, e.g. 0xc0 gives 0xe0.
  if ((r >= 0xc0 && r <= 0xde && r != 0xd7) || (r >= 0x391 && r <= 0x3ab && r != 0x3a2) ||
      (r >= 0x410 && r <= 0x42f)) {
    return r + 32;
  }
  if (r == 0x130) {
    return 'i';
  }
  if (r == 0x178) {
    return 0xff;
  }
  // Here upper and lower alternate, even then odd: 0x100 gives 0x101 and 0x101 stays. The groups
  // below start on an odd value instead, so 0x139 gives 0x13a.
  if ((r >= 0x100 && r <= 0x12f) || (r >= 0x132 && r <= 0x137) || (r >= 0x14a && r <= 0x177) ||
      (r >= 0x460 && r <= 0x481) || (r >= 0x48a && r <= 0x4bf) || (r >= 0x4d0 && r <= 0x52f)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17e) || (r >= 0x4c1 && r <= 0x4ce)) {
    return (r % 2 == 1) ? r + 1 : r;
  }
  if (r >= 0x400 && r <= 0x40f) {
    return r + 80;
  }
  if (r == 0x386) {
    return 0x3ac;
  }
  if (r >= 0x388 && r <= 0x38a) {
    return r + 37;
  }
  if (r == 0x38c) {
    return 0x3cc;
  }
  if (r == 0x38e || r == 0x38f) {
    return r + 63;
  }
  return r;
}

// An invalid sequence arrives as -1 and is never space, which stops trimming at it.
bool IsSpaceRune(int32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// White space trimmed from both ends, Unicode spaces included.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = DecodeRune(s, b);
    if (!IsSpaceRune(r)) {
      break;
    }
    b += n;
  }
  s = s.substr(b);
  size_t e = s.size();
  while (e > 0) {
    // Step back to the start of the last sequence.
    size_t start = e - 1;
    // Backs over at most three continuation bytes. If the decoded sequence does not end exactly at
    // e, the last byte is treated as invalid, so trimming stops there and never cuts inside a
    // sequence.
    while (start > 0 && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      start--;
    }
    auto [r, n] = DecodeRune(s, start);
    if (start + n != e) {
      start = e - 1;
      r = -1;
    }
    if (!IsSpaceRune(r)) {
      break;
    }
    e = start;
  }
  return s.substr(0, e);
}

}  // namespace

std::string ToLowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Invalid bytes pass through one by one. Since a rune may lower to one of another encoded
    // length, the output size can differ from the input.
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      EncodeRune(LowerRune(r), &out);
    }
    i += n;
  }
  return out;
}

Status Reader::Load(const std::string& path) {
  Result<std::string> content = file::ReadAll(path, file::kConfigFileCap);
  if (!content.ok()) {
    return content.error();
  }
  return Parse(*content);
}

Status Reader::Parse(std::string_view content) {
  // A byte-order mark would become part of the first key or header and silently drop it.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error("byte-order mark at the start of the file is not allowed");
  }
  const re2::RE2& section_name = GetPatterns().IniSection;
  // Items before any header land in "global", created lazily with that name, so a later "[global]"
  // header counts as a duplicate.
  std::string current = "global";
  size_t pos = 0;
  // The <= makes a last line without a newline get parsed. Text ending in "\n" ends with one empty
  // line, which is skipped.
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      nl = content.size();
    }
    std::string_view line = Trim(content.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = Trim(line.substr(1, line.size() - 2));
      std::string lname = ToLowerUTF8(name);
      // The duplicate check comes before validation; both work on the lower-cased name, which the
      // error messages show.
      if (sections_.count(lname) != 0) {
        return Error("Duplicate section names not allowed: [" + lname + "]");
      }
      if (!re2::RE2::FullMatch(re2::StringPiece(lname.data(), lname.size()), section_name)) {
        return Error("Invalid section name [" + lname + "]. Only alphanumerics are allowed");
      }
      // A section without items stays in sections_ and is found by Get.
      sections_[lname] = Section{std::string(name), {}};
      current = std::move(lname);
      continue;
    }
    // Only the first "=" splits, so "a = b=c" gives key "a" and value "b=c". Either side may be
    // empty after trimming.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("No valid key-value separator found here: " + std::string(line));
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    std::string lkey = ToLowerUTF8(key);
    auto it = sections_.find(current);
    if (it == sections_.end()) {
      it = sections_.emplace(current, Section{"global", {}}).first;
    }
    if (it->second.Content.count(lkey) != 0) {
      return Error("Duplicate item " + lkey + " in section [" + ToLowerUTF8(current) + "]");
    }
    it->second.Content[lkey] = SectionItem{std::string(key), std::string(value)};
  }
  return OkStatus();
}

Result<Section> Reader::Get(std::string_view section) const {
  std::string lname = ToLowerUTF8(section);
  auto it = sections_.find(lname);
  if (it == sections_.end()) {
    return Error("Section " + lname + " not found");
  }
  return it->second;
}

// A missing section returns Get's "Section ... not found" error before any key is looked up.
Result<SectionItem> Reader::GetItem(std::string_view section, std::string_view key) const {
  auto s = Get(section);
  if (!s.ok()) {
    return s.error();
  }
  std::string lkey = ToLowerUTF8(key);
  auto it = s->Content.find(lkey);
  if (it == s->Content.end()) {
    return Error("Item " + lkey + " not found in section " + ToLowerUTF8(section));
  }
  return it->second;
}

}  // namespace helmix::ini
