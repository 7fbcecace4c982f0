/*
 * Checks Storage by inserting prefixes and comparing what Lookup answers. A table of hand-picked
 * cases runs in both insert orders, and focused tests cover duplicate networks, reuse of a branch
 * node and refused texts. A randomized test compares the trie against Ref, a brute-force list that
 * keeps each distinct network with its first text and scans all of them. Near draws addresses
 * close to a few seeds so random prefixes nest and share branch points. Text writes an Address
 * back as text so both Lookup overloads see the same probe.
 */
#include "pkg/cidr/cidr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace helmix::cidr {
namespace {

// One table row: the prefix texts to insert, the probe, and the expected found flag and matched
// text ("" when nothing matches).
struct Case {
  std::vector<std::string> inserts;
  std::string ip;
  bool found;
  std::string cidr;
};

// gtest uses this overload to name a failing parameter, printed as the inserts followed by "->
// probe".
void PrintTo(const Case& c, std::ostream* os) {
  for (const auto& p : c.inserts) {
    *os << p << " ";
  }
  *os << "-> " << c.ip;
}

class CidrCases : public ::testing::TestWithParam<Case> {};

TEST_P(CidrCases, LongestInsertedPrefixInEitherOrder) {
  const Case& c = GetParam();
  // The trie's shape depends on insert order (a branch node made before or after a prefix lands on
  // it); the answer must not, so each row runs forward and reversed.
  for (bool reversed : {false, true}) {
    std::vector<std::string> order = c.inserts;
    if (reversed) {
      std::reverse(order.begin(), order.end());
    }
    // A fresh Storage per order, so the reversed run never sees nodes left by the forward run.
    Storage s;
    for (const auto& p : order) {
      ASSERT_TRUE(s.Insert(p).ok()) << p;
    }
    Match m = s.Lookup(c.ip);
    EXPECT_EQ(m.found, c.found) << c.ip << (reversed ? " reversed" : "");
    // A miss leaves an empty view, which compares equal to the row's "" for not-found cases.
    EXPECT_EQ(m.cidr, c.cidr) << c.ip << (reversed ? " reversed" : "");
  }
}

// In the word-boundary rows, /65 spans IPv6 words 0 and 1 plus the top bit of word 2 (the 8000
// group); 2001:db8::8000:0:0:1 has that bit set and 2001:db8::1 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, CidrCases,
    ::testing::Values(
        Case{{"10.0.0.0/8"}, "10.1.2.3", true, "10.0.0.0/8"},
        Case{{"10.0.0.0/8"}, "11.0.0.1", false, ""},
        Case{{"10.0.0.0/8", "10.1.0.0/16"}, "10.1.2.3", true, "10.1.0.0/16"},
        Case{{"10.0.0.0/8", "10.1.0.0/16"}, "10.2.0.1", true, "10.0.0.0/8"},
        // A branch point 10.0.0.0/14 is made but never inserted: it answers nothing.
        Case{{"10.1.0.0/16", "10.2.0.0/16"}, "10.3.0.1", false, ""},
        Case{{"10.1.0.0/16", "10.2.0.0/16", "10.0.0.0/14"}, "10.3.0.1", true, "10.0.0.0/14"},
        Case{{"10.1.0.0/16", "10.2.0.0/16", "10.0.0.0/14"}, "10.2.0.9", true, "10.2.0.0/16"},
        Case{{"10.1.0.0/16", "10.2.0.0/16", "10.0.0.0/14"}, "10.1.255.255", true, "10.1.0.0/16"},
        // Host bits in the text: stored cleared, answered as written.
        Case{{"10.1.2.3/8"}, "10.200.0.1", true, "10.1.2.3/8"},
        Case{{"0.0.0.0/0"}, "203.0.113.7", true, "0.0.0.0/0"},
        Case{{"0.0.0.0/0", "192.0.2.0/24"}, "192.0.2.200", true, "192.0.2.0/24"},
        Case{{"0.0.0.0/0", "192.0.2.0/24"}, "192.0.3.1", true, "0.0.0.0/0"},
        Case{{"192.0.2.7/32"}, "192.0.2.7", true, "192.0.2.7/32"},
        Case{{"192.0.2.7/32"}, "192.0.2.6", false, ""},
        Case{{"192.0.2.7/32", "192.0.2.6/32"}, "192.0.2.6", true, "192.0.2.6/32"},
        // IPv4-mapped addresses live in the IPv6 trie.
        Case{{"10.0.0.0/8"}, "::ffff:10.1.2.3", false, ""},
        Case{{"::ffff:10.0.0.0/104"}, "::ffff:10.1.2.3", true, "::ffff:10.0.0.0/104"},
        Case{{"::ffff:10.0.0.0/104"}, "10.1.2.3", false, ""},
        Case{{"2001:db8::/32", "2001:db8:1::/48"}, "2001:db8:1::5", true, "2001:db8:1::/48"},
        Case{{"2001:db8::/32", "2001:db8:1::/48"}, "2001:db8:2::5", true, "2001:db8::/32"},
        Case{{"2001:db8::/32"}, "2001:db9::1", false, ""},
        Case{{"::/0"}, "2001:db8::1", true, "::/0"}, Case{{"::/0"}, "192.0.2.1", false, ""},
        Case{{"2001:db8::1/128"}, "2001:db8::1", true, "2001:db8::1/128"},
        // A prefix that crosses a word boundary of IPv6.
        Case{{"2001:db8:0:0:8000::/65", "2001:db8::/64"},
             "2001:db8::8000:0:0:1",
             true,
             "2001:db8:0:0:8000::/65"},
        Case{{"2001:db8:0:0:8000::/65", "2001:db8::/64"}, "2001:db8::1", true, "2001:db8::/64"},
        Case{{"10.0.0.0/8"}, "not an address", false, ""}, Case{{"10.0.0.0/8"}, "", false, ""}));

