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

// A stretch of positions of a node, up to the next one's start: either the value of the longest prefix that
// covers it, or a single position with longer prefixes below it, the prefixes [lo, hi), which go into a child
// node that starts from `value`.
struct Segment {
  unsigned start;
  bool child;
  uint32_t value;
  size_t lo = 0;
  size_t hi = 0;
};

}  // namespace

class FlatIndexBuilder {
 public:
  explicit FlatIndexBuilder(const std::vector<IndexedPrefix>& prefixes) : m_prefixes(prefixes) {}

  // The segments of the 2^width positions after the first `depth` key bits, for the prefixes [lo, hi) (all
  // longer than depth, all inside this block), starting from the value pushed down from above. The prefixes are
  // sorted by key, then length, so that one that contains another comes first: a sweep with a stack of the
  // prefixes still open yields the value of every stretch.
  void segments(size_t lo, size_t hi, unsigned depth, unsigned width, uint32_t inherited,
                std::vector<Segment>& out) {
    out.clear();
    m_open.clear();
    size_t at = 0;
    auto current = [&] { return m_open.empty() ? inherited : m_open.back().second; };
    auto leaf = [&](size_t start, uint32_t value) {
      if (out.empty() || out.back().child || out.back().value != value)
        out.push_back({static_cast<unsigned>(start), false, value});
    };
    // Emits the stretches up to `to`, closing the prefixes that end on the way.
    auto advance = [&](size_t to) {
      while (!m_open.empty() && m_open.back().first <= to) {
        if (at < m_open.back().first) {
          leaf(at, m_open.back().second);
          at = m_open.back().first;
        }
        m_open.pop_back();
      }
      if (at < to) {
        leaf(at, current());
        at = to;
      }
    };
    const unsigned end = depth + width;
    for (size_t i = lo; i < hi;) {
      const IndexedPrefix& p = m_prefixes[i];
      const size_t start = Bits(p.key, depth, width);
      advance(start);
      if (p.len <= end) {
        m_open.emplace_back(start + (size_t{1} << (end - p.len)), p.id);
        ++i;
        continue;
      }
      // The prefixes reaching below this position follow one another, after the shorter ones that start here.
      size_t j = i + 1;
      while (j < hi && Bits(m_prefixes[j].key, depth, width) == start) {
        assert(m_prefixes[j].len > end);
        ++j;
      }
      out.push_back({static_cast<unsigned>(start), true, current(), i, j});
      at = start + 1;
      i = j;
    }
    advance(size_t{1} << width);
  }

  // Emits the node for the key bits after `depth` and, after it, the nodes below it; returns its reference.
  uint32_t node(size_t lo, size_t hi, unsigned depth, uint32_t inherited) {
    std::vector<Segment> segs;
    segments(lo, hi, depth, 8, inherited, segs);
    const bool hasChild = std::any_of(segs.begin(), segs.end(), [](const Segment& s) { return s.child; });
    uint32_t ref;
    unsigned width = 8;
    if (hasChild && depth + 16 <= 128) {
      // A node whose children hold few prefixes takes 16 bits at once, one level less for the keys below it.
      std::vector<Segment> wide;
      segments(lo, hi, depth, 16, inherited, wide);
      if (wide.size() <= FlatIndex::kWideMax) {
        segs.swap(wide);
        width = 16;
      }
    }
    std::vector<size_t> childRefs;  // where each child's reference goes, in position order
    if (width == 16)
      ref = list(segs, 2, FlatIndex::kWide, childRefs);
    else if (segs.size() <= FlatIndex::kListMax)
      ref = list(segs, 1, FlatIndex::kList, childRefs);
    else
      ref = bitmap(segs, childRefs);
    size_t k = 0;
    for (const Segment& s : segs) {
      if (!s.child) continue;
      const uint32_t child = node(s.lo, s.hi, depth + width, s.value);
      m_arena[childRefs[k++]] = child;  // the arena may have moved
    }
    return ref;
  }

