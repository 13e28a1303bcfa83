#pragma once
// The counter updates one datagram has pending, keyed by the slots of the slab's active GUID table: at most
// 64 groups, 4 keys per group and 32 meters per key. Lives inside the datagram's fixed block; no allocation.
// Belongs to the thread processing the datagram.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/metering/ActiveGuidTable.h"
#include "sdk/VeltorHash.h"

class CMeterAccumulator {
 public:
  static constexpr int kBlocks = 64;
  static constexpr int kRecordsPerBlock = 4;
  static constexpr int kMeters = 32;
  static constexpr int kKeyBytes = 124;
  static constexpr uint16_t kNone = 0xFFFF;

  struct Record {
    uint32_t hashWord;  // upper 24 bits of the key's hash, key length in the low 8
    char key[kKeyBytes];  // the key's bytes, NUL-terminated when shorter than kKeyBytes
    uint32_t mask;  // bit m: meter m holds a value
    int64_t values[kMeters];
  };

  // The slot map is the only part set here (two cache lines, read eight at a time by BlockOfSlot).
  explicit CMeterAccumulator(const CActiveGuidTable* table = nullptr) : m_table(table) {
    std::memset(m_slotOfBlock, 0xFF, sizeof m_slotOfBlock);
  }
  void Bind(const CActiveGuidTable* table) {
    m_table = table;
    m_groupBlock = kNoGroup;
  }
  // Nothing but the counts: a block's record count is set when the block is taken, so that a datagram's
  // construction touches none of the kilobytes it may never use.
  void Reset() {
    m_blockCount = 0;
    m_slotBits = 0;
    m_groupBlock = kNoGroup;
    m_dropped = 0;
    m_inactive = 0;
  }

  // Adds value to the meter of the key of the group. An update past the 64 groups, past 4 keys of a group, of
  // a meter outside 0 to 31 or of a key longer than 124 bytes is dropped and counted in Dropped(); one of a
  // group outside the table (not active) is passed over and counted in Inactive() alone. Keys are equal when
  // their hash words and bytes are.
  bool Accumulate(const GUID& group, uint32_t hashWord, const char* key, int meter, int64_t value);
  // The same for a key of `length` bytes, which may hold any byte.
  bool Accumulate(const GUID& group, uint32_t hashWord, const char* key, size_t length, int meter, int64_t value);
  // Several meters of one key in one step: `values[i]` to `meters[i]`, or `*values` to every meter when
  // `sameValue`. A meter out of range is dropped and counted alone; an update whose key has no room drops
  // every meter of it and counts one. Returns the number of meters taken.
  int AccumulateMany(const GUID& group, uint32_t hashWord, const char* key, size_t length, int count,
                     const int* meters, const int64_t* values, bool sameValue);
  // AccumulateMany for a count and value rule known where it is called (the stats engine's operations, each
  // of a fixed count): the same result, with the meter checks and sums unrolled.
  template <int Count, bool SameValue>
  int AccumulateFixed(const GUID& group, uint32_t hashWord, const char* key, size_t length, const int* meters,
                      const int64_t* values);
  void ForEach(const std::function<void(const Record&, int slot)>& fn) const;
  uint32_t Dropped() const { return m_dropped; }
  uint32_t Inactive() const { return m_inactive; }
  // The slot and block maps, the record counts and every record, to standard output.
  void Dump() const;

  // The metered-key view that key constraints read: the table, a slot's block (kNone when the datagram
  // carries no key of that group) and a block's keys in the order the meters added them.
  const CActiveGuidTable* Table() const { return m_table; }
  uint16_t BlockOfSlot(int slot) const {
    // Most groups are met once per datagram: the summary tells at once that a slot has no block yet.
    if ((m_slotBits & SlotBit(slot)) == 0) return kNone;
    // A datagram meters a handful of groups: a scan of their slots beats clearing a map of every slot.
#if defined(__SSE2__)
    // Eight slots per compare. Entries past the count are stale or kNone, never taken: the first match of a
    // group of eight past the count means none before it matched either.
    const __m128i want = _mm_set1_epi16(static_cast<short>(slot));
    for (uint16_t b = 0; b < m_blockCount; b += 8) {
      const __m128i slots = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_slotOfBlock + b));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(slots, want)));
      if (bits != 0) {
        const uint16_t found = static_cast<uint16_t>(b + __builtin_ctz(bits) / 2);
        return found < m_blockCount ? found : kNone;
      }
    }
#else
    for (uint16_t b = 0; b < m_blockCount; ++b)
      if (m_slotOfBlock[b] == slot) return b;
