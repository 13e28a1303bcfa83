#pragma once
// The query side of a counter group's traffic-interval store (format in TrfFormat.h): TrfOffsetsR maps the
// offsets table read-only and shared, so that intervals the flush daemon closes become visible at once;
// CTrfIntervalFileR reads the records of one interval from its own file or from a block of the packed file.
// Readers take no lock and read only closed intervals (interval_from..interval_to). Failures throw: system
// errors as the CPrintErrno std::runtime_error, structural ones as std::runtime_error.

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hub/stores/TrfFormat.h"

namespace veltor::trf {

// Rounds up to a whole number of system pages.
uint64_t PageRound(uint64_t n);

// Called per record: its time stamp, its value count and the values.
using RecordFn = std::function<void(const timeval&, int, const uint64_t*)>;

class TrfOffsetsR {
 public:
  TrfOffsetsR() = default;
  ~TrfOffsetsR() { Close(); }
  TrfOffsetsR(const TrfOffsetsR&) = delete;
  TrfOffsetsR& operator=(const TrfOffsetsR&) = delete;

  // Opens and maps dir/bfilters.tbl. A file of 55 bytes or fewer throws "Invalid bfilters (sz=..."; a header
  // that does not fit its file (shorter than its table, inconsistent sizes) throws before the table is mapped.
  void OpenBloomFilters(const std::string& dir);
  void Close();

  const TrfHeader& Header() const { return *m_header; }
  // The key's table entry in the interval; 0 for an interval outside the table.
  uint64_t Lookup(const char* key, size_t keylen, int interval) const;
  // The closed interval a query time falls into, clamped to interval_from..interval_to.
  int IntervalOf(int64_t t) const;
  timeval IntervalStart(int interval) const;
  // fn(interval, path) for every existing interval file of interval_from..interval_to, ascending.
  void ForEachIntervalFile(const std::string& dir, const std::function<void(int, const std::string&)>& fn) const;
  void DumpHeader() const;
  void DumpOffsets() const;

 private:
  int m_fd = -1;
  const TrfHeader* m_header = nullptr;
  size_t m_headerBytes = 0;
  const uint64_t* m_table = nullptr;
  size_t m_tableBytes = 0;
};

std::string IntervalFilePath(const std::string& dir, int interval);

class CTrfIntervalFileR {
 public:
  // The interval's own file, dir/<interval>.blki; throws "TrfIntervalFileR: Error in open() <path>".
  CTrfIntervalFileR(const std::string& dir, const TrfOffsetsR& offsets, int interval);
  // A block of the packed file: `size` bytes at `offset` of a descriptor that stays its owner's. Every read
  // positions the descriptor first.
  CTrfIntervalFileR(int fd, int64_t offset, int64_t size, const TrfOffsetsR& offsets, int interval);
  ~CTrfIntervalFileR();
  CTrfIntervalFileR(const CTrfIntervalFileR&) = delete;
  CTrfIntervalFileR& operator=(const CTrfIntervalFileR&) = delete;

  // fn per record of the key in this interval, stamped bucket_secs apart (see the .cc).
  void QueryKey(const char* key, size_t keylen, int bucketSecs, const RecordFn& fn);
  // fn(key, count, values) for every record of the interval.
  void CallbackAllKeys(const std::function<void(const char*, int, const uint64_t*)>& fn);
  void DebugDump();
  int Interval() const { return m_interval; }

 private:
  // Reads the interval's records one by one from its start: fn(reclen, key, count, values).
  using WalkFn = std::function<void(uint16_t, const std::string&, int, const uint64_t*)>;
  void WalkRecords(const char* tag, const WalkFn& fn);

  const TrfOffsetsR& m_offsets;
  timeval m_start;
  int m_fd = -1;
  int m_interval;
  int64_t m_base = 0;
  int64_t m_limit = 0;
  bool m_owns = true;
  std::vector<uint8_t> m_segment;  // buffers kept across calls
  std::vector<const uint8_t*> m_matches;
  std::vector<uint64_t> m_values;
};

}  // namespace veltor::trf
