#include "common/ftrie.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ftrie6.h"

namespace {

constexpr unsigned kNone = 0xFFFFFFFF;
constexpr unsigned kDflt = 0xFFFFFFFE;

uint32_t Ip(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

bits128_t Ip6(const char* text, unsigned len = 128) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  bits128_t bits;
  bits.nbits = len;
  for (int i = 0; i < 8; ++i) {
    bits.high = bits.high << 8 | b[i];
    bits.low = bits.low << 8 | b[i + 8];
  }
  return bits;
}

void Insert4(ptreearray_node_4_t& tree, uint32_t addr, unsigned len, unsigned id) {
  bits32_t bits{len, addr};
  bits32_t::iterator it(bits);
  tree.insert(it, id);
}

unsigned Match4(const ptreearray_node_4_t& tree, uint32_t key) {
  bits32_t bits{32, key};
  bits32_t::iterator it(bits);
  return tree.longest_match(it, kDflt);
}

void Insert6(ptreearray_node_5_t& tree, bits128_t bits, unsigned id) {
  bits128_t::iterator it(bits);
  tree.insert(it, id);
}

unsigned Match6(const ptreearray_node_5_t& tree, bits128_t key) {
  key.nbits = 128;
  bits128_t::iterator it(key);
  return tree.longest_match(it, kDflt);
}

std::string Dump(const std::function<void()>& dump) {
  testing::internal::CaptureStdout();
  dump();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

using U128 = std::pair<uint64_t, uint64_t>;

// Both trees through one shape of address: an IPv4 address sits in the top 32 bits of the first half.
U128 Addr(const char* text) {
  if (std::string_view(text).find(':') == std::string_view::npos) return {uint64_t{Ip(text)} << 32, 0};
  const bits128_t bits = Ip6(text);
  return {bits.high, bits.low};
}

void Insert(ptreearray_node_4_t& tree, U128 addr, unsigned len, unsigned id) {
  Insert4(tree, static_cast<uint32_t>(addr.first >> 32), len, id);
}
unsigned Match(const ptreearray_node_4_t& tree, U128 key) { return Match4(tree, static_cast<uint32_t>(key.first >> 32)); }
void Insert(ptreearray_node_5_t& tree, U128 addr, unsigned len, unsigned id) {
  bits128_t bits;
  bits.nbits = len;
  bits.high = addr.first;
  bits.low = addr.second;
  Insert6(tree, bits, id);
}
unsigned Match(const ptreearray_node_5_t& tree, U128 key) {
  bits128_t bits;
  bits.high = key.first;
  bits.low = key.second;
  return Match6(tree, bits);
}

U128 Mask(U128 v, unsigned len) {
  const uint64_t hi = len == 0 ? 0 : len >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - len);
  const uint64_t lo = len <= 64 ? 0 : len == 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - len);
  return {v.first & hi, v.second & lo};
}

// The brute-force answer: one table per prefix length; the longest length that holds the masked key wins.
struct Oracle {
  std::vector<std::map<U128, unsigned>> byLen = std::vector<std::map<U128, unsigned>>(129);
  void add(U128 addr, unsigned len, unsigned id) { byLen[len][Mask(addr, len)] = id; }
  unsigned match(U128 key) const {
    for (int len = 128; len >= 0; --len) {
      const auto& table = byLen[static_cast<size_t>(len)];
      auto found = table.find(Mask(key, static_cast<unsigned>(len)));
      if (found != table.end()) return found->second;
    }
    return kDflt;
  }
};

// Prefixes cluster around a few base addresses so that they nest, share strides and end at every depth.
struct Generator {
  std::mt19937_64 rng;
  std::vector<U128> bases;
  explicit Generator(uint64_t seed) : rng(seed) {
    for (int i = 0; i < 6; ++i) bases.emplace_back(rng(), rng());
  }
  U128 near() {
    U128 v = bases[rng() % bases.size()];
    for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) {
      const unsigned bit = static_cast<unsigned>(rng() % 128);
      if (bit < 64)
        v.first ^= uint64_t{1} << (63 - bit);
      else
        v.second ^= uint64_t{1} << (127 - bit);
    }
    return v;
  }
  // Keys around a prefix: inside it, and just outside it (the first bit after the prefix flipped).
  std::vector<U128> keys(U128 addr, unsigned len, unsigned width) {
    const U128 prefix = Mask({~uint64_t{0}, ~uint64_t{0}}, len);
    const U128 noise{rng(), rng()};
    const U128 inside{(addr.first & prefix.first) | (noise.first & ~prefix.first),
                      (addr.second & prefix.second) | (noise.second & ~prefix.second)};
    std::vector<U128> out{Mask(addr, len), inside, {rng(), rng()}};
    if (len < width) {
      U128 outside = addr;
      if (len < 64)
        outside.first ^= uint64_t{1} << (63 - len);
      else
        outside.second ^= uint64_t{1} << (127 - len);
      out.push_back(outside);
    }
    return out;
  }
};

}  // namespace

