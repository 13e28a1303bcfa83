/*
 * Finds or gives the block for a group's slot and copies records between groups, all within one
 * datagram's fixed storage. An update for a group other than the one remembered comes through
 * FindGroup, which asks the table for a slot and TakeSlotBlock for its block; derived groups come
 * through GiveBlock, whose slot is checked first. Both paths share the block count, the slot map,
 * its summary bits and the last block given. ForEach and Dump walk the blocks in the order they
 * were taken.
 */
#include "engine/metering/MeterAccumulator.h"

#include <cstdio>
#include <string>

#include "common/KeyTexts.h"
#include "sdk/VeltorHash.h"

inline uint16_t CMeterAccumulator::TakeBlock(int slot) {
  // Slots are stored in 16 bits: an unchecked -1 would be written as 0xFFFF, the mark of an unused
  // entry.
  if (slot < 0 || slot >= CActiveGuidTable::kCapacity) {
    ++m_dropped;
    return kNone;
  }
  // Updates and copies come in runs on one group: the last block given is checked before the scan.
  if (m_lastBlock < m_blockCount && m_slotOfBlock[m_lastBlock] == slot) return m_lastBlock;
  return TakeSlotBlock(slot);
}

inline uint16_t CMeterAccumulator::TakeSlotBlock(int slot) {
  uint16_t block = BlockOfSlot(slot);
  if (block == kNone) {
    if (m_blockCount == kBlocks) {
      ++m_dropped;
      return kNone;
    }
    block = m_blockCount++;
    m_slotOfBlock[block] = static_cast<uint16_t>(slot);
    m_slotBits |= SlotBit(slot);
    // Reset leaves old counts in place, so without this a reused block would show the previous
    // datagram's keys.
    m_records[block] = 0;
  }
  // Set for a block that was found as well as for a new one, so the next append to this slot skips
  // the scan.
  m_lastBlock = block;
  return block;
}

uint16_t CMeterAccumulator::GiveBlock(int slot) { return TakeBlock(slot); }

uint16_t CMeterAccumulator::FindGroup(const GUID& group, bool badKey) {
  if (m_groupBlock == kInactiveGroup && IsEqualIID(group, m_group)) {
    ++m_inactive;
    return kNone;
  }
  // The table's lookup compares the stored GUID: one group's updates never land in another's slot.
  const int slot = m_table ? m_table->Lookup(group) : -1;
  if (slot < 0) {
    if (m_table) {
      m_group = group;
      m_groupBlock = kInactiveGroup;
    }
    ++m_inactive;
    return kNone;
  }
  // Tested after the lookup, so a bad key of an inactive group counts as inactive only, and before
  // a block is taken, so it uses up none of the 64.
  if (badKey) {
    ++m_dropped;
    return kNone;
  }
  // The table's slots are in range, and the block given last is hardly ever this group's (Find took the runs
  // on one group; the scan finds it all the same): straight to the slot's block.
  const uint16_t block = TakeSlotBlock(slot);
  // The remembered group is left alone here: its block is still right.
  if (block == kNone) return kNone;
  m_group = group;
  m_groupBlock = block;
  return block;
}

bool CMeterAccumulator::Accumulate(const GUID& group, uint32_t hashWord, const char* key, int meter, int64_t value) {
  // The count stops at 125, one more than the longest key, which is enough for the length check to
  // refuse it without reading on.
  return Accumulate(group, hashWord, key, key ? strnlen(key, kKeyBytes + 1) : 0, meter, value);
}

bool CMeterAccumulator::Accumulate(const GUID& group, uint32_t hashWord, const char* key, size_t length, int meter,
                                   int64_t value) {
  return AccumulateMany(group, hashWord, key, length, 1, &meter, &value, true) == 1;
}


void CMeterAccumulator::CopyMetered(Record& to, const Record& from, bool withKey) {
  to.hashWord = from.hashWord;
  if (withKey) {
    // Below 124 bytes the NUL goes along: a key of 10 copies 11 bytes, a key of 124 copies just
    // 124.
    const size_t length = from.hashWord & 0xFF;
    const size_t bytes = length < kKeyBytes ? length + 1 : kKeyBytes;
    CopyKeyBytes(to.key, from.key, bytes);
  }
  to.mask = from.mask;
  // Each step clears the lowest set bit, so mask 0x05 copies meters 0 and 2 and an empty mask
  // copies none.
  for (uint32_t bits = from.mask; bits != 0; bits &= bits - 1) {
    const int m = __builtin_ctz(bits);
    to.values[m] = from.values[m];
  }
}

