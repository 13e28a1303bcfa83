#pragma once
// The child array of width K shared by the IPv4 and IPv6 prefix trees: 2^K keys, each mapped through a
// position table to a slot in first-insertion order. A slot holds a child node pointer, or, when its leaf
// flag is set, an id stored inline. Header and slots live in one allocation, so a lookup touches one block per
// level; the block is reallocated as slots are appended (at most 2^K, never removed).
//
// Slot indexes are bytes. Up to width 4 the byte 0xFF marks a key without a slot; at width 8 every byte value
// is a slot index, so a bitmap says which keys have one (320 bytes of table instead of the 544 that 16-bit
// indexes would take: the width-8 arrays are most of an IPv6 table).
//
// An array may carry an anchor: one pointer for its owner, kept just before the header (the root array of a tree
// holds the tree's lookup index there, so that nodes need no field for it, and a lookup finds it with one load
// beside the header's).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "common/ptreeindex.h"

namespace veltor::ptree {

inline constexpr uint32_t kNoValue = 0xFFFFFFFF;

template <unsigned K>
class ChildArray {
 public:
  static constexpr unsigned kWidth = K;
  static constexpr unsigned kKeys = 1u << K;
  static constexpr unsigned kNoSlot = K <= 4 ? 0xFF : 0x100;
  static_assert(K <= 4 || K == 8);

  ChildArray(const ChildArray&) = delete;
  ChildArray& operator=(const ChildArray&) = delete;

  static ChildArray* Create() { return Allocate(1, false); }
  // Frees the block only; the owner frees the children first.
  static void Destroy(ChildArray* array) {
    if (array == nullptr) return;
    void* block = array->m_anchored ? static_cast<void*>(array->anchor_word()) : array;
    array->~ChildArray();
    ::operator delete(block);
  }

  // The slot of a key, or kNoSlot.
  unsigned slot(unsigned key) const {
    if constexpr (K == 8) {
      if (!((m_present.words[key / 64] >> (key % 64)) & 1)) return kNoSlot;
    }
    return m_pos[key];
  }
  unsigned count() const { return m_count; }
  bool is_leaf(unsigned slot) const { return (m_leaf[slot / 64] >> (slot % 64)) & 1; }
  uint64_t entry(unsigned slot) const { return slots()[slot]; }
  template <typename Node>
  Node* child(unsigned slot) const {
    return reinterpret_cast<Node*>(static_cast<uintptr_t>(slots()[slot]));
  }

