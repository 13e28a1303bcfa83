// The built veltor_ipdrd on a scratch hub tree: its start, the way of a request from "NEW" to its result, the
// command lines it builds, its failures and the wake-ups. The export programs are the test's stand-in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/ipdr/tests/IpdrFixture.h"

namespace veltor::test {
namespace {

class IpdrDaemon : public IpdrFixture {};

std::string Sha1Sum(const std::string& path) { return CommandOutput("sha1sum '" + path + "'").substr(0, 40); }

TEST_F(IpdrDaemon, StartUpRefusalsPidFileAndLog) {
  const std::string usage = "Usage : veltor_ipdrd [-D|--daemon] [--hubconfig-xml-file|-c]\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-x"}, {"-c", tree.config, "--bogus"}}) {
    const IpdrRun r = RunIpdrd(args);
    // Help asked for is an answer, anything else a refusal.
    EXPECT_EQ(r.status, args[0] == "-h" || args[0] == "--help" ? 0 : 255) << args[0];
    EXPECT_EQ(r.output, usage) << args[0];
  }
  IpdrRun r = RunIpdrd({});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.Has(usage)) << r.output;
  r = RunIpdrd({"-c", tree.Path("missing.xml")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output, "Invalid veltor hub XML configuration  file  " + tree.Path("missing.xml") + "\n");
  r = RunIpdrd({"-c", tree.root});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.Has("Invalid veltor hub XML configuration  file  ")) << r.output;
  // A configuration without a required key.
  WriteFile(tree.Path("bare.xml"), "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig><App/></ZYDASurgeConfig>\n");
  r = RunIpdrd({"-c", tree.Path("bare.xml")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.Has("veltor_ipdrd: ")) << r.output;

  // A control database the daemon could not use is said on standard error, detached or not, and the start
  // stops: a missing directory, a FIFO (which would hold every open), a file that is no database, a database
  // without the control table.
  WriteFile(tree.Path("garbage.SQDB"), std::string(4096, 'g'));
  CommandOutput("sqlite3 '" + tree.Path("other.SQDB") + "' 'CREATE TABLE OTHER (X INTEGER);'");
  mkfifo(tree.Path("fifo.SQDB").c_str(), 0600);
  const struct {
    std::string db, why;
  } databases[] = {
      {tree.Path("nodir/IPDRCONTROL.SQDB"), ": its directory " + tree.Path("nodir") + " does not exist"},
      {tree.Path("fifo.SQDB"), ": not a regular file"},
      {tree.Path("garbage.SQDB"), " is not a database"},
      {tree.Path("other.SQDB"), " has no table IPDR_CONTROL"},
  };
  for (const auto& c : databases) {
    tree.Set("IPDR/ControlDB", c.db);
    tree.Write();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", tree.config}, {"-D", "-c", tree.config}}) {
      r = RunIpdrd(args);
      EXPECT_EQ(r.status, 1) << c.db << " " << args[0];
      // In words, naming the file: never the statement nor the database layer's own text.
      EXPECT_EQ(r.output, "veltor_ipdrd: the IPDR control database (//IPDR/ControlDB) cannot be used: " + c.db + c.why +
                              "\n");
    }
  }
  tree.Set("IPDR/ControlDB", controlDb);
  // Nor does a log it cannot open go unsaid when it would detach.
  tree.Set("Logging/Logdir", tree.Path("nologs"));
  tree.Write();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", tree.config}, {"-D", "-c", tree.config}}) {
    r = RunIpdrd(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.Has("veltor_ipdrd: cannot open the log " + tree.Path("nologs") + "/")) << r.output;
  }
  tree.Set("Logging/Logdir", tree.logDir);
  tree.Write();

  // A stale PID file naming a live process of another program does not stop the start.
  const std::string pidFile = tree.dbRoot + "/run/ipdrd.pid";
  WriteFile(pidFile, std::to_string(getpid()));
  StartDaemon();
  EXPECT_EQ(ReadFile(pidFile), std::to_string(daemon->pid()));
  const std::vector<std::string> messages = LogMessages(tree.Log());
  ASSERT_GE(messages.size(), 4u) << tree.Log();
  EXPECT_EQ(messages[0], "INFO Version  : 8.0.3434");
  EXPECT_EQ(messages[1], "INFO IPDRD server threads for querying logs started");
  EXPECT_EQ(messages[2], "INFO PID " + std::to_string(daemon->pid()) + " written to file " + pidFile);
  EXPECT_EQ(messages[3], "INFO Using IPDR Control Database file " + controlDb);

  // A second one gives up after its checks.
  r = RunIpdrd({"-c", tree.config});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output, "veltor_ipdrd: already running pidfile=" + pidFile + " \n");
  EXPECT_EQ(ReadFile(pidFile), std::to_string(daemon->pid()));
}

