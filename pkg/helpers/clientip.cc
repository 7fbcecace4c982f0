/*
 * Parses IPv4 and IPv6 address text into one 16-byte form, tests addresses against prefixes, and
 * picks a request's client address behind trusted proxies. IPAddr::Parse folds IPv4-mapped IPv6
 * addresses into IPv4 and keeps a zone only as a flag; the functions that take address text go
 * through it. ParseTrustedProxyCIDRs turns a comma list into prefixes with their host bits
 * cleared. The TrustedProxies constructor then precomputes network and mask words per family and
 * leaves out prefixes already covered by a shorter one. ResolveClientIP uses those tables to skip
 * trusted hops in X-Forwarded-For and returns a view into its inputs.
 */
#include "pkg/helpers/clientip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/textfmt.h"

namespace helmix {
namespace {

// A dotted quad of four decimal fields 0..255 without leading zeros.
bool Parse4(std::string_view s, uint8_t* out) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    // Each field must start with a digit, so empty fields such as "1..2.3" and signs are refused.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      return false;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after every digit: a value over 255 or a fourth digit fails at once, so "256" and
      // "0001" stop early and v stays small.
      if (v > 255 || i - start >= 3) {
        return false;
      }
      i++;
    }
    if (i - start > 1 && s[start] == '0') {
      return false;
    }
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') {
        return false;
      }
      i++;
    }
  }
  // Text after the fourth field fails, so "1.2.3.4.5" is refused.
  return i == s.size();
}

// Reads 8 bytes big-endian, so masks taken from the top bits line up with the address bytes in
// order.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    v = (v << 8) | p[i];
  }
  return v;
}

uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Mask of the top `bits` bits: 0 for bits ≤ 0 and all ones for bits ≥ 64. Callers pass bits - 64
// for the low half, which gives 0 up to /64; for /72 the low mask is the top 8 bits.
uint64_t Mask64(int bits) { return bits <= 0 ? 0 : bits >= 64 ? ~0ull : ~0ull << (64 - bits); }

uint32_t Mask32(int bits) { return bits <= 0 ? 0 : bits >= 32 ? ~0u : ~0u << (32 - bits); }

// Gives texts such as "\"x/8\": bad address \"x\"": the entry quoted, then the cause.
Error PrefixError(std::string_view entry, std::string cause) {
  return Errorf("%q: %w", entry, Error(std::move(cause)));
}

}  // namespace

bool IPAddr::Parse(std::string_view text, IPAddr* out) {
  IPAddr a;
  // Text without ':' can only be IPv4, and Parse4 refuses '%', so an IPv4 address never carries a
  // zone.
  if (text.find(':') == std::string_view::npos) {
    if (!Parse4(text, a.bytes.data())) {
      return false;
    }
    a.family = 4;
    *out = a;
    return true;
  }
  // The zone after '%' is cut off and only flagged; an empty zone such as "fe80::1%" is refused.
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    if (pct + 1 == text.size()) {
      return false;
    }
    a.zoned = true;
    text = text.substr(0, pct);
  }
  // Longer text is refused rather than cut short.
  char buf[64];
  // inet_pton reads up to a NUL: one inside the text would cut the address short.
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) {
    return false;
  }
  // An address under ::ffff:0:0/96 has its last four bytes moved to the front and the rest zeroed,
  // so it equals the plain IPv4 form.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.family = 4;
  } else {
    a.family = 6;
  }
  *out = a;
  return true;
}

std::size_t FormatIPv4(const uint8_t* b, char* out) {
  char* p = out;
  for (int i = 0; i < 4; i++) {
    unsigned v = b[i];
    if (i > 0) {
      *p++ = '.';
    }
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      v %= 100;
      *p++ = static_cast<char>('0' + v / 10);
      v %= 10;
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
      v %= 10;
    }
    *p++ = static_cast<char>('0' + v);
  }
  return static_cast<std::size_t>(p - out);
}

void UnmappedIPText(std::string_view text, std::string& out) {
  IPAddr a;
  // Only text with ':' that parses as an IPv4-mapped address is rewritten; plain IPv4, other IPv6
  // and unparseable text are copied as they are.
  if (text.find(':') != std::string_view::npos && IPAddr::Parse(text, &a) && a.family == 4) {
    char buf[15];
    out.assign(buf, FormatIPv4(a.bytes.data(), buf));
    return;
  }
  out.assign(text);
}

std::string IPAddr::String() const {
  // Room for IPv6 text is also enough for the dotted quad.
  char buf[INET6_ADDRSTRLEN];
  if (family == 4) {
    return std::string(buf, FormatIPv4(bytes.data(), buf));
  }
  if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
  }
  return "invalid IP";
}

