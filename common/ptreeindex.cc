#include "common/ptreeindex.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "common/ptreearray.h"

namespace veltor::ptree {

namespace {

// Below this many prefixes an 8-bit direct table (2 KiB) does; above it the 16-bit one (512 KiB) saves a level
// for most lookups.
constexpr size_t kWideFrontPrefixes = 8192;

// The `width` key bits after the first `depth`.
unsigned Bits(Key128 key, unsigned depth, unsigned width) {
  return static_cast<unsigned>((key << depth) >> (128 - width));
}

}  // namespace

class FlatIndexBuilder {
 public:
  explicit FlatIndexBuilder(const std::vector<IndexedPrefix>& prefixes) : m_prefixes(prefixes) {}

  // The values of the 2^width positions below `depth` bits for the prefixes [lo, hi) (all longer than
  // depth, all inside this block), starting from the value pushed down from above. Longer prefixes paint over
  // shorter ones.
  void paint(size_t lo, size_t hi, unsigned depth, unsigned width, uint32_t inherited, std::vector<uint32_t>& values) {
    values.assign(size_t{1} << width, inherited);
    m_short.clear();
    for (size_t i = lo; i < hi; ++i)
      if (m_prefixes[i].len <= depth + width) m_short.push_back(i);
    std::stable_sort(m_short.begin(), m_short.end(),
                     [&](size_t a, size_t b) { return m_prefixes[a].len < m_prefixes[b].len; });
    for (const size_t i : m_short) {
      const IndexedPrefix& p = m_prefixes[i];
      const size_t first = Bits(p.key, depth, width);
      const size_t count = size_t{1} << (depth + width - p.len);
      std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(first), count, p.id);
    }
  }

  // Calls onGroup(position, lo, hi) for each position below `depth` bits that prefixes longer than
  // depth + width reach into; sorted by key and then length, such prefixes form one run per position (the
  // shorter prefixes starting at that position come before them).
  template <typename OnGroup>
  void groups(size_t lo, size_t hi, unsigned depth, unsigned width, OnGroup&& onGroup) {
    size_t i = lo;
    while (i < hi) {
      if (m_prefixes[i].len <= depth + width) {
        ++i;
        continue;
      }
      const unsigned pos = Bits(m_prefixes[i].key, depth, width);
      size_t j = i + 1;
      while (j < hi && Bits(m_prefixes[j].key, depth, width) == pos) {
        assert(m_prefixes[j].len > depth + width);
        ++j;
      }
      onGroup(pos, i, j);
      i = j;
    }
  }

