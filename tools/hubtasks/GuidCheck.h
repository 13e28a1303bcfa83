#pragma once
// The counter-group GUID checker: replays the engine's active-GUID table one GUID at a time and reports each
// GUID after which an earlier one can no longer be found, as a running engine would lose its updates.

#include <string>
#include <vector>

#include "common/Guid.h"

namespace veltor::hubtasks {

struct GuidCheckOptions {
  std::string database;  // empty: no database
  bool quiet = false;
  bool fix = false;  // mark each offender 'Inactive' in the database
};

struct GuidList {
  std::vector<GUID> guids;
  std::vector<std::string> names;  // empty for a list file
};

// Reads the rows of `sql` (COUNTERGUID, NAME) from the database, waiting on a locked one. Throws
// std::runtime_error on a database error, a GUID not in registry form and more than the table holds.
GuidList ReadGuids(const std::string& database, const std::string& sql);

// The clash check over the list (offenders are removed from it); true when no clash was found.
bool CheckGuidList(GuidList& list, const GuidCheckOptions& options);

}  // namespace veltor::hubtasks
