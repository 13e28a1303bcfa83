#pragma once
// The flow stages' table of flows by key: one open-addressing index of (key hash, flow) slots, probed
// linearly from the hash's high bits (the shards select flows by its low bits, so those are alike within
// one shard). A lookup compares the stored hash before the key bytes and touches no flow but the match; the
// index allocates only when it grows, never per flow. Removal shifts the following slots back, so no
// tombstones build up. One thread at a time.
//
// `Flow` has `uint32_t keyhash` and a NUL-terminated `char key[]`, neither changed while the flow is indexed.

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

namespace veltor::packetpipe {

template <class Flow>
class FlowIndex {
 public:
  FlowIndex() { Resize(kInitialSlots); }

  // The flow of `key`, whose flow-key hash is `hash`, or null.
  Flow* Find(uint32_t hash, std::string_view key) const {
    return FindIf(hash, [key](const Flow* f) {
      return std::memcmp(f->key, key.data(), key.size()) == 0 && f->key[key.size()] == '\0';
    });
  }

  // The flow with hash `hash` for which `match(flow)` holds, or null: for owners that compare something
  // cheaper than the key text that names the same flow.
  template <class Match>
  Flow* FindIf(uint32_t hash, Match match) const {
    for (size_t i = Home(hash);; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.flow == nullptr) return nullptr;
      if (s.hash == hash && match(static_cast<const Flow*>(s.flow))) return s.flow;
    }
  }

  // Indexes `f` and returns null, or returns the flow that already holds its key and leaves `f` out. Throws
  // std::bad_alloc when the index cannot grow.
  Flow* Insert(Flow* f) {
    const std::string_view key(f->key);
    if (Flow* held = Find(f->keyhash, key)) return held;
    if ((m_size + 1) * 2 > m_slots.size()) Resize(m_slots.size() * 2);
    size_t i = Home(f->keyhash);
    while (m_slots[i].flow != nullptr) i = (i + 1) & m_mask;
    m_slots[i] = Slot{f->keyhash, f};
    ++m_size;
    return nullptr;
  }

  // Takes `f` out of the index; false when it was not there.
  bool Erase(const Flow* f) {
    size_t i = Home(f->keyhash);
    for (; m_slots[i].flow != f; i = (i + 1) & m_mask)
      if (m_slots[i].flow == nullptr) return false;
    // Backward shift: a later slot moves into the hole unless its home lies cyclically in (hole, slot].
    for (size_t j = (i + 1) & m_mask; m_slots[j].flow != nullptr; j = (j + 1) & m_mask) {
      const size_t home = Home(m_slots[j].hash);
      if (((j - home) & m_mask) >= ((j - i) & m_mask)) {
        m_slots[i] = m_slots[j];
        i = j;
      }
    }
    m_slots[i] = Slot{};
    --m_size;
    return true;
  }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

  // Calls `visit(flow)` for every indexed flow; `visit` must not change the index.
  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Slot& s : m_slots)
      if (s.flow != nullptr) visit(s.flow);
  }

  // Forgets every flow (their owner frees them) and keeps the room.
  void Clear() {
    for (Slot& s : m_slots) s = Slot{};
    m_size = 0;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    Flow* flow = nullptr;
  };
  static constexpr size_t kInitialSlots = 1024;

  // Fibonacci hashing: the top bits of hash × 2^32/φ.
  size_t Home(uint32_t hash) const { return static_cast<uint32_t>(hash * 0x9E3779B1u) >> m_shift; }

  void Resize(size_t slots) {
    std::vector<Slot, tbb::scalable_allocator<Slot>> old(slots);
    old.swap(m_slots);
    m_mask = slots - 1;
    m_shift = 32;
    for (size_t n = slots; n > 1; n >>= 1) --m_shift;
    for (const Slot& s : old) {
      if (s.flow == nullptr) continue;
      size_t i = Home(s.hash);
      while (m_slots[i].flow != nullptr) i = (i + 1) & m_mask;
      m_slots[i] = s;
    }
  }

  std::vector<Slot, tbb::scalable_allocator<Slot>> m_slots;
  size_t m_mask = 0;
  int m_shift = 32;
  size_t m_size = 0;
};

}  // namespace veltor::packetpipe
