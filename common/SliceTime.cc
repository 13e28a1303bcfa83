/*
 * Builds the SQL by which readers pick slices from the catalogue. The factories look at the
 * schema, the constructor fixes the expressions for the first and last second to suit, and the
 * query methods join them with numbers.
 */
#include "common/SliceTime.h"

namespace veltor::slicetime {

namespace {

bool HasSpanColumns(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT COUNT(*) FROM pragma_table_info('SLICES') WHERE upper(name) IN ('FIRST_DATA_TS', "
                         "'LAST_DATA_TS');",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  // Both columns are needed; a missing SLICES table gives no rows, hence a count of 0.
  const bool both = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 2;
  sqlite3_finalize(st);
  return both;
}

}  // namespace

CSliceSpan::CSliceSpan(bool noted) : m_noted(noted) {
  const std::string lead = std::to_string(kDefaultSliceSecs);
  if (noted) {
    // A first stamp of 1000 gives 700 if the first record is at 700, and 940 if none is noted.
    // Without IFNULL, SQLite's two-argument MIN would turn a NULL column into a NULL result.
    m_from = "MIN(FIRST_FLUSH_TS, IFNULL(FIRST_DATA_TS, MAX(0, FIRST_FLUSH_TS - " + lead + ")))";
    m_to = "MAX(LAST_FLUSH_TS, IFNULL(LAST_DATA_TS, LAST_FLUSH_TS))";
  } else {
    m_from = "MAX(0, FIRST_FLUSH_TS - " + lead + ")";
    m_to = "LAST_FLUSH_TS";
  }
}

CSliceSpan CSliceSpan::Of(sqlite3* db) { return CSliceSpan(db != nullptr && HasSpanColumns(db)); }

CSliceSpan CSliceSpan::OfFile(const std::string& catalogue) {
  sqlite3* db = nullptr;
  const bool open = sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  if (open) sqlite3_busy_timeout(db, 2000);
  const bool noted = open && HasSpanColumns(db);
  // A failed sqlite3_open_v2 may still give a handle, so both paths close it.
  sqlite3_close(db);
  return CSliceSpan(noted);
}

// Whole seconds count: a slice from 940 to 1200 meets a window starting at 1200 but not one
// starting at 1201.
std::string CSliceSpan::Meets(const CVeltTimeWindow& window) const {
  return " " + m_from + " <= " + std::to_string(window.to.tv_sec) + " AND " + m_to +
         " >= " + std::to_string(window.from.tv_sec) + " ";
}

std::string CSliceSpan::Holds(int64_t t) const {
  return " " + m_from + " <= " + std::to_string(t) + " AND " + m_to + " >= " + std::to_string(t) + " ";
}

std::string CSliceSpan::CoverSql() const { return "SELECT MIN(" + m_from + "), MAX(" + m_to + ") FROM SLICES ; "; }

}  // namespace veltor::slicetime
