#pragma once
// A probe context for the traffic-database tests in a scratch directory: the configuration database, built
// with the sqlite3 program from the shared table definitions (tests/data/config_tables.sql) and the test's
// rows, and a probe configuration file that names it.

#include <string>

namespace veltor::test {

// Runs `sql` through the sqlite3 program on the database at `path` (created when absent); throws with the
// program's error output on failure.
void RunSqlite(const std::string& path, const std::string& sql);
// A fresh configuration database with every table and the given rows.
void MakeConfigDb(const std::string& path, const std::string& rows);
// A counter-group row (active, slice keys on, 60 s buckets, 300 s topper interval) and its meters
// (meter i with type types[i], top and bottom counts as given for every meter).
std::string CounterGroupRow(const std::string& guid, const std::string& name, int hiWater = 200, int loWater = 100,
                            const std::string& status = "Active", int bucketMs = 60000);
std::string CounterVarsRows(const std::string& guid, const std::string& types, int top = 0, int bottom = 0);
// "<ZYDASurgeConfig>" with App/ConfigDB, App/DBRoot and Edges/Enable.
void WriteProbeConfig(const std::string& path, const std::string& configDb, const std::string& dbRoot,
                      bool edges = true, const std::string& extra = "");

}  // namespace veltor::test
