/*
 * Stores and looks up IPv4 prefixes four bits at a time, and parses the texts they come from. An
 * insert drops the flat index and descends to the node or narrow array where the prefix ends. A
 * lookup uses the index for a whole address when there is one, and otherwise walks the nodes,
 * remembering the latest match.
 */
#include "common/ftrie.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

using veltor::ptree::kNoValue;
using veltor::ptree::TreeOps;

using Node4 = ptreearray_node_4_t;

ptreearray_node_4_t::~ptreearray_node_4_t() {
  // The index is reached through m_a4, so it has to go before the arrays are destroyed.
  TreeOps::DropIndex(m_a4);
  veltor::ptree::DestroyArrays<Node4>(m_a4, m_a3, m_a2, m_a1);
}

void ptreearray_node_4_t::insert(bits32_t::iterator& it, unsigned id) {
  // Position plus remaining is the string's full length; checking it first leaves the tree and its
  // index untouched on a throw.
  if (it.position() + it.remaining_bits() > 32) throw std::domain_error("IPv4 prefix longer than 32 bits");
  // Lookups prefer the index to the nodes, so a stale one would hide the new id.
  TreeOps::DropIndex(m_a4);
  insert_from(it, id);
}

void ptreearray_node_4_t::insert_from(bits32_t::iterator& it, unsigned id) {
  const uint64_t r = it.remaining_bits();
  // The prefix ends at this node; a zero-length prefix ends at the root.
  if (r == 0) {
    m_value = id;
    return;
  }
  // A 22-bit prefix takes five strides of 4 and a last one of 2, which goes into m_a2.
  const unsigned w = r < 4 ? static_cast<unsigned>(r) : 4;
  const unsigned key = it.take(w);
  switch (w) {
    case 4: TreeOps::InsertIn<Node4>(m_a4, key, it, id); break;
    case 3: TreeOps::InsertIn<Node4>(m_a3, key, it, id); break;
    case 2: TreeOps::InsertIn<Node4>(m_a2, key, it, id); break;
    default: TreeOps::InsertIn<Node4>(m_a1, key, it, id); break;
  }
}

unsigned ptreearray_node_4_t::longest_match(bits32_t::iterator& it, unsigned dflt) const {
  if (const auto* index = TreeOps::IndexOf(m_a4); index != nullptr && it.position() == 0 && it.remaining_bits() == 32) {
    // The index takes 128-bit keys, so the 32 address bits are shifted to the top.
    const uint32_t id = index->match(veltor::ptree::Key128{it.string().value} << 96);
    it.finish();
    return id == kNoValue ? dflt : id;
  }
  // Every stored prefix met on the way is longer than the ones before it, so the last one seen wins.
  uint32_t best = kNoValue;
  const Node4* node = this;
  for (;;) {
    if (node->m_value != kNoValue) best = node->m_value;
    const uint64_t r = it.remaining_bits();
    if (r == 0 || it.position() >= 32) break;
    const unsigned w = r < 4 ? static_cast<unsigned>(r) : 4;
    const unsigned key = it.take(w);
    if (node->m_a3 != nullptr || node->m_a2 != nullptr || node->m_a1 != nullptr) {
      // Narrow matches cover at most three bits of this stride, so they are recorded before Follow
      // can find something longer. For the key 1011, a stored 101 matches here.
      const uint32_t id = TreeOps::NarrowMatch(*node, key, w);
      if (id != kNoValue) best = id;
    }
    // With fewer than 4 bits left there is no full index into the 16-way array.
    if (w < 4 || !veltor::ptree::Follow(node->m_a4, key, best, node)) break;
  }
  return best == kNoValue ? dflt : best;
}

unsigned ptreearray_node_4_t::longest_match(const char* text) const {
  uint32_t addr;
  if (text == nullptr || !veltor::ptree::ParseIPv4(text, addr)) return kNoValue;
  // The iterator keeps a pointer to the key, so the key must be a named local that outlives it.
  bits32_t key{32, addr};
  bits32_t::iterator it(key);
  return longest_match(it, m_value);
}

void ptreearray_node_4_t::collapse_leaves() { TreeOps::CollapseTree(*this, m_a4); }

bool ptreearray_node_4_t::isemptynode() const {
  return m_a4 == nullptr && m_a3 == nullptr && m_a2 == nullptr && m_a1 == nullptr;
}

void ptreearray_node_4_t::debugdump(int depth) const {
  std::printf("\n");
  if (isemptynode()) std::printf("EMPTY LEAF NODE\n size=%lu", static_cast<unsigned long>(sizeof(*this)));
  if (m_value != kNoValue) std::printf("VALUE = %d\n", static_cast<int>(m_value));
  veltor::ptree::DumpArrays<Node4>(depth, m_a4, m_a3, m_a2, m_a1);
}

namespace veltor::ptree {

namespace {

// isspace is undefined for negative char values other than EOF, hence the cast.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number of at least one digit and at most `max` at text[pos]; returns the position after it,
// or 0 when there is none.
size_t ReadNumber(std::string_view text, size_t pos, unsigned max, unsigned& out) {
  // Zero is free to mean failure because a success ends after at least one digit.
  if (pos >= text.size() || !IsDigit(text[pos])) return 0;
  unsigned n = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    n = n * 10 + static_cast<unsigned>(text[pos] - '0');
    // Tested after each digit, so a long run of digits stops before n can overflow with limits
    // such as 255. Leading zeros are accepted and stay decimal: "010" is 10.
    if (n > max) return 0;
  }
  out = n;
  return pos;
}

}  // namespace

size_t ReadDottedQuad(std::string_view text, uint32_t& addr) {
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return 0;
      ++pos;
    }
    unsigned byte;
    pos = ReadNumber(text, pos, 255, byte);
    if (pos == 0) return 0;
    a = a << 8 | byte;
  }
  addr = a;
  return pos;
}

bool ParseIPv4(std::string_view text, uint32_t& addr) {
  size_t pos = ReadDottedQuad(text, addr);
  if (pos == 0) return false;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos == text.size();
}

size_t ReadPrefix4(std::string_view text, uint32_t& addr, unsigned& len) {
  uint32_t a;
  size_t pos = ReadDottedQuad(text, a);
  if (pos == 0 || pos >= text.size() || text[pos] != '/') return 0;
  pos = ReadNumber(text, pos + 1, 32, len);
  if (pos != 0) addr = a;
  return pos;
}

bool ReadLength(std::string_view text, unsigned max, unsigned& len) {
  // The emptiness test is needed because ReadNumber's failure value 0 would equal an empty text's
  // size. For "24x" it returns 2, not 3, so the result is false although len is already 24.
  return !text.empty() && ReadNumber(text, 0, max, len) == text.size();
}

}  // namespace veltor::ptree
