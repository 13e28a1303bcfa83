// Cancel requests through the built veltor_ipdrd: rows settled in the table, a running export stopped with
// SIGINT, and processes that are not the daemon's own export never signalled.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/ipdr/tests/IpdrFixture.h"

namespace veltor::test {
namespace {

class IpdrCancel : public IpdrFixture {};

TEST_F(IpdrCancel, RowsAreSettledByTheirStatus) {
  struct Case {
    int id;
    std::string status;
    std::string cancel;
    std::string want;  // status|message|flag afterwards
  };
  // A process that ended: its id is free again (or another process's, which is no export either).
  CPeerProcess ended({"/bin/true"});
  ended.Wait();
  const std::vector<Case> cases = {
      {1, "NEW", "1", "CANCELLED|Query cancelled before execution|0"},
      {2, "COMPLETED", "1", "CANCELLED|Cancel request cleared (query already finished)|0"},
      {3, "ERROR", "1", "CANCELLED|Cancel request cleared (query already finished)|0"},
      {4, "CANCELLED", "1", "CANCELLED|kept message|0"},
      {5, "STARTED", "1", "CANCELLED|Query cancelled (process no longer running)|0"},
      {6, "INPROGRESS", "1", "CANCELLED|Query cancelled (process no longer running)|0"},
      {7, "CANCELPENDING", "1", "CANCELLED|Query cancelled (process no longer running)|0"},
      {8, "FTPINPROGRESS", "1", "CANCELLED|Cancel request cleared|0"},
      {9, "NULL", "1", "CANCELLED|Cancel request cleared|0"},
      {10, "new", "1", "CANCELLED|Cancel request cleared|0"},
      {11, "NEW", "2", "NEW|kept message|2"},
      {12, "DISPATCH", "1", "CANCELLED|Query cancelled before execution|0"},
      {13, "NEW", "NULL", ""},
  };
  for (const Case& c : cases) {
    Insert(c.id, {{"QUERYIP", "10.0.0.1"}, {"StatusMessage", "kept message"}}, c.status, c.cancel);
  }
  Sql("UPDATE IPDR_CONTROL SET IPDRFilename='abc.txt', IPDRFileSize=12 WHERE ID=2");
  WriteFile(PidFileOf(5), std::to_string(ended.pid()));  // a stale PID file
  Mode("ok");
  StartDaemon();
  // Row 13 is dispatched in the same pass, after the cancels.
  ASSERT_TRUE(WaitFor([&] { return Row(13).rfind("COMPLETED|Completed ", 0) == 0; }, 60000)) << Row(13) << tree.Log();
  for (const Case& c : cases) {
    if (c.want.empty()) continue;
    EXPECT_TRUE(WaitFor([&] { return Row(c.id, "IFNULL(CurrentStatus,'NULL'), StatusMessage, CancelRequest") == c.want; },
                        10000))
        << c.id << ": " << Row(c.id, "IFNULL(CurrentStatus,'NULL'), StatusMessage, CancelRequest");
  }
  EXPECT_EQ(Row(2, "IPDRFilename, IPDRFileSize"), "abc.txt|12");
  EXPECT_FALSE(std::filesystem::exists(PidFileOf(5)));
  // Cancelled before their start, never dispatched; the flag 2 row not even cancelled.
  for (int id : {1, 11}) EXPECT_EQ(Sql("SELECT count(*) FROM HISTORY WHERE ID=" + std::to_string(id) +
                                       " AND CurrentStatus IN ('DISPATCH','STARTED')"), "0\n") << id;
  for (int id : {1, 11, 12}) EXPECT_FALSE(std::filesystem::exists(bin + "/args." + std::to_string(id))) << id;
  const std::vector<std::string> messages = LogMessages(tree.Log());
  auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("DEBUG [CIPDREXEC]Clearing stale CancelRequest on already-cancelled ID 4"));
  EXPECT_TRUE(has("INFO [CIPDREXEC]Finalized stale cancel on finished query ID 2 prior_status=COMPLETED"));
  EXPECT_TRUE(has("INFO [CIPDREXEC]Removing stale pid file for cancel ID 5 f=" + PidFileOf(5)));
  EXPECT_TRUE(has("INFO [CIPDREXEC]Finalized cancel for ID 1 prior_status=NEW"));
  EXPECT_TRUE(has("INFO [CIPDREXEC]Finalized cancel for ID 10 prior_status=new"));
}

TEST_F(IpdrCancel, ARunningExportIsInterruptedAndItsPartialResultKept) {
  Mode("wait");
  Insert(20, {{"QUERYIP", "10.0.0.1"}});
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(PidFileOf(20)); }, 30000)) << Row(20) << tree.Log();
  const std::string pid = ReadFile(PidFileOf(20));
  Sql("UPDATE IPDR_CONTROL SET CancelRequest=1 WHERE ID=20");
  ASSERT_TRUE(WaitFor([&] { return Row(20).rfind("CANCELLED|Completed ", 0) == 0; }, 60000)) << Row(20) << tree.Log();
  const std::string name = Row(20, "IPDRFilename");
  EXPECT_EQ(ReadFile(outDir + "/" + name), "partial result of 20\n");
  EXPECT_EQ(Row(20, "CancelRequest"), "0");
  EXPECT_FALSE(Row(20, "ElapsedSeconds").empty());
  // The daemon's write, then the executor's (the export's line falls in the status interval).
  const std::string history = History(20);
  EXPECT_NE(history.find("STARTED|Query prepared and started\nCANCELPENDING|Query prepared and started\n"),
            std::string::npos)
      << history;
  EXPECT_NE(tree.Log().find("[CIPDREXEC]Cancelling query with ID 20 pid = " + pid), std::string::npos);
}

