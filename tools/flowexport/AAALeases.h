#pragma once
// The AAA lease logs of the slices (IPDR/AAALOG.SQDB, table VELTOR_IP_AAA, written by the AAA injector): the
// user behind an address at a time, for the report writer, and every lease of one user, for the AAA-user
// export. The tool only reads them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"
#include "common/sqlite3x.h"
#include "tools/flowexport/SliceCatalogue.h"

namespace veltor::flowexport {

// The user of the longest lease that holds an address at a time, from the log of the slice of that time.
// One log stays open between look-ups and is reopened only when a time falls into another slice. One thread.
class CAAALookup {
 public:
  // `subidBB`: the subscriber id is the "BB-<digits>" of the lease's source record.
  CAAALookup(CSliceCatalogue& catalogue, bool subidBB) : m_catalogue(catalogue), m_subidBB(subidBB) {}
  // (user id, subscriber id) of the lease that holds `key` (an address key), stored plain or as
  // "<prefix>/<address>"; both empty when nothing is known. A log that cannot be opened or has no lease
  // table throws (and is tried again next time); a failed look-up is logged and gives what it holds.
  std::pair<std::string, std::string> LookupUserIPAtTime_AAA(const std::string& prefix, const std::string& key,
                                                             const CVeltTime& t);

 private:
  CSliceCatalogue& m_catalogue;
  bool m_subidBB;
  std::string m_path;
  std::unique_ptr<sqlite3x::sqlite3_connection> m_db;
  std::unique_ptr<sqlite3x::sqlite3_command> m_lookup;
};

// The subscriber id of a lease's source record: "BB-<digits>" between commas first, else anywhere.
std::string SubscriberIdBB(const std::string& fullRecord);

struct UserLease {
  std::string address;  // key form
  std::string userid;
  std::string fullRecord;
  CVeltTimeWindow window;
};

// The lease logs of the window's slices that exist, in the catalogue's order.
std::vector<std::string> AAALogsForInterval(const CSliceCatalogue& catalogue, const CVeltTimeWindow& window);
// Adds the user's leases of one log that meet the window (bounds included). A lease that overlaps one
// already collected widens that one to the union of both (addresses are not compared); touching leases stay
// apart. Failures throw.
void CollectUserLeases(const std::string& log, const std::string& userid, const CVeltTimeWindow& window,
                       std::vector<UserLease>& leases);

}  // namespace veltor::flowexport
