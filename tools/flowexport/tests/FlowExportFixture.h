#pragma once
// The flow export's test fixture: a hub context in a scratch directory (configuration with probes on layers
// 0 and 2, traffic root), its slice catalogue written by the sqlite3 program, and runs of the built
// veltor_queryflowstream.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

struct ToolRun {
  int status;
  std::string output;  // standard output and error
  bool Has(const std::string& piece) const { return output.find(piece) != std::string::npos; }
};

inline ToolRun QueryFlowStream(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream"};
  argv.insert(argv.end(), args.begin(), args.end());
  CPeerProcess p(argv);
  const int status = p.WaitFor(120000);
  return {status, p.output()};
}

class FlowExport : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tree.Write();
    Sql("CREATE TABLE SLICES(ID INTEGER PRIMARY KEY, NAME TEXT, STATUS TEXT, OPERINSTANCE INTEGER, "
        "FIRST_FLUSH_TS INTEGER, LAST_FLUSH_TS INTEGER);");
  }
  // Runs SQL on the catalogue with the sqlite3 program.
  void Sql(const std::string& sql) const {
    CommandOutput("sqlite3 " + tree.trafficRoot + "/METASLICE.SQDB \"" + sql + "\"");
  }
  void AddSlice(int id, const std::string& status, int instance, long first, long last) const {
    Sql("INSERT INTO SLICES VALUES(" + std::to_string(id) + ",'SLICE." + std::to_string(id) + "','" + status + "'," +
        std::to_string(instance) + "," + std::to_string(first) + "," + std::to_string(last) + ");");
  }
  std::vector<std::string> Base(std::vector<std::string> more) const {
    std::vector<std::string> args{"-c", tree.config};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  HubTree tree;
};

}  // namespace veltor::test
