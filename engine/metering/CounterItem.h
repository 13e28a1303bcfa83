#pragma once
// The meters of one key of a counter group: its bucket chain, its key text and its list of cardinality
// counters. The group allocates items from the scalable allocator, constructs them in place and links
// them into its recency list through the two links, which the item itself never touches after construction.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/metering/BucketChain.h"
#include "engine/metering/Cardinality.h"

class CXCounterItem : public CBucketChain {
 public:
  CXCounterItem(const CBucketChainPolicy& policy, const char* key);
  // Frees the key and the cardinality list, then the buckets.
  ~CXCounterItem() override;

  const char* Key() const { return m_key; }
  size_t KeyLength() const { return m_keyLength; }

  // For every node of the cardinality list, in order: SetOrAddMeter of meter (meter count - 2 + card id)
  // with the node's estimate truncated toward zero.
  void ApplyCardinality(const CBucketChainPolicy& policy);
  // Deletes the cardinality list.
  void DropCardinality();
  // Adds a hash under a card id, starting a HyperLogLog list (or an exact one) when the item has none.
  void AddCardinalityHLL(int cardId, uint32_t hash);
  void AddCardinalitySet(int cardId, uint32_t hash);
  const ICardCounterChainBase* Cardinality() const { return m_card; }

  // A new item (plain new; released with delete) with the same key and an identical chain, without
  // cardinality list or links.
  CXCounterItem* Clone() const;
  // The counter group's per-item figure for its memory estimate.
  size_t MemSize() const { return CBucketChain::MemSize() + m_keyLength + 1; }
  // Writes the key and every bucket to standard output.
  void DebugDump() const;

  // The group's recency list (towards the tail, towards the head).
  CXCounterItem* towardTail = nullptr;
  CXCounterItem* towardHead = nullptr;
  // The key's hash in the group's item table (CCounterItemTable), set when the item enters it.
  uint32_t tableHash = 0;
  // The newest closed level-0 bucket time the group's threshold alerts have read: a flush that fails
  // part-way leaves the buckets for the next one, which must not show them to the alerts twice.
  uint32_t alertsReadTime = 0;
  // The key's hash in the group's distinct-key estimate, taken once when the group makes the item.
  uint32_t estimateHash = 0;

 private:
  CXCounterItem(const CXCounterItem& other, int);

  // Keys up to this long live in the item itself, so that a lookup that finds the item has its key at hand.
  static constexpr size_t kInlineKey = 48;

  void SetKey(const char* key, size_t length);

  uint32_t m_keyLength;
  char* m_key;
  ICardCounterChainBase* m_card = nullptr;
  char m_inlineKey[kInlineKey];
};