TEST(Cidr, SameNetworkTwiceKeepsTheFirstText) {
  for (const auto& [first, second] :
       {std::pair{"10.9.9.9/8", "10.0.0.0/8"}, std::pair{"10.0.0.0/8", "10.9.9.9/8"}}) {
    Storage s;
    ASSERT_TRUE(s.Insert(first).ok());
    ASSERT_TRUE(s.Insert(second).ok());
    EXPECT_EQ(s.Lookup("10.0.0.1").cidr, first);
  }
}

TEST(Cidr, BranchNodeTakesAnInsertLaterWithItsOwnText) {
  Storage s;
  ASSERT_TRUE(s.Insert("10.1.0.0/16").ok());
  ASSERT_TRUE(s.Insert("10.2.0.0/16").ok());
  size_t nodes = s.NodeCount();
  // The branch point for 10.0.0.0/14 exists: inserting it adds no node.
  ASSERT_TRUE(s.Insert("10.0.0.0/14").ok());
  EXPECT_EQ(s.NodeCount(), nodes);
  EXPECT_EQ(s.Lookup("10.3.0.1").cidr, "10.0.0.0/14");
}

TEST(Cidr, RefusesWhatIsNoPrefix) {
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "2001:db8::/129", "10.0.0/8",
                          "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8/8", "/8", "", "x/8",
                          "010.0.0.0/8", "10.0.0.0/1000", "fe80::1%eth0/64"}) {
    Storage s;
    Status st = s.Insert(bad);
    ASSERT_FALSE(st.ok()) << bad;
    // The cause after "invalid CIDR address: " is the whole input, so this pins the exact message;
    // NodeCount 2 means only the two roots remain.
    EXPECT_EQ(st.error().Text(),
              std::string("Could not parse CIDR-notation. Err: invalid CIDR address: ") + bad);
    EXPECT_EQ(s.NodeCount(), 2u) << bad;
  }
}

// Brute force: the longest inserted network holding the address, the first text for a network.
struct Ref {
  // The network as drawn, host bits included; Holds masks them at compare time.
  struct Entry {
    Address net;
    int len;
    std::string text;
  };
  std::vector<Entry> entries;

  // Compares word by word under a mask of the first len bits. For IPv6 /40: word 0 gets 32 bits
  // (full mask), word 1 gets 8 (0xFF000000), words 2 and 3 get 0. The 0 and 32 cases avoid
  // shifting a 32-bit value by 32. Different families never hold each other.
  static bool Holds(const Address& net, int len, const Address& a) {
    if (net.nwords != a.nwords) {
      return false;
    }
    for (int i = 0; i < a.nwords; ++i) {
      int bits = std::clamp(len - 32 * i, 0, 32);
      uint32_t m = bits == 0 ? 0 : (bits == 32 ? UINT32_MAX : UINT32_MAX << (32 - bits));
      if ((net.words[i] & m) != (a.words[i] & m)) {
        return false;
      }
    }
    return true;
  }
  void Add(const Address& a, int len, const std::string& text) {
    for (const auto& e : entries) {
      // Same length and same bits under the mask means the same network: the later text is
      // dropped, matching Storage keeping the first.
      if (e.len == len && Holds(e.net, len, a)) {
        return;
      }
    }
    entries.push_back({a, len, text});
  }
  Match Find(const Address& a) const {
    Match m;
    int best = -1;
    for (const auto& e : entries) {
      // Starting from -1 lets a /0 entry qualify. Add leaves one entry per network, so two entries
      // of equal length cannot both hold a, and strict > needs no tie rule.
      if (e.len > best && Holds(e.net, e.len, a)) {
        best = e.len;
        m.found = true;
        m.cidr = e.text;
      }
    }
    return m;
  }
};

