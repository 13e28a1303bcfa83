#pragma once
// Multibit prefix tree for IPv6: a node consumes 8 key bits through a width-8 child array where an entry
// exists, else 4 through a width-4 array; prefixes that end inside a stride sit in width-4 children (which may
// hold width-3, -2 and -1 arrays) or in the node's own narrower arrays. Every stored prefix carries a 32-bit id
// (0xFFFFFFFF reads as none). Built by one thread; afterwards any number of threads may look up as long as
// nobody inserts or collapses. As in the IPv4 tree, collapsing builds a lookup index and an insert drops it.

#include <cstdint>

#include "common/bitstring.h"
#include "common/ptreearray.h"

class ptreearray_node_5_t {
 public:
  ptreearray_node_5_t() = default;
  ~ptreearray_node_5_t();
  ptreearray_node_5_t(const ptreearray_node_5_t&) = delete;
  ptreearray_node_5_t& operator=(const ptreearray_node_5_t&) = delete;

  // As ptreearray_node_4_t::insert, for bit strings of at most 128 bits.
  void insert(bits128_t::iterator& it, unsigned id);
  // The id of the longest stored prefix covering the key (a full 128-bit string), or dflt. Allocates nothing.
  unsigned longest_match(bits128_t::iterator& it, unsigned dflt) const;
  void collapse_leaves();
  bool isemptynode() const;
  void debugdump(int depth) const;

  uint32_t value() const { return m_value; }

 private:
  friend struct veltor::ptree::TreeOps;

  void insert_from(bits128_t::iterator& it, unsigned id);
  template <typename F>
  void for_each_array(F&& f) const {
    f(m_a8); f(m_a4); f(m_a3); f(m_a2); f(m_a1);
  }
  // The longest prefix ending 1 to 7 bits into the 8-bit stride `key8`: in the width-4 child for its top four
  // bits (and that child's narrower arrays), else in this node's narrower arrays.
  uint32_t substride_match(unsigned key8) const;

  uint32_t m_value = veltor::ptree::kNoValue;
  veltor::ptree::ChildArray<8>* m_a8 = nullptr;
  veltor::ptree::ChildArray<4>* m_a4 = nullptr;
  veltor::ptree::ChildArray<3>* m_a3 = nullptr;
  veltor::ptree::ChildArray<2>* m_a2 = nullptr;
  veltor::ptree::ChildArray<1>* m_a1 = nullptr;
};