TEST(PrefixTree, TakeReadsWindowsAcrossBothHalves) {
  bits128_t bits = Ip6("0123:4567:89ab:cdef:fedc:ba98:7654:3210");
  bits128_t::iterator it(bits);
  // (width, expected value) read in sequence; the 6-bit read at 60 straddles the halves.
  const std::vector<std::pair<unsigned, unsigned>> reads = {
      {4, 0x0}, {8, 0x12}, {3, 0x1}, {5, 0x14}, {8, 0x56}, {7, 0x3C}, {1, 0x0}, {8, 0x9A},
      {8, 0xBC}, {8, 0xDE}, {6, 0x3F}, {2, 0x3}, {4, 0xE}, {8, 0xDC},
  };
  for (const auto& [w, want] : reads) EXPECT_EQ(it.take(w), want) << "at " << it.position();
  bits128_t::iterator mid(bits);
  for (int i = 0; i < 15; ++i) mid.take(4);
  EXPECT_EQ(mid.take(8), 0xFFu);  // bits 60..67: 'f' of "cdef" and 'f' of "fedc"
  EXPECT_EQ(mid.remaining_bits(), 60u);

  bits32_t v4{32, Ip("10.1.2.3")};
  bits32_t::iterator it4(v4);
  EXPECT_EQ(it4.take(4), 0x0u);
  EXPECT_EQ(it4.take(8), 0xA0u);
  EXPECT_EQ(it4.take(3), 0x0u);
  EXPECT_EQ(it4.take(1), 0x1u);
  EXPECT_EQ(it4.remaining_bits(), 16u);
}

namespace {

struct Case {
  std::vector<std::tuple<const char*, unsigned, unsigned>> prefixes;  // address, length, id
  std::vector<std::pair<const char*, unsigned>> lookups;
};

template <typename Tree>
void ExpectCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    Tree tree;
    for (const auto& [addr, len, id] : cases[i].prefixes) Insert(tree, Addr(addr), len, id);
    for (int collapsed = 0; collapsed < 2; ++collapsed) {
      for (const auto& [key, want] : cases[i].lookups)
        EXPECT_EQ(Match(tree, Addr(key)), want) << "case " << i << " key " << key << " collapsed " << collapsed;
      tree.collapse_leaves();
    }
  }
}

}  // namespace

TEST(PrefixTree, V4LongestMatchCases) {
  ExpectCases<ptreearray_node_4_t>({
      {{}, {{"0.0.0.0", kDflt}, {"255.255.255.255", kDflt}}},
      {{{"10.0.0.0", 8, 1}, {"10.1.2.0", 24, 2}}, {{"10.1.2.9", 2}, {"10.1.3.9", 1}, {"11.0.0.1", kDflt}}},
      {{{"10.0.0.0", 0, 5}}, {{"1.2.3.4", 5}, {"255.0.0.1", 5}}},  // length 0 sets the root's own value
      {{{"10.0.0.0", 8, 1}, {"10.0.0.0", 8, 9}}, {{"10.9.9.9", 9}}},  // the second id replaces the first
      {{{"192.0.2.7", 32, 3}}, {{"192.0.2.7", 3}, {"192.0.2.6", kDflt}, {"192.0.2.8", kDflt}}},
      {{{"192.0.2.6", 31, 4}}, {{"192.0.2.6", 4}, {"192.0.2.7", 4}, {"192.0.2.5", kDflt}, {"192.0.2.8", kDflt}}},
      {{{"128.0.0.0", 1, 1}, {"192.0.0.0", 2, 2}, {"224.0.0.0", 3, 3}, {"240.0.0.0", 4, 4}, {"248.0.0.0", 5, 5}},
       {{"1.0.0.0", kDflt}, {"130.0.0.0", 1}, {"200.0.0.0", 2}, {"230.0.0.0", 3}, {"241.0.0.0", 4}, {"250.0.0.0", 5}}},
      // A prefix stored with the id that reads as none does not hide the shorter one.
      {{{"10.0.0.0", 8, 1}, {"10.1.0.0", 16, kNone}, {"10.1.2.0", 31, kNone}}, {{"10.1.2.3", 1}, {"10.2.0.0", 1}}},
  });
}

