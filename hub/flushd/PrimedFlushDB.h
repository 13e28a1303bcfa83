#pragma once
// The start-up work on an existing traffic database, run on the start-up thread before any flusher thread:
// the migrations that bring a root an older build filled to the schema of this build (recorded as the
// version row of METASLICE.SQDB, so that a second start changes nothing), and the check of the slice files the writers will open again (the newest slice of every engine instance and the
// persist tier), where a file that SQLite cannot open or whose quick check fails is moved aside under
// "<name>.malformed.<seconds>" so that its writer starts a fresh one. No data is rewritten or deleted: what
// is taken out of use is moved aside and named in the log.

#include <cstdint>
#include <set>
#include <string>

#include "common/sqlite3x.h"

// Moves a damaged file aside as "<path>.malformed.<seconds>" for manual fixing and returns that name; throws
// the move's error.
std::string SetAsideMalformed(const std::string& path);

// Whether the column can be read from the table (an empty table included).
bool ColumnExists(sqlite3x::sqlite3_connection& con, const std::string& table, const std::string& column);

class CPrimedFlushDB {
 public:
  explicit CPrimedFlushDB(std::string trafficRoot) : m_root(std::move(trafficRoot)) {}

  bool MetasliceExists() const;
  // False only when the new version could not be recorded; a failing schema change throws (and the version
  // is not recorded, so the next start repeats every step).
  bool ApplyMigrations();

  // True when the scan ran or the catalogue has no slices yet; false when the catalogue could not be read.
  bool FixMalformedDB();
  // What a crash of an earlier run left in the slices, taken before any writer opens them: hot journals of
  // the slices a writer may have had open (the two newest of an instance, and any without its flags) rolled
  // back, the empty flow stores of those slices removed (a kill before a new store's schema was committed),
  // the flags of every slice an instance has left written where missing,
  // and an empty operational slice directory without its row removed (a non-empty one is logged and kept);
  // first, a slice of 1970 that a flush without a time made is set aside (SetAsideTimelessSlices).
  void RecoverSlices();

  // Checks one file and moves it aside when damaged; false only when that move failed.
  static bool FixMalformedOne(const std::string& path, int32_t& examined, int32_t& damaged);

 private:
  // A slice whose flushes are all stamped in 1970's first day and that came after later slices of its
  // instance (the flush of an engine that had taken no record, stamped 0 plus its flush window; every start
  // settled on it first as its instance's newest row): its row goes, with its summaries and tags, and its
  // directory is kept as <root>/tmp/timeless-<instance>-<name>, both said in the log; the slice that is its
  // instance's newest again loses the archivable flag the detour gave it.
  void SetAsideTimelessSlices();
  struct CatalogRow {
    int64_t id;
    std::string instance, name, status;
    int64_t first, last, due;
  };
  // False, after the ERROR line, when the slice stays as it was.
  bool SetAsideSlice(const CatalogRow& row);
  void RecoverJournals(const std::string& dir, int depth);
  // A flow store "0.flw" of no byte under `dir` holds no table, which every reader refuses: it goes, and the
  // group's next flush in the slice makes the store anew.
  void RemoveEmptyFlowStores(const std::string& dir);
  void RemoveOrphanSlices(const std::set<std::string>& catalogued);
  void MigratePersist();
  void MigrateSlices();
  void CreateCatalogTable(const char* table, const char* statement, const char* made);
  bool RecordVersion();

  std::string m_root;
};
