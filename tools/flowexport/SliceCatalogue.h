#pragma once
// Where the export finds its data: the probe-to-layer map of the hub configuration and the slice catalogue
// (METASLICE.SQDB of the traffic root), copied into memory once for the per-flow instant look-up.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "common/sqlite3x.h"

namespace veltor::flowexport {

using TextMap = std::map<std::string, std::string>;

// Keeps the first value of a key.
void InsertIfAbsent(TextMap& map, const std::string& key, const std::string& value);

// ProbeID -> "layer.<Layer>" of every /ZYDASurgeConfig/Probes/Probe, the first of a repeated id kept.
TextMap ReadConfiguration(const std::string& config);

// Runs `sql` on the file, opened read-only inside a transaction that is rolled back, calling `row` per row.
// A zero-byte file has no rows (WARN line). Any failure is logged and thrown as std::domain_error,
// kProcCursorError followed by the words of DBUtils::DatabaseErrorText (the file and why, never the statement).
inline constexpr const char* kProcCursorError = "Error in proc cursor , check qs-xxx log ";
void Proc_Cursor(const std::string& db, const std::string& sql,
                 const std::function<void(sqlite3x::sqlite3_cursor&)>& row);

struct SliceEntry {
  int32_t id = 0;
  std::string dir;
};

class CSliceCatalogue {
 public:
  // Copies <root>/METASLICE.SQDB into memory and prepares the instant look-up; throws on any failure.
  void Load(const std::string& root);
  // The directory of a slice of operating instance 0 that holds the instant; empty when none. One thread.
  std::string SliceDirForTime(uint32_t seconds);
  // Every slice (all tiers and instances) whose range meets the window, read from the file itself.
  std::vector<SliceEntry> SlicesForInterval(const CVeltTimeWindow& window) const;
  const std::string& root() const { return m_root; }

 private:
  std::string m_root;
  sqlite3x::sqlite3_connection m_memory;
  std::unique_ptr<sqlite3x::sqlite3_command> m_point;
};

}  // namespace veltor::flowexport
