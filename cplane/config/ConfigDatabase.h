#pragma once
// The configuration store's two SQLite databases: VELTORCONFIG.SQDB (configuration) and IPDRCONTROL.SQDB
// (IPDR control). Creation from the installed SQL scripts and the schema migrations that bring an existing
// database to the current software's schema. All of it runs on the calling thread and takes no lock of its
// own; SQLite's file locking (with a busy time-out) separates it from other users of the file.

#include <string>
#include <vector>

namespace veltor::domain::config {

// The schema version every migrated database ends with, as its version row holds it. It is the stores'
// own, apart from the release (common/VeltorVersion.h): a store already at it is never migrated again.
inline constexpr const char* kSystemVersion = "8.0.3328";

// Directory of the creation scripts crdb.sql3 and cripdr.sql3 in the source tree (the installed agent reads
// them from //ConfigDB/DataDir); tests of every folder build configuration databases from it.
std::string CreationScriptDir();

// Creates the database from the script when the file is missing or empty, otherwise checks that it is an
// SQLite database and migrates it. 1 when the database can be used afterwards, 0 otherwise (logged, and with
// `why` the reason, SQLite's own text where SQLite refused); never throws for these outcomes.
int EnsureDatabase(const std::string& scriptPath, const std::string& dbPath, std::string* why = nullptr);

// Runs the script (lines beginning with '#' dropped, the others joined with line ends) on the database,
// creating the file when missing, as one transaction: a reader's lock on the file (the watcher's copy of it)
// is waited for, and a file system's flushes are those of one commit, not of each statement. So the script
// must not hold transaction statements of its own. False (logged, `why` the reason) when the script cannot be
// read or a statement fails; nothing of the script is then applied.
bool RecreateDatabase(const std::string& scriptPath, const std::string& dbPath, std::string* why = nullptr);

// Brings a configuration database to kSystemVersion. 1 when current or migrated, 0 when the version row
// could not be written. A step whose probe fails for any reason other than the missing table or column,
// and a failing fix, throw sqlite3x::database_error; each step commits on its own, so a later run repeats
// only what is still missing.
int ApplyMigrations(const std::string& dbPath);

// The same for an IPDR control database.
int ApplyIPDRMigrations(const std::string& dbPath);

// CounterGUIDs of the groups built on `parentGuid` through the filter, keyset, statval, ruleset and crosskey
// tables, in that order. Never throws: a failure (logged) returns what was found before it.
std::vector<std::string> GetDerivedCounterGroups(const std::string& dbPath, const std::string& parentGuid);

}  // namespace veltor::domain::config
