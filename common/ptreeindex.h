#pragma once
// A read-only copy of a prefix tree's answers, laid out for the lookup alone. The tree walks 4 or 8 bits per
// level through two separately allocated blocks (node, then its child array), so a lookup in a large table
// pays a dozen dependent cache misses. This index answers the same longest match from a direct table for the
// first 8 or 16 key bits and then one node per further 8 bits: each position of a node either goes on to a
// child node or ends in a value, the longest prefix covering that position pushed down into it. Which of the
// 256 positions have children, and where runs of equal values start, are bitmaps; a node's header, its run
// values and its child offsets lie side by side in one arena, so that a level costs about one miss.
//
// Built from the tree's prefixes by one thread; afterwards any number of threads may look up. A lookup
// allocates nothing and takes no lock.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace veltor::ptree {

// A key of up to 128 bits, most significant bit first; an IPv4 key sits in the top 32 bits.
using Key128 = unsigned __int128;

// One stored prefix: the first `len` bits of `key` (the bits after them zero) and its id.
struct IndexedPrefix {
  Key128 key;
  uint32_t len;
  uint32_t id;
};

class FlatIndex {
 public:
  // An index answering, for any key, the id of the longest of `prefixes` that covers it. Prefixes with the
  // id kNoValue are left out (they read as none in the tree too); each prefix appears once. Reorders the
  // vector. Throws std::bad_alloc, or std::length_error for a table beyond the 32-bit arena offsets.
  static std::unique_ptr<FlatIndex> Build(std::vector<IndexedPrefix>& prefixes);

  // The id of the longest prefix covering the key, or kNoValue.
  uint32_t match(Key128 key) const;

  // Heap bytes the index holds.
  size_t bytes() const { return m_front.capacity() * sizeof(Front) + m_arena.capacity() * sizeof(uint32_t); }

  // The arena is addressed in 32-bit words; a node's header takes kHeader of them, then come its run values
  // and then the arena offsets of its children, both in ascending position order.
  //   words 0-7    children bitmap, 4 x 64 bits: position p goes on to a child
  //   words 8-15   runs bitmap: position p (no child) starts a new run of values
  //   word 16      for each 64-bit bitmap word w, in byte w: the children in the words before it
  //   word 17      the same for the runs
  //   word 18      the number of runs
  static constexpr unsigned kHeader = 19;

 private:
  friend class FlatIndexBuilder;

  // A direct-table entry: the pushed-down value for the keys of this block, or the node below it.
  struct Front {
    uint32_t value;
    uint32_t node;  // arena offset; 0 (never a node) when no prefix ends below the block
  };

  FlatIndex() = default;

  std::vector<Front> m_front;
  std::vector<uint32_t> m_arena;
  unsigned m_frontBits = 16;
};

namespace detail {

inline uint64_t Load64(const uint32_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline unsigned Popcount(uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(__builtin_popcountll(x));
#else
  // The default x86-64 target has no popcount instruction, and the library call is slower than this.
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
#endif
}

}  // namespace detail

inline uint32_t FlatIndex::match(Key128 key) const {
  const Front& front = m_front[static_cast<size_t>(key >> (128 - m_frontBits))];
  if (front.node == 0) return front.value;
  key <<= m_frontBits;
  const uint32_t* arena = m_arena.data();
  const uint32_t* node = arena + front.node;
  for (;;) {
    // The header's second line and the first values come with the first; ask for them now.
    __builtin_prefetch(node + 16);
    __builtin_prefetch(node + 32);
    const auto pos = static_cast<unsigned>(key >> 120);
    key <<= 8;
    const unsigned word = pos / 64;
    const unsigned bit = pos % 64;
    const uint64_t below = (uint64_t{1} << bit) - 1;
    const uint64_t children = detail::Load64(node + 2 * word);
    if ((children >> bit) & 1) {
      const unsigned before = (node[16] >> (8 * word)) & 0xFF;
      node = arena + node[kHeader + node[18] + before + detail::Popcount(children & below)];
      continue;
    }
    const uint64_t runs = detail::Load64(node + 8 + 2 * word);
    const unsigned before = (node[17] >> (8 * word)) & 0xFF;
    return node[kHeader + before + detail::Popcount(runs & (below | (below + 1))) - 1];
  }
}

}  // namespace veltor::ptree