TEST_F(IpdrCancel, OnlyTheDaemonsOwnExportIsEverSignalled) {
  // Live processes that are no export of this daemon: one whose command line names the export, one running
  // a copy of the export program from another directory.
  const std::string other = tree.Path("elsewhere");
  std::filesystem::create_directories(other);
  std::filesystem::copy_file(StandIn(), other + "/veltor_queryflowstream");
  CPeerProcess named({"/usr/bin/python3", "-c", "import time\nwhile True: time.sleep(1)", "veltor_queryflowstream",
                      "tool_vavezodflow"});
  WriteFile(other + "/mode", "wait\n");
  CPeerProcess copy({other + "/veltor_queryflowstream", "-o", other + "/tempoutput_0.txt"});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(other + "/args.0"); }, 10000));
  Insert(30, {{"QUERYIP", "10.0.0.1"}}, "STARTED", "1");
  Insert(31, {{"QUERYIP", "10.0.0.1"}}, "INPROGRESS", "1");
  WriteFile(PidFileOf(30), std::to_string(named.pid()));
  WriteFile(PidFileOf(31), std::to_string(copy.pid()));
  StartDaemon();
  for (int id : {30, 31})
    EXPECT_TRUE(WaitRow(id, "CANCELLED|Query cancelled (process no longer running)", 30000)) << id << Row(id);
  EXPECT_EQ(named.WaitFor(500), -1) << "signalled";
  EXPECT_EQ(copy.WaitFor(500), -1) << "signalled";
  EXPECT_FALSE(std::filesystem::exists(PidFileOf(30)));
  named.Signal(SIGKILL);
  copy.Signal(SIGKILL);
}

TEST_F(IpdrCancel, ARequestSettledWhileInDispatchIsNeverStarted) {
  // What the cancel handling does to a row it finds in "DISPATCH" without an export, done by a trigger at
  // the moment the daemon writes "DISPATCH": the executor must not start the export afterwards.
  Sql("CREATE TRIGGER settle AFTER UPDATE OF CurrentStatus ON IPDR_CONTROL WHEN NEW.CurrentStatus='DISPATCH' "
      "AND NEW.ID=40 BEGIN UPDATE IPDR_CONTROL SET CurrentStatus='CANCELLED', StatusMessage='Query cancelled "
      "before execution', CancelRequest=0 WHERE ID=40; END;");
  Mode("ok");
  Insert(40, {{"QUERYIP", "10.0.0.1"}});
  Insert(41, {{"QUERYIP", "10.0.0.2"}});
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Row(41).rfind("COMPLETED|Completed ", 0) == 0; }, 60000)) << Row(41);
  ASSERT_TRUE(tree.WaitForLog("[Thr-IPDRD]Request ID 40 was cancelled before its start, not started")) << tree.Log();
  EXPECT_EQ(Row(40), "CANCELLED|Query cancelled before execution");
  EXPECT_FALSE(std::filesystem::exists(bin + "/args.40"));
}

}  // namespace
}  // namespace veltor::test