  // Emits the node for the 8 bits after `depth` and, after it, the nodes below it; returns its reference.
  uint32_t node(size_t lo, size_t hi, unsigned depth, uint32_t inherited) {
    std::vector<uint32_t> values;
    paint(lo, hi, depth, 8, inherited, values);
    struct Child {
      unsigned pos;
      size_t lo, hi;
    };
    std::vector<Child> children;
    groups(lo, hi, depth, 8, [&](unsigned pos, size_t a, size_t b) { children.push_back({pos, a, b}); });
    uint64_t childBits[4] = {};
    for (const Child& c : children) childBits[c.pos / 64] |= uint64_t{1} << (c.pos % 64);
    auto isChild = [&](unsigned pos) { return ((childBits[pos / 64] >> (pos % 64)) & 1) != 0; };

    // Segments: a child position alone, else a run of equal values up to the next change or child.
    std::vector<unsigned> starts;
    for (unsigned pos = 0; pos < 256; ++pos)
      if (pos == 0 || isChild(pos) || isChild(pos - 1) || values[pos] != values[pos - 1]) starts.push_back(pos);

    uint32_t ref;
    std::vector<size_t> childRefs;  // where each child's reference goes, in position order
    if (starts.size() <= FlatIndex::kListMax) {
      const size_t k = starts.size();
      const size_t startWords = (k + 3) / 4;
      const size_t at = allocate(1 + startWords + k);
      uint32_t* n = &m_arena[at];
      uint32_t childMask = 0;
      uint8_t bytes[FlatIndex::kListMax + 3];
      std::memset(bytes, 0xFF, sizeof bytes);
      for (size_t i = 0; i < k; ++i) {
        bytes[i] = static_cast<uint8_t>(starts[i]);
        if (isChild(starts[i])) {
          childMask |= 1u << i;
          childRefs.push_back(at + 1 + startWords + i);
        } else {
          n[1 + startWords + i] = values[starts[i]];
        }
      }
      n[0] = static_cast<uint32_t>(k) | childMask << 8;
      std::memcpy(n + 1, bytes, startWords * 4);
      ref = static_cast<uint32_t>(at) | FlatIndex::kList;
    } else {
      uint64_t runBits[4] = {};
      std::vector<uint32_t> runs;
      for (unsigned pos = 0; pos < 256; ++pos) {
        if (isChild(pos)) continue;
        if (runs.empty() || runs.back() != values[pos]) {
          runBits[pos / 64] |= uint64_t{1} << (pos % 64);
          runs.push_back(values[pos]);
        }
      }
      uint32_t childBefore = 0;
      uint32_t runBefore = 0;
      unsigned childCount = 0;
      unsigned runCount = 0;
      for (unsigned w = 0; w < 4; ++w) {
        childBefore |= childCount << (8 * w);
        runBefore |= runCount << (8 * w);
        childCount += detail::Popcount(childBits[w]);
        runCount += detail::Popcount(runBits[w]);
      }
      const size_t at = allocate(FlatIndex::kHeader + runs.size() + children.size());
      uint32_t* n = &m_arena[at];
      std::memcpy(n, childBits, sizeof childBits);
      std::memcpy(n + 8, runBits, sizeof runBits);
      n[16] = childBefore;
      n[17] = runBefore;
      n[18] = static_cast<uint32_t>(runs.size());
      std::copy(runs.begin(), runs.end(), n + FlatIndex::kHeader);
      for (size_t k = 0; k < children.size(); ++k) childRefs.push_back(at + FlatIndex::kHeader + runs.size() + k);
      ref = static_cast<uint32_t>(at);
    }
    for (size_t k = 0; k < children.size(); ++k) {
      const Child& c = children[k];
      const uint32_t child = node(c.lo, c.hi, depth + 8, values[c.pos]);
      m_arena[childRefs[k]] = child;  // the arena may have moved
    }
    return ref;
  }

  size_t allocate(size_t words) {
    const size_t at = m_arena.size();
    if (at + words + FlatIndex::kTail >= FlatIndex::kList) throw std::length_error("prefix index too large");
    m_arena.resize(at + words);
    return at;
  }

  const std::vector<IndexedPrefix>& m_prefixes;
  std::vector<uint32_t> m_arena = std::vector<uint32_t>(1);  // offset 0 is never a node
  std::vector<size_t> m_short;
};

std::unique_ptr<FlatIndex> FlatIndex::Build(std::vector<IndexedPrefix>& prefixes) {
  std::erase_if(prefixes, [](const IndexedPrefix& p) { return p.id == kNoValue; });
  std::sort(prefixes.begin(), prefixes.end(), [](const IndexedPrefix& a, const IndexedPrefix& b) {
    return a.key != b.key ? a.key < b.key : a.len < b.len;
  });
  std::unique_ptr<FlatIndex> index(new FlatIndex);
  index->m_frontBits = prefixes.size() < kWideFrontPrefixes ? 8 : 16;
  const unsigned width = index->m_frontBits;

  FlatIndexBuilder builder(prefixes);
  // A prefix of length 0 (a root value) covers every key: it is what the direct table starts from.
  size_t first = 0;
  uint32_t root = kNoValue;
  while (first < prefixes.size() && prefixes[first].len == 0) root = prefixes[first++].id;
  std::vector<uint32_t> values;
  builder.paint(first, prefixes.size(), 0, width, root, values);
  index->m_front.resize(values.size());
  for (size_t pos = 0; pos < values.size(); ++pos) index->m_front[pos] = {values[pos], 0};
  builder.groups(first, prefixes.size(), 0, width, [&](unsigned pos, size_t lo, size_t hi) {
    index->m_front[pos].node = builder.node(lo, hi, width, values[pos]);
  });
  builder.m_arena.resize(builder.m_arena.size() + kTail);
  index->m_arena = std::vector<uint32_t>(builder.m_arena.begin(), builder.m_arena.end());
  return index;
}

}  // namespace veltor::ptree