// Keys already in the target are not compared: copying one key twice gives two records.
CMeterAccumulator::Record* CMeterAccumulator::AppendKeyCopy(int targetSlot, const Record& source) {
  Record* copy = AppendRecord(targetSlot);
  if (copy != nullptr) CopyMetered(*copy, source, true);
  return copy;
}

CMeterAccumulator::Record* CMeterAccumulator::AppendKeyCopyAs(int targetSlot, const Record& source, const char* key,
                                                               size_t length, uint32_t hashWord) {
  // Refused before AppendRecord, which counts a record as soon as it hands it out; a later refusal
  // would leave one with unset contents.
  if (key == nullptr || length > kKeyBytes) {
    ++m_dropped;
    return nullptr;
  }
  Record* copy = AppendRecord(targetSlot);
  if (copy == nullptr) return nullptr;
  // Must come before the next line, as it also writes the source's hash word.
  CopyMetered(*copy, source, false);
  copy->hashWord = hashWord != 0 ? hashWord : veltor::KeyHashWord(key, length);
  CopyKeyBytes(copy->key, key, length);
  if (length < kKeyBytes) copy->key[length] = '\0';
  return copy;
}

bool CMeterAccumulator::CopyBlock(int sourceSlot, int targetSlot) {
  const uint16_t target = GiveBlock(targetSlot);
  if (target == kNone) return false;
  // A source slot without a block gets an empty one, and the target then ends up with no keys.
  const uint16_t source = GiveBlock(sourceSlot);
  if (source == kNone) return false;
  if (source == target) return true;
  for (int i = 0; i < m_records[source]; ++i) CopyMetered(m_blocks[target][i], m_blocks[source][i], true);
  m_records[target] = m_records[source];
  return true;
}

void CMeterAccumulator::ForEach(const std::function<void(const Record&, int slot)>& fn) const {
  for (int b = 0; b < m_blockCount; ++b)
    for (int i = 0; i < m_records[b]; ++i) fn(m_blocks[b][i], m_slotOfBlock[b]);
}

void CMeterAccumulator::Dump() const {
  printf("---- active %p ----\n", static_cast<const void*>(this));
  printf("ACTIVE GUIDS : %d\n", m_blockCount);
  printf("---- external to internval lookup ------\n");
  for (int slot = 0; slot < CActiveGuidTable::kCapacity; ++slot)
    if (BlockOfSlot(slot) != kNone) printf("%d  = %d\n", slot, BlockOfSlot(slot));
  printf("---- interval to external lookup ------\n");
  for (int b = 0; b < m_blockCount; ++b) printf("%d  = %d\n", b, m_slotOfBlock[b]);
  printf("---- dumping nkeys ----\n");
  for (int b = 0; b < m_blockCount; ++b) {
    printf("%02d  %02d\t", b, m_records[b]);
    // Breaks follow blocks 9, 19 and so on; the check after the loop ends a short last row.
    if (b % 10 == 9) printf("\n");
  }
  if (m_blockCount % 10 != 0) printf("\n");
  printf("---- dumping blocks ----\n");
  for (int b = 0; b < m_blockCount; ++b) {
    if (m_records[b] == 0) continue;
    const int slot = m_slotOfBlock[b];
    const std::string guid = m_table ? GUIDToString(m_table->At(slot)) : std::string();
    printf("----  block# %d ---- extblk# %d  guid %s\n", b, slot, guid.c_str());
    for (int i = 0; i < m_records[b]; ++i) {
      const Record& r = m_blocks[b][i];
      printf("\t----  block record  # %d ----\n", i);
      printf("\tKEY   %s\n", r.key);
      printf("\tSTAT  mask=0x%08X  klenhash=0x%08x klen=0x%02X \n", r.mask, r.hashWord, r.hashWord & 0xFF);
      printf("\tDATA  ");
      for (int m = 0; m < kMeters; ++m) {
        if (r.mask & (1u << m))
          printf("%ld ", static_cast<long>(r.values[m]));
        else
          printf("- ");
      }
      printf("\n");
    }
  }
}