TEST_F(IpdrDaemon, ARequestGoesFromNewToItsNamedResult) {
  Mode("slow", 1);
  Mode("flood", 2);
  Insert(1, {{"QUERYIP", "10.0.0.1"}});
  Insert(2, {{"QUERYIP", "10.0.0.2"}});
  StartDaemon();
  for (int id : {1, 2}) {
    ASSERT_TRUE(WaitFor([&] { return Row(id).rfind("COMPLETED|Completed ", 0) == 0; }, 60000))
        << id << ": " << Row(id) << "\n" << tree.Log();
    ASSERT_TRUE(WaitFor([&] { return !Row(id, "ElapsedSeconds").empty(); }, 20000)) << tree.Log();
    const std::string name = Row(id, "IPDRFilename");
    const std::string result = outDir + "/" + name;
    ASSERT_TRUE(std::filesystem::exists(result)) << name;
    EXPECT_EQ(name, Sha1Sum(result) + ".txt");
    EXPECT_EQ(Row(id), "COMPLETED|Completed " + name);
    EXPECT_EQ(Row(id, "IPDRFileSize"), CommandOutput("stat -c %s '" + result + "'").substr(0, 2));
    EXPECT_EQ(ReadFile(result), "flows of request " + std::to_string(id) + "\n");
    EXPECT_FALSE(std::filesystem::exists(TempOutput(id)));
    EXPECT_GE(std::stoi(Row(id, "ElapsedSeconds")), 0);
  }
  // The slow one: the first progress line falls inside the interval after "STARTED" and is dropped; six seconds
  // later its log line is passed over and the progress line after it is written; the next, at once after it,
  // is dropped again.
  EXPECT_EQ(History(1), "DISPATCH|\nSTARTED|Query prepared and started\nINPROGRESS|50% completed. Flows exported 1\n"
                        "COMPLETED|Completed " + Row(1, "IPDRFilename") + "\n");
  // Megabytes on the export's standard output do not hold it up.
  EXPECT_EQ(History(2), "DISPATCH|\nSTARTED|Query prepared and started\nCOMPLETED|Completed " +
                            Row(2, "IPDRFilename") + "\n");
  const std::string log = tree.Log();
  EXPECT_NE(log.find("[Thr-IPDRD]Thread executing for ID 1"), std::string::npos);
  EXPECT_NE(log.find("[Thr-IPDRD]Results in output file " + outDir + "/" + Row(1, "IPDRFilename") + " file size "),
            std::string::npos);
  EXPECT_NE(log.find("[Thr-IPDRD]FTP parameters not found results kept in temp run directory"), std::string::npos);
  EXPECT_NE(log.find("IPDR Exec"), std::string::npos);
}

