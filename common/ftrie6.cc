/*
 * Stores and looks up IPv6 prefixes by recursion over nodes: an insert spends its bits in strides
 * of 8, then 4, then the last 1 to 3, and a lookup retraces those strides while remembering the
 * last id seen. The root's width-8 array also anchors the index that answers whole addresses
 * without the walk.
 */
#include "common/ftrie6.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

using veltor::ptree::ChildArray;
using veltor::ptree::kNoValue;
using veltor::ptree::TreeOps;

using Node5 = ptreearray_node_5_t;

ptreearray_node_5_t::~ptreearray_node_5_t() {
  // Goes first because the anchor lies in the block of m_a8, and destroying the array frees that
  // block without the index.
  TreeOps::DropIndex(m_a8);
  veltor::ptree::DestroyArrays<Node5>(m_a8, m_a4, m_a3, m_a2, m_a1);
}

void ptreearray_node_5_t::insert(bits128_t::iterator& it, unsigned id) {
  // Checked before the index is dropped, so a rejected insert leaves tree and index as they were.
  if (it.position() + it.remaining_bits() > 128) throw std::domain_error("IPv6 prefix longer than 128 bits");
  TreeOps::DropIndex(m_a8);
  insert_from(it, id);
}

void ptreearray_node_5_t::insert_from(bits128_t::iterator& it, unsigned id) {
  const uint64_t r = it.remaining_bits();
  if (r == 0) {
    m_value = id;
    return;
  }
  // A /47 takes five strides of 8, then 4, then 3, so it ends in the m_a3 of a width-4 child.
  const unsigned w = r >= 8 ? 8 : r >= 4 ? 4 : static_cast<unsigned>(r);
  const unsigned key = it.take(w);
  switch (w) {
    case 8: TreeOps::InsertIn<Node5>(m_a8, key, it, id); break;
    case 4: TreeOps::InsertIn<Node5>(m_a4, key, it, id); break;
    case 3: TreeOps::InsertIn<Node5>(m_a3, key, it, id); break;
    case 2: TreeOps::InsertIn<Node5>(m_a2, key, it, id); break;
    default: TreeOps::InsertIn<Node5>(m_a1, key, it, id); break;
  }
}

uint32_t ptreearray_node_5_t::substride_match(unsigned key8) const {
  if (m_a4 != nullptr) {
    const auto slot = m_a4->slot(key8 >> 4);
    if (slot != ChildArray<4>::kNoSlot) {
      if (m_a4->is_leaf(slot)) return static_cast<uint32_t>(m_a4->entry(slot));
      // A width-4 child only ever holds prefixes ending less than 4 bits below it.
      const Node5* child = m_a4->child<Node5>(slot);
      // For key8 0xB6 the child is at 0xB and the low bits 0110 are tried as 011, 01 and 0, that
      // is lengths 7, 6 and 5; the child's own value is length 4.
      const uint32_t id = TreeOps::NarrowMatch(*child, key8 & 0xF, 4);
      if (id != kNoValue) return id;
      if (child->m_value != kNoValue) return child->m_value;
    }
  }
  if (m_a3 == nullptr && m_a2 == nullptr && m_a1 == nullptr) return kNoValue;
  return TreeOps::NarrowMatch(*this, key8, 8);
}

unsigned ptreearray_node_5_t::longest_match(bits128_t::iterator& it, unsigned dflt) const {
  if (const auto* index = TreeOps::IndexOf(m_a8);
      index != nullptr && it.position() == 0 && it.remaining_bits() == 128) {
    const bits128_t& key = it.string();
    // Widened before the shift, as shifting a 64-bit value by 64 is undefined.
    const uint32_t id = index->match(veltor::ptree::Key128{key.high} << 64 | key.low);
    it.finish();
    return id == kNoValue ? dflt : id;
  }
  // Every stored prefix met on the way is longer than the ones before it, so the last one seen wins.
  uint32_t best = kNoValue;
  const Node5* node = this;
  for (;;) {
    if (node->m_value != kNoValue) best = node->m_value;
    const uint64_t r = it.remaining_bits();
    if (r == 0 || it.position() >= 128) break;
    if (r >= 8) {
      const unsigned key = it.take(8);
      if (node->m_a4 != nullptr || node->m_a3 != nullptr || node->m_a2 != nullptr || node->m_a1 != nullptr) {
        const uint32_t id = node->substride_match(key);
        if (id != kNoValue) best = id;
      }
      // Comes after the substride match because an entry here is a full 8 bits long and must
      // override it.
      if (!veltor::ptree::Follow(node->m_a8, key, best, node)) break;
      continue;
    }
    // Only a key that is not a whole address ends in a part of a stride.
    const unsigned w = r < 4 ? static_cast<unsigned>(r) : 4;
    const unsigned key = it.take(w);
    const uint32_t id = TreeOps::NarrowMatch(*node, key, w);
    if (id != kNoValue) best = id;
    // With 6 bits left, this pass takes 4 and the next matches the last 2 in the child.
    if (w < 4 || !veltor::ptree::Follow(node->m_a4, key, best, node)) break;
  }
  return best == kNoValue ? dflt : best;
}

// If building the index throws, lookups go on walking the tree, whose leaves already hold their
// ids.
void ptreearray_node_5_t::collapse_leaves() { TreeOps::CollapseTree(*this, m_a8); }

// Ignores m_value: a node with just an id counts as empty, which lets collapsing turn it into a
// leaf.
bool ptreearray_node_5_t::isemptynode() const {
  return m_a8 == nullptr && m_a4 == nullptr && m_a3 == nullptr && m_a2 == nullptr && m_a1 == nullptr;
}

void ptreearray_node_5_t::debugdump(int depth) const {
  std::printf("\n");
  if (isemptynode()) std::printf("EMPTY LEAF NODE v6\n size=%lu\n", static_cast<unsigned long>(sizeof(*this)));
  if (m_value != kNoValue) std::printf("VALUE = %u\n", m_value);
  veltor::ptree::DumpArrays<Node5>(depth, m_a8, m_a4, m_a3, m_a2, m_a1);
}
