/*
 * Builds the inputs of a probe test as text: SQL rows and an XML configuration file. The row
 * builders only return INSERT statements, which a test joins and passes to MakeConfigDb; that puts
 * the table definitions in front and has RunSqlite execute the whole as one script.
 */
#include "engine/metering/tests/support/ConfigDb.h"

#include <stdexcept>

#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::test {

void RunSqlite(const std::string& path, const std::string& sql) {
  const std::string script = path + ".sql";
  WriteFile(script, sql);
  // The trailing "|| true" makes the shell line succeed even when sqlite3 fails, so failure is
  // recognised by output alone. The SQL must therefore print nothing: a SELECT that returns rows
  // would throw too.
  const std::string out = CommandOutput("sqlite3 -bail '" + path + "' < '" + script + "' 2>&1 || true");
  if (!out.empty()) throw std::runtime_error("sqlite3 on " + path + ": " + out);
}

void MakeConfigDb(const std::string& path, const std::string& rows) {
  RunSqlite(path, ReadFile(std::string(VELTOR_TEST_DATA) + "/config_tables.sql") + rows);
}

std::string CounterGroupRow(const std::string& guid, const std::string& name, int hiWater, int loWater,
                            const std::string& status, int bucketMs) {
  return "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, Description, TopNCommitIntervalSecs, BucketSizeMS, "
         "TrackHiWater, TrackLoWater, TailPruneFactor, RowStatus, TopperTrafficOnly, CardinalityEstimateBits, "
         "EnableSliceKeys) VALUES ('" + guid + "', '" + name + "', 'd', 300, " + std::to_string(bucketMs) + ", " +
         std::to_string(hiWater) + ", " + std::to_string(loWater) + ", 0, '" + status + "', 'false', 8, 1);\n";
}

std::string CounterVarsRows(const std::string& guid, const std::string& types, int top, int bottom) {
  std::string sql;
  // Each character is one meter and one decimal digit: "05" gives SubItem 0 with VarType 0 and
  // SubItem 1 with VarType 5. An empty string gives no rows.
  for (size_t i = 0; i < types.size(); ++i)
    sql += "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, BottomNCount) VALUES ('" + guid +
           "', " + std::to_string(i) + ", " + std::to_string(types[i] - '0') + ", " + std::to_string(top) + ", " +
           std::to_string(bottom) + ");\n";
  return sql;
}

void WriteProbeConfig(const std::string& path, const std::string& configDb, const std::string& dbRoot, bool edges,
                      const std::string& extra) {
  // `extra` goes in unescaped as a sibling of App and Edges, so it must be well-formed XML.
  WriteFile(path, "<ZYDASurgeConfig><App><ConfigDB>" + configDb + "</ConfigDB><DBRoot>" + dbRoot +
                      "</DBRoot></App><Edges><Enable>" + (edges ? "true" : "false") + "</Enable></Edges>" + extra +
                      "</ZYDASurgeConfig>");
}

}  // namespace veltor::test