bool IPPrefix::Contains(const IPAddr& a) const {
  // Mixed families, a zoned address or an empty prefix never match. The comparison assumes the
  // prefix's host bits are clear, as ParseTrustedProxyCIDRs leaves them.
  if (a.family != addr.family || a.zoned || addr.family == 0) {
    return false;
  }
  if (a.family == 4) {
    uint32_t m = Mask32(bits);
    return (Load32(a.bytes.data()) & m) == Load32(addr.bytes.data());
  }
  // Compares the two 64-bit halves separately. For /72 the high half is compared whole and only
  // the top 8 bits of the low half count; up to /64 the low mask is 0, so the low half always
  // matches.
  return (Load64(a.bytes.data()) & Mask64(bits)) == Load64(addr.bytes.data()) &&
         (Load64(a.bytes.data() + 8) & Mask64(bits - 64)) == Load64(addr.bytes.data() + 8);
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

TrustedProxies::TrustedProxies(std::vector<IPPrefix> prefixes) : prefixes_(std::move(prefixes)) {
  // Shorter prefixes first, so a prefix covered by an earlier one can be left out.
  std::vector<const IPPrefix*> order;
  // The pointers refer into prefixes_, which is not resized while they are in use.
  for (const IPPrefix& p : prefixes_) {
    order.push_back(&p);
  }
  // Stable, so prefixes of equal length keep their input order.
  std::stable_sort(order.begin(), order.end(),
                   [](const IPPrefix* a, const IPPrefix* b) { return a->bits < b->bits; });
  std::vector<const IPPrefix*> kept;
  for (const IPPrefix* p : order) {
    bool covered = std::any_of(kept.begin(), kept.end(), [&](const IPPrefix* k) {
      return k->addr.family == p->addr.family && k->Contains(p->addr);
    });
    if (covered) {
      continue;
    }
    kept.push_back(p);
    if (p->addr.family == 4) {
      // The network word has its host bits cleared already, so Contains compares (address & mask)
      // with it directly.
      v4_.push_back({Load32(p->addr.bytes.data()), Mask32(p->bits)});
    } else {
      v6_.push_back({Load64(p->addr.bytes.data()), Load64(p->addr.bytes.data() + 8),
                     Mask64(p->bits), Mask64(p->bits - 64)});
    }
  }
}

// A linear scan over the reduced tables; a zoned address or family 0 matches nothing.
bool TrustedProxies::Contains(const IPAddr& a) const {
  if (a.zoned) {
    return false;
  }
  if (a.family == 4) {
    uint32_t v = Load32(a.bytes.data());
    for (const Net4& n : v4_) {
      if ((v & n.mask) == n.net) {
        return true;
      }
    }
    return false;
  }
  if (a.family == 6) {
    uint64_t hi = Load64(a.bytes.data());
    uint64_t lo = Load64(a.bytes.data() + 8);
    for (const Net6& n : v6_) {
      if ((hi & n.mhi) == n.hi && (lo & n.mlo) == n.lo) {
        return true;
      }
    }
  }
  return false;
}

Result<TrustedProxies> ParseTrustedProxyCIDRs(std::string_view text) {
  text = TrimSpace(text);
  std::vector<IPPrefix> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = TrimSpace(text.substr(0, comma));
    // After the last comma the rest is empty, which ends the loop; an empty entry between commas
    // is skipped.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) {
      continue;
    }
    // The last '/' separates the length from the address.
    size_t slash = entry.rfind('/');
    if (slash == std::string_view::npos) {
      return PrefixError(entry, "no '/'");
    }
    IPPrefix p;
    std::string_view addr = entry.substr(0, slash);
    std::string_view bits = entry.substr(slash + 1);
    if (!IPAddr::Parse(addr, &p.addr)) {
      return PrefixError(entry, "bad address \"" + std::string(addr) + "\"");
    }
    if (p.addr.zoned) {
      return PrefixError(entry, "IPv6 zones cannot be present in a prefix");
    }
    // An IPv4-mapped address stays in its IPv6 form for the length check.
    bool mapped_form = p.addr.family == 4 && addr.find(':') != std::string_view::npos;
    // The mapped form ::ffff:a.b.c.d takes lengths up to 128, like IPv6; plain IPv4 takes up to
    // 32.
    int max_bits = (p.addr.family == 4 && !mapped_form) ? 32 : 128;
    int n = 0;
    // At most three digits and no leading zero, so n stays below 1000 and "/99999999999" fails
    // before it could overflow.
    bool ok_bits = !bits.empty() && bits.size() <= 3 && !(bits.size() > 1 && bits[0] == '0');
    for (size_t i = 0; ok_bits && i < bits.size(); i++) {
      ok_bits = bits[i] >= '0' && bits[i] <= '9';
      n = n * 10 + (bits[i] - '0');
    }
    if (!ok_bits || n > max_bits) {
      return PrefixError(entry, "bad bits after slash: \"" + std::string(bits) + "\"");
    }
    if (mapped_form) {
      if (n >= 96) {
        n -= 96;
      } else {
        // Shorter than the mapping: an IPv6 prefix, which holds no address read as IPv4.
        std::memmove(p.addr.bytes.data() + 12, p.addr.bytes.data(), 4);
        std::fill(p.addr.bytes.begin(), p.addr.bytes.begin() + 12, 0);
        // Restores the ::ffff: bytes that Parse removed, so the prefix holds the IPv6 form.
        p.addr.bytes[10] = p.addr.bytes[11] = 0xff;
        p.addr.family = 6;
      }
    }
    p.bits = n;
    if (p.addr.family == 4) {
      uint32_t v = Load32(p.addr.bytes.data()) & Mask32(n);
      p.addr.bytes = {};
      p.addr.bytes[0] = static_cast<uint8_t>(v >> 24);
      p.addr.bytes[1] = static_cast<uint8_t>(v >> 16);
      p.addr.bytes[2] = static_cast<uint8_t>(v >> 8);
      p.addr.bytes[3] = static_cast<uint8_t>(v);
    } else {
      for (int i = 0; i < 16; i++) {
        // The number of bits kept in byte i: for n = 36, bytes 0-3 keep 8, byte 4 keeps 4 (0xf0),
        // and the rest keep none.
        int keep = std::clamp(n - 8 * i, 0, 8);
        p.addr.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
      }
    }
    out.push_back(p);
  }
  return TrustedProxies(std::move(out));
}

bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  // The last ':' splits off the port, so "[::1]:80" splits at the colon after ']'.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view h;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    // The bracketed host must end right before the port colon; "[::1]x:80" fails.
    if (end == std::string_view::npos || end + 1 != colon) {
      return false;
    }
    h = text.substr(1, end - 1);
  } else {
    h = text.substr(0, colon);
    // An unbracketed host holding ':' is a bare IPv6 address with no port, such as "::1", and is
    // refused.
    if (h.find(':') != std::string_view::npos) {
      return false;
    }
  }
  for (char c : h) {  // a loop, not find_first_of: that searches the set once per character
    if (c == '[' || c == ']') {
      return false;
    }
  }
  *host = h;
  *port = text.substr(colon + 1);
  return true;
}

std::string_view ResolveClientIP(std::string_view peer, std::span<const std::string_view> xff,
                                 const TrustedProxies& trusted) {
  // Without trusted prefixes the peer is always the client, and the header is not read.
  if (trusted.empty()) {
    return peer;
  }
  std::string_view host, port;
  // When the split fails, for example on a bare IPv6 address, the whole peer text is parsed as the
  // host.
  if (!SplitHostPort(peer, &host, &port)) {
    host = peer;
  }
  IPAddr addr;
  // An untrusted or unparseable peer is the client itself, and the header it sent is ignored.
  if (!IPAddr::Parse(host, &addr) || !trusted.Contains(addr)) {
    return peer;
  }
  // Lines are taken last first and each line's entries from the right: the same order as the
  // lines joined with "," read from the right.
  for (size_t line = xff.size(); line-- > 0;) {
    std::string_view rest = xff[line];
    while (!rest.empty()) {
      size_t comma = rest.rfind(',');
      std::string_view entry;
      if (comma == std::string_view::npos) {
        entry = rest;
        rest = {};
      } else {
        entry = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
      }
      entry = TrimSpace(entry);
      if (entry.empty() || !IPAddr::Parse(entry, &addr)) {
        continue;
      }
      // The first untrusted hop from the right is the client. A zoned entry is never trusted, so
      // it is returned as written.
      if (!trusted.Contains(addr)) {
        return entry;
      }
    }
  }
  // Every usable entry was trusted or none could be parsed, so the peer is the nearest known hop.
  return peer;
}

std::string_view ResolveClientIP(std::string_view peer, std::string_view xff,
                                 const TrustedProxies& trusted) {
  // One header line is passed as a one-element span.
  return ResolveClientIP(peer, std::span<const std::string_view>(&xff, 1), trusted);
}

}  // namespace helmix