  // List form: the count and child mask, the first positions of `bytes` each, the entries.
  uint32_t list(const std::vector<Segment>& segs, size_t bytes, uint32_t tag, std::vector<size_t>& childRefs) {
    const size_t k = segs.size();
    const size_t startWords = (k * bytes + 3) / 4;
    const size_t at = allocate(1 + startWords + k);
    uint32_t* n = &m_arena[at];
    uint32_t childMask = 0;
    uint8_t starts[2 * FlatIndex::kListMax + 3];
    std::memset(starts, 0xFF, sizeof starts);
    for (size_t i = 0; i < k; ++i) {
      if (bytes == 1) {
        starts[i] = static_cast<uint8_t>(segs[i].start);
      } else {
        const auto start = static_cast<uint16_t>(segs[i].start);
        std::memcpy(starts + 2 * i, &start, 2);
      }
      if (segs[i].child) {
        childMask |= 1u << i;
        childRefs.push_back(at + 1 + startWords + i);
      } else {
        n[1 + startWords + i] = segs[i].value;
      }
    }
    n[0] = static_cast<uint32_t>(k) | childMask << 8;
    std::memcpy(n + 1, starts, startWords * 4);
    return static_cast<uint32_t>(at) | tag;
  }

  // Bitmap form: its runs go on past children, so a run starts at a leaf segment whose value differs from the
  // last leaf segment's.
  uint32_t bitmap(const std::vector<Segment>& segs, std::vector<size_t>& childRefs) {
    uint64_t childBits[4] = {};
    uint64_t runBits[4] = {};
    std::vector<uint32_t> runs;
    size_t children = 0;
    for (const Segment& s : segs) {
      if (s.child) {
        childBits[s.start / 64] |= uint64_t{1} << (s.start % 64);
        ++children;
      } else if (runs.empty() || runs.back() != s.value) {
        runBits[s.start / 64] |= uint64_t{1} << (s.start % 64);
        runs.push_back(s.value);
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
    const size_t at = allocate(FlatIndex::kHeader + runs.size() + children);
    uint32_t* n = &m_arena[at];
    std::memcpy(n, childBits, sizeof childBits);
    std::memcpy(n + 8, runBits, sizeof runBits);
    n[16] = childBefore;
    n[17] = runBefore;
    n[18] = static_cast<uint32_t>(runs.size());
    std::copy(runs.begin(), runs.end(), n + FlatIndex::kHeader);
    for (size_t k = 0; k < children; ++k) childRefs.push_back(at + FlatIndex::kHeader + runs.size() + k);
    return static_cast<uint32_t>(at);
  }

  size_t allocate(size_t words) {
    const size_t at = m_arena.size();
    if (at + words + FlatIndex::kTail > FlatIndex::kOffset) throw std::length_error("prefix index too large");
    m_arena.resize(at + words);
    return at;
  }

  const std::vector<IndexedPrefix>& m_prefixes;
  std::vector<uint32_t> m_arena = std::vector<uint32_t>(1);  // offset 0 is never a node
  std::vector<std::pair<size_t, uint32_t>> m_open;           // (end, id) of the prefixes a sweep is inside
};

std::unique_ptr<FlatIndex> FlatIndex::Build(std::vector<IndexedPrefix>& prefixes) {
  std::erase_if(prefixes, [](const IndexedPrefix& p) { return p.id == kNoValue; });
  // A tree lists its prefixes in this order already where all of them run through the widest arrays.
  auto before = [](const IndexedPrefix& a, const IndexedPrefix& b) {
    return a.key != b.key ? a.key < b.key : a.len < b.len;
  };
  if (!std::is_sorted(prefixes.begin(), prefixes.end(), before)) std::sort(prefixes.begin(), prefixes.end(), before);
  std::unique_ptr<FlatIndex> index(new FlatIndex);
  index->m_frontBits = prefixes.size() < kWideFrontPrefixes ? 8 : 16;
  const unsigned width = index->m_frontBits;

  FlatIndexBuilder builder(prefixes);
  // A prefix of length 0 (a root value) covers every key: it is what the direct table starts from.
  size_t first = 0;
  uint32_t root = kNoValue;
  while (first < prefixes.size() && prefixes[first].len == 0) root = prefixes[first++].id;
  std::vector<Segment> segs;
  builder.segments(first, prefixes.size(), 0, width, root, segs);
  index->m_front.resize(size_t{1} << width);
  for (size_t i = 0; i < segs.size(); ++i) {
    const size_t end = i + 1 < segs.size() ? segs[i + 1].start : index->m_front.size();
    for (size_t pos = segs[i].start; pos < end; ++pos) index->m_front[pos] = {segs[i].value, 0};
  }
  for (const Segment& s : segs)
    if (s.child) index->m_front[s.start].node = builder.node(s.lo, s.hi, width, s.value);
  builder.m_arena.resize(builder.m_arena.size() + kTail);
  index->m_arena = std::vector<uint32_t>(builder.m_arena.begin(), builder.m_arena.end());
  return index;
}

}  // namespace veltor::ptree