#endif
    return kNone;
  }
  int KeyCount(uint16_t block) const { return m_records[block]; }
  // The blocks in the order they were taken, and the slot each holds.
  uint16_t BlockCount() const { return m_blockCount; }
  uint16_t SlotOfBlock(uint16_t block) const { return m_slotOfBlock[block]; }
  const Record& KeyAt(uint16_t block, int index) const { return m_blocks[block][index]; }

  // Derived groups: what the generator stages write. Each refuses, and counts in Dropped(), what has no room
  // (a 65th block, a fifth key, a key longer than 124 bytes), so nothing lands outside the accumulator.
  // The block of `slot`, given the next free one when it has none; kNone when the slot is not one of the
  // table's or all 64 blocks are in use.
  uint16_t GiveBlock(int slot);
  // Appends a copy of `source` (hash word, key, mask and values) as the next key of the group of
  // `targetSlot`; the copy, or null when refused. `source` may be a record of this accumulator.
  Record* AppendKeyCopy(int targetSlot, const Record& source);
  // As AppendKeyCopy, the copy renamed to `key`, whose hash word is computed unless given (non-zero).
  Record* AppendKeyCopyAs(int targetSlot, const Record& source, const char* key, size_t length,
                          uint32_t hashWord = 0);
  // As AppendKeyCopyAs, the copy keyed by the keys of records `a`, `separator`, `b` (and `separator`, `c`
  // when given) joined; a joined key past 124 bytes is refused (counted). The parts may be records of this
  // accumulator. Inline: the cross-key groups make one per join.
  Record* AppendJoinedKeyCopy(int targetSlot, const Record& source, const Record& a, const Record& b,
                              const Record* c, char separator);
  // Gives both groups a block (target first) and copies every key of the source's block over the target's.
  bool CopyBlock(int sourceSlot, int targetSlot);
  Record& KeyAt(uint16_t block, int index) { return m_blocks[block][index]; }
  // Whether the first `n` (at most kKeyBytes) bytes of two keys are equal, in word compares: overlapping
  // fixed-size loads, as CopyKeyBytes moves them, so no call for keys of tens of bytes.
  static bool KeyBytesEqual(const char* a, const char* b, size_t n) {
    const auto load8 = [](const char* p) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    };
    const auto load4 = [](const char* p) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    };
    if (n >= 8) {
      for (size_t i = 0; i + 8 <= n; i += 8)
        if (load8(a + i) != load8(b + i)) return false;
      return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  // A record's key length: the hash word's low byte, at most kKeyBytes.
  static size_t KeyLength(const Record& record) {
    const size_t length = record.hashWord & 0xFF;
    return length < kKeyBytes ? length : kKeyBytes;
  }

  // Copies `n` (at most kKeyBytes) key bytes. Fixed-size moves with an overlapping tail: for keys of tens of
  // bytes they beat both a byte loop and the string instruction the compiler makes of memcpy(n).
  static void CopyKeyBytes(char* to, const char* from, size_t n) {
    if (n >= 16) {
      for (size_t i = 0; i + 16 <= n; i += 16) std::memcpy(to + i, from + i, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }

 private:
  // The next record of the group of `targetSlot`, counted, or null (counted) when refused.
  Record* AppendRecord(int targetSlot) {
    // Appends come in runs on one group: the block given last needs no scan.
    const uint16_t block = m_lastBlock < m_blockCount && m_slotOfBlock[m_lastBlock] == targetSlot
                               ? m_lastBlock
                               : GiveBlock(targetSlot);
    if (block == kNone) return nullptr;
    if (m_records[block] == kRecordsPerBlock) {
      ++m_dropped;
      return nullptr;
    }
    return &m_blocks[block][m_records[block]++];
  }
  // A joined key written into a record and hashed word by word as it goes: MurmurHash2 of the whole key,
  // with no byte read back from the record (those lines may still be on their way). The parts are record
  // keys, so a whole word is read also where fewer bytes are left (it ends inside the record).
  class KeyJoiner {
   public:
    KeyJoiner(Record& to, size_t length)
        : m_out(to.key), m_hash(length, veltor::kKeyHashSeed), m_terminate(length < kKeyBytes) {}
    // The `n` key bytes of `part` (its KeyLength).
    void Add(const Record& part, size_t n) {
      const char* p = reinterpret_cast<const char*>(&part) + offsetof(Record, key);
      if (m_have != 0) {
        const uint32_t w = Load(p);
        const unsigned take = 4 - m_have;
        if (n < take) {
          m_carry |= (w & LowBytes(n)) << (8 * m_have);
          m_have += static_cast<unsigned>(n);
          return;
        }
        Word(m_carry | w << (8 * m_have));
        p += take;
        n -= take;
      }
      const size_t words = n / 4;
      for (size_t i = 0; i < words; ++i) Word(Load(p + 4 * i));
      n &= 3;
      m_carry = Load(p + 4 * words) & LowBytes(n);
      m_have = static_cast<unsigned>(n);
    }
    void AddByte(char byte) {
      m_carry |= static_cast<uint32_t>(static_cast<unsigned char>(byte)) << (8 * m_have);
      if (++m_have == 4) {
        Word(m_carry);
        m_carry = 0;
        m_have = 0;
      }
    }
    // Writes the last bytes (and the NUL after a key shorter than kKeyBytes); the key's hash.
    uint32_t Finish() {
      if (m_terminate) std::memcpy(m_out, &m_carry, 4);  // the bytes past the key's are zero
      return m_hash.Finish(m_carry, static_cast<int>(m_have));
    }

   private:
    static uint32_t Load(const char* p) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    }
    // The low n (0 to 3) bytes of a word.
    static uint32_t LowBytes(size_t n) {
      static constexpr uint32_t kLow[4] = {0, 0xFF, 0xFFFF, 0xFFFFFF};
      return kLow[n];
    }
    void Word(uint32_t k) {
      std::memcpy(m_out, &k, 4);
      m_out += 4;
      m_hash.AddWord(k);
    }

    char* m_out;
    veltor::MurmurHash2Stream m_hash;
    uint32_t m_carry = 0;
    unsigned m_have = 0;
    bool m_terminate;
  };
  // Copies what a record holds: the hash word, the key's bytes, the mask and the values the mask names (no
  // reader looks at the others), so a copy writes a few cache lines rather than the whole record.
  static void CopyMetered(Record& to, const Record& from, bool withKey);
  // The key's record, made when the group and the key have room; null (counted) otherwise.
  Record* Find(const GUID& group, uint32_t hashWord, const char* key, size_t length);
  // Adds `value` to a valid meter of the record.
  static void AddToMeter(Record* record, int meter, int64_t value);
  // AccumulateMany's rule, inlined where its count is a constant so that its loops unroll.
  template <bool SameValue>
  int AccumulateCounted(const GUID& group, uint32_t hashWord, const char* key, size_t length, int count,
                        const int* meters, const int64_t* values);
  // Find's way for a group other than the one remembered (or remembered as not in the table): the group's
  // block, remembered, or kNone with the update counted as inactive or dropped (`badKey`: null or too long).
  uint16_t FindGroup(const GUID& group, bool badKey);
  // GiveBlock's work, inlined into FindGroup, which takes a block for nearly every group a datagram meets
  // (this class's file only).
  inline uint16_t TakeBlock(int slot);
  // TakeBlock for a slot known to be in range and not the last block's.
  inline uint16_t TakeSlotBlock(int slot);

  // m_groupBlock's values beside a block: no group remembered, or the group is not in the table.
  static constexpr uint16_t kNoGroup = 0xFFFF;
  static constexpr uint16_t kInactiveGroup = 0xFFFE;

  static uint64_t SlotBit(int slot) { return uint64_t{1} << (static_cast<unsigned>(slot) & 63u); }

  const CActiveGuidTable* m_table;
  // Bit (slot mod 64) of every slot given a block: a clear bit means the slot has none.
  uint64_t m_slotBits = 0;
  uint16_t m_blockCount = 0;
  uint16_t m_lastBlock = 0;  // the block GiveBlock gave last; valid only below m_blockCount
  // The group Find met last and its block (or kInactiveGroup): a plug-in meters a group's keys in runs, so
  // most updates skip the table's lookup and the block scan. Forgotten by Reset and Bind.
  uint16_t m_groupBlock = kNoGroup;
  GUID m_group{};
  uint32_t m_dropped = 0;
  uint32_t m_inactive = 0;
  // Only the first m_blockCount entries of these hold anything.
  uint16_t m_slotOfBlock[kBlocks];
  uint8_t m_records[kBlocks];
  Record m_blocks[kBlocks][kRecordsPerBlock];
};

inline CMeterAccumulator::Record* CMeterAccumulator::AppendJoinedKeyCopy(int targetSlot, const Record& source,
                                                                          const Record& a, const Record& b,
                                                                          const Record* c, char separator) {
  // Lengths read before the record is taken: the compiler cannot carry them past a store into this one.
  const size_t la = KeyLength(a), lb = KeyLength(b), lc = c ? KeyLength(*c) : 0;
  const size_t length = la + 1 + lb + (c ? 1 + lc : 0);
  if (length > kKeyBytes) {
    ++m_dropped;
    return nullptr;
  }
  Record* copy = AppendRecord(targetSlot);
  if (copy == nullptr) return nullptr;
  KeyJoiner key(*copy, length);
  key.Add(a, la);
  key.AddByte(separator);
  key.Add(b, lb);
  if (c) {
    key.AddByte(separator);
    key.Add(*c, lc);
  }
  copy->hashWord = (key.Finish() & 0xFFFFFF00u) | static_cast<uint32_t>(length);
  copy->mask = source.mask;
  // Meters come in low numbers: the eight lowest move in one copy when no higher one is named, else pairs up
  // to the highest, not meter by meter (the values the mask does not name are read by no one).
  if (source.mask <= 0xFF) {
    std::memcpy(copy->values, source.values, 8 * sizeof(int64_t));
  } else {
    const int top = 31 - __builtin_clz(source.mask);
    for (int m = 0; m <= top; m += 2) std::memcpy(&copy->values[m], &source.values[m], 2 * sizeof(int64_t));
  }
  return copy;
}

// Inline: the stats engine's update is this and its checks, with no call between a plug-in's update and the
// record it lands in. A group other than the one met last takes FindGroup's call.
inline CMeterAccumulator::Record* CMeterAccumulator::Find(const GUID& group, uint32_t hashWord, const char* key,
                                                           size_t length) {
  uint16_t block;
  if (m_groupBlock < kInactiveGroup && IsEqualIID(group, m_group)) {
    if (key == nullptr || length > kKeyBytes) [[unlikely]] {
      ++m_dropped;
      return nullptr;
    }
    block = m_groupBlock;
  } else {
    block = FindGroup(group, key == nullptr || length > kKeyBytes);
    if (block == kNone) return nullptr;
  }
  Record* records = m_blocks[block];
  const int n = m_records[block];
  for (int i = 0; i < n; ++i) {
    // The NUL written after a shorter key tells its length, also for key bytes that hold a NUL.
    Record& r = records[i];
    if (r.hashWord == hashWord && KeyBytesEqual(r.key, key, length) && (length == kKeyBytes || r.key[length] == '\0'))
      return &r;
  }
  if (n == kRecordsPerBlock) [[unlikely]] {
    ++m_dropped;
    return nullptr;
  }
  Record* record = &records[n];
  m_records[block] = static_cast<uint8_t>(n + 1);
  record->hashWord = hashWord;
  CopyKeyBytes(record->key, key, length);
  if (length < kKeyBytes) record->key[length] = '\0';
  record->mask = 0;
  return record;
}

[[gnu::always_inline]] inline void CMeterAccumulator::AddToMeter(Record* record, int meter, int64_t value) {
  const uint32_t bit = 1u << meter;
  int64_t sum = value;
  // A sum past the 64-bit range stays at its end, as the bucket chains' sums do.
  if ((record->mask & bit) && __builtin_add_overflow(record->values[meter], value, &sum)) [[unlikely]]
    sum = value < 0 ? INT64_MIN : INT64_MAX;
  record->values[meter] = sum;
  record->mask |= bit;
}

template <bool SameValue>
[[gnu::always_inline]] inline int CMeterAccumulator::AccumulateCounted(const GUID& group, uint32_t hashWord,
                                                                     const char* key, size_t length, int count,
                                                                     const int* meters, const int64_t* values) {
  int valid = 0;
  for (int i = 0; i < count; ++i) valid += static_cast<unsigned>(meters[i]) < static_cast<unsigned>(kMeters) ? 1 : 0;
  if (valid != count) [[unlikely]] {
    m_dropped += static_cast<uint32_t>(count - valid);
    if (valid == 0) return 0;
  }
  Record* record = Find(group, hashWord, key, length);
  if (record == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    const int meter = meters[i];
    if (static_cast<unsigned>(meter) >= static_cast<unsigned>(kMeters)) [[unlikely]]
      continue;
    AddToMeter(record, meter, SameValue ? values[0] : values[i]);
  }
  return valid;
}

template <int Count, bool SameValue>
[[gnu::always_inline]] inline int CMeterAccumulator::AccumulateFixed(const GUID& group, uint32_t hashWord,
                                                                   const char* key, size_t length, const int* meters,
                                                                   const int64_t* values) {
  static_assert(Count > 0);
  return AccumulateCounted<SameValue>(group, hashWord, key, length, Count, meters, values);
}

inline int CMeterAccumulator::AccumulateMany(const GUID& group, uint32_t hashWord, const char* key, size_t length,
                                             int count, const int* meters, const int64_t* values, bool sameValue) {
  if (count <= 0) return 0;
  return sameValue ? AccumulateCounted<true>(group, hashWord, key, length, count, meters, values)
                   : AccumulateCounted<false>(group, hashWord, key, length, count, meters, values);
}
