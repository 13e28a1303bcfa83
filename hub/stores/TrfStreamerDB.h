#pragma once
// The writer of a counter group's traffic-interval store (format in TrfFormat.h): one TrfStreamerDB per
// counter-group flush fills one interval. Records are collected in memory and written in slot order when the
// interval closes, so that one table entry gives a reader all records of a slot in one contiguous run.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/stores/TrfFormat.h"

namespace veltor::trf {

// An offsets table whose header does not describe its file (torn by a crash, or not a table at all).
class TrfDamagedTable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The open offsets table: the header page and the slot table, both mapped shared, their blocks reserved
// on disk before mapping.
class TrfOffsets {
 public:
  TrfOffsets() = default;
  ~TrfOffsets();
  TrfOffsets(const TrfOffsets&) = delete;
  TrfOffsets& operator=(const TrfOffsets&) = delete;

  // Creates the file with a zero-filled table (mode 0600), whole or not at all. Throws std::runtime_error on a
  // system error (a full disk included) and std::invalid_argument when the table would not fit the header's
  // 32-bit size field.
  void Create(const std::string& path, uint32_t nhashbits, uint32_t maxintervals, uint32_t intervalSecs);
  // Maps an existing file; a header that does not describe the file is refused (TrfDamagedTable), a system
  // error throws std::runtime_error.
  void Load(const std::string& path);

  TrfHeader& Header() { return *m_header; }
  uint64_t* Table() { return m_table; }
  // Flushes both mappings without waiting for the disk.
  void SyncAsync();

 private:
  void Map(const std::string& path);
  int m_fd = -1;
  TrfHeader* m_header = nullptr;
  size_t m_headerBytes = 0;
  uint64_t* m_table = nullptr;
  size_t m_tableBytes = 0;
};

// The most hash bits (at most `wanted`) whose slot table of `maxintervals` intervals fits the header's
// 32-bit table size; fewer slots only make a slot's runs longer, every key still has its place.
uint32_t FittingHashBits(uint32_t wanted, uint32_t maxintervals);

// One open interval: the records of one flush, written to "<number>.blki" at Close. An interval that an
// earlier flush already wrote is merged: its records are kept, and a key's records add up with the ones
// this flush brings for that key, in order.
class TrfInterval {
 public:
  // `offsets` is given when the interval holds records already; they are read back to be merged.
  TrfInterval(const std::string& dir, uint32_t number, uint32_t hashMask, TrfOffsets* offsets = nullptr);
  ~TrfInterval();
  TrfInterval(const TrfInterval&) = delete;
  TrfInterval& operator=(const TrfInterval&) = delete;

  // False (nothing added) when the record cannot be encoded: more than kMaxValues values, or a key too long
  // for the record's 16-bit length.
  bool Add(std::string_view key, int count, const int64_t* values);
  void Close(TrfOffsets& offsets);
  uint32_t Number() const { return m_number; }

 private:
  struct Ref {
    uint32_t slot;
    uint32_t offset;  // into m_bytes
  };
  // The stored records a merged key has, and how many of them this flush has added into so far.
  struct Stored {
    std::vector<size_t> refs;
    size_t used = 0;
  };
  void LoadStored(const std::string& path, TrfOffsets& offsets);
  void SortBySlot();
  bool AddInto(size_t ref, int count, const int64_t* values);
  size_t Append(std::string_view key, const uint8_t* encoded, size_t encodedBytes);

  uint32_t m_number;
  uint32_t m_hashMask;
  int m_fd = -1;
  bool m_closed = false;
  std::string m_path, m_merging;  // the interval's file; a merge writes its neighbour and renames it over
  std::vector<uint8_t> m_bytes;  // encoded records in the order added
  std::vector<Ref> m_refs;
  std::unordered_map<std::string, Stored> m_stored;
};

class TrfStreamerDB {
 public:
  // Loads the store's offsets table, or creates it with these parameters when it is missing or empty (with
  // the hash bits that FittingHashBits leaves); an existing table keeps its own parameters. Throws TrfOffsets'
  // errors.
  TrfStreamerDB(const std::string& dir, uint32_t nhashbits, uint32_t maxintervals, uint32_t intervalSecs);
  ~TrfStreamerDB();

  // Opens the interval of `ts`; an interval written before is merged. The first one fixes the store's epoch:
  // the start of the interval of `from` (the first flush of the store's slice, so that every later flush of
  // the slice has its interval, whichever group it wrote first), or of `ts` when `from` is -1 or later.
  // Throws std::invalid_argument "DB Interval out of bounds ..." for a stamp outside the store's intervals.
  void SetInterval(int64_t ts, int64_t from = -1);
  // Adds one record to the open interval. False when no interval is open or the record is refused.
  bool Add(std::string_view key, int count, const int64_t* values);
  bool HasInterval() const { return m_interval != nullptr; }
  // Writes the open interval's records and records their places in the table.
  void CloseInterval();
  const TrfHeader& Header() { return m_offsets.Header(); }
  // True when this writer made the offsets table.
  bool Created() const { return m_created; }

 private:
  std::string m_dir;
  TrfOffsets m_offsets;
  uint32_t m_hashBits;
  bool m_created = false;
  std::unique_ptr<TrfInterval> m_interval;
};

}  // namespace veltor::trf
