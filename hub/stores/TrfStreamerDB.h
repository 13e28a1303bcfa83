#pragma once
// The writer of a counter group's traffic-interval store (format in TrfFormat.h): one TrfStreamerDB per
// counter-group flush fills one interval. Records are collected in memory and written in slot order when the
// interval closes, so that one table entry gives a reader all records of a slot in one contiguous run.

#include <cstdint>
#include <map>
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
  const TrfHeader& Header() const { return *m_header; }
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
  // `offsets` is given when the interval holds records already; they are read back to be merged. A new
  // interval's file is emptied at once. Without `holdFile` the file is opened again only at Close, so that a
  // flush holding many intervals holds no descriptor for each.
  TrfInterval(const std::string& dir, uint32_t number, uint32_t hashMask, TrfOffsets* offsets = nullptr,
              bool holdFile = true);
  // A new interval of a store whose epoch is not fixed yet: its number comes with SetNumber, before Close,
  // and nothing touches its file until Close.
  TrfInterval(const std::string& dir, uint32_t hashMask);
  ~TrfInterval();
  TrfInterval(const TrfInterval&) = delete;
  TrfInterval& operator=(const TrfInterval&) = delete;

  // False (nothing added) when the record cannot be encoded: more than kMaxValues values, or a key too long
  // for the record's 16-bit length.
  bool Add(std::string_view key, int count, const int64_t* values);
  void SetNumber(uint32_t number);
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
  void OpenFile();
  void SortBySlot();
  bool AddInto(size_t ref, int count, const int64_t* values);
  size_t Append(std::string_view key, const uint8_t* encoded, size_t encodedBytes);

  std::string m_dir;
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

  // Opens the interval of `ts` as the flush's own; an interval written before is merged. The first flush
  // fixes the store's epoch: the start of the interval of `from` (the first flush of the store's slice, so
  // that every later flush of the slice has its interval, whichever group it wrote first), or of `ts` when
  // `from` is -1 or later. Given `until`, the end of the store's slice, that epoch is fixed only when the
  // flush closes: it moves back to the flush's earliest bucket (AddAt) as far as the intervals still reach
  // `until`, for the buckets an engine meters before its first flush of the slice. Throws
  // std::invalid_argument "DB Interval out of bounds ..." for a stamp outside the store's intervals.
  void SetInterval(int64_t ts, int64_t from = -1, int64_t until = -1);
  // Adds one record to the flush's interval. False when no interval is open or the record is refused.
  bool Add(std::string_view key, int count, const int64_t* values);
  // Adds one bucket's record to the interval of `stamp`, the bucket's end (readers give an interval's single
  // record of a key the interval's start), opened beside the flush's own when it is another: a flush of
  // buckets shorter than its slice brings several per key, each in its own interval. A stamp outside the
  // store's intervals (a bucket of the slice before) takes the flush's interval. False as Add; throws what
  // opening an interval throws.
  bool AddAt(int64_t stamp, std::string_view key, int count, const int64_t* values);
  bool HasInterval() const { return m_current != nullptr; }
  // Writes the open intervals' records, in rising order, and records their places in the table.
  void CloseInterval();
  const TrfHeader& Header() { return m_offsets.Header(); }
  // True when this writer made the offsets table.
  bool Created() const { return m_created; }

 private:
  // The start of the interval a stamp falls in: epochs are whole intervals since 1970.
  int64_t IntervalStart(int64_t ts) const;
  // The flush's interval that starts at `start`, opened on its first record.
  TrfInterval& IntervalAt(int64_t start);
  std::unique_ptr<TrfInterval> OpenInterval(uint32_t number, bool holdFile);
  // Zeroes the table entries of a new interval (`always`, or when a flush before made its file): a flush cut
  // off after its entries and before the header knew the interval would leave them pointing into nothing.
  void ClearEntries(uint32_t number, bool always);

  std::string m_dir;
  TrfOffsets m_offsets;
  uint32_t m_hashBits;
  bool m_created = false;
  // The flush's intervals by start, its own (m_current) among them; they take the stamps in [m_low, m_high).
  std::map<int64_t, std::unique_ptr<TrfInterval>> m_open;
  TrfInterval* m_current = nullptr;
  int64_t m_low = 0, m_high = 0;
  // The epoch the store's first flush had by `from` while it waits to be fixed at the close; -1: fixed.
  int64_t m_pendingEpoch = -1;
  TrfInterval* m_last = nullptr;  // where AddAt put the last record: most of a flush's share one interval
  int64_t m_lastStart = 0;
};

}  // namespace veltor::trf