// IPv4 as a dotted quad, otherwise eight uncompressed 16-bit hex groups; at most 39 characters, so
// 64 bytes is enough.
std::string Text(const Address& a) {
  char buf[64];
  if (a.nwords == 1) {
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.words[0] >> 24, (a.words[0] >> 16) & 255,
             (a.words[0] >> 8) & 255, a.words[0] & 255);
  } else {
    snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", a.words[0] >> 16, a.words[0] & 0xffff,
             a.words[1] >> 16, a.words[1] & 0xffff, a.words[2] >> 16, a.words[2] & 0xffff,
             a.words[3] >> 16, a.words[3] & 0xffff);
  }
  return buf;
}

// Addresses drawn near a few seeds, so that prefixes nest, share branch points and collide.
Address Near(std::mt19937_64& rng, const std::vector<Address>& seeds) {
  // 0 to 3 bit flips, using the same numbering as Address::Bit: position 0 is the least
  // significant bit, in word nwords-1-pos/32.
  Address a = seeds[rng() % seeds.size()];
  int flips = static_cast<int>(rng() % 4);
  for (int i = 0; i < flips; ++i) {
    int pos = static_cast<int>(rng() % a.bits());
    a.words[a.nwords - 1 - pos / 32] ^= 1u << (pos % 32);
  }
  return a;
}

TEST(Cidr, MatchesBruteForceOverRandomPrefixes) {
  // A fixed seed, so a failing round reproduces.
  std::mt19937_64 rng(20261216);
  // The family is the word count: 1 for IPv4, 4 for IPv6.
  for (int family : {1, 4}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<Address> seeds(3);
      for (auto& s : seeds) {
        s.nwords = static_cast<uint8_t>(family);
        for (int i = 0; i < family; ++i) {
          s.words[i] = static_cast<uint32_t>(rng());
        }
      }
      std::vector<std::tuple<Address, int, std::string>> prefixes;
      int n = 1 + static_cast<int>(rng() % 60);
      for (int i = 0; i < n; ++i) {
        Address a = Near(rng, seeds);
        // Lengths run from 0 through bits() inclusive, so /0 and full-length /32 or /128 prefixes
        // occur; the text keeps host bits because a is not masked.
        int len = static_cast<int>(rng() % (a.bits() + 1));
        prefixes.emplace_back(a, len, Text(a) + "/" + std::to_string(len));
      }
      std::vector<Address> probes;
      for (int i = 0; i < 200; ++i) {
        probes.push_back(Near(rng, seeds));
      }
      // Each prefix's own address is probed too, so every inserted network is hit at least once.
      for (const auto& p : prefixes) {
        probes.push_back(std::get<0>(p));
      }
      // The order is as drawn, reversed or shuffled; Ref is fed the same list so the first-text
      // rule agrees.
      for (int order = 0; order < 3; ++order) {
        auto list = prefixes;
        if (order == 1) {
          std::reverse(list.begin(), list.end());
        } else if (order == 2) {
          std::shuffle(list.begin(), list.end(), rng);
        }
        Storage s;
        Ref ref;
        for (const auto& [a, len, text] : list) {
          ASSERT_TRUE(s.Insert(text).ok()) << text;
          ref.Add(a, len, text);
        }
        for (const auto& a : probes) {
          Match got = s.Lookup(a);
          Match want = ref.Find(a);
          ASSERT_EQ(got.found, want.found) << Text(a) << " order " << order;
          ASSERT_EQ(got.cidr, want.cidr) << Text(a) << " order " << order;
          // Going through Text and the string overload also checks that Parse reads these
          // renderings back to the same address.
          ASSERT_EQ(s.Lookup(Text(a)).cidr, want.cidr);
        }
      }
    }
  }
}

TEST(Cidr, NewStorageGivesEmptyTries) {
  Result<Storage> s = NewStorage();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->Lookup("10.0.0.1").found);
  EXPECT_FALSE(s->Lookup("::1").found);
  // Two nodes are the IPv4 and IPv6 roots, and neither answers a lookup.
  EXPECT_EQ(s->NodeCount(), 2u);
}

}  // namespace
}  // namespace helmix::cidr