  void set_leaf(unsigned slot, uint32_t id) {
    m_leaf[slot / 64] |= uint64_t{1} << (slot % 64);
    slots()[slot] = id;
  }
  template <typename Node>
  void set_child(unsigned slot, Node* node) {
    m_leaf[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    slots()[slot] = reinterpret_cast<uintptr_t>(node);
  }

  // Makes room for one more slot; may move the array, so the owner passes its own pointer. Call before
  // building what goes into the slot, so that appending itself cannot fail.
  static void Reserve(ChildArray*& array) {
    if (array->m_count < array->m_capacity) return;
    Move(array, array->m_capacity * 2 < kKeys ? array->m_capacity * 2 : kKeys, array->m_anchored);
  }

  // The owner's anchored pointer, or null.
  void* anchor() const { return m_anchored ? *anchor_word() : nullptr; }
  // Sets the anchor; the first time, the array moves to make room for it. Throws std::bad_alloc.
  static void SetAnchor(ChildArray*& array, void* anchor) {
    if (!array->m_anchored) Move(array, array->m_capacity, true);
    *array->anchor_word() = anchor;
  }
  // Appends a child for a key that has no slot yet; Reserve must have made room.
  template <typename Node>
  void append_child(unsigned key, Node* node) {
    const unsigned slot = m_count++;
    m_pos[key] = static_cast<uint8_t>(slot);
    if constexpr (K == 8) m_present.words[key / 64] |= uint64_t{1} << (key % 64);
    set_child(slot, node);
  }

 private:
  explicit ChildArray(unsigned capacity) : m_capacity(capacity & 0x7FFF) {
    std::memset(m_leaf, 0, sizeof m_leaf);
    std::memset(m_pos, 0xFF, sizeof m_pos);
  }
  ~ChildArray() = default;

  // The anchor takes a whole allocation unit in front of the header, which keeps the header's alignment.
  static constexpr size_t kAnchorRoom = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static_assert(kAnchorRoom >= sizeof(void*));

  static ChildArray* Allocate(unsigned capacity, bool anchored) {
    const size_t room = anchored ? kAnchorRoom : 0;
    auto* block = static_cast<char*>(::operator new(room + sizeof(ChildArray) + capacity * sizeof(uint64_t)));
    auto* array = new (block + room) ChildArray(capacity);
    array->m_anchored = anchored;
    if (anchored) *array->anchor_word() = nullptr;
    return array;
  }
  void** anchor_word() const {
    return reinterpret_cast<void**>(reinterpret_cast<char*>(const_cast<ChildArray*>(this)) - kAnchorRoom);
  }
  // Reallocates with the given capacity (at least the count), keeping slots, tables and anchor.
  static void Move(ChildArray*& array, unsigned capacity, bool anchored) {
    ChildArray* moved = Allocate(capacity, anchored);
    std::memcpy(moved->m_leaf, array->m_leaf, sizeof m_leaf);
    std::memcpy(moved->m_pos, array->m_pos, sizeof m_pos);
    moved->m_present = array->m_present;
    std::memcpy(moved->slots(), array->slots(), array->m_count * sizeof(uint64_t));
    moved->m_count = array->m_count;
    if (anchored && array->m_anchored) *moved->anchor_word() = *array->anchor_word();
    Destroy(array);
    array = moved;
  }
  uint64_t* slots() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* slots() const { return reinterpret_cast<const uint64_t*>(this + 1); }

  static constexpr unsigned kWords = (kKeys + 63) / 64;
  struct NoBitmap {};
  struct Bitmap {
    uint64_t words[kWords] = {};
  };
  uint64_t m_leaf[kWords];  // first member: keeps the slots after the header 8-byte aligned
  [[no_unique_address]] std::conditional_t<K == 8, Bitmap, NoBitmap> m_present;
  uint8_t m_pos[kKeys];
  uint16_t m_count = 0;
  uint16_t m_capacity : 15;
  uint16_t m_anchored : 1 = 0;  // the allocation begins kAnchorRoom bytes earlier, with the anchor
};

// The steps both trees take alike. Node is a tree node type that makes this a friend: it has the value
// m_value, the narrow arrays m_a3, m_a2 and m_a1, and insert_from (an insert from the iterator's position).
struct TreeOps {
  // Continues an insert below `key` of an array, creating the array, the slot or the child as needed; a leaf on
  // the way (a collapsed tree) becomes a node again first.
  template <typename Node, unsigned K, typename Iterator>
  static void InsertIn(ChildArray<K>*& array, unsigned key, Iterator& it, unsigned id) {
    if (array == nullptr) array = ChildArray<K>::Create();
    const unsigned slot = array->slot(key);
    if (slot != ChildArray<K>::kNoSlot && !array->is_leaf(slot)) {
      array->template child<Node>(slot)->insert_from(it, id);
      return;
    }
    if (slot == ChildArray<K>::kNoSlot) ChildArray<K>::Reserve(array);
    auto node = std::make_unique<Node>();
    if (slot != ChildArray<K>::kNoSlot) node->m_value = static_cast<uint32_t>(array->entry(slot));
    node->insert_from(it, id);
    if (slot == ChildArray<K>::kNoSlot)
      array->append_child(key, node.release());
    else
      array->set_child(slot, node.release());
  }

  // The id of the longest entry for the top bits of a w-bit key in the arrays narrower than 4, or none.
  template <typename Node>
  static uint32_t NarrowMatch(const Node& node, unsigned key, unsigned w);

  // Collapses the subtree at `node`: every child without arrays becomes a leaf holding its value. When `out` is
  // given, also lists the stored prefixes, `node` standing for the first `depth` bits of `path`; the lookup
  // index is built from that list, so a collapse that builds one walks the tree once.
  template <typename Node>
  static void Collapse(Node& node, unsigned depth, Key128 path, std::vector<IndexedPrefix>* out) {
    if (out != nullptr && node.m_value != kNoValue) out->push_back({path, depth, node.m_value});
    node.for_each_array([&](auto* array) { CollapseArray<Node>(array, depth, path, out); });
  }
  template <typename Node, unsigned K>
  static void CollapseArray(ChildArray<K>* array, unsigned depth, Key128 path, std::vector<IndexedPrefix>* out) {
    if (array == nullptr) return;
    for (unsigned key = 0; key < ChildArray<K>::kKeys; ++key) {
      const auto slot = array->slot(key);
      if (slot == ChildArray<K>::kNoSlot) continue;
      const Key128 at = path | Key128{key} << (128 - depth - K);
      if (!array->is_leaf(slot)) {
        Node* child = array->template child<Node>(slot);
        if (!child->isemptynode()) {
          Collapse(*child, depth + K, at, out);
          continue;
        }
        array->set_leaf(slot, child->value());
        delete child;
      }
      if (out != nullptr) out->push_back({at, depth + K, static_cast<uint32_t>(array->entry(slot))});
    }
  }

