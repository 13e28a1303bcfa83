#pragma once
// A counter group's items by key: open addressing with linear probing over (hash, item) slots, so that a
// lookup compares the 32-bit hash the group already computed for the key and touches an item only when the
// hashes agree. Erasing shifts the following slots back, so there are no tombstones and a table that churns
// keys stays as fast as a fresh one. The item keeps its hash (`tableHash`); the table owns no item.

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/messaging/ScalableMemory.h"
#include "engine/metering/CounterItem.h"

class CCounterItemTable {
 public:
  CCounterItemTable() = default;
  CCounterItemTable(const CCounterItemTable&) = delete;
  CCounterItemTable& operator=(const CCounterItemTable&) = delete;
  ~CCounterItemTable() {
    if (m_slots != nullptr) veltor::ScalableTableFree(m_slots, sizeof(Slot) * capacity());
  }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  size_t capacity() const { return m_mask + 1; }

  CXCounterItem* Find(uint32_t hash, std::string_view key) const {
    if (m_slots == nullptr) return nullptr;
    for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.item == nullptr) return nullptr;
      if (s.hash == hash && s.item->KeyLength() == key.size() && std::memcmp(s.item->Key(), key.data(), key.size()) == 0)
        return s.item;
    }
  }

  // Ahead of a Find of `hash`: loads its home slot, then (once that is in) the item the slot holds when the
  // hashes agree, the usual find. Always inlined: GCC drops the calls of a function that only prefetches.
  [[gnu::always_inline]] void PrefetchHome(uint32_t hash) const {
    if (m_slots != nullptr) __builtin_prefetch(&m_slots[hash & m_mask]);
  }
  const CXCounterItem* AtHome(uint32_t hash) const {
    if (m_slots == nullptr) return nullptr;
    const Slot& s = m_slots[hash & m_mask];
    return s.hash == hash ? s.item : nullptr;
  }

  // The item's key must not be in the table yet.
  void Insert(uint32_t hash, CXCounterItem* item) {
    if ((m_size + 1) * 2 > capacity() || m_slots == nullptr) Grow();
    item->tableHash = hash;
    Place(hash, item);
    ++m_size;
  }

  // Takes the item out; false when it is not in the table.
  bool Erase(CXCounterItem* item) {
    if (m_slots == nullptr) return false;
    size_t i = item->tableHash & m_mask;
    for (; m_slots[i].item != item; i = (i + 1) & m_mask)
      if (m_slots[i].item == nullptr) return false;
    // Backward shift: a later slot of the run moves into the hole unless its home lies in (hole, slot].
    for (size_t j = (i + 1) & m_mask;; j = (j + 1) & m_mask) {
      if (m_slots[j].item == nullptr) break;
      const size_t home = m_slots[j].hash & m_mask;
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      m_slots[i] = m_slots[j];
      i = j;
    }
    m_slots[i] = Slot{};
    --m_size;
    return true;
  }

  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (m_slots == nullptr) return;
    for (size_t i = 0; i <= m_mask; ++i)
      if (m_slots[i].item != nullptr) fn(m_slots[i].item);
  }

  // ForEach for a walk that reads each item's chain: items lie where they were allocated, each a cache miss,
  // so the item eight slots on and the chain block of the one four slots on are loaded while this one is
  // worked on. `fn` may free the item it is given, not the ones after it.
  template <typename Fn>
  void ForEachLoadingAhead(Fn&& fn) const {
    if (m_slots == nullptr) return;
    for (size_t i = 0; i <= m_mask; ++i) {
      if (i + 8 <= m_mask && m_slots[i + 8].item != nullptr) {
        const char* item = reinterpret_cast<const char*>(m_slots[i + 8].item);
        __builtin_prefetch(item);
        __builtin_prefetch(item + 64);
        __builtin_prefetch(item + 128);
      }
      if (i + 4 <= m_mask && m_slots[i + 4].item != nullptr) m_slots[i + 4].item->PrefetchBlock();
      if (m_slots[i].item != nullptr) fn(m_slots[i].item);
    }
  }

  void clear() {
    if (m_slots != nullptr) std::memset(static_cast<void*>(m_slots), 0, sizeof(Slot) * capacity());
    m_size = 0;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    CXCounterItem* item = nullptr;
  };

  void Place(uint32_t hash, CXCounterItem* item) {
    size_t i = hash & m_mask;
    while (m_slots[i].item != nullptr) i = (i + 1) & m_mask;
    m_slots[i] = Slot{hash, item};
  }

  void Grow() {
    const size_t old = m_slots == nullptr ? 0 : capacity();
    const size_t slots = old == 0 ? kFirstSlots : old * 2;
    // A table of 100,000 keys holds megabytes and is probed at random: on huge pages where there are some.
    Slot* fresh = static_cast<Slot*>(veltor::ScalableTableMalloc(sizeof(Slot) * slots));
    if (fresh == nullptr) throw std::bad_alloc();
    std::memset(static_cast<void*>(fresh), 0, sizeof(Slot) * slots);
    Slot* previous = m_slots;
    m_slots = fresh;
    m_mask = slots - 1;
    for (size_t i = 0; i < old; ++i)
      if (previous[i].item != nullptr) Place(previous[i].hash, previous[i].item);
    if (previous != nullptr) veltor::ScalableTableFree(previous, sizeof(Slot) * old);
  }

  static constexpr size_t kFirstSlots = 64;
  Slot* m_slots = nullptr;
  size_t m_mask = 0;
  size_t m_size = 0;
};
