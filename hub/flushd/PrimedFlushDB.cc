#include "hub/flushd/PrimedFlushDB.h"

#include <set>
#include <vector>

#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/sqlite3x.h"

namespace proc = veltor::utils::proc;

namespace {

// The slice files a writer opens again: keys seen, toppers, trackers, the flow store, and the resource and
// document files of the hours that end in 0.
constexpr const char* kSliceFiles = "(0\\.res|0\\.inki|0\\.topi|0\\.flw|0\\.trki|0\\.fts)$";
constexpr const char* kPersistFiles = "c-.*.SQT";

}  // namespace

bool CPrimedFlushDB::FixMalformedOne(const std::string& path, int32_t& examined, int32_t& damaged) {
  ++examined;
  try {
    sqlite3x::sqlite3_connection con(path);
    sqlite3x::sqlite3_command check(con, "PRAGMA quick_check");
    if (check.executestring() == "ok") return true;
    VELTLOG(ERROR) << "PrimedDBFactor/FixMalformedDB/DB quick_check detected MALFORMED f=" << path;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "PrimedDBFactor/FixMalformedDB/DB Open Error f=" << path << " err=" << e.what();
  }
  CVeltTime now;
  now.SetNow();
  const std::string target = path + ".malformed." + std::to_string(now.tv_sec);
  ++damaged;
  try {
    MiscUtils::RecursiveMove(path, target, nullptr);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "PrimedDBFactor/FixMalformedDB/ ** UNABLE TO MOVE MALFORMED FILE " << path << " e=" << e.what();
    return false;
  }
  VELTLOG(INFO) << "FixMalformedDB renaming malformed DB for manual fixing " << target;
  return true;
}

bool CPrimedFlushDB::FixMalformedDB() {
  const std::string catalogue = m_root + "/METASLICE.SQDB";
  bool hasSlices = false;
  const bool read = DBUtils::L_cursor(catalogue, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='SLICES'",
                                      [&hasSlices](sqlite3x::sqlite3_cursor& row) {
                                        hasSlices = row.getint(0) == 1;
                                        return true;
                                      });
  if (!read || !hasSlices) {
    VELTLOG(WARN) << "PrimedDBFactor/FixMalformedDB/ Seems like we have a new DB , no SLICES table yet, skipping ";
    return true;
  }
  VELTLOG(INFO) << "[PRIMEDFLUSHDB] " << " Checking for malformed DB ";
  int32_t examined = 0;
  int32_t damaged = 0;

  // The newest slice of every engine instance among the newest rows, whatever its number.
  std::vector<std::string> slices;
  std::set<int64_t> seen;
  const bool listed = DBUtils::L_cursor(
      catalogue, "SELECT OPERINSTANCE, NAME, STATUS   FROM SLICES ORDER BY ID DESC LIMIT 4;",
      [&](sqlite3x::sqlite3_cursor& row) {
        const int64_t instance = row.getint64(0);
        if (seen.insert(instance).second)
          slices.push_back(m_root + "/" + row.getstring(2) + "/" + std::to_string(instance) + "/" + row.getstring(1));
        return true;
      });
  if (!listed) {
    VELTLOG(FATAL) << "FixMalformedDB: Unable to read METASLICES ";
    return false;
  }
  auto check = [&examined, &damaged](const std::string& path) {
    FixMalformedOne(path, examined, damaged);
    return true;
  };
  for (const std::string& slice : slices) {
    CScopedTimeLog timer("[PFDB] CHECK-MALF " + proc::Basename(slice));
    VELTLOG(INFO) << "[PFDB] CHECK-MALF " << "slice " << slice;
    proc::L_files_in_directory_log(slice, kSliceFiles, -1, check);
  }
  if (!proc::L_files_in_directory_log(m_root + "/persist", kPersistFiles, -1, check))
    VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << " L_files_in_dir returned false";
  VELTLOG(INFO) << "[PRIMEDFLUSHDB] " << " Fix malformed DB completed " << " checked=" << examined
                << " fixed=" << damaged;
  return true;
}
