/*
 * Stores CIDR prefixes in two binary tries, one for IPv4 and one for IPv6. Each trie is a vector
 * of nodes linked by index and rooted at a /0 node the constructor makes. Insert parses
 * "address/length" and walks down from the root, adding, splitting or replacing nodes. Lookup
 * walks the matching trie and reports the text of the deepest inserted node whose masked network
 * holds the address. Branch nodes made by splits are not inserted and never match.
 */
#include "pkg/cidr/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/helpers/textfmt.h"

namespace helmix::cidr {

namespace {

// Room for any address text plus its NUL; texts of 64 bytes or more are refused before inet_pton.
constexpr size_t kMaxAddressText = 64;

// Builds a prefix mask in 32-bit words; with 4 words and length 40, word 0 is all ones, word 1 is
// 0xFF000000 and the rest 0.
std::array<uint32_t, 4> MaskWords(int nwords, int prefix_len) {
  std::array<uint32_t, 4> m{};
  for (int i = 0; i < nwords; ++i) {
    int bits = prefix_len - 32 * i;
    if (bits >= 32) {
      m[i] = UINT32_MAX;
    } else if (bits > 0) {
      m[i] = UINT32_MAX << (32 - bits);
    }
  }
  return m;
}

// Leading bits that two addresses of the same family share.
int CommonBits(const std::array<uint32_t, 4>& a, const std::array<uint32_t, 4>& b, int nwords) {
  for (int i = 0; i < nwords; ++i) {
    uint32_t x = a[i] ^ b[i];
    if (x != 0) {
      return 32 * i + std::countl_zero(x);
    }
  }
  return 32 * nwords;
}

bool MaskedEquals(const std::array<uint32_t, 4>& addr, const std::array<uint32_t, 4>& mask,
                  const std::array<uint32_t, 4>& number, int nwords) {
  for (int i = 0; i < nwords; ++i) {
    if ((addr[i] & mask[i]) != number[i]) {
      return false;
    }
  }
  return true;
}

Error ParseError(std::string_view text) {
  return Error(Sprintf("Could not parse CIDR-notation. Err: invalid CIDR address: %s", text));
}

}  // namespace

bool Address::Parse(std::string_view text, Address* out) {
  char buf[kMaxAddressText];
  if (text.empty() || text.size() >= sizeof(buf)) {
    return false;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char bytes[16];
  int nwords = 0;
  if (inet_pton(AF_INET, buf, bytes) == 1) {
    nwords = 1;
  } else if (inet_pton(AF_INET6, buf, bytes) == 1) {
    nwords = 4;
  } else {
    return false;
  }
  Address a;
  a.nwords = static_cast<uint8_t>(nwords);
  for (int i = 0; i < nwords; ++i) {
    a.words[i] = (uint32_t{bytes[4 * i]} << 24) | (uint32_t{bytes[4 * i + 1]} << 16) |
                 (uint32_t{bytes[4 * i + 2]} << 8) | uint32_t{bytes[4 * i + 3]};
  }
  *out = a;
  return true;
}

Storage::Storage() {
  Address v4;
  v4.nwords = 1;
  Address v6;
  v6.nwords = 4;
  NewNode(nodes4_, v4, 0, false, "");
  NewNode(nodes6_, v6, 0, false, "");
}

Result<Storage> NewStorage() { return Storage(); }

uint32_t Storage::NewNode(Nodes& nodes, const Address& addr, int prefix_len, bool active,
                          std::string_view text) {
  Node n;
  n.length = addr.bits();
  n.leadingBits = prefix_len;
  // The position handed to Address::Bit to pick a child slot: 31 for the IPv4 root, 7 for a /24,
  // -1 for a /32, which has no children.
  n.position = n.length - prefix_len - 1;
  n.mask = MaskWords(addr.nwords, prefix_len);
  for (int i = 0; i < addr.nwords; ++i) {
    n.number[i] = addr.words[i] & n.mask[i];
  }
  n.activelyInserted = active;
  n.cidr = std::string(text);
  nodes.push_back(std::move(n));
  return static_cast<uint32_t>(nodes.size() - 1);
}

Status Storage::Insert(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return ParseError(text);
  }
  Address addr;
  if (!Address::Parse(text.substr(0, slash), &addr)) {
    return ParseError(text);
  }
  std::string_view len = text.substr(slash + 1);
  // At most three digits, with the length checked against the family's bit count below, so "/33"
  // fails for IPv4.
  if (len.empty() || len.size() > 3) {
    return ParseError(text);
  }
  int prefix_len = 0;
  for (char c : len) {
    if (c < '0' || c > '9') {
      return ParseError(text);
    }
    prefix_len = prefix_len * 10 + (c - '0');
  }
  if (prefix_len > addr.bits()) {
    return ParseError(text);
  }
  InsertAt(addr.nwords == 1 ? nodes4_ : nodes6_, 0, addr, prefix_len, text);
  return OkStatus();
}

// Inserts the prefix (addr, prefixLen) below node `at`, which holds it. Node indices stay valid
// while the vector grows; references into it do not, so the loop re-reads nodes[] after each
// NewNode.
void Storage::InsertAt(Nodes& nodes, uint32_t at, const Address& addr, int prefix_len,
                       std::string_view text) {
  const int nw = addr.nwords;
  const std::array<uint32_t, 4> pmask = MaskWords(nw, prefix_len);
  std::array<uint32_t, 4> pnumber{};
  for (int i = 0; i < nw; ++i) {
    pnumber[i] = addr.words[i] & pmask[i];
  }
  for (;;) {
    Node& n = nodes[at];
    // The same network: mark it inserted; a node that already was keeps its text.
    if (n.leadingBits == prefix_len && pnumber == n.number) {
      if (!n.activelyInserted) {
        n.activelyInserted = true;
        n.cidr = std::string(text);
      }
      return;
    }
    // A shorter prefix holding this node's network takes the node's place.
    if (prefix_len < n.leadingBits && MaskedEquals(n.number, pmask, pnumber, nw)) {
      uint32_t parent = n.parentNode;
      uint32_t fresh = NewNode(nodes, addr, prefix_len, true, text);
      Node& f = nodes[fresh];
      Node& old = nodes[at];
      if (parent != kNone) {
        Node& p = nodes[parent];
        // The new node takes the slot the old node held in its parent.
        p.childNodes[p.childNodes[0] == at ? 0 : 1] = fresh;
      }
      f.parentNode = parent;
      Address old_addr;
      old_addr.nwords = static_cast<uint8_t>(nw);
      old_addr.words = old.number;
      // The old node hangs below the new one in the slot its own address selects at the new node's
      // position.
      f.childNodes[old_addr.Bit(f.position)] = at;
      old.parentNode = fresh;
      return;
    }
    if (n.position < 0) {
      return;  // a full-length node has no children; the prefix was not below it
    }
    int slot = addr.Bit(n.position);
    uint32_t child = n.childNodes[slot];
    if (child == kNone) {
      uint32_t fresh = NewNode(nodes, addr, prefix_len, true, text);
      nodes[fresh].parentNode = at;
      nodes[at].childNodes[slot] = fresh;
      return;
    }
    Node& c = nodes[child];
    // Counted over the whole address; the min below caps the split point at both prefix lengths.
    int common = CommonBits(addr.words, c.number, nw);
    if (common == 32 * nw) {
      at = child;  // same address in every bit: nothing to split
      continue;
    }
    int branch = std::min({common, c.leadingBits, prefix_len});
    if (branch < c.leadingBits) {
      uint32_t b = NewNode(nodes, addr, branch, false, text);
      Node& bn = nodes[b];
      Node& cn = nodes[child];
      bn.parentNode = at;
      nodes[at].childNodes[slot] = b;
      Address c_addr;
      c_addr.nwords = static_cast<uint8_t>(nw);
      c_addr.words = cn.number;
      bn.childNodes[c_addr.Bit(bn.position)] = child;
      cn.parentNode = b;
      at = b;
      continue;
    }
    at = child;
  }
}

Match Storage::Walk(const Nodes& nodes, const Address& addr) {
  Match m;
  const int nw = addr.nwords;
  uint32_t at = 0;
  while (at != kNone) {
    const Node& n = nodes[at];
    // The first node whose network does not hold the address ends the walk; a match found higher
    // up still stands.
    if (!MaskedEquals(addr.words, n.mask, n.number, nw)) {
      break;
    }
    // Deeper nodes overwrite shallower ones, so the result is the longest matching inserted
    // prefix.
    if (n.activelyInserted) {
      m.found = true;
      m.cidr = n.cidr;
    }
    if (n.position < 0) {
      break;
    }
    at = n.childNodes[addr.Bit(n.position)];
  }
  return m;
}

Match Storage::Lookup(const Address& addr) const {
  if (addr.nwords == 1) {
    return Walk(nodes4_, addr);
  }
  if (addr.nwords == 4) {
    return Walk(nodes6_, addr);
  }
  // An address of any other word count matches nothing.
  return Match{};
}

Match Storage::Lookup(std::string_view ip) const {
  Address addr;
  if (!Address::Parse(ip, &addr)) {
    // Text that does not parse is reported as no match, not as an error.
    return Match{};
  }
  return Lookup(addr);
}

}  // namespace helmix::cidr
