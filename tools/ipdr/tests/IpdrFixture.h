#pragma once
// The IPDR daemon's test fixture: a hub tree in a scratch directory with the control database made by the
// configuration agent's script (the sqlite3 program as front end and judge), an output directory, a bin
// directory holding copies of the test's stand-in under the export programs' names, and the built
// veltor_ipdrd run on it as a child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

inline std::string StandIn() { return std::string(VELTOR_BIN_DIR) + "/../tests/ipdr_standin"; }
inline std::string IpdrdPath() { return std::string(VELTOR_BIN_DIR) + "/veltor_ipdrd"; }

struct IpdrRun {
  int status;
  std::string output;
  bool Has(const std::string& piece) const { return output.find(piece) != std::string::npos; }
};

inline IpdrRun RunIpdrd(const std::vector<std::string>& args, int timeoutMs = 30000) {
  std::vector<std::string> argv{IpdrdPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  CPeerProcess p(argv);
  const int status = p.WaitFor(timeoutMs);
  return {status, p.output()};
}

struct HubTreeTest : public ::testing::Test {
  HubTree tree;
};

// On a fixture base with a HubTree member `tree` (FlushdFixture for a tree with real slices).
template <class Base>
class IpdrOn : public Base {
 protected:
  using Base::tree;
  void SetUp() override {
    Base::SetUp();
    setenv("TZ", "UTC", 1);
    bin = tree.Path("bin");
    outDir = tree.Path("out");
    controlDb = tree.Path("ctl") + "/IPDRCONTROL.SQDB";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(outDir);
    std::filesystem::create_directories(tree.Path("ctl"));
    for (const char* name : {"veltor_queryflowstream", "veltor_aaaquery"})
      std::filesystem::copy_file(StandIn(), bin + "/" + name);
    CommandOutput("sqlite3 '" + controlDb + "' < " VELTOR_SOURCE_DIR "/cplane/config/sql/cripdr.sql3");
    // Every status change with its message, in order: the judge of the transitions.
    Sql("CREATE TABLE HISTORY (n INTEGER PRIMARY KEY, ID INTEGER, CurrentStatus VARCHAR, StatusMessage VARCHAR);"
        "CREATE TRIGGER track AFTER UPDATE ON IPDR_CONTROL WHEN NEW.CurrentStatus IS NOT OLD.CurrentStatus OR "
        "NEW.StatusMessage IS NOT OLD.StatusMessage BEGIN INSERT INTO HISTORY (ID, CurrentStatus, StatusMessage) "
        "VALUES (NEW.ID, NEW.CurrentStatus, NEW.StatusMessage); END;");
    tree.Set("IPDR/ControlDB", controlDb);
    tree.Set("IPDR/OutputDirectory", outDir);
    tree.Set("Logging/IpdrdLogfile", "is-???.log");
    tree.Write();
  }
  void TearDown() override {
    StopDaemon();
    Base::TearDown();
  }

  // `wrapper` comes in front of the daemon's command line (a program that execs the rest).
  void StartDaemon(const std::vector<std::string>& wrapper = {}) {
    tree.Write();
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {IpdrdPath(), "-c", tree.config});
    daemon = std::make_unique<CPeerProcess>(argv);
    ASSERT_TRUE(WaitFor([&] { return tree.Log().find("Using IPDR Control Database file") != std::string::npos; },
                        20000))
        << tree.Log() << daemon->output();
  }
  void StopDaemon() {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    daemon->WaitFor(20000);
    daemon.reset();
  }

  // The sqlite3 program on the control database, "|" between columns; waits out the daemon's locks.
  std::string Sql(const std::string& sql) const {
    std::string out;
    const int rc =
        veltor::utils::proc::RunPopen2(std::vector<std::string>{"sqlite3", "-cmd", ".timeout 10000", controlDb, sql}, out);
    EXPECT_EQ(rc, 0) << sql << ": " << out;
    return out;
  }
  // A request row: the window of 10 March 2026 10:00 to 12:59 UTC and the given columns.
  void Insert(int id, const std::map<std::string, std::string>& columns, const std::string& status = "NEW",
              const std::string& cancel = "NULL") {
    std::string names = "ID, CurrentStatus, CancelRequest, QUERYWINDOWSTART, QUERYWINDOWEND";
    std::string values = std::to_string(id) + ", " + Quote(status) + ", " + cancel + ", 1773136800, 1773147540";
    for (const auto& [k, v] : columns) {
      names += ", " + k;
      values += ", " + Quote(v);
    }
    Sql("INSERT INTO IPDR_CONTROL (" + names + ") VALUES (" + values + ")");
  }
  static std::string Quote(const std::string& v) {
    if (v == "NULL") return v;
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  }
  std::string Row(int id, const std::string& columns = "CurrentStatus, StatusMessage") const {
    std::string r = Sql("SELECT " + columns + " FROM IPDR_CONTROL WHERE ID=" + std::to_string(id));
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
  // Waits until the row's status and message are `want` ("STATUS|message").
  bool WaitRow(int id, const std::string& want, int timeoutMs = 60000) const {
    return WaitFor([&] { return Row(id) == want; }, timeoutMs);
  }
  // "STATUS|message" of every change of one row, one a line.
  std::string History(int id) const {
    return Sql("SELECT CurrentStatus, StatusMessage FROM HISTORY WHERE ID=" + std::to_string(id) + " ORDER BY n");
  }
  // The arguments the stand-in got for a request, without the program.
  std::vector<std::string> Args(int id) const {
    const std::string raw = ReadFile(bin + "/args." + std::to_string(id));
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t z; (z = raw.find('\0', at)) != std::string::npos; at = z + 1) out.push_back(raw.substr(at, z - at));
    return out;
  }
  void Mode(const std::string& word, int id = -1) const {
    WriteFile(bin + (id < 0 ? std::string("/mode") : "/mode." + std::to_string(id)), word + "\n");
  }
  std::string PidFileOf(int id) const { return tree.dbRoot + "/run/vavezodflow." + std::to_string(id); }
  std::string TempOutput(int id) const { return outDir + "/tempoutput_" + std::to_string(id) + ".txt"; }

  std::string bin, outDir, controlDb;
  std::unique_ptr<CPeerProcess> daemon;
};

using IpdrFixture = IpdrOn<HubTreeTest>;

}  // namespace veltor::test
