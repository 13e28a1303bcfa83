/*
 * Sums metric values per group and key in fixed arrays, so a full store refuses updates and counts
 * them instead of growing. A group's table slot claims a block on first use, and ForEach walks the
 * claimed blocks in that order. Reset must run before the first Accumulate.
 */
#include "engine/pipeline/MeterAccumulator.h"

void CMeterAccumulator::Reset() {
  std::memset(m_blockOfSlot, 0xFF, sizeof m_blockOfSlot);
  std::memset(m_slotOfBlock, 0xFF, sizeof m_slotOfBlock);
  // Zero counts alone retire old records; their bytes stay until reused.
  std::memset(m_records, 0, sizeof m_records);
  m_blockCount = 0;
  m_dropped = 0;
}

bool CMeterAccumulator::Accumulate(const GUID& group, uint32_t hashWord, const char* key, int meter, int64_t value) {
  // The table's lookup compares the stored GUID: one group's updates never land in another's slot.
  const int slot = m_table ? m_table->Lookup(group) : -1;
  // A null key gets the length of an unterminated one, so both are refused below.
  const size_t length = key ? strnlen(key, kKeyBytes) : kKeyBytes;
  if (slot < 0 || meter < 0 || meter >= kMeters || length >= kKeyBytes) {
    ++m_dropped;
    return false;
  }
  uint16_t block = m_blockOfSlot[slot];
  if (block == kNone) {
    if (m_blockCount == kBlocks) {
      ++m_dropped;
      return false;
    }
    block = m_blockCount++;
    m_blockOfSlot[slot] = block;
    m_slotOfBlock[block] = static_cast<uint16_t>(slot);
  }
  Record* records = m_blocks[block];
  Record* record = nullptr;
  for (int i = 0; i < m_records[block]; ++i)
    if (records[i].hashWord == hashWord && std::strcmp(records[i].key, key) == 0) record = &records[i];
  if (!record) {
    if (m_records[block] == kRecordsPerBlock) {
      ++m_dropped;
      return false;
    }
    record = &records[m_records[block]++];
    record->hashWord = hashWord;
    std::memcpy(record->key, key, length + 1);
    record->mask = 0;
  }
  const uint32_t bit = 1u << meter;
  // The cleared mask marks reused values as stale: for meter 3 (bit 8), a first 5 overwrites, then
  // 2 makes 7.
  record->values[meter] = (record->mask & bit) ? record->values[meter] + value : value;
  record->mask |= bit;
  return true;
}

void CMeterAccumulator::ForEach(const std::function<void(const Record&, int slot)>& fn) const {
  for (int b = 0; b < m_blockCount; ++b)
    for (int i = 0; i < m_records[b]; ++i) fn(m_blocks[b][i], m_slotOfBlock[b]);
}