TEST_F(IpdrDaemon, CommandLinesFollowTheRequestColumns) {
  struct Case {
    int id;
    std::map<std::string, std::string> columns;
    std::vector<std::string> tail;  // after "--show-progress" (export) or after "-o <file>" (AAA-only)
    bool aaaOnly = false;
  };
  const std::vector<Case> cases = {
      {10, {}, {"--subscriber-db", controlDb, "", "-F", "-m", "250000"}},
      {11, {{"QUERYIP", "10.0.0.1,10.0.0.2"}}, {"--ip-list", "10.0.0.1,10.0.0.2", "--subscriber-db", controlDb, ""}},
      {12, {{"QUERYIP", "10.0.0.1"}, {"QUERYPORT", "80"}, {"QueryProtocol", "06"}},
       {"-i", "10.0.0.1", "-p", "80", "-l", "06", "--subscriber-db", controlDb, ""}},
      {13, {{"QueryTags", "[natip] NAT address [[10.2.3.4]]"}},
       {"-g", "[natip]10.2.3.4", "--subscriber-db", controlDb, ""}},
      {14, {{"QueryTags", "[plain] tag"}}, {"-g", "[plain] tag", "--subscriber-db", controlDb, ""}},
      {15, {{"QueryNet24", "10.1.2"}}, {"-e", "10.1.2", "--subscriber-db", controlDb, ""}},
      {16, {{"QueryIPFilePath", "/x/ips.txt"}}, {"--ip-file", "/x/ips.txt", "--full-scan", "--subscriber-db", controlDb, ""}},
      {17, {{"QueryAAAUser", "-alice"}}, {"--aaa-user", "-alice", "--subscriber-db", controlDb, ""}},
      {18, {{"QueryAAAWithoutFlowByUser", "bob"}}, {"-u", "bob"}, true},
      {19, {{"QueryAAAWithoutFlow", "10.9.9.9"}, {"QueryAAAWithoutFlowByUser", "bob"}}, {"-i", "10.9.9.9", "-u", "bob"},
       true},
  };
  for (const Case& c : cases) Insert(c.id, c.columns);
  StartDaemon();
  for (const Case& c : cases) {
    ASSERT_TRUE(WaitFor([&] { return Row(c.id).rfind("COMPLETED|Completed ", 0) == 0; }, 90000))
        << c.id << ": " << Row(c.id) << "\n" << tree.Log();
    const std::string out = TempOutput(c.id);
    std::vector<std::string> want{"-f", "10-03-2026-10:00", "-t", "10-03-2026-12:59", "-c", tree.config, "-o", out};
    if (!c.aaaOnly)
      want.insert(want.end(), {"--pid-file", PidFileOf(c.id), "--report-format", "full", "--lookup-userid",
                               "--show-progress"});
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Args(c.id), want) << c.id;
    std::string line = "[Thr-IPDRD]Command Line : " + bin + (c.aaaOnly ? "/veltor_aaaquery " : "/veltor_queryflowstream ");
    for (const std::string& a : want) line += a + " ";
    const std::vector<std::string> messages = LogMessages(tree.Log());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO " + line), messages.end()) << line;
  }
  // The keys are read again for every request: threads, the MAC option, a subscriber option, no customer
  // data, another layout; and -B for the AAA-only program with a backup root.
  tree.Set("IPDR/QueryThreadCount", "4");
  tree.Set("IPDR/MACInDeviceID", "true");
  tree.Set("IPDR/SubscriberOption", "--subid-voru-bb");
  tree.Set("IPDR/AddCustomerInfo", "false");
  tree.Set("IPDR/ReportFormat", "fullcsv");
  tree.Set("IPDR/MaxRecords", "77");
  tree.Set("IPDR/BackupSlicesDBRoot", tree.Path("backup"));
  tree.Write();
  Insert(20, {});
  Insert(21, {{"QueryAAAWithoutFlowByUser", "carol"}});
  for (int id : {20, 21})
    ASSERT_TRUE(WaitFor([&] { return Row(id).rfind("COMPLETED|Completed ", 0) == 0; }, 60000))
        << id << ": " << Row(id) << "\n" << tree.Log();
  EXPECT_EQ(Args(20), (std::vector<std::string>{"-f", "10-03-2026-10:00", "-t", "10-03-2026-12:59", "-c", tree.config,
                                                "-o", TempOutput(20), "--pid-file", PidFileOf(20), "--report-format",
                                                "fullcsv", "--lookup-userid", "--show-progress", "--threads", "4",
                                                "--mac-in-deviceid", "--subid-voru-bb", "-F", "-m", "77"}));
  EXPECT_EQ(Args(21), (std::vector<std::string>{"-f", "10-03-2026-10:00", "-t", "10-03-2026-12:59", "-c", tree.config,
                                                "-o", TempOutput(21), "-u", "carol", "-B"}));
}

