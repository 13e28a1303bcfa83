#include "engine/metering/CounterItem.h"

#include <cstdio>

namespace {

char* CopyKey(const char* key, size_t length) {
  char* copy = new char[length + 1];
  memcpy(copy, key, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

CXCounterItem::CXCounterItem(const CBucketChainPolicy& policy, const char* key)
    : CBucketChain(policy), m_keyLength(key != nullptr ? strlen(key) : 0) {
  m_key = CopyKey(key != nullptr ? key : "", m_keyLength);
}

CXCounterItem::CXCounterItem(const CXCounterItem& other, int)
    : CBucketChain(other, 0), m_key(CopyKey(other.m_key, other.m_keyLength)), m_keyLength(other.m_keyLength) {}

CXCounterItem::~CXCounterItem() {
  delete[] m_key;
  delete m_card;
}

CXCounterItem* CXCounterItem::Clone() const { return new CXCounterItem(*this, 0); }

void CXCounterItem::ApplyCardinality(const CBucketChainPolicy& policy) {
  for (const ICardCounterChainBase* node = m_card; node != nullptr; node = node->Next())
    SetOrAddMeter(policy, policy.meterCount - 2 + node->CardID(), EstimateToMeter(node->Estimate()));
}

void CXCounterItem::DropCardinality() {
  delete m_card;
  m_card = nullptr;
}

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