TEST(PrefixTree, V4TextLookupNeedsADottedAddress) {
  ptreearray_node_4_t tree;
  Insert4(tree, Ip("10.0.0.0"), 8, 1);
  tree.collapse_leaves();
  const std::vector<std::pair<const char*, unsigned>> cases = {
      {"10.1.2.3", 1}, {" 10.1.2.3\n", 1}, {"010.1.2.3", 1}, {"11.1.2.3", kNone}, {"1.2.3", kNone},
      {"10.1.2.300", kNone}, {"10.1.2.3x", kNone}, {"10.1.2.3.4", kNone}, {"-10.1.2.3", kNone}, {"", kNone},
      {"a.b.c.d", kNone},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tree.longest_match(text), want) << '"' << text << '"';
  EXPECT_EQ(tree.longest_match(nullptr), kNone);
}

TEST(PrefixTree, V6LongestMatchCases) {
  ExpectCases<ptreearray_node_5_t>({
      {{}, {{"::", kDflt}, {"2001:db8::1", kDflt}}},
      {{{"2001:db8:1230::", 44, 1}, {"2001:db8:1234::", 48, 2}},
       {{"2001:db8:1234::5", 2}, {"2001:db8:1235::5", 1}, {"2001:db8:1240::5", kDflt}}},
      // Shares the /50's first 48 bits but not bits 49-50.
      {{{"2001:db8::", 32, 1}, {"2001:db8:0:4000::", 50, 2}},
       {{"2001:db8:0:4abc::1", 2}, {"2001:db8:0:8000::1", 1}, {"2001:db8:0:0::1", 1}}},
      {{{"2001:db8::", 46, 3}}, {{"2001:db8:3::1", 3}, {"2001:db8:4::1", kDflt}}},
      {{{"2001:db8::", 0, 6}, {"2001:db8::1", 128, 7}}, {{"2001:db8::1", 7}, {"2001:db8::2", 6}, {"ff02::1", 6}}},
      {{{"2001:db8::", 32, 1}, {"2001:db8:1::", 48, kNone}}, {{"2001:db8:1::1", 1}}},
  });
}

TEST(PrefixTree, RefusesPrefixesLongerThanTheAddress) {
  ptreearray_node_4_t tree4;
  bits32_t long4{33, 0};
  bits32_t::iterator it4(long4);
  EXPECT_THROW(tree4.insert(it4, 1), std::domain_error);
  EXPECT_TRUE(tree4.isemptynode());
  ptreearray_node_5_t tree6;
  bits128_t long6;
  long6.nbits = 129;
  bits128_t::iterator it6(long6);
  EXPECT_THROW(tree6.insert(it6, 1), std::domain_error);
  EXPECT_TRUE(tree6.isemptynode());
}

namespace {

// Random prefix sets of every length against the oracle: before collapsing, after collapsing (twice), and
// after inserting more prefixes into the collapsed tree, which must turn leaves back into nodes.
template <typename Tree>
void ExpectOracleAnswers(unsigned width) {
  for (uint64_t seed : {1, 2, 3}) {
    for (size_t count : {40, 1500}) {
      Generator gen(seed * 1000 + count + width);
      Tree tree;
      Oracle oracle;
      std::vector<U128> keys;
      auto add = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
          const unsigned len = static_cast<unsigned>(gen.rng() % (width + 1));
          const U128 addr = Mask(gen.near(), width);
          const unsigned id = static_cast<unsigned>(gen.rng() % 1000000);
          Insert(tree, addr, len, id);
          oracle.add(addr, len, id);
          for (const auto& k : gen.keys(addr, len, width)) keys.push_back(k);
        }
      };
      auto check = [&](const char* stage) {
        for (const U128& key : keys)
          ASSERT_EQ(Match(tree, key), oracle.match(Mask(key, width)))
              << stage << " width " << width << " seed " << seed << " count " << count;
      };
      add(count);
      check("built");
      tree.collapse_leaves();
      check("collapsed");
      tree.collapse_leaves();
      check("collapsed twice");
      add(count / 2);
      check("inserted after collapse");
      tree.collapse_leaves();
      check("collapsed again");
    }
  }
}

}  // namespace

TEST(PrefixTree, V4MatchesOracleBeforeAndAfterCollapse) { ExpectOracleAnswers<ptreearray_node_4_t>(32); }

TEST(PrefixTree, V6MatchesOracleBeforeAndAfterCollapse) { ExpectOracleAnswers<ptreearray_node_5_t>(128); }

