#pragma once
// The sponge's table of one packet-pipeline slab context: per active group slot and key one pending
// multi-meter record, into which the meter updates of later datagrams are added, until a squeeze hands the
// pending records to a datagram's record list. Owned by its slab context and used by the one worker that
// holds that context, so it takes no lock. Maps and pending records come from the scalable allocator; a
// squeeze empties the maps and keeps their bucket arrays.

#include <sys/time.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Guid.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/metering/MeterAccumulator.h"

class CSlabMapTable {
 public:
  static constexpr int kMaps = 1024;
  static constexpr size_t kMaxKeyLength = 124;
  // A datagram's record list (CXDatagram::RecordList).
  using RecordList = std::vector<void*, tbb::scalable_allocator<void*>>;

  // One empty map per active slot of `table`, which must outlive the table of maps.
  explicit CSlabMapTable(const CActiveGuidTable* table);
  ~CSlabMapTable() { Release(); }
  CSlabMapTable(const CSlabMapTable&) = delete;
  CSlabMapTable& operator=(const CSlabMapTable&) = delete;

  // Adds every pending key entry of a datagram's accumulator into the pending record of its key.
  void Soak(const timeval& t, const CMeterAccumulator& meters);
  // Adds one entry of group slot `slot`: every meter whose bit is set. An entry the maps cannot hold (a slot
  // outside the table, a key past kMaxKeyLength) becomes a record of its own that the next full squeeze
  // sends, so that no update is lost.
  void SoakEntry(const timeval& t, const CMeterAccumulator::Record& entry, int slot);
  // Appends every pending record to `out` and empties the table.
  void SqueezeAll(RecordList& out);
  // Moves the pending record of the group's key to `out`, if there is one. Keys past kMaxKeyLength are left
  // for the next full squeeze.
  void SqueezeKey(const GUID& group, const char* key, RecordList& out);
  size_t PendingCount() const;
  size_t DirtySlots() const;
  // Frees the maps and every pending record.
  void Release();

  int64_t NextSqueeze() const { return m_nextSqueeze; }
  void SetNextSqueeze(int64_t seconds) { m_nextSqueeze = seconds; }

 private:
  struct Key {
    uint32_t word;     // klenhash: the length in the low 8 bits
    const char* text;  // the pending record's own copy
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.word; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const;
  };
  using Record = PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;
  using Map = std::unordered_map<Key, Record*, KeyHash, KeyEqual,
                                 tbb::scalable_allocator<std::pair<const Key, Record*>>>;

  Record* NewPending(const timeval& t, const CMeterAccumulator::Record& entry, int slot) const;
  static void AddValues(Record* rec, const CMeterAccumulator::Record& entry);

  const CActiveGuidTable* m_table;
  int64_t m_nextSqueeze = 0;
  std::vector<Map, tbb::scalable_allocator<Map>> m_maps;  // one per active slot
  uint16_t m_dirty[kMaps] = {};
  std::vector<Record*, tbb::scalable_allocator<Record*>> m_unmapped;
};
