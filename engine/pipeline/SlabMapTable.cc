#include "engine/pipeline/SlabMapTable.h"

#include <algorithm>
#include <cstring>

#include "engine/messaging/PMSBuilders.h"
#include "sdk/VeltorHash.h"

bool CSlabMapTable::KeyEqual::operator()(const Key& a, const Key& b) const {
  return a.word == b.word && std::memcmp(a.text, b.text, a.word & 0xFF) == 0;
}

CSlabMapTable::CSlabMapTable(const CActiveGuidTable* table) : m_table(table) {
  m_maps.resize(std::min<size_t>(table ? table->size() : 0, kMaps));
}

CSlabMapTable::Record* CSlabMapTable::NewPending(const timeval& t, const CMeterAccumulator::Record& entry,
                                                 int slot) const {
  const bool known = slot >= 0 && static_cast<size_t>(slot) < (m_table ? m_table->size() : 0);
  const GUID guid = known ? m_table->At(slot) : GUID{};
  const size_t length = std::min<size_t>(entry.hashWord & 0xFF, CMeterAccumulator::kKeyBytes);
  Record* rec = NewPMS_CGUMX_Copy(&guid, &t, &entry, length);
  if (rec == nullptr) return nullptr;
  rec->head.msgtype =
      static_cast<uint16_t>(known ? m_table->Kind(slot) : CActiveGuidTable::kCounterKind);
  rec->head.keyhash = PMSKeyWordHash(entry.hashWord);
  return rec;
}

void CSlabMapTable::AddValues(Record* rec, const CMeterAccumulator::Record& entry) {
  rec->meter_mask |= entry.mask;
  // Every meter the entry carries: the accumulator holds 32.
  for (uint32_t bits = entry.mask; bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    rec->values[i] += entry.values[i];
  }
}

void CSlabMapTable::Soak(const timeval& t, const CMeterAccumulator& meters) {
  meters.ForEach([this, &t](const CMeterAccumulator::Record& entry, int slot) { SoakEntry(t, entry, slot); });
}

void CSlabMapTable::SoakEntry(const timeval& t, const CMeterAccumulator::Record& entry, int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= m_maps.size() || (entry.hashWord & 0xFF) > kMaxKeyLength) {
    if (Record* rec = NewPending(t, entry, slot)) {
      AddValues(rec, entry);
      m_unmapped.push_back(rec);
    }
    return;
  }
  Map& map = m_maps[slot];
  const auto found = map.find(Key{entry.hashWord, entry.key});
  Record* rec = found != map.end() ? found->second : nullptr;
  if (rec == nullptr) {
    rec = NewPending(t, entry, slot);
    if (rec == nullptr) return;  // logged by the builder
    map.emplace(Key{entry.hashWord, rec->key}, rec);
    m_dirty[slot] = 1;
  }
  AddValues(rec, entry);
}

void CSlabMapTable::SqueezeAll(RecordList& out) {
  for (size_t s = 0; s < m_maps.size(); ++s) {
    if (!m_dirty[s]) continue;
    for (const auto& [key, rec] : m_maps[s]) out.push_back(rec);
    m_maps[s].clear();
    m_dirty[s] = 0;
  }
  out.insert(out.end(), m_unmapped.begin(), m_unmapped.end());
  m_unmapped.clear();
}

void CSlabMapTable::SqueezeKey(const GUID& group, const char* key, RecordList& out) {
  if (key == nullptr || m_table == nullptr) return;
  const size_t length = strnlen(key, kMaxKeyLength + 1);
  if (length > kMaxKeyLength) return;
  const int slot = m_table->Lookup(group);
  if (slot < 0 || static_cast<size_t>(slot) >= m_maps.size() || !m_dirty[slot]) return;
  Map& map = m_maps[slot];
  const auto found = map.find(Key{veltor::KeyHashWord(key, length), key});
  if (found == map.end()) return;
  out.push_back(found->second);
  map.erase(found);
}

size_t CSlabMapTable::PendingCount() const {
  size_t n = m_unmapped.size();
  for (size_t s = 0; s < m_maps.size(); ++s)
    if (m_dirty[s]) n += m_maps[s].size();
  return n;
}

size_t CSlabMapTable::DirtySlots() const {
  return static_cast<size_t>(std::count_if(std::begin(m_dirty), std::end(m_dirty), [](uint16_t d) { return d != 0; }));
}

void CSlabMapTable::Release() {
  for (Map& map : m_maps) {
    for (const auto& [key, rec] : map) FreePMS(&rec->head);
    map.clear();
  }
  m_maps.clear();
  for (Record* rec : m_unmapped) FreePMS(&rec->head);
  m_unmapped.clear();
  std::fill(std::begin(m_dirty), std::end(m_dirty), 0);
}
