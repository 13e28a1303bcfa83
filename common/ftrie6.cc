#include "common/ftrie6.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

using veltor::ptree::ChildArray;
using veltor::ptree::kNoValue;

using Node5 = ptreearray_node_5_t;

ptreearray_node_5_t::~ptreearray_node_5_t() {
  veltor::ptree::DestroyArray<Node5>(m_a8);
  veltor::ptree::DestroyArray<Node5>(m_a4);
  veltor::ptree::DestroyArray<Node5>(m_a3);
  veltor::ptree::DestroyArray<Node5>(m_a2);
  veltor::ptree::DestroyArray<Node5>(m_a1);
}

void ptreearray_node_5_t::insert(bits128_t::iterator& it, unsigned id) {
  if (it.position() + it.remaining_bits() > 128) throw std::domain_error("IPv6 prefix longer than 128 bits");
  insert_from(it, id);
}

void ptreearray_node_5_t::insert_from(bits128_t::iterator& it, unsigned id) {
  const uint64_t r = it.remaining_bits();
  if (r == 0) {
    m_value = id;
    return;
  }
  const unsigned w = r >= 8 ? 8 : r >= 4 ? 4 : static_cast<unsigned>(r);
  const unsigned key = it.take(w);
  switch (w) {
    case 8: insert_in(m_a8, key, it, id); break;
    case 4: insert_in(m_a4, key, it, id); break;
    case 3: insert_in(m_a3, key, it, id); break;
    case 2: insert_in(m_a2, key, it, id); break;
    default: insert_in(m_a1, key, it, id); break;
  }
}

template <unsigned K>
void ptreearray_node_5_t::insert_in(ChildArray<K>*& array, unsigned key, bits128_t::iterator& it, unsigned id) {
  if (array == nullptr) array = ChildArray<K>::Create();
  const auto slot = array->slot(key);
  if (slot != ChildArray<K>::kNoSlot) {
    if (!array->is_leaf(slot)) {
      array->template child<Node5>(slot)->insert_from(it, id);
      return;
    }
    // A collapsed terminal prefix: give it its node back before going below it.
    auto node = std::make_unique<Node5>();
    node->m_value = static_cast<uint32_t>(array->entry(slot));
    node->insert_from(it, id);
    array->set_child(slot, node.release());
    return;
  }
  ChildArray<K>::Reserve(array);
  auto node = std::make_unique<Node5>();
  node->insert_from(it, id);
  array->append_child(key, node.release());
}

uint32_t ptreearray_node_5_t::narrow_match(unsigned key, unsigned w) const {
  uint32_t id = kNoValue;
  if (w >= 3) id = veltor::ptree::EntryValue<Node5>(m_a3, key >> (w - 3));
  if (id == kNoValue && w >= 2) id = veltor::ptree::EntryValue<Node5>(m_a2, key >> (w - 2));
  if (id == kNoValue) id = veltor::ptree::EntryValue<Node5>(m_a1, key >> (w - 1));
  return id;
}

uint32_t ptreearray_node_5_t::substride_match(unsigned key8) const {
  if (m_a4 != nullptr) {
    const auto slot = m_a4->slot(key8 >> 4);
    if (slot != ChildArray<4>::kNoSlot) {
      if (m_a4->is_leaf(slot)) return static_cast<uint32_t>(m_a4->entry(slot));
      // A width-4 child only ever holds prefixes ending less than 4 bits below it.
      const Node5* child = m_a4->child<Node5>(slot);
      const uint32_t id = child->narrow_match(key8 & 0xF, 4);
      if (id != kNoValue) return id;
      if (child->m_value != kNoValue) return child->m_value;
    }
  }
  if (m_a3 == nullptr && m_a2 == nullptr && m_a1 == nullptr) return kNoValue;
  return narrow_match(key8, 8);
}

unsigned ptreearray_node_5_t::longest_match(bits128_t::iterator& it, unsigned dflt) const {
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
      const ChildArray<8>* a8 = node->m_a8;
      if (a8 == nullptr) break;
      const auto slot = a8->slot(key);
      if (slot == ChildArray<8>::kNoSlot) break;
      if (a8->is_leaf(slot)) {
        const auto id = static_cast<uint32_t>(a8->entry(slot));
        if (id != kNoValue) best = id;
        break;
      }
      node = a8->child<Node5>(slot);
      continue;
    }
    // Only a key that is not a whole address ends in a part of a stride.
    const unsigned w = r < 4 ? static_cast<unsigned>(r) : 4;
    const unsigned key = it.take(w);
    const uint32_t id = node->narrow_match(key, w);
    if (id != kNoValue) best = id;
    const ChildArray<4>* a4 = node->m_a4;
    if (w < 4 || a4 == nullptr) break;
    const auto slot = a4->slot(key);
    if (slot == ChildArray<4>::kNoSlot) break;
    if (a4->is_leaf(slot)) {
      const auto leaf = static_cast<uint32_t>(a4->entry(slot));
      if (leaf != kNoValue) best = leaf;
      break;
    }
    node = a4->child<Node5>(slot);
  }
  return best == kNoValue ? dflt : best;
}

void ptreearray_node_5_t::collapse_leaves() {
  veltor::ptree::CollapseArray<Node5>(m_a8);
  veltor::ptree::CollapseArray<Node5>(m_a4);
  veltor::ptree::CollapseArray<Node5>(m_a3);
  veltor::ptree::CollapseArray<Node5>(m_a2);
  veltor::ptree::CollapseArray<Node5>(m_a1);
}

bool ptreearray_node_5_t::isemptynode() const {
  return m_a8 == nullptr && m_a4 == nullptr && m_a3 == nullptr && m_a2 == nullptr && m_a1 == nullptr;
}

void ptreearray_node_5_t::debugdump(int depth) const {
  std::printf("\n");
  if (isemptynode()) std::printf("EMPTY LEAF NODE v6\n size=%lu\n", static_cast<unsigned long>(sizeof(*this)));
  if (m_value != kNoValue) std::printf("VALUE = %u\n", m_value);
  veltor::ptree::DumpPositions(m_a8, depth);
  veltor::ptree::DumpPositions(m_a4, depth);
  veltor::ptree::DumpPositions(m_a3, depth);
  veltor::ptree::DumpPositions(m_a2, depth);
  veltor::ptree::DumpPositions(m_a1, depth);
  veltor::ptree::DumpEntries<Node5>(m_a8, depth);
  veltor::ptree::DumpEntries<Node5>(m_a4, depth);
  veltor::ptree::DumpEntries<Node5>(m_a3, depth);
  veltor::ptree::DumpEntries<Node5>(m_a2, depth);
  veltor::ptree::DumpEntries<Node5>(m_a1, depth);
}
