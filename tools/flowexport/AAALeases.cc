/*
 * Answers two questions from the lease databases of the slices: who held an address at a moment,
 * and which leases one user had in a window. The first goes from the time to a slice directory and
 * its log, and keeps the open connection, the prepared statement and their path as shared state
 * for the next call. The second is a pair of steps: AAALogsForInterval lists the logs, and
 * CollectUserLeases reads one of them, merging into whatever its vector already holds.
 */
#include "tools/flowexport/AAALeases.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <stdexcept>

#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"

namespace veltor::flowexport {

// In "aBB-7,BB-12,z" the first pattern finds BB-12, although BB-7 comes earlier. The digits may be
// missing, so ",BB-," gives "BB-"; without a match the result is empty.
std::string SubscriberIdBB(const std::string& fullRecord) {
  static const RE2 between(",(BB-\\d*),");
  static const RE2 anywhere("(BB-\\d*)");
  std::string id;
  if (!RE2::PartialMatch(fullRecord, between, &id)) RE2::PartialMatch(fullRecord, anywhere, &id);
  return id;
}

std::pair<std::string, std::string> CAAALookup::LookupUserIPAtTime_AAA(const std::string& prefix,
                                                                       const std::string& key, const CVeltTime& t) {
  std::pair<std::string, std::string> found;
  if (key.empty()) return found;
  const std::string readable = KeyToReadableIP(key);
  const std::string dir = m_catalogue.SliceDirForTime(t.tv_sec);
  if (dir.empty()) {
    VELTLOG(WARN) << "[QFS] No slice for this time " << t.to_s() << " lookingup =" << readable;
    return found;
  }
  const std::string path = dir + "/IPDR/AAALOG.SQDB";
  if (!MiscUtils::ValidDir(dir + "/IPDR") || !MiscUtils::ValidFile(path)) return found;
  if (m_path != path) {
    // The statement goes before the connection it was prepared on. Clearing the path makes the
    // next call open again if the open below throws.
    m_lookup.reset();
    m_db.reset();
    m_path.clear();
    // Read-only: the injector may still be loading the log of the newest slice.
    std::unique_ptr<sqlite3x::sqlite3_connection> db;
    // Held in locals until both exist, so a failure leaves the members empty rather than half set.
    std::unique_ptr<sqlite3x::sqlite3_command> lookup;
    try {
      db = std::make_unique<sqlite3x::sqlite3_connection>(path, SQLITE_OPEN_READONLY);
      // When several leases cover the time, the longest wins: at 155, a lease of 100 to 200 is
      // taken over one of 150 to 160. Both bounds count as inside.
      lookup = std::make_unique<sqlite3x::sqlite3_command>(
          *db,
          "SELECT USERID,LEASE_START,LEASE_END,FULL_RECORD  FROM VELTOR_IP_AAA WHERE ( IPADDR = ? OR IPADDR = ? )  "
          "AND ?  BETWEEN LEASE_START AND LEASE_END ORDER BY (LEASE_END - LEASE_START) DESC LIMIT 1;");
    } catch (const std::exception& e) {
      throw std::runtime_error(DBUtils::DatabaseErrorText(path, e.what()));
    }
    m_db = std::move(db);
    m_lookup = std::move(lookup);
    m_path = path;
  }
  try {
    m_lookup->bind(1, prefix + "/" + readable);
    m_lookup->bind(2, readable);
    m_lookup->bind(3, static_cast<long long>(t.tv_sec));
    {
      sqlite3x::sqlite3_cursor c = m_lookup->executecursor();
      if (c.step()) {
        found.first = c.getstring(0);
        if (m_subidBB) found.second = SubscriberIdBB(c.getstring(3));
      }
    }
    // A statement left unfinished would hold its read lock on the log between look-ups.
    m_lookup->reset();
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "[QFS] Error querying AAA DB : " << DBUtils::DatabaseErrorText(path, e.what());
    try {
      m_lookup->reset();
    } catch (const std::exception&) {
      // the statement reports its last error again on reset; the next bind starts it clear
    }
  }
  return found;
}

// A slice without a log is skipped silently.
std::vector<std::string> AAALogsForInterval(const CSliceCatalogue& catalogue, const CVeltTimeWindow& window) {
  std::vector<std::string> logs;
  for (const SliceEntry& slice : catalogue.SlicesForInterval(window)) {
    const std::string path = slice.dir + "/IPDR/AAALOG.SQDB";
    if (MiscUtils::ValidFile(path)) logs.push_back(path);
  }
  return logs;
}

void CollectUserLeases(const std::string& log, const std::string& userid, const CVeltTimeWindow& window,
                       std::vector<UserLease>& leases) {
  // Two windows meet when each starts no later than the other ends: for 100 to 200, a lease of 50
  // to 100 is selected and one of 201 to 300 is not.
  sqlite3x::sqlite3_connection db(log, SQLITE_OPEN_READONLY);
  sqlite3x::sqlite3_command select(db,
                                   "SELECT IPADDR, USERID, FULL_RECORD, LEASE_START, LEASE_END FROM VELTOR_IP_AAA "
                                   "WHERE USERID = ? AND LEASE_START <= ? AND LEASE_END >= ?");
  select.bind(1, userid);
  select.bind(2, static_cast<long long>(window.to.tv_sec));
  select.bind(3, static_cast<long long>(window.from.tv_sec));
  sqlite3x::sqlite3_cursor c = select.executecursor();
  while (c.step()) {
    // A lease stored by the device that reported it reads "<device>/<address>": the address is the user's.
    const std::string stored = c.getstring(0);
    const size_t slash = stored.rfind('/');
    UserLease lease{IPToKey(slash == std::string::npos ? stored : stored.substr(slash + 1)), c.getstring(1),
                    c.getstring(2),
                    CVeltTimeWindow(c.getint64(3), c.getint64(4))};
    bool merged = false;
    for (UserLease& held : leases)
      if (held.window.Overlaps(lease.window)) {
        // The held entry keeps its own address and source record; of the new lease just the window
        // lives on.
        held.window.Merge(lease.window);
        merged = true;
      }
    if (!merged) leases.push_back(std::move(lease));
  }
}

}  // namespace veltor::flowexport
