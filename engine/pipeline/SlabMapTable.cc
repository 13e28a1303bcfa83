#include "engine/pipeline/SlabMapTable.h"

#include <algorithm>
#include <cstring>

#include "engine/messaging/PMSBuilders.h"
#include "sdk/VeltorHash.h"

namespace {

constexpr uint32_t kFirstCapacity = 1024;  // index positions; a power of two

}  // namespace

CSlabMapTable::CSlabMapTable(const CActiveGuidTable* table)
    : m_table(table), m_slots(std::min<size_t>(table ? table->size() : 0, kMaps)) {}

CSlabMapTable::Record* CSlabMapTable::NewPending(const timeval& t, const CMeterAccumulator::Record& entry,
                                                 int slot) {
  const bool known = slot >= 0 && static_cast<size_t>(slot) < (m_table ? m_table->size() : 0);
  const GUID guid = known ? m_table->At(slot) : GUID{};
  const size_t length = std::min<size_t>(entry.hashWord & 0xFF, CMeterAccumulator::kKeyBytes);
  const auto type = static_cast<uint16_t>(known ? m_table->Kind(slot) : CActiveGuidTable::kCounterKind);
  return NewPMS_CGUMX_Entry(&guid, &t, type, &entry, length, entry.mask, entry.values, &m_arena);
}

inline void CSlabMapTable::AddValues(Record* rec, const CMeterAccumulator::Record& entry) {
  rec->meter_mask |= entry.mask;
  // Every meter the entry carries: the accumulator holds 32.
  for (uint32_t bits = entry.mask; bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    // Held at the ends of the 64-bit range, as the accumulator and the bucket chains hold theirs.
    if (__builtin_add_overflow(rec->values[i], entry.values[i], &rec->values[i])) [[unlikely]]
      rec->values[i] = entry.values[i] < 0 ? INT64_MIN : INT64_MAX;
  }
}

inline uint32_t CSlabMapTable::FindFrom(uint32_t home, uint32_t word, uint32_t slot, const char* key) const {
  const size_t length = word & 0xFF;
  for (uint32_t at = home;; at = (at + 1) & m_mask) {
    const Entry& e = m_index[at];
    if (e.rec == nullptr) return at;
    if (e.word == word && e.slot == slot && CMeterAccumulator::KeyBytesEqual(e.rec->key, key, length)) return at;
  }
}

inline uint32_t CSlabMapTable::Find(uint32_t word, uint32_t slot, const char* key) const {
  return FindFrom(Home(word, slot), word, slot, key);
}

inline void CSlabMapTable::NoteFilled(uint32_t at) {
  if (!m_filledComplete) return;
  if (m_filled.size() < m_index.size() / 8)
    m_filled.push_back(at);
  else
    m_filledComplete = false;
}

void CSlabMapTable::Grow() {
  const size_t capacity = m_index.empty() ? kFirstCapacity : m_index.size() * 2;
  std::vector<Entry, CHugePageAllocator<Entry>> old(capacity, Entry{nullptr, 0, 0});
  old.swap(m_index);
  m_mask = static_cast<uint32_t>(capacity - 1);
  m_shift = 64 - __builtin_ctzll(capacity);
  m_filled.clear();
  m_filledComplete = true;
  for (const Entry& e : old) {
    if (e.rec == nullptr) continue;
    uint32_t at = Home(e.word, e.slot);
    while (m_index[at].rec != nullptr) at = (at + 1) & m_mask;
    m_index[at] = e;
    NoteFilled(at);
  }
}

void CSlabMapTable::Soak(const timeval& t, const CMeterAccumulator& meters) {
  // A slab's index and records are far larger than the caches, so nearly every entry's probe and record
  // miss. The datagram's entries are known up front: their positions are loaded together, then the records
  // they hold, and the soak proper finds both in cache, so the datagram waits about two misses, not two per
  // entry. The index is grown first, so that the positions loaded are the ones the soak probes; each entry's
  // home is worked out as its run is gathered, a block's slot checked once for all its entries.
  const uint16_t blocks = meters.BlockCount();
  if (blocks == 0) return;
  // The entries are counted only when a full block each could pass the index's fill limit: most datagrams
  // are far below it, and the count costs as much as their gather.
  if ((m_count + size_t{blocks} * CMeterAccumulator::kRecordsPerBlock) * 2 > m_index.size()) {
    uint32_t entries = 0;
    for (uint16_t b = 0; b < blocks; ++b) entries += static_cast<uint32_t>(meters.KeyCount(b));
    if (entries == 0) return;
    while ((m_count + entries) * 2 > m_index.size()) Grow();
  }
  Probe run[kSoakRun];
  int n = 0;
  for (uint16_t b = 0; b < blocks; ++b) {
    const int count = meters.KeyCount(b);
    if (count == 0) continue;
    const int slot = meters.SlotOfBlock(b);
    const bool slotMapped = slot >= 0 && static_cast<size_t>(slot) < m_slots;
    const CMeterAccumulator::Record* entry = &meters.KeyAt(b, 0);
    for (const CMeterAccumulator::Record* end = entry + count; entry != end; ++entry) {
      // The datagram's entry is no longer in cache either (the slab's other datagrams were metered since): its
      // mask and first values, which the soak reads after the probe.
      __builtin_prefetch(&entry->mask);
      __builtin_prefetch(&entry->values[7]);
      uint32_t home = kUnmapped;
      if (slotMapped && (entry->hashWord & 0xFF) <= kMaxKeyLength) {
        home = Home(entry->hashWord, static_cast<uint32_t>(slot));
        __builtin_prefetch(&m_index[home]);
      }
      run[n++] = {entry, slot, home};
      if (n == kSoakRun) {
        SoakRun(t, run, n);
        n = 0;
      }
    }
  }
  if (n > 0) SoakRun(t, run, n);
}

