#include "tools/flowexport/SliceCatalogue.h"

#include <sys/stat.h>

#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/SliceTime.h"
#include "common/VeltLogger.h"
#include "tools/hubtasks/HubTask.h"

namespace veltor::flowexport {

namespace cfg = veltor::utils::config;

void InsertIfAbsent(TextMap& map, const std::string& key, const std::string& value) { map.emplace(key, value); }

TextMap ReadConfiguration(const std::string& config) {
  TextMap layers;
  cfg::ForEachChild(config, "/ZYDASurgeConfig/Probes", "Probe", [&](void* node) {
    InsertIfAbsent(layers, cfg::GetNodeChildValue(node, "ProbeID"),
                   "layer." + std::to_string(cfg::GetNodeChildInt(node, "Layer")));
  });
  return layers;
}

void Proc_Cursor(const std::string& db, const std::string& sql,
                 const std::function<void(sqlite3x::sqlite3_cursor&)>& row) {
  struct stat st;
  if (stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    VELTLOG(WARN) << "[QFS] Proc_Cursor skipping empty file : " << db;
    return;
  }
  try {
    // Read-only, and the transaction is never committed: a missing file is an error, not a new database.
    sqlite3x::sqlite3_connection con;
    con.open_readonly(db);
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con, sql);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step()) row(cursor);
    cursor.close();
  } catch (const std::exception& e) {
    // The statement and the access layer's wording stay out of what the user reads (the log is standard error).
    const std::string why = DBUtils::DatabaseErrorText(db, e.what());
    VELTLOG(ERROR) << "[QFS] Proc_Cursor Error : " << why;
    throw std::domain_error(kProcCursorError + why);
  }
}

void CSliceCatalogue::Load(const std::string& root) {
  m_root = root;
  m_memory.open(":memory:");
  const std::string file = root + "/METASLICE.SQDB";
  if (const std::string why = DBUtils::DatabaseFileError(file, {"SLICES"}); !why.empty()) throw std::runtime_error(why);
  const int rc = DBUtils::loadOrSaveDb(m_memory.db(), file.c_str(), 0);
  if (rc != SQLITE_OK) throw std::runtime_error(DBUtils::DatabaseErrorText(file, sqlite3_errstr(rc)));
  // The slice whose records' span holds the instant, as the windows' listing reads the catalogue.
  const veltor::slicetime::CSliceSpan span = veltor::slicetime::CSliceSpan::Of(m_memory.db());
  m_point = std::make_unique<sqlite3x::sqlite3_command>(
      m_memory, "\n\n SELECT ID, NAME,STATUS,OPERINSTANCE  FROM SLICES \n WHERE \n " + span.From() + " <= ?  \n AND " +
                    span.To() + " >= ? \n AND OPERINSTANCE = 0 \n LIMIT 1;\n");
}

std::string CSliceCatalogue::SliceDirForTime(uint32_t seconds) {
  if (!m_point) return {};
  // The catalogue's stamps are 64-bit integers: bound as a 32-bit one, a time from 2038 on would be negative.
  m_point->bind(1, static_cast<long long>(seconds));
  m_point->bind(2, static_cast<long long>(seconds));
  std::string dir;
  {
    sqlite3x::sqlite3_cursor cursor = m_point->executecursor();
    if (cursor.step())
      dir = veltor::hubtasks::SliceDir(m_root, cursor.getstring(1), cursor.getstring(2), cursor.getstring(3));
  }
  m_point->reset();
  return dir;
}

std::vector<SliceEntry> CSliceCatalogue::SlicesForInterval(const CVeltTimeWindow& window) const {
  const std::string file = m_root + "/METASLICE.SQDB";
  const std::string sql = std::string(" SELECT ID, NAME,STATUS,OPERINSTANCE  FROM SLICES ") + " WHERE " +
                          veltor::slicetime::CSliceSpan::OfFile(file).Meets(window);
  std::vector<SliceEntry> slices;
  Proc_Cursor(file, sql, [&](sqlite3x::sqlite3_cursor& c) {
    slices.push_back({c.getint(0), veltor::hubtasks::SliceDir(m_root, c.getstring(1), c.getstring(2), c.getstring(3))});
  });
  return slices;
}

}  // namespace veltor::flowexport
