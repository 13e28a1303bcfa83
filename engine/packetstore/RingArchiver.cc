/*
 * Runs one pass that ages slices through the tiers of the store, driven by the SLICES table of the
 * slice database. TakeLock first claims the LOCKS table; RunTierMove then handles one tier per
 * transaction and gives surplus rows to HandleRow, which moves or deletes the file and afterwards
 * brings the row in line with the disk. The lock must be taken before the first tier move and
 * dropped after the last one, and each of these steps opens its own database connection.
 */
#include "engine/packetstore/RingArchiver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/packetstore/RingWComplex.h"

namespace veltor::packetpipe {

namespace cfg = veltor::utils::config;

namespace {

constexpr const char* kTag = "RING Archiver: ";

// One step between neighbouring tiers: keep is how many slices stay in from, and next is how many
// the tier to may hold. A next of 0 or less means that slices leaving from are deleted.
struct TierMove {
  const char* from;
  const char* to;
  int keep;
  int next;
};

struct SliceRow {
  long long id;
  std::string name;
};

enum class LockResult { kTaken, kBusy };

LockResult TakeLock(const std::string& baseDir) {
  auto db = OpenSliceDB(baseDir);
  sqlite3x::sqlite3_transaction tx(*db, false);
  // The write lock is taken at once, before the table is read. With a plain BEGIN two passes could
  // both find LOCKS empty and both go on to insert a row.
  tx.begin_immediate();
  const long long self = getpid();
  if (db->executeint("SELECT COUNT(*)  FROM LOCKS;") > 0) {
    std::vector<long long> holders;
    {
      sqlite3x::sqlite3_command select(*db, "SELECT LOCKED_PID FROM LOCKS;");
      sqlite3x::sqlite3_cursor rows = select.executecursor();
      while (rows.step()) holders.push_back(rows.getint64(0));
    }
    for (long long pid : holders) {
      // Our own id is tested first, because ProcessRuns would be true for it as well and the log
      // would then blame another process.
      if (pid == self) {
        VELTLOG(ALERT) << kTag << "Another thread of same process is archiving, wont touch now : pid " << pid;
        return LockResult::kBusy;
      }
      if (ProcessRuns(pid)) {
        VELTLOG(WARN) << kTag << "Process " << pid << " is archiving this store, wont touch now";
        return LockResult::kBusy;
      }
    }
    // Reached only when none of the recorded holders runs any more, so the rows are leftovers of
    // ended processes.
    db->executenonquery("DELETE FROM LOCKS;");
  }
  sqlite3x::sqlite3_command insert(*db, " INSERT INTO LOCKS (LOCKED_PID, LOCKED_TS) VALUES (?, ?);");
  insert.bind(1, self);
  insert.bind(2, static_cast<long long>(time(nullptr)));
  insert.executenonquery();
  tx.commit();
  return LockResult::kTaken;
}

void DeleteRow(sqlite3x::sqlite3_connection& db, long long id) {
  db.executenonquery(" DELETE FROM SLICES  WHERE id  = " + std::to_string(id) + ";");
}

// Changes the row only after looking at the file, so that a row is dropped when its file is gone
// and changes tier when the move has succeeded.
void HandleRow(sqlite3x::sqlite3_connection& db, const std::string& baseDir, const TierMove& move, const SliceRow& row) {
  const std::string from = baseDir + "/" + move.from + "/" + row.name;
  const std::string to = baseDir + "/" + move.to + "/" + row.name;
  CScopedTimeLog timer(std::string("Archiving file [") + move.from + " -> " + move.to + "] :" + row.name);
  // A row whose file is gone describes nothing: moving it on would only carry the fault to the next tier.
  if (!MiscUtils::ValidFile(from)) {
    DeleteRow(db, row.id);
    VELTLOG(INFO) << kTag << "Removed invalid metaslice entry " << from;
    return;
  }
  if (move.next <= 0) {
    VELTLOG(DEBUG) << kTag << " ArchiveUnlink " << from;
    if (unlink(from.c_str()) != 0)
      VELTLOG(ERROR) << kTag << "Error trying to unlink archive file " << CPrintErrno(errno).text() << "File : " << from;
    // The file's presence decides, not the result of unlink: while it is still there the row
    // stays, and a later pass can try again.
    if (MiscUtils::ValidFile(from)) {
      VELTLOG(ERROR) << kTag << "Unlink failed to remove a file it should" << "State follows. ";
      CRingArchiver::LogFileStats(from);
      return;
    }
    DeleteRow(db, row.id);
    return;
  }
  VELTLOG(DEBUG) << kTag << " ArchiveRelocate " << from << " --> " << to;
  if (CRingArchiver::ArchiveRelocate(from, to)) {
    db.executenonquery(std::string(" UPDATE SLICES  SET STATUS = '") + move.to + "' WHERE id  = " +
                       std::to_string(row.id) + ";");
    return;
  }
  VELTLOG(ERROR) << kTag << " Fixing Inconsistent state " << from << " --> " << to;
  CRingArchiver::LogFileStats(from);
  CRingArchiver::LogFileStats(to);
  // After a failed move the row is kept as long as either path holds a file, since it is the only
  // record of that slice. It goes only when both are missing.
  if (MiscUtils::ValidFile(from) || MiscUtils::ValidFile(to)) return;
  DeleteRow(db, row.id);
  VELTLOG(INFO) << kTag << "Removed invalid metaslice entry " << from;
}

void RunTierMove(const std::string& baseDir, const TierMove& move) {
  auto db = OpenSliceDB(baseDir);
  sqlite3x::sqlite3_transaction tx(*db, false);
  tx.begin_immediate();
  std::vector<SliceRow> rows;
  {
    // The tier names are fixed texts and the keep count a number: nothing from outside enters the text.
    sqlite3x::sqlite3_command select(*db, std::string(" SELECT id, NAME, STATUS  FROM SLICES  ") + " WHERE STATUS = '" +
                                              move.from + "'" + " ORDER by id DESC LIMIT 100  OFFSET  " +
                                              std::to_string(move.keep) + ";");
    sqlite3x::sqlite3_cursor cursor = select.executecursor();
    while (cursor.step()) rows.push_back({cursor.getint64(0), cursor.getstring(1)});
  }
  for (const SliceRow& row : rows) {
    // A name that is not a plain file name would reach outside the tier directory.
    if (row.name.empty() || row.name.find('/') != std::string::npos || row.name == "." || row.name == "..") {
      VELTLOG(ERROR) << kTag << "Slice " << row.id << " has no plain file name, left alone";
      continue;
    }
    HandleRow(*db, baseDir, move, row);
  }
  tx.commit();
}

}  // namespace

// The test for a positive id keeps 0 and negative values out of the path.
bool ProcessRuns(long long pid) { return pid > 0 && MiscUtils::ValidDir("/proc/" + std::to_string(pid)); }

// Lock, moves and release have separate try blocks, so an error during the moves still reaches the
// release. A busy or failed lock returns early, without touching a row that belongs to someone
// else.
void CRingArchiver::operator()() const {
  VELTLOG(INFO) << "Ring Archiver : Looking for work to do ";
  const std::string baseDir = cfg::GetString(m_configFile, "ZYDASurgeConfig/Ring/BaseDir", "");
  try {
    if (TakeLock(baseDir) != LockResult::kTaken) return;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "could not take the archive lock: " << e.what();
    return;
  }
  try {
    int oper = cfg::GetInt(m_configFile, "ZYDASurgeConfig/Ring/SlicePolicy/Operational/SliceCount", 0);
    const int ref = cfg::GetInt(m_configFile, "ZYDASurgeConfig/Ring/SlicePolicy/Reference/SliceCount", 0);
    const int archive = cfg::GetInt(m_configFile, "ZYDASurgeConfig/Ring/SlicePolicy/Archive/SliceCount", 0);
    if (oper < 1) {
      // The newest operational slice is the one being written.
      VELTLOG(WARN) << kTag << "Operational SliceCount " << oper << " counts as 1";
      oper = 1;
    }
    // The order lets a slice pushed into ref displace an older one there, which the next move
    // picks up in the same pass. With counts of oper 4, ref 0 and archive 5, the first move has a
    // next of 0, so slices leaving oper are deleted and do not reach archive. Negative counts are
    // raised to 0 for keep; next needs no such step, as it is tested with <= 0.
    const TierMove moves[] = {{"oper", "ref", oper, ref},
                              {"ref", "archive", ref < 0 ? 0 : ref, archive},
                              {"archive", "trash", archive < 0 ? 0 : archive, 0}};
    for (const TierMove& move : moves) RunTierMove(baseDir, move);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "pass ended early by a database error: " << e.what();
  }
  try {
    auto db = OpenSliceDB(baseDir);
    // Only the row of this process is removed, whatever else the table holds.
    sqlite3x::sqlite3_command del(*db, "DELETE FROM LOCKS WHERE LOCKED_PID = ?;");
    del.bind(1, static_cast<long long>(getpid()));
    del.executenonquery();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "could not release the archive lock: " << e.what();
    return;
  }
  VELTLOG(INFO) << "Ring Archiver : Finished whatever work was available";
}

bool CRingArchiver::ArchiveRelocate(const std::string& from, const std::string& to) {
  try {
    MiscUtils::RecursiveMove(from, to, [](const std::string&) {});
    return true;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // Error 18 is EXDEV on Linux: a rename cannot cross file systems. Only this failure leads on
    // to copying; others are final.
    if (text.find("err=18") == std::string::npos && text.find("cross-device") == std::string::npos) {
      VELTLOG(ERROR) << "ArchiveRelocate, fs error =" << from << ",d=" << to << " " << text;
      return false;
    }
    VELTLOG(DEBUG) << "Mv cant do cross-device, will do cp+rm. f=" << from << ",d=" << to << " " << text;
  }
  try {
    // The source is removed only after the copy has finished, so a failed copy leaves it in place.
    // If the removal fails the result is false although the copy exists.
    MiscUtils::RecursiveCopy(from, to, [](const std::string&) {});
    MiscUtils::RecursiveRm(from);
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "ArchiveRelocate, cp+rm fs error f=" << from << ",d=" << to << " " << e.what();
    return false;
  }
}

void CRingArchiver::LogFileStats(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VELTLOG(ERROR) << " Cannot stat file " << path;
    return;
  }
  std::string user;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  const int rc = getpwuid_r(st.st_uid, &pw, buffer, sizeof buffer, &found);
  // A result of 0 with no entry found means that the id has no account; the owner is then logged
  // as empty.
  if (rc != 0)
    user = "Unknown user";
  else if (found)
    user = found->pw_name;
  VELTLOG(INFO) << "Ring: Stats for " << path;
  // The mode includes the file type bits and is printed in decimal: a regular file with mode 0640
  // shows as 33184.
  VELTLOG(INFO) << "Ring : " << " Owner " << user << "Ring : Perm = " << static_cast<unsigned>(st.st_mode)
                << " Size = " << st.st_size;
}

}  // namespace veltor::packetpipe