namespace {

// Tables past the size where the lookup index takes a 16-bit direct table, mixing prefixes spread over the
// whole space (nodes of a few entries) with clusters (dense nodes, long chains): collapsed, the tree answers as
// its walk did. A later insert must drop the index (host routes inserted then are found at once), and the next
// collapse must build a new one.
template <typename Tree>
void ExpectIndexAnswersAsTheWalk(unsigned width) {
  Generator gen(500 + width);
  Tree tree;
  std::vector<U128> keys;
  auto add = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const bool spread = i % 2 == 0;
      const U128 addr = Mask(spread ? U128{gen.rng(), gen.rng()} : gen.near(), width);
      const auto len = static_cast<unsigned>(spread ? width / 4 + gen.rng() % (width * 3 / 4 + 1) : gen.rng() % (width + 1));
      Insert(tree, addr, len, static_cast<unsigned>(gen.rng() % 1000000));
      for (const auto& k : gen.keys(addr, len, width)) keys.push_back(k);
    }
  };
  auto walkAnswers = [&] {
    std::vector<unsigned> answers;
    for (const U128& key : keys) answers.push_back(Match(tree, key));
    return answers;
  };
  auto check = [&](const std::vector<unsigned>& want, const char* stage) {
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(Match(tree, keys[i]), want[i]) << stage << " key " << i;
  };
  Insert(tree, {0, 0}, 0, 424242);
  add(12000);
  const std::vector<unsigned> built = walkAnswers();
  tree.collapse_leaves();
  check(built, "collapsed");

  std::map<U128, unsigned> hosts;
  for (size_t i = 0; i < 1000; ++i) hosts[Mask(keys[i], width)] = static_cast<unsigned>(2000000 + i);
  for (const auto& [host, id] : hosts) Insert(tree, host, width, id);
  for (const auto& [host, id] : hosts) ASSERT_EQ(Match(tree, host), id);
  add(2000);
  const std::vector<unsigned> grown = walkAnswers();
  tree.collapse_leaves();
  check(grown, "collapsed again");
}

}  // namespace

TEST(PrefixTree, V4LargeTableIndexAnswersAsTheWalk) { ExpectIndexAnswersAsTheWalk<ptreearray_node_4_t>(32); }

TEST(PrefixTree, V6LargeTableIndexAnswersAsTheWalk) { ExpectIndexAnswersAsTheWalk<ptreearray_node_5_t>(128); }

TEST(PrefixTree, V4DumpShowsPositionsAndLeaves) {
  ptreearray_node_4_t tree;
  Insert4(tree, Ip("10.0.0.0"), 8, 1);
  const std::string dots15 = ". . . . . . . . . . . . . . . ";
  const std::string terminal = "\nEMPTY LEAF NODE\n size=" + std::to_string(sizeof(ptreearray_node_4_t)) + "VALUE = 1\n";
  // Root: key 0 (the top 4 bits of 10) in slot 0; the node after 4 bits: key 0xA in slot 0.
  const std::string middle = ". . . . . . . . . . 0 . . . . . ";
  EXPECT_EQ(Dump([&] { tree.debugdump(0); }),
            "\n4B: 0 " + dots15 + "\nDown 4: \n 4B: " + middle + "\n Down 4: " + terminal + "\n\n");
  tree.collapse_leaves();
  EXPECT_EQ(Dump([&] { tree.debugdump(0); }),
            "\n4B: 0 " + dots15 + "\nDown 4: \n 4B: " + middle + "\n Down 4: DATA NODE value=1 \n\n");
  EXPECT_FALSE(tree.isemptynode());
}

TEST(PrefixTree, V6DumpListsWidthEightArrays) {
  ptreearray_node_5_t tree;
  Insert6(tree, Ip6("2001::", 16), 7);
  auto positions = [](unsigned key) {
    std::string line;
    for (unsigned k = 0; k < 256; ++k) line += k == key ? "0 " : ". ";
    return line;
  };
  const std::string terminal = "\nEMPTY LEAF NODE v6\n size=" + std::to_string(sizeof(ptreearray_node_5_t)) +
                               "\nVALUE = 7\n";
  EXPECT_EQ(Dump([&] { tree.debugdump(0); }), "\n8B: " + positions(0x20) + "\nDown 8: \n 8B: " + positions(0x01) +
                                                  "\n Down 8: " + terminal + "\n\n");
  tree.collapse_leaves();
  EXPECT_EQ(Dump([&] { tree.debugdump(0); }), "\n8B: " + positions(0x20) + "\nDown 8: \n 8B: " + positions(0x01) +
                                                  "\n Down 8: DATA NODE value=7 \n\n");
}
