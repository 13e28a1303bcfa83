/*
 * Keeps one key's text and cardinality list: the constructors place the key inline or on the heap,
 * the destructor undoes that, and ApplyCardinality turns the list's estimates into meters.
 */
#include "engine/metering/CounterItem.h"

#include <cstdio>

// A 47-byte key plus terminator still fits inline; 48 bytes go to the heap. An earlier heap key is
// not released, so only constructors call this.
void CXCounterItem::SetKey(const char* key, size_t length) {
  m_keyLength = static_cast<uint32_t>(length);
  m_key = length < kInlineKey ? m_inlineKey : new char[length + 1];
  memcpy(m_key, key, length);
  m_key[length] = '\0';
}

CXCounterItem::CXCounterItem(const CBucketChainPolicy& policy, const char* key) : CBucketChain(policy) {
  SetKey(key != nullptr ? key : "", key != nullptr ? strlen(key) : 0);
}

CXCounterItem::CXCounterItem(const CXCounterItem& other, int) : CBucketChain(other, 0) {
  SetKey(other.m_key, other.m_keyLength);
}

CXCounterItem::~CXCounterItem() {
  if (m_key != m_inlineKey) delete[] m_key;
  delete m_card;
}

CXCounterItem* CXCounterItem::Clone() const { return new CXCounterItem(*this, 0); }

// With a meter count of 10, card id 1 writes meter 9.
void CXCounterItem::ApplyCardinality(const CBucketChainPolicy& policy) {
  for (const ICardCounterChainBase* node = m_card; node != nullptr; node = node->Next())
    SetOrAddMeter(policy, policy.meterCount - 2 + node->CardID(), EstimateToMeter(node->Estimate()));
}

void CXCounterItem::DropCardinality() {
  delete m_card;
  m_card = nullptr;
}

// The call that creates the list fixes its counter type; later adds of either kind join it.
void CXCounterItem::AddCardinalityHLL(int cardId, uint32_t hash) {
  if (m_card == nullptr) m_card = new CECardCounterChain<HyperLogLog<8>>(cardId);
  m_card->Add(cardId, hash);
}

void CXCounterItem::AddCardinalitySet(int cardId, uint32_t hash) {
  if (m_card == nullptr) m_card = new CECardCounterChain<SetCounter>(cardId);
  m_card->Add(cardId, hash);
}

void CXCounterItem::DebugDump() const {
  printf("Key = %s\n", m_key);
  DumpBuckets();
}
