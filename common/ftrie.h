#pragma once
// Multibit prefix tree for IPv4: each node consumes 4 key bits through a width-4 child array; prefixes that end
// inside a stride sit in width-3, -2 or -1 arrays whose children are terminal. Every stored prefix carries a
// 32-bit id (0xFFFFFFFF reads as none). Built by one thread; afterwards any number of threads may look up as
// long as nobody inserts or collapses. Collapsing also builds a flat lookup index of the whole tree
// (common/ptreeindex.h) that whole-address lookups use in place of the walk; an insert drops it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bitstring.h"
#include "common/ptreearray.h"

class ptreearray_node_4_t {
 public:
  ptreearray_node_4_t() = default;
  ~ptreearray_node_4_t();
  ptreearray_node_4_t(const ptreearray_node_4_t&) = delete;
  ptreearray_node_4_t& operator=(const ptreearray_node_4_t&) = delete;

  // Stores id for the prefix of the iterator's bit string from its position on (an earlier id for the same
  // prefix is replaced); the iterator is advanced. Works on a collapsed tree too: a leaf on the way becomes a
  // node again. Throws std::domain_error for a bit string longer than 32 bits, std::bad_alloc on allocation
  // failure (the tree stays consistent).
  void insert(bits32_t::iterator& it, unsigned id);
  // The id of the longest stored prefix covering the key (a full 32-bit string), or dflt. Allocates nothing.
  unsigned longest_match(bits32_t::iterator& it, unsigned dflt) const;
  // The key read from a dotted IPv4 text ("%d.%d.%d.%d", numbers 0 to 255, blanks around allowed); 0xFFFFFFFF
  // when the text is not such an address.
  unsigned longest_match(const char* text) const;
  // Turns terminal children into leaf entries throughout the subtree and builds the lookup index; lookups are
  // unchanged, only faster. Throws std::bad_alloc (the tree stays consistent, maybe not fully collapsed, and
  // without an index).
  void collapse_leaves();
  // True when the node has no arrays, whatever its value.
  bool isemptynode() const;
  // Prints the subtree to standard output.
  void debugdump(int depth) const;

  uint32_t value() const { return m_value; }

 private:
  friend struct veltor::ptree::TreeOps;

  void insert_from(bits32_t::iterator& it, unsigned id);
  template <typename F>
  void for_each_array(F&& f) const {
    f(m_a4); f(m_a3); f(m_a2); f(m_a1);
  }

  uint32_t m_value = veltor::ptree::kNoValue;
  veltor::ptree::ChildArray<4>* m_a4 = nullptr;
  veltor::ptree::ChildArray<3>* m_a3 = nullptr;
  veltor::ptree::ChildArray<2>* m_a2 = nullptr;
  veltor::ptree::ChildArray<1>* m_a1 = nullptr;
};

namespace veltor::ptree {

// Text forms of IPv4 addresses and prefixes: decimal numbers without sign, bytes 0 to 255, lengths 0 to 32.
// Reads "a.b.c.d" at the start of `text` (blanks before it skipped) into `addr`, first number in the top byte.
// Returns the number of characters read, 0 when the text does not begin with such an address.
size_t ReadDottedQuad(std::string_view text, uint32_t& addr);
// True when the whole text, blanks around it aside, is such an address.
bool ParseIPv4(std::string_view text, uint32_t& addr);
// Reads "a.b.c.d/len" at the start of `text`; returns the characters read, or 0.
size_t ReadPrefix4(std::string_view text, uint32_t& addr, unsigned& len);
// True when the whole text is a decimal number (digits only) of at most `max`.
bool ReadLength(std::string_view text, unsigned max, unsigned& len);

}  // namespace veltor::ptree
