#pragma once
// The sponge's table of one packet-pipeline slab context: per active group slot and key one pending
// multi-meter record, into which the meter updates of later datagrams are added, until a squeeze hands the
// pending records to a datagram's record list. Owned by its slab context and used by the one worker that
// holds that context, so it takes no lock. The pending records of every slot sit in one open-addressing
// index over the key's hash word (the accumulator's, never hashed again) and the slot; records are cut from
// the table's own arena (engine/messaging/RecordArena.h), whose chunks come back once the consumers have
// freed a chunk's records, and a squeeze empties the index without giving back its room.

#include <sys/time.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/Guid.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/messaging/RecordArena.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/metering/MeterAccumulator.h"
#include "engine/pipeline/HugePageAllocator.h"
#include "engine/pluginhost/RecordList.h"

class CSlabMapTable {
 public:
  static constexpr int kMaps = 1024;
  static constexpr size_t kMaxKeyLength = 124;
  // A datagram's record list (CXDatagram::RecordList).
  using RecordList = CRecordList;

  // An empty table for the active slots of `table` (the first kMaps), which must outlive it.
  explicit CSlabMapTable(const CActiveGuidTable* table);
  ~CSlabMapTable() { Release(); }
  CSlabMapTable(const CSlabMapTable&) = delete;
  CSlabMapTable& operator=(const CSlabMapTable&) = delete;

  // Adds every pending key entry of a datagram's accumulator into the pending record of its key.
  void Soak(const timeval& t, const CMeterAccumulator& meters);
  // Adds one entry of group slot `slot`: every meter whose bit is set. An entry the index cannot hold (a slot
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
  // Frees every pending record.
  void Release();

  int64_t NextSqueeze() const { return m_nextSqueeze; }
  void SetNextSqueeze(int64_t seconds) { m_nextSqueeze = seconds; }

 private:
  using Record = PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;
  // An index position: a pending record (null when empty) with its key's hash word (length in the low 8
  // bits) and slot, so that a probe reads the record only when both match.
  struct Entry {
    Record* rec;
    uint32_t word;
    uint32_t slot;
  };

  // An entry of a datagram on its way into the index, and its home position (kUnmapped for an entry the
  // index cannot hold).
  struct Probe {
    const CMeterAccumulator::Record* entry;
    int slot;
    uint32_t home;
  };
  static constexpr int kSoakRun = 64;  // entries whose positions and records are loaded together
  static constexpr uint32_t kUnmapped = ~0u;

  // Whether the index holds the entry's record: an active slot it takes and a key it can compare; the others
  // are kept unmapped.
  bool Maps(const CMeterAccumulator::Record& entry, int slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < m_slots && (entry.hashWord & 0xFF) <= kMaxKeyLength;
  }
  // A record holding the entry's key and values (a new record holds zeros, so no sum to hold at the range's
  // ends), or null when no memory is left.
  Record* NewPending(const timeval& t, const CMeterAccumulator::Record& entry, int slot);
  // The soak's steps, inlined into it (this file's own): a call each would cost as much as the step.
  [[gnu::always_inline]] static inline void AddValues(Record* rec, const CMeterAccumulator::Record& entry);
  uint32_t Home(uint32_t word, uint32_t slot) const {
    // The word's low byte is the key's length: the slot goes in beside the hash bits, and the product's high
    // bits spread both over the index.
    const uint64_t mixed = (static_cast<uint64_t>(word) << 10 | slot) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(mixed >> m_shift);
  }
  // The index position holding the key's record, or the empty position where it would go; FindFrom starts
  // at the key's home.
  uint32_t Find(uint32_t word, uint32_t slot, const char* key) const;
  [[gnu::always_inline]] inline uint32_t FindFrom(uint32_t home, uint32_t word, uint32_t slot, const char* key) const;
  // Soaks a run of a datagram's entries (at most kSoakRun, their homes worked out and loaded), in their order,
  // with room for them in the index.
  void SoakRun(const timeval& t, const Probe* run, int n);
  // Adds a mapped entry at index position `at`, which Find gave for it: into the record held there, or into a
  // new one.
  [[gnu::always_inline]] inline void SoakMapped(const timeval& t, const CMeterAccumulator::Record& entry,
                                                uint32_t slot, uint32_t at);
  void Grow();
  [[gnu::always_inline]] inline void NoteFilled(uint32_t at);
  // Empties index position `at`, keeping every other record reachable from its home.
  void Erase(uint32_t at);

  const CActiveGuidTable* m_table;
  int64_t m_nextSqueeze = 0;
  size_t m_slots = 0;  // the active slots the index takes, at most kMaps
  std::vector<Entry, CHugePageAllocator<Entry>> m_index;  // linear probing, a power of two long
  // The positions filled since the last full squeeze while they are few (an eighth of the index), which
  // then hold every occupied one (an erase only moves records into positions that were occupied): a squeeze
  // of a quiet window visits these, not the whole index, which keeps the room of the busiest window. Past
  // that share a squeeze reads the index in order, which is then faster than visiting positions at random.
  std::vector<uint32_t, tbb::scalable_allocator<uint32_t>> m_filled;
  bool m_filledComplete = true;
  size_t m_count = 0;
  uint32_t m_mask = 0;
  int m_shift = 64;
  uint16_t m_dirty[kMaps] = {};
  std::vector<Record*, tbb::scalable_allocator<Record*>> m_unmapped;
  veltor::CRecordArena m_arena;  // after the records' lists: Release runs before it leaves its chunk
};
