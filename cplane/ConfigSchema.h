#pragma once
// The schema of a context's configuration database (VELTORCONFIG.SQDB) as its creation script makes it
// (cplane/config/sql/crdb.sql3, built into the framework), and the check a database pushed to an agent
// passes before it replaces the current one: a sound database that is not a configuration one would leave
// every reader of the context without its tables.

#include <string>

namespace veltor::cplane {

// The creation script's text, as the build found it.
const char* ConfigCreationScript();

// "" when the file, opened read-only, holds every table of the creation script with at least its columns
// (further tables and columns are allowed); otherwise what it lacks, e.g. "no table VELTOR_PLUGINS" or
// "table VELTOR_PLUGINS has no column GUID". Throws std::runtime_error when the file cannot be read.
std::string ConfigSchemaMismatch(const std::string& dbFile);

}  // namespace veltor::cplane