TEST_F(IpdrDaemon, FailuresEndInError) {
  Mode("fail", 30);
  Mode("silentfail", 31);
  Mode("logfail", 34);
  Insert(30, {{"QUERYIP", "10.0.0.1"}});
  Insert(31, {{"QUERYIP", "10.0.0.1"}});
  Insert(34, {{"QUERYIP", "10.0.0.1"}});
  std::filesystem::remove(bin + "/veltor_aaaquery");
  Insert(32, {{"QueryAAAWithoutFlow", "10.0.0.1"}});
  // Window ends the seconds cannot hold (after 2106, before 1970): refused, never run over a wrapped window.
  Insert(35, {});
  Insert(36, {});
  Sql("UPDATE IPDR_CONTROL SET QUERYWINDOWEND = 4294967296 WHERE ID = 35;"
      "UPDATE IPDR_CONTROL SET QUERYWINDOWSTART = -1 WHERE ID = 36;");
  StartDaemon();
  EXPECT_TRUE(WaitRow(30, "ERROR|Error 3. one error line")) << Row(30) << tree.Log();
  EXPECT_TRUE(WaitRow(31, "ERROR|Error 3")) << Row(31);
  EXPECT_TRUE(WaitRow(32, "ERROR|Error 127. subprocess: execvp() failed: No such file or directory")) << Row(32);
  // The export's log lines share its standard error: the message is its own last line, never a log line.
  EXPECT_TRUE(WaitRow(34, "ERROR|Error 3. one error line")) << Row(34) << tree.Log();
  EXPECT_TRUE(WaitRow(35, "ERROR|Error running query the request's window end 4294967296 is not a time from 1970 to 2106"))
      << Row(35);
  EXPECT_TRUE(WaitRow(36, "ERROR|Error running query the request's window start -1 is not a time from 1970 to 2106"))
      << Row(36);
  EXPECT_FALSE(std::filesystem::exists(bin + "/args.35")) << "the export ran";
  for (int id : {30, 31, 32, 35}) EXPECT_EQ(Row(id, "ElapsedSeconds || '|' || IFNULL(IPDRFilename, '-')"), "") << id;
  EXPECT_NE(tree.Log().find("[Thr-IPDRD] Error 3. one error line"), std::string::npos);

  // An output directory that is gone: the row ends in "ERROR" with the reason instead of staying "DISPATCH".
  std::filesystem::remove_all(outDir);
  Insert(33, {});
  EXPECT_TRUE(WaitRow(33, "ERROR|Invalid config item IPDR>OutputDirectory or does not exist, see is-XXX.log file"))
      << Row(33) << tree.Log();
  EXPECT_EQ(History(33), "DISPATCH|\nERROR|Invalid config item IPDR>OutputDirectory or does not exist, see "
                         "is-XXX.log file\n");
  EXPECT_NE(tree.Log().find("[CIPDREXEC]Error in config item IPDR>OutputDirectory value=" + outDir), std::string::npos);
  EXPECT_NE(tree.Log().find("[CIPDREXEC]Invalid config item IPDR>OutputDirectory or does not exist"),
            std::string::npos);
}

TEST_F(IpdrDaemon, AtMostMaxRunningRequestsRunAtOnce) {
  tree.Set("IPDR/MaxRunningRequests", "2");
  Mode("wait");
  for (int id = 40; id < 44; ++id) Insert(id, {{"QUERYIP", "10.0.0.1"}});
  StartDaemon();
  auto running = [&] { return Sql("SELECT count(*) FROM IPDR_CONTROL WHERE CurrentStatus='STARTED'"); };
  ASSERT_TRUE(WaitFor([&] { return running() == "2\n"; }, 30000)) << running();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(PidFileOf(40)) && std::filesystem::exists(PidFileOf(41)); },
                      30000));
  EXPECT_EQ(Sql("SELECT ID FROM IPDR_CONTROL WHERE CurrentStatus='NEW' ORDER BY ID"), "42\n43\n");
  // One ends: a waiting request takes its place, and no more.
  Mode("ok");
  kill(static_cast<pid_t>(std::stol(ReadFile(PidFileOf(40)))), SIGINT);
  ASSERT_TRUE(WaitFor([&] { return Row(40).rfind("CANCELLED|Completed ", 0) == 0; }, 30000)) << Row(40);
  ASSERT_TRUE(WaitFor([&] { return Row(42).rfind("COMPLETED|Completed ", 0) == 0; }, 60000)) << Row(42) << tree.Log();
  ASSERT_TRUE(WaitFor([&] { return Row(43).rfind("COMPLETED|Completed ", 0) == 0; }, 60000)) << Row(43);
  EXPECT_EQ(Row(41), "STARTED|Query prepared and started");
  kill(static_cast<pid_t>(std::stol(ReadFile(PidFileOf(41)))), SIGINT);
  ASSERT_TRUE(WaitFor([&] { return Row(41).rfind("CANCELLED|Completed ", 0) == 0; }, 30000)) << Row(41);
}

