#pragma once
// The flows of a session group by key: open addressing with linear probing over (hash word, flow) slots.
// The hash word is the key's veltor::KeyHashWord, which multi-meter records from the sponge already carry,
// so an update of a known flow hashes nothing and compares one key; a slot holds the word, so a probe past
// other flows reads no flow. No allocation per flow: the slot array doubles at three quarters full and never
// shrinks. Deletion moves the entries behind back into the gap (no tombstones). Not thread-safe.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/sessions/SessItem.h"

class CFlowTable {
 public:
  // The flow whose key is `key` (hashed to `word`), or null.
  CXSessItem* Find(uint32_t word, std::string_view key) const {
    if (m_count == 0) return nullptr;
    for (size_t i = Home(word);; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.flow == nullptr) return nullptr;
      if (s.word == word && s.flow->KeyLength() == key.size() && memcmp(s.flow->Key(), key.data(), key.size()) == 0)
        return s.flow;
    }
  }

  // Adds a flow whose key the table does not hold; `word` is the hash word of the flow's key.
  void Insert(uint32_t word, CXSessItem* flow) {
    if ((m_count + 1) * 4 > m_slots.size() * 3) Grow();
    Place(word, flow);
    ++m_count;
  }

  // Removes that flow (found by its address); false when the table does not hold it.
  bool Erase(uint32_t word, const CXSessItem* flow) {
    if (m_count == 0) return false;
    size_t i = Home(word);
    for (; m_slots[i].flow != flow; i = (i + 1) & m_mask)
      if (m_slots[i].flow == nullptr) return false;
    // Each entry of the run behind the gap moves into it unless its home lies between the gap and itself.
    for (size_t j = (i + 1) & m_mask; m_slots[j].flow != nullptr; j = (j + 1) & m_mask) {
      if (((j - Home(m_slots[j].word)) & m_mask) >= ((j - i) & m_mask)) {
        m_slots[i] = m_slots[j];
        i = j;
      }
    }
    m_slots[i] = Slot{};
    --m_count;
    return true;
  }

  // Forgets every flow (it frees none); the slots are kept.
  void Clear() {
    std::fill(m_slots.begin(), m_slots.end(), Slot{});
    m_count = 0;
  }

  size_t size() const { return m_count; }
  size_t Capacity() const { return m_slots.size(); }

 private:
  struct Slot {
    uint32_t word = 0;
    CXSessItem* flow = nullptr;
  };
  static constexpr size_t kFirstCapacity = 64;  // a power of two

  // The word's low byte is the key's length, the same for every flow of a form: its hash bits pick the slot.
  size_t Home(uint32_t word) const { return static_cast<size_t>(word >> 8 | word << 24) & m_mask; }

  void Place(uint32_t word, CXSessItem* flow) {
    size_t i = Home(word);
    while (m_slots[i].flow != nullptr) i = (i + 1) & m_mask;
    m_slots[i] = Slot{word, flow};
  }

  void Grow() {
    std::vector<Slot> old(m_slots.empty() ? kFirstCapacity : m_slots.size() * 2);
    old.swap(m_slots);
    m_mask = m_slots.size() - 1;
    for (const Slot& s : old)
      if (s.flow != nullptr) Place(s.word, s.flow);
  }

  std::vector<Slot> m_slots;
  size_t m_mask = 0;
  size_t m_count = 0;
};
