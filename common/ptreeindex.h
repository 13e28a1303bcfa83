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
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltor::ptree {

// A key of up to 128 bits, most significant bit first; an IPv4 key sits in the top 32 bits.
using Key128 = unsigned __int128;

// One stored prefix: the first `len` bits of `key` (the bits after them zero) and its id. Packed to 24 bytes:
// a large table lists millions of them while the index is built.
struct __attribute__((packed, aligned(8))) IndexedPrefix {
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

  // The arena is addressed in 32-bit words. A reference to a node is its offset, with kList or kWide set for
  // those forms; offset 0 is never a node. A node splits its positions into segments: a child position is a
  // segment of its own, and adjacent positions ending in the same value share one.
  //
  // List form, for 8-bit nodes of at most kListMax segments (most of them: a node usually holds a few
  // prefixes), and wide form, for nodes over 16 bits of at most kWideMax segments (which spares a level where
  // an 8-bit node would have little more than one child):
  //   word 0      the number of segments k, and in bits 8 to 31 which segments are children
  //   then        the first position of each segment, ascending, one byte each (wide: two), padded to words
  //   then        per segment its value or its child's reference
  // Bitmap form, for the other 8-bit nodes:
  //   words 0-7    children bitmap, 4 x 64 bits: position p goes on to a child
  //   words 8-15   runs bitmap: position p (no child) starts a new run of values; a run goes on past children
  //   word 16      for each 64-bit bitmap word w, in byte w: the children in the words before it
  //   word 17      the same for the runs
  //   word 18      the number of runs
  //   then         the run values, then the children's references
  // The arena ends in kTail spare words, so that reading a list's positions as 32 bytes stays inside it.
  static constexpr uint32_t kList = 0x80000000u;
  static constexpr uint32_t kWide = 0x40000000u;
  static constexpr uint32_t kOffset = kWide - 1;
  static constexpr unsigned kListMax = 24;
  static constexpr unsigned kWideMax = 16;
  static constexpr unsigned kHeader = 19;
  static constexpr unsigned kTail = 8;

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

// The index of the segment holding `pos` in a list of k ascending first positions (the first one 0) at
// `starts`, of Bytes bytes each; the 32 bytes at `starts` are read, and those after the k-th do not count.
template <unsigned Bytes>
inline unsigned ListSegment(const uint32_t* starts, unsigned k, unsigned pos) {
#if defined(__SSE2__)
  // Compare them all at once: the first position above pos ends the segment before it. SSE2 compares are
  // signed, so both sides are flipped by the top bit.
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(starts));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(starts + 4));
  uint32_t above;
  if constexpr (Bytes == 1) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i at = _mm_set1_epi8(static_cast<char>(pos ^ 0x80));
    above = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_xor_si128(low, flip), at))) |
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_xor_si128(high, flip), at))) << 16;
  } else {
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i at = _mm_set1_epi16(static_cast<short>(pos ^ 0x8000));
    above = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(
        _mm_cmpgt_epi16(_mm_xor_si128(low, flip), at), _mm_cmpgt_epi16(_mm_xor_si128(high, flip), at))));
  }
  return static_cast<unsigned>(__builtin_ctz(above | (1u << k))) - 1;
#else
  using Start = std::conditional_t<Bytes == 1, uint8_t, uint16_t>;
  unsigned i = 1;
  for (; i < k; ++i) {
    Start start;
    std::memcpy(&start, reinterpret_cast<const uint8_t*>(starts) + Bytes * i, Bytes);
    if (start > pos) break;
  }
  return i - 1;
#endif
}

// One step through a list node of Bytes-byte positions: true with `ref` set to the child to go on with, or
// false with `value` set.
template <unsigned Bytes>
inline bool ListStep(const uint32_t* node, Key128& key, uint32_t& ref, uint32_t& value) {
  const uint32_t head = node[0];
  const unsigned k = head & 0xFF;
  const unsigned segment = ListSegment<Bytes>(node + 1, k, static_cast<unsigned>(key >> (128 - 8 * Bytes)));
  key <<= 8 * Bytes;
  const uint32_t entry = node[1 + (k * Bytes + 3) / 4 + segment];
  if (((head >> 8) >> segment) & 1) {
    ref = entry;
    return true;
  }
  value = entry;
  return false;
}

}  // namespace detail

inline uint32_t FlatIndex::match(Key128 key) const {
  const Front& front = m_front[static_cast<size_t>(key >> (128 - m_frontBits))];
  uint32_t ref = front.node;
  if (ref == 0) return front.value;
  key <<= m_frontBits;
  const uint32_t* arena = m_arena.data();
  for (;;) {
    const uint32_t* node = arena + (ref & kOffset);
    // A node seldom fits the line it starts in; ask for the next one now rather than after the first arrives.
    __builtin_prefetch(node + 16);
    if (ref & kList) {
      uint32_t value;
      if (detail::ListStep<1>(node, key, ref, value)) continue;
      return value;
    }
    if (ref & kWide) {
      uint32_t value;
      if (detail::ListStep<2>(node, key, ref, value)) continue;
      return value;
    }
    __builtin_prefetch(node + 32);  // a bitmap node spans three lines or more
    const auto pos = static_cast<unsigned>(key >> 120);
    key <<= 8;
    const unsigned word = pos / 64;
    const unsigned bit = pos % 64;
    const uint64_t below = (uint64_t{1} << bit) - 1;
    const uint64_t children = detail::Load64(node + 2 * word);
    if ((children >> bit) & 1) {
      const unsigned before = (node[16] >> (8 * word)) & 0xFF;
      ref = node[kHeader + node[18] + before + detail::Popcount(children & below)];
      continue;
    }
    const uint64_t runs = detail::Load64(node + 8 + 2 * word);
    const unsigned before = (node[17] >> (8 * word)) & 0xFF;
    return node[kHeader + before + detail::Popcount(runs & (below | (below + 1))) - 1];
  }
}

}  // namespace veltor::ptree