void CSlabMapTable::SoakRun(const timeval& t, const Probe* run, int n) {
  for (int i = 0; i < n; ++i) {
    const Probe& p = run[i];
    if (p.home == kUnmapped) continue;
    const CMeterAccumulator::Record& entry = *p.entry;
    const Entry& home = m_index[p.home];
    if (home.rec != nullptr && home.word == entry.hashWord) {
      __builtin_prefetch(&home.rec->meter_mask, 1);
      // The values the entry adds to, from its lowest meter to its highest: a host's span two lines.
      if (entry.mask != 0) {
        __builtin_prefetch(&home.rec->values[__builtin_ctz(entry.mask)], 1);
        __builtin_prefetch(&home.rec->values[31 - __builtin_clz(entry.mask)], 1);
      }
      // Both ends of the key: one of a few tens of bytes often spans two lines.
      __builtin_prefetch(home.rec->key);
      __builtin_prefetch(home.rec->key + (entry.hashWord & 0xFF));
    }
  }
  for (int i = 0; i < n; ++i) {
    const Probe& p = run[i];
    if (p.home == kUnmapped)
      SoakEntry(t, *p.entry, p.slot);
    else
      SoakMapped(t, *p.entry, static_cast<uint32_t>(p.slot), FindFrom(p.home, p.entry->hashWord,
                                                                        static_cast<uint32_t>(p.slot), p.entry->key));
  }
}

void CSlabMapTable::SoakEntry(const timeval& t, const CMeterAccumulator::Record& entry, int slot) {
  if (!Maps(entry, slot)) {
    if (Record* rec = NewPending(t, entry, slot)) m_unmapped.push_back(rec);
    return;
  }
  // At most half full, so that a probe ends soon on an empty position.
  if ((m_count + 1) * 2 > m_index.size()) Grow();
  const auto s = static_cast<uint32_t>(slot);
  SoakMapped(t, entry, s, Find(entry.hashWord, s, entry.key));
}

inline void CSlabMapTable::SoakMapped(const timeval& t, const CMeterAccumulator::Record& entry, uint32_t slot,
                               uint32_t at) {
  if (Record* held = m_index[at].rec) {
    AddValues(held, entry);
    return;
  }
  Record* rec = NewPending(t, entry, static_cast<int>(slot));
  if (rec == nullptr) return;  // logged by the builder
  m_index[at] = {rec, entry.hashWord, slot};
  NoteFilled(at);
  ++m_count;
  m_dirty[slot] = 1;
}

void CSlabMapTable::SqueezeAll(RecordList& out) {
  out.reserve(out.size() + m_count + m_unmapped.size());
  auto take = [&](Entry& e) {
    if (e.rec == nullptr) return;  // squeezed by key, or filled twice
    out.push_back(e.rec);
    e.rec = nullptr;
    --m_count;
  };
  if (m_filledComplete) {
    for (const uint32_t at : m_filled) take(m_index[at]);
  } else {
    for (size_t at = 0; m_count > 0 && at < m_index.size(); ++at) take(m_index[at]);
  }
  m_filled.clear();
  m_filledComplete = true;
  std::fill(std::begin(m_dirty), std::end(m_dirty), 0);
  out.insert(out.end(), m_unmapped.begin(), m_unmapped.end());
  m_unmapped.clear();
}

void CSlabMapTable::Erase(uint32_t at) {
  // Later records of the probe run move back into the hole unless their home lies after it.
  uint32_t hole = at;
  for (uint32_t next = (hole + 1) & m_mask; m_index[next].rec != nullptr; next = (next + 1) & m_mask) {
    const uint32_t home = Home(m_index[next].word, m_index[next].slot);
    if (((next - home) & m_mask) < ((next - hole) & m_mask)) continue;
    m_index[hole] = m_index[next];
    hole = next;
  }
  m_index[hole].rec = nullptr;
  --m_count;
}

void CSlabMapTable::SqueezeKey(const GUID& group, const char* key, RecordList& out) {
  if (key == nullptr || m_table == nullptr || m_count == 0) return;
  const size_t length = strnlen(key, kMaxKeyLength + 1);
  if (length > kMaxKeyLength) return;
  const int slot = m_table->Lookup(group);
  if (slot < 0 || static_cast<size_t>(slot) >= m_slots || !m_dirty[slot]) return;
  const uint32_t at = Find(veltor::KeyHashWord(key, length), static_cast<uint32_t>(slot), key);
  if (m_index[at].rec == nullptr) return;
  out.push_back(m_index[at].rec);
  Erase(at);
}

size_t CSlabMapTable::PendingCount() const { return m_count + m_unmapped.size(); }

size_t CSlabMapTable::DirtySlots() const {
  return static_cast<size_t>(std::count_if(std::begin(m_dirty), std::end(m_dirty), [](uint16_t d) { return d != 0; }));
}

void CSlabMapTable::Release() {
  for (Entry& e : m_index) {
    if (e.rec != nullptr) FreePMS(&e.rec->head);
    e.rec = nullptr;
  }
  m_count = 0;
  m_filled.clear();
  m_filledComplete = true;
  for (Record* rec : m_unmapped) FreePMS(&rec->head);
  m_unmapped.clear();
  std::fill(std::begin(m_dirty), std::end(m_dirty), 0);
}