  // The lookup index of a tree lives at its root's widest array; a tree without one is a few short prefixes
  // at most and goes without.
  template <unsigned K>
  static const FlatIndex* IndexOf(const ChildArray<K>* anchor) {
    return anchor == nullptr ? nullptr : static_cast<const FlatIndex*>(anchor->anchor());
  }
  template <unsigned K>
  static void DropIndex(ChildArray<K>*& anchor) {
    if (anchor == nullptr || anchor->anchor() == nullptr) return;
    delete static_cast<const FlatIndex*>(anchor->anchor());
    ChildArray<K>::SetAnchor(anchor, nullptr);
  }
  // collapse_leaves of a tree at `root` whose index lives at `anchor`. With an index the tree is already
  // collapsed (an insert drops it), so there is nothing to do.
  template <typename Node, unsigned K>
  static void CollapseTree(Node& root, ChildArray<K>*& anchor) {
    if (IndexOf(anchor) != nullptr) return;
    if (anchor == nullptr) {
      Collapse(root, 0, 0, nullptr);
      return;
    }
    std::vector<IndexedPrefix> prefixes;
    Collapse(root, 0, 0, &prefixes);
    std::unique_ptr<FlatIndex> index = FlatIndex::Build(prefixes);
    ChildArray<K>::SetAnchor(anchor, index.get());
    index.release();
  }
};

// The id stored for `key` in an array (a leaf's id or the child's own value), or none. Node has value().
template <typename Node, unsigned K>
inline uint32_t EntryValue(const ChildArray<K>* array, unsigned key) {
  if (array == nullptr) return kNoValue;
  const auto slot = array->slot(key);
  if (slot == ChildArray<K>::kNoSlot) return kNoValue;
  return array->is_leaf(slot) ? static_cast<uint32_t>(array->entry(slot))
                              : array->template child<Node>(slot)->value();
}

// Frees the children of the non-leaf slots, then the array.
template <typename Node, unsigned K>
void DestroyArray(ChildArray<K>*& array) {
  if (array == nullptr) return;
  for (unsigned slot = 0; slot < array->count(); ++slot)
    if (!array->is_leaf(slot)) delete array->template child<Node>(slot);
  ChildArray<K>::Destroy(array);
  array = nullptr;
}

// Debug dump lines: the position table of an array, then its entries ("Down").
template <unsigned K>
void DumpPositions(const ChildArray<K>* array, int depth) {
  if (array == nullptr) return;
  std::printf("%*s%luB: ", depth, "", static_cast<unsigned long>(K));
  for (unsigned key = 0; key < ChildArray<K>::kKeys; ++key) {
    const auto slot = array->slot(key);
    if (slot == ChildArray<K>::kNoSlot)
      std::printf(". ");
    else
      std::printf("%u ", static_cast<unsigned>(slot));
  }
  std::printf("\n");
}

template <typename Node, unsigned K>
void DumpEntries(const ChildArray<K>* array, int depth) {
  if (array == nullptr) return;
  std::printf("%*sDown %lu: ", depth, "", static_cast<unsigned long>(K));
  for (unsigned key = 0; key < ChildArray<K>::kKeys; ++key) {
    const auto slot = array->slot(key);
    if (slot == ChildArray<K>::kNoSlot) continue;
    if (array->is_leaf(slot))
      std::printf("DATA NODE value=%u ", static_cast<unsigned>(array->entry(slot)));
    else
      array->template child<Node>(slot)->debugdump(depth + 1);
  }
  std::printf("\n");
}

// One lookup step through the entry for `key`: a leaf ends the walk with its id (when it holds one), a child
// becomes the node to go on from. False when the walk ends.
template <typename Node, unsigned K>
inline bool Follow(const ChildArray<K>* array, unsigned key, uint32_t& best, const Node*& node) {
  if (array == nullptr) return false;
  const unsigned slot = array->slot(key);
  if (slot == ChildArray<K>::kNoSlot) return false;
  if (array->is_leaf(slot)) {
    const auto id = static_cast<uint32_t>(array->entry(slot));
    if (id != kNoValue) best = id;
    return false;
  }
  node = array->template child<Node>(slot);
  return true;
}

// A node's arrays, widest first, handled alike.
template <typename Node, typename... Arrays>
void DestroyArrays(Arrays*&... arrays) {
  (DestroyArray<Node>(arrays), ...);
}
// The position lines of every present array, then their entry lines.
template <typename Node, typename... Arrays>
void DumpArrays(int depth, const Arrays*... arrays) {
  (DumpPositions(arrays, depth), ...);
  (DumpEntries<Node>(arrays, depth), ...);
}

template <typename Node>
uint32_t TreeOps::NarrowMatch(const Node& node, unsigned key, unsigned w) {
  uint32_t id = kNoValue;
  if (w >= 3) id = EntryValue<Node>(node.m_a3, key >> (w - 3));
  if (id == kNoValue && w >= 2) id = EntryValue<Node>(node.m_a2, key >> (w - 2));
  if (id == kNoValue) id = EntryValue<Node>(node.m_a1, key >> (w - 1));
  return id;
}

}  // namespace veltor::ptree
