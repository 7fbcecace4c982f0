// Longest-prefix matching of client addresses against the prefixes of one CIDR route: a
// path-compressed binary trie per address family. The deployment fills a Storage on its own
// thread before the rule goes live; afterwards it is read-only and looked up from any number
// of request threads without locks and without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::cidr {

// An address as 32-bit words, most significant first, each holding four address bytes in
// network order: one word for IPv4, four for IPv6. Bit positions count from the least
// significant bit of the whole address.
struct Address {
  std::array<uint32_t, 4> words{};
  uint8_t nwords = 0;  // 1 (IPv4), 4 (IPv6), 0 for no address

  // Parses a plain address text. Dotted quads are IPv4; every IPv6 form, IPv4-mapped ones
  // included, is IPv6 (so an IPv4-mapped address never meets an IPv4 prefix; the front ends
  // unmap peer addresses before they get here).
  static bool Parse(std::string_view text, Address* out);
  bool valid() const { return nwords != 0; }
  int bits() const { return nwords * 32; }
  // The bit at position `pos` (0 is the least significant bit of the whole address).
  int Bit(int pos) const {
    int w = nwords - 1 - pos / 32;
    return static_cast<int>((words[w] >> (pos % 32)) & 1u);
  }
};

// What Lookup finds: the text of the longest inserted prefix holding the address, as it was
// passed to Insert. The view stays valid as long as the Storage does.
struct Match {
  bool found = false;
  std::string_view cidr;
};

class Storage {
 public:
  // An empty store: the roots 0.0.0.0/0 and ::/0, neither of them inserted.
  Storage();
  Storage(Storage&&) noexcept = default;
  Storage& operator=(Storage&&) noexcept = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Adds one prefix written "address/length". Host bits are allowed: the network is stored
  // with them cleared and the text is kept as written. A second insert of the same network
  // keeps the first text. A text that is no prefix leaves the trie unchanged and fails with
  // "Could not parse CIDR-notation. Err: <cause>".
  Status Insert(std::string_view cidr);

  // The longest inserted prefix holding `ip`; not found for a text that is no address.
  Match Lookup(std::string_view ip) const;
  Match Lookup(const Address& addr) const;

  // How many nodes each trie holds, roots and branch points included (tests, debugging).
  size_t NodeCount() const { return nodes4_.size() + nodes6_.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    std::array<uint32_t, 4> number{};  // the network, host bits cleared
    std::array<uint32_t, 4> mask{};    // the first leadingBits bits set
    uint32_t parentNode = kNone;
    std::array<uint32_t, 2> childNodes{kNone, kNone};
    int leadingBits = 0;
    int length = 0;    // 32 or 128
    int position = 0;  // length - leadingBits - 1: the bit that picks the child
    bool activelyInserted = false;
    std::string cidr;
  };

  using Nodes = std::vector<Node>;
  static uint32_t NewNode(Nodes& nodes, const Address& addr, int prefix_len, bool active,
                          std::string_view text);
  static void InsertAt(Nodes& nodes, uint32_t at, const Address& addr, int prefix_len,
                       std::string_view text);
  static Match Walk(const Nodes& nodes, const Address& addr);

  // Index 0 of each is its root.
  Nodes nodes4_;
  Nodes nodes6_;
};

// The Storage constructor cannot fail; this form serves callers that handle an error uniformly.
Result<Storage> NewStorage();

}  // namespace helmix::cidr
