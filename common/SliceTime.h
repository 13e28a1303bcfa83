#pragma once
// Which slice of time a record belongs to, on both sides of the flush socket.
//
// The engine cuts its records' times into flush slices of d seconds (//StatsEngine/SQLInsertThresholdMSecs of
// the probe): a record of second t belongs to the slice that starts at SliceStart(t, d), and the flush that
// closes that slice is stamped FlushStamp(t, d), the slice's end; the last slice of the 32-bit seconds ends at
// their end, in 2106, and holds that last second. So the records of a flush lie before its stamp, and a flow
// written when it timed out, or a long one, lies further back still.
//
// The hub files each engine flush into the catalogue's slice (METASLICE.SQDB, table SLICES) that its stamp
// falls in, and keeps beside the slice's first and last flush stamps the span of its records' own times
// (FIRST_DATA_TS, LAST_DATA_TS, noted by the flush daemon as it takes them). A slice holds records from the
// earlier of its first stamp and its first record to the later of its last stamp and its last record. Every
// reader that picks slices for a window, or tells what span the database covers, reads that span through
// CSliceSpan. A catalogue written before the span was kept, or a slice whose records are not yet noted, is
// taken to hold records from a default flush slice before its first stamp on.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/VeltTimeWindow.h"

namespace veltor::slicetime {

// The engine's flush slice unless its configuration gives another.
constexpr int64_t kDefaultSliceSecs = 60;

// t rounded down to a multiple of d (d > 0), negative t included.
constexpr int64_t SliceStart(int64_t t, int64_t d) { return (t >= 0 ? t / d : (t - d + 1) / d) * d; }

// The stamp of the flush that closes the slice of t: the slice's end, the end of the 32-bit seconds at most.
constexpr int64_t FlushStamp(int64_t t, int64_t d) {
  return std::min<int64_t>(SliceStart(t, d) + d, UINT32_MAX);
}

// The catalogue's columns of a slice's records' span.
constexpr const char* kFirstDataColumn = "FIRST_DATA_TS";
constexpr const char* kLastDataColumn = "LAST_DATA_TS";

// The span of time a row of SLICES holds, as SQL over the row's columns.
class CSliceSpan {
 public:
  // `noted`: the catalogue has the columns of the records' span.
  explicit CSliceSpan(bool noted);
  // Reads the schema of the catalogue open on `db`; a catalogue without SLICES has no span noted.
  static CSliceSpan Of(sqlite3* db);
  // Opens the catalogue file read-only to read its schema; a file that is missing or no database has no span
  // noted (the statement that follows says why it cannot be read).
  static CSliceSpan OfFile(const std::string& catalogue);

  bool Noted() const { return m_noted; }
  // The first and the last second of the span, as expressions over the row.
  const std::string& From() const { return m_from; }
  const std::string& To() const { return m_to; }
  // The condition that the span shares a second with the window (both ends included), and that it holds t.
  std::string Meets(const CVeltTimeWindow& window) const;
  std::string Holds(int64_t t) const;
  // "SELECT MIN(<from>), MAX(<to>) FROM SLICES": what the catalogue's slices cover together.
  std::string CoverSql() const;

 private:
  bool m_noted;
  std::string m_from, m_to;
};

}  // namespace veltor::slicetime