TEST_F(IpdrDaemon, AWriteThroughTheWriteAheadLogWakesTheDaemon) {
  Mode("ok");
  StartDaemon();
  // A front end in WAL mode that keeps its connection open: the database file itself stays untouched.
  const std::string script =
      "import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], timeout=10)\n"
      "c.execute('PRAGMA journal_mode=WAL')\n"
      "w = sqlite3.connect(sys.argv[1], timeout=10)\n"
      "w.execute(\"INSERT INTO IPDR_CONTROL (ID, CurrentStatus, QUERYIP, QUERYWINDOWSTART, QUERYWINDOWEND) "
      "VALUES (50, 'NEW', '10.0.0.1', 1773136800, 1773147540)\")\n"
      "w.commit()\n"
      "print('inserted', flush=True)\n"
      "sys.stdin.readline()\n";
  WriteFile(tree.Path("wal.py"), script);
  CPeerProcess front({"/usr/bin/python3", tree.Path("wal.py"), controlDb});
  // Well before the idle pass of a minute.
  EXPECT_TRUE(tree.WaitForLog("INotify wake up on FileModify", 1, 45000)) << tree.Log();
  EXPECT_TRUE(WaitFor([&] { return Row(50).rfind("COMPLETED|Completed ", 0) == 0; }, 60000)) << Row(50);
  front.Signal(SIGTERM);
}

TEST_F(IpdrDaemon, DetachedItStillReadsEveryExitStatus) {
  Mode("fail", 60);
  Mode("ok", 61);
  Insert(60, {{"QUERYIP", "10.0.0.1"}});
  Insert(61, {{"QUERYIP", "10.0.0.1"}});
  tree.Write();
  // Started with a mask that leaves files readable by others: the detached daemon's log is not.
  const mode_t starterMask = umask(022);
  const IpdrRun r = RunIpdrd({"-D", "-c", tree.config});
  umask(starterMask);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string pidFile = tree.dbRoot + "/run/ipdrd.pid";
  ASSERT_TRUE(WaitFor([&] { return tree.Log().find("Using IPDR Control Database file") != std::string::npos; }, 20000));
  int logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(tree.logDir))
    if (e.path().filename().string().rfind("is-", 0) == 0) {
      ++logs;
      struct stat st;
      ASSERT_EQ(stat(e.path().c_str(), &st), 0) << e.path();
      EXPECT_EQ(st.st_mode & 007u, 0u) << e.path();
    }
  EXPECT_GE(logs, 1);
  const std::string pid = ReadFile(pidFile);
  EXPECT_EQ(CommandOutput("tr '\\0' ' ' < /proc/" + pid + "/cmdline"), IpdrdPath() + " -D -c " + tree.config + " ");
  EXPECT_TRUE(WaitRow(60, "ERROR|Error 3. one error line")) << Row(60) << tree.Log();
  EXPECT_TRUE(WaitFor([&] { return Row(61).rfind("COMPLETED|Completed ", 0) == 0; }, 60000)) << Row(61);
  EXPECT_EQ(SignalFromPidFile(pidFile, SIGTERM, tree.root), std::stoi(pid));
  EXPECT_TRUE(WaitFor([&] { return kill(std::stoi(pid), 0) != 0; }, 20000));
}

}  // namespace
}  // namespace veltor::test
