// veltor_nfdump: the reports over a flows.txt of known lines, in process; and the built tool on a packet
// store that the built engine wrote (offline, Ring/DefaultMode full) from NetFlow v5 and v9 exports that
// softflowd made of a capture of real clients, recorded with tcpdump in a network namespace of the test's
// own. tshark's cflow dissector is the judge of the records (tests/data/cflow_records.py, which also adds
// up the totals the reports must hold).

#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "tools/probe/FlowDumpReports.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::ReadFile;
using veltor::test::WriteFile;
using Tokens = std::vector<std::string>;

const std::string kTool = VELTOR_BIN_DIR "/veltor_nfdump";
const std::string kPolicy = "PI-7CA09636-02D4-45E7-AA00-BE0D49B94E26.xml";
const char* const kReports[] = {"router.txt",     "sourceip.txt", "destip.txt",   "ifin.txt",
                                "ifout.txt",      "sourceport.txt", "destport.txt", "sourceas.txt",
                                "destas.txt",     "protocol.txt", "protosourceport.txt", "protodestport.txt",
                                "tcpflags.txt"};

Tokens Split(const std::string& line) {
  Tokens out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<Tokens> Rows(const std::string& text) {
  std::vector<Tokens> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(Split(line));
  return rows;
}

// A report: its rows (key, bytes, packets, flows) and the two footer numbers.
struct Report {
  std::vector<Tokens> rows;
  long showing = -1, total = -1;
};

Report ReadReport(const std::string& path) {
  Report r;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("showing=", 0) == 0) r.showing = std::stol(line.substr(8));
    else if (line.rfind("total=", 0) == 0) r.total = std::stol(line.substr(6));
    else r.rows.push_back(Split(line));
  }
  return r;
}

// ---- The reports over lines of known content.

class FlowReports : public testing::Test {
 protected:
  void Write(const std::string& flows) { WriteFile(m_dir / "flows.txt", flows); }
  Report Get(const std::string& name) { return ReadReport(m_dir / name); }
  veltor::test::TempDir m_dir;
};

// Sixteen columns as the plug-in prints them.
std::string Line(const std::string& router, int proto, const std::string& src, int sport, const std::string& dst,
                 int dport, int in, int out, int sas, int das, const std::string& bytes, const std::string& packets,
                 int flags, int multiplier) {
  char text[400];
  std::snprintf(text, sizeof text, "1798478678%12u%18s%4d%18s%6d%18s%6d%12d%12d%8d%8d%14s%14s%4d%10d\n", 6u,
                router.c_str(), proto, src.c_str(), sport, dst.c_str(), dport, in, out, sas, das, bytes.c_str(),
                packets.c_str(), flags, multiplier);
  return text;
}

TEST_F(FlowReports, TotalsKeysAndTheLinesThatAreSkipped) {
  Write("# a header line\n\n" + Line("10.0.0.1", 6, "1.1.1.1", 80, "2.2.2.2", 1234, 3, 4, 100, 200, "1000", "5", 27, 10) +
        Line("10.0.0.1", 17, "1.1.1.1", 53, "3.3.3.3", 53, 7, 4, 100, 300, "5000000000", "3000000000", 0, 1) +
        "1798478678 6 10.0.0.9 6 9.9.9.9 1 9.9.9.8 2 1 2 0 0 100 1 0\n" +  // fifteen columns
        Line("10.0.0.9", 6, "9.9.9.9", 1, "9.9.9.8", 2, 1, 2, 0, 0, "10", "1", 0, 1).replace(0, 1, "#"));
  veltor::packetpipe::WriteFlowReports(m_dir.path(), 100);
  // The large flow counts with 64-bit numbers; the record with multiplier 10 adds 10000 bytes and 50 packets.
  Report router = Get("router.txt");
  ASSERT_EQ(router.rows.size(), 1u);
  EXPECT_EQ(router.rows[0], (Tokens{"10.0.0.1", "5000010000", "3000000050", "2"}));
  EXPECT_EQ(router.showing, 1);
  EXPECT_EQ(router.total, 1);
  EXPECT_EQ(ReadFile(m_dir / "router.txt"),
            "10.0.0.1      5000010000      3000000050               2\nshowing=1\ntotal=1\n");
  const std::map<std::string, std::vector<Tokens>> want = {
      {"ifin.txt", {{"10.0.0.1_7", "5000000000", "3000000000", "1"}, {"10.0.0.1_3", "10000", "50", "1"}}},
      {"ifout.txt", {{"10.0.0.1_4", "5000010000", "3000000050", "2"}}},
      {"destip.txt", {{"3.3.3.3", "5000000000", "3000000000", "1"}, {"2.2.2.2", "10000", "50", "1"}}},
      {"protosourceport.txt", {{"1114165", "5000000000", "3000000000", "1"}, {"393296", "10000", "50", "1"}}},
      {"destas.txt", {{"300", "5000000000", "3000000000", "1"}, {"200", "10000", "50", "1"}}},
      {"tcpflags.txt", {{"0", "5000000000", "3000000000", "1"}, {"27", "10000", "50", "1"}}},
  };
  for (const auto& [name, rows] : want) EXPECT_EQ(Get(name).rows, rows) << name;
  EXPECT_NE(ReadFile(m_dir / "protosourceport.txt").find("         1114165      5000000000"), std::string::npos);
}

TEST_F(FlowReports, ItemLimitsAndReportsThatCannotBeWritten) {
  std::string flows;
  for (int i = 1; i <= 5; ++i)
    flows += Line("10.0.0." + std::to_string(i), 6, "1.1.1.1", i, "2.2.2.2", 80, 1, 2, 0, 0, std::to_string(i * 100), "1", 0, 1);
  Write(flows);
  const struct {
    int limit;
    size_t rows;
  } cases[] = {{1, 1}, {3, 3}, {5, 5}, {100, 5}, {0, 0}, {-1, 5}};
  for (const auto& c : cases) {
    veltor::packetpipe::WriteFlowReports(m_dir.path(), c.limit);
    const Report r = Get("router.txt");
    ASSERT_EQ(r.rows.size(), c.rows) << c.limit;
    EXPECT_EQ(r.showing, static_cast<long>(c.rows));
    EXPECT_EQ(r.total, 5);
    for (size_t i = 0; i < c.rows; ++i) EXPECT_EQ(r.rows[i][0], "10.0.0." + std::to_string(5 - i)) << c.limit;
  }
  // A report that cannot be created is said; the others are still written.
  unlink((m_dir / "sourceport.txt").c_str());
  mkdir((m_dir / "sourceport.txt").c_str(), 0755);
  unlink((m_dir / "tcpflags.txt").c_str());
  testing::internal::CaptureStderr();
  veltor::packetpipe::WriteFlowReports(m_dir.path(), 100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unable to open output results file " + (m_dir / "sourceport.txt") + "\n");
  EXPECT_EQ(Get("tcpflags.txt").total, 1);
  // An empty flows.txt: footers only; none at all: no report.
  Write("");
  veltor::packetpipe::WriteFlowReports(m_dir.path(), 100);
  EXPECT_EQ(ReadFile(m_dir / "destas.txt"), "showing=0\ntotal=0\n");
  veltor::test::TempDir empty;
  veltor::packetpipe::WriteFlowReports(empty.path(), 100);
  EXPECT_FALSE(MiscUtils::ValidFile(empty / "router.txt"));
}

// ---- The built tool on a store of real exports.

struct ToolRun {
  int status;
  std::string out, err;
};

class NfDump : public testing::Test {
 protected:
  static void SetUpTestSuite() { MakeStore(veltor::test::RecordClients, {"5", "9"}); }
  // The store of the exports of `versions` softflowd made of the capture `clients` writes, and tshark's
  // records of them; nothing when the tools are missing or the test is not root.
  static void MakeStore(void (*clientsCapture)(const std::string&), const std::vector<const char*>& versions) {
    if (geteuid() != 0) return;
    for (const char* tool : {"softflowd", "softflowctl", "nfcapd", "tshark", "tcpdump", "mergecap"})
      if (CommandOutput(std::string("command -v ") + tool).empty()) return;
    s_dir = new veltor::test::TempDir();
    const std::string clients = *s_dir / "clients.pcap";
    clientsCapture(clients);
    std::string pcaps;
    for (const char* v : versions) {
      const std::string pcap = *s_dir / ("v" + std::string(v) + ".pcap"), nf = *s_dir / ("nf" + std::string(v));
      CommandOutput("mkdir -p '" + nf + "' && unshare -n sh '" VELTOR_SOURCE_DIR
                    "/plugins/tests/data/record_netflow.sh' '" + clients + "' '" + pcap + "' '" + nf + "' " + v);
      pcaps += " '" + pcap + "'";
    }
    s_exports = *s_dir / "exports.pcap";
    CommandOutput("mergecap -a -F pcap -w '" + s_exports + "'" + pcaps);
    CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/tools/probe/tests/data/cflow_records.py' '" + s_exports +
                  "' '" + (*s_dir / "records.txt") + "' '" + (*s_dir / "totals.txt") + "'");
    s_records = Rows(ReadFile(*s_dir / "records.txt"));
    if (s_records.empty()) return;
    s_tree = new veltor::test::ContextTree();
    veltor::test::ContextTree& tree = *s_tree;
    veltor::test::PrepareMeteringTree(tree);
    veltor::test::EnablePacketStore(tree, "nfdump store phrase");
    tree.Set("Ring/DefaultMode", "full");
    // The flow-export meters run in the flow tap mode, whose store is kept for DDoS reports only when asked.
    tree.Set("App/VeltorMode", "NETFLOW_TAP");
    tree.Set("Ring/EnableDDosNetflowTapTrail", "true");
    s_reports = tree.Path("reports");
    tree.Set("App/ReportsDirectory", s_reports);
    {
      veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
      hub.Start();
      veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
        return veltor::test::AgentAnswer(r, {hub.endpoint()});
      });
      if (veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", s_exports}).status != 0) return;
    }
    s_first = std::stol(s_records.front()[0]);
    s_last = std::stol(s_records.back()[0]);
    s_ready = MiscUtils::ValidFile(tree.Path("conf") + "/" + kPolicy);
  }
  static void TearDownTestSuite() {
    delete s_tree;
    delete s_dir;
    s_tree = nullptr;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its exports in a network namespace of its own";
    if (!s_dir) GTEST_SKIP() << "softflowd, nfcapd, tshark, tcpdump or mergecap is not available";
    ASSERT_FALSE(s_records.empty()) << "tshark found no flow records in the exports";
    ASSERT_TRUE(s_ready) << "the engine wrote no store or no flow-export policy";
    // The windows are local minutes: in a zone with summer time, the hour that repeats when it ends would
    // name two windows.
    veltor::test::PinTimeZone("UTC");
  }

  static ToolRun Tool(const std::vector<std::string>& args) {
    std::string cmd = "'" + kTool + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    const std::string out = *s_dir / "stdout", err = *s_dir / "stderr";
    const int raw = system((cmd + " >'" + out + "' 2>'" + err + "'").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
  }
  static std::string Minute(long seconds, const char* format = "%d-%m-%Y-%H:%M") {
    const time_t t = seconds;
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, format, &local);
    return text;
  }
  // The whole capture's window: the minute of the first record to the minute after the last.
  static std::vector<std::string> Window() { return {"-f", Minute(s_first), "-t", Minute(s_last + 60)}; }
  // A run into the report directory `name` under the reports root, which must succeed.
  static std::string Run(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", s_tree->config, "-r", name};
    for (const std::string& w : Window()) args.push_back(w);
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return s_reports + "/" + name;
  }
  static std::vector<Tokens> Records(bool (*keep)(const Tokens&)) {
    std::vector<Tokens> out;
    for (const Tokens& r : s_records)
      if (keep(r)) out.push_back(r);
    return out;
  }

  static veltor::test::TempDir* s_dir;
  static veltor::test::ContextTree* s_tree;
  static std::string s_exports, s_reports;
  static std::vector<Tokens> s_records;
  static long s_first, s_last;
  static bool s_ready;
};

veltor::test::TempDir* NfDump::s_dir = nullptr;
veltor::test::ContextTree* NfDump::s_tree = nullptr;
std::string NfDump::s_exports, NfDump::s_reports;
std::vector<Tokens> NfDump::s_records;
long NfDump::s_first = 0, NfDump::s_last = 0;
bool NfDump::s_ready = false;

TEST_F(NfDump, FlowsAreTsharksRecordsAndTheReportsTheirTotals) {
  // Both versions are among the records.
  EXPECT_GE(s_records.size(), 8u);
  const std::string dir = Run("all");
  ASSERT_EQ(Rows(ReadFile(dir + "/flows.txt")), s_records) << ReadFile(dir + "/nfd.log");
  // Python's totals per report and key.
  std::map<std::string, std::map<std::string, Tokens>> want;
  for (const Tokens& t : Rows(ReadFile(*s_dir / "totals.txt"))) want[t[0]][t[1]] = Tokens(t.begin() + 1, t.end());
  for (const int limit : {100, 1}) {
    const std::string at = limit == 100 ? dir : Run("top1", {"-m", "1"});
    for (const char* name : kReports) {
      const Report r = ReadReport(at + "/" + name);
      const auto& keys = want[name];
      ASSERT_FALSE(keys.empty()) << name;
      const size_t rows = std::min<size_t>(limit, keys.size());
      EXPECT_EQ(r.total, static_cast<long>(keys.size())) << name;
      EXPECT_EQ(r.showing, static_cast<long>(rows)) << name;
      ASSERT_EQ(r.rows.size(), rows) << name;
      std::vector<unsigned long long> bytes;
      for (const auto& [key, totals] : keys) bytes.push_back(std::stoull(totals[1]));
      std::sort(bytes.rbegin(), bytes.rend());
      for (size_t i = 0; i < rows; ++i) {
        ASSERT_TRUE(keys.count(r.rows[i][0])) << name << ": " << r.rows[i][0];
        EXPECT_EQ(r.rows[i], keys.at(r.rows[i][0])) << name;
        EXPECT_EQ(std::stoull(r.rows[i][1]), bytes[i]) << name << ": sorted by bytes";
      }
    }
  }
  // The working copies and the log are in the report directory; the policy copy prints and filters nothing.
  for (const std::string& file : {std::string("veltorProbeConfig.xml"), kPolicy, std::string("nfd.log")})
    EXPECT_TRUE(MiscUtils::ValidFile(dir + "/" + file)) << file;
  const std::string policy = ReadFile(dir + "/" + kPolicy);
  EXPECT_NE(policy.find("<PrintRecords>true</PrintRecords>"), std::string::npos);
  EXPECT_EQ(policy.find("FilterHostsInclude"), std::string::npos);
  // The plug-ins read the copies in the report directory (the run reaches it through its handle); the copy
  // the run leaves names the report directory itself.
  const std::string copy = ReadFile(dir + "/veltorProbeConfig.xml");
  EXPECT_NE(copy.find("<PluginsConfDirectory>" + dir + "</PluginsConfDirectory>"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("/proc/self/fd"), std::string::npos) << copy;
  EXPECT_NE(copy.find("<InflightTokens>1</InflightTokens>"), std::string::npos);
  EXPECT_NE(ReadFile(dir + "/nfd.log").find("NFDUMP:Using MINIMAL RING Pipeline"), std::string::npos);
}

TEST_F(NfDump, HostApplicationAndASFilters) {
  const struct {
    std::vector<std::string> option;
    bool (*keep)(const Tokens&);
  } cases[] = {
      {{"-i", "127.0.0.1"}, [](const Tokens& r) { return r[4] == "127.0.0.1" || r[6] == "127.0.0.1"; }},
      {{"--ip", "127.0.0.9"}, [](const Tokens&) { return false; }},
      {{"--app", "8089"}, [](const Tokens& r) { return r[5] == "8089" || r[7] == "8089"; }},
      {{"-p", "5353"}, [](const Tokens& r) { return r[5] == "5353" || r[7] == "5353"; }},
      {{"--asnumber", "0"}, [](const Tokens&) { return true; }},
      {{"--asnumber", "64999"}, [](const Tokens&) { return false; }},
  };
  for (const auto& c : cases) {
    const std::string dir = Run("filter", c.option);
    const std::vector<Tokens> want = Records(c.keep);
    EXPECT_EQ(Rows(ReadFile(dir + "/flows.txt")), want) << c.option[0] << " " << c.option[1];
    EXPECT_EQ(ReadReport(dir + "/router.txt").total, want.empty() ? 0 : 1) << c.option[0];
  }
  EXPECT_GT(Records([](const Tokens& r) { return r[5] == "8089" || r[7] == "8089"; }).size(), 0u);
  // The application filter reaches the plug-in as the decimal port it reads.
  EXPECT_NE(ReadFile(s_reports + "/filter/" + kPolicy).find("<FilterFlowASNInclude>64999</FilterFlowASNInclude>"),
            std::string::npos);
  Run("app", {"--app", "8089"});
  EXPECT_NE(ReadFile(s_reports + "/app/" + kPolicy).find("<FilterAppsInclude>8089</FilterAppsInclude>"), std::string::npos);
}

TEST_F(NfDump, ReportDirectories) {
  auto windowed = [](std::vector<std::string> args) {
    for (const std::string& w : Window()) args.push_back(w);
    return args;
  };
  // -r before -c as after it: under the configuration's reports directory, never a shared temporary one.
  const std::string name = "nfdump_test_" + std::to_string(getpid());
  ToolRun r = Tool(windowed({"-r", name, "-c", s_tree->config}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Rows(ReadFile(s_reports + "/" + name + "/flows.txt")), s_records);
  EXPECT_FALSE(MiscUtils::ValidDir("/tmp/" + name));
  // A report that cannot be written is said by its name in the report directory (the run writes through a
  // handle); the others are written, and the run fails.
  const std::string blocked = s_reports + "/blocked";
  mkdir(blocked.c_str(), 0755);
  mkdir((blocked + "/router.txt").c_str(), 0755);
  r = Tool(windowed({"-c", s_tree->config, "-r", "blocked"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "unable to open output results file " + blocked + "/router.txt\n"
                   "veltor_nfdump Exception : the reports in " + blocked + " are incomplete\n");
  EXPECT_TRUE(MiscUtils::ValidFile(blocked + "/tcpflags.txt"));
  // Without a reports directory the reports go to the context's own data tree; a configuration that names
  // neither is refused before anything is made.
  s_tree->Set("App/ReportsDirectory", "");
  r = Tool(windowed({"-c", s_tree->config, "-r", name}));
  s_tree->Set("App/ReportsDirectory", s_reports);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Rows(ReadFile(s_tree->dbRoot + "/reports/" + name + "/flows.txt")), s_records);
  const std::string bare = *s_dir / "bare.xml";
  WriteFile(bare, "<ZYDASurgeConfig><App><User>root.root</User></App></ZYDASurgeConfig>\n");
  r = Tool(windowed({"-c", bare, "-r", name}));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "No reports directory: " + bare + " names neither //App/ReportsDirectory nor //App/DBRoot\n");
  EXPECT_FALSE(MiscUtils::ValidDir("/tmp/" + name));
  // A report directory that is a link, or that another account owns (and could plant links in), is
  // refused before anything is written into it.
  const std::string elsewhere = *s_dir / "elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  ASSERT_EQ(symlink(elsewhere.c_str(), (s_reports + "/linked").c_str()), 0);
  r = Tool(windowed({"-c", s_tree->config, "-r", "linked"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("veltor_nfdump Exception : cannot open the report directory " + s_reports + "/linked", 0), 0u)
      << r.err;
  EXPECT_FALSE(MiscUtils::ValidFile(elsewhere + "/nfd.log"));
  if (const passwd* account = getpwnam("veltor")) {
    const std::string others = s_reports + "/others";
    mkdir(others.c_str(), 0755);
    ASSERT_EQ(chown(others.c_str(), account->pw_uid, account->pw_gid), 0);
    r = Tool(windowed({"-c", s_tree->config, "-r", "others"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veltor_nfdump Exception : the report directory " + others +
                         " belongs to another account or others may write in it: refused\n");
    EXPECT_FALSE(MiscUtils::ValidFile(others + "/nfd.log"));
  }
  // Without -r: a new "nfdump." directory under the reports root each run.
  std::set<std::string> made;
  for (int run = 0; run < 2; ++run) {
    const std::set<std::string> before = [] {
      std::set<std::string> names;
      if (DIR* d = opendir(s_reports.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
      }
      return names;
    }();
    std::vector<std::string> plain{"-c", s_tree->config};
    for (const std::string& w : Window()) plain.push_back(w);
    EXPECT_EQ(Tool(plain).status, 0);
    if (DIR* d = opendir(s_reports.c_str())) {
      while (dirent* e = readdir(d))
        if (!before.count(e->d_name)) made.insert(e->d_name);
      closedir(d);
    }
  }
  ASSERT_EQ(made.size(), 2u);
  for (const std::string& dir : made) {
    EXPECT_EQ(dir.rfind("nfdump.", 0), 0u) << dir;
    EXPECT_EQ(dir.size(), 13u) << dir;
    for (const std::string& file : {std::string("veltorProbeConfig.xml"), kPolicy, std::string("nfd.log"), std::string("router.txt")})
      EXPECT_TRUE(MiscUtils::ValidFile(s_reports + "/" + dir + "/" + file)) << file;
    EXPECT_EQ(Rows(ReadFile(s_reports + "/" + dir + "/flows.txt")), s_records);
  }
  // A name that would lead out of the reports root is refused before anything is made.
  for (const std::string& bad : {std::string("../escape"), std::string("a/b"), std::string(".."), std::string("x..y")}) {
    r = Tool({"-c", s_tree->config, "-r", bad, "-f", Minute(s_first), "-t", Minute(s_last + 60)});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_NE(r.err.find("Invalid report name"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(MiscUtils::ValidFile(s_reports + "/../escape/nfd.log"));
}

// The dump only reads the context: run as root it makes, changes or takes over nothing in its trees but the
// report it was asked for (no statistics file of its pipeline, no template dump in the run-state directory).
TEST_F(NfDump, ADumpLeavesTheContextsTreesAsTheyWere) {
  mkdir(s_reports.c_str(), 0755);  // the reports root, which the first run makes
  const std::string listing = "find '" + s_tree->root + "' -path '" + s_reports +
                              "' -prune -o -printf '%p %y %U %s %T@\\n' | sort";
  const std::string before = CommandOutput(listing);
  const std::string dir = Run("untouched");
  EXPECT_EQ(Rows(ReadFile(dir + "/flows.txt")), s_records);
  EXPECT_EQ(CommandOutput(listing), before);
}

// Root on a configuration whose tree an account owns runs as that account, whatever the file names: the
// report is made as the account where it may write, and a directory of root's that the file names as the
// reports root is refused with nothing made there.
TEST_F(NfDump, RootRunsAsTheAccountThatOwnsTheConfigurationsTree) {
  const passwd* account = getpwnam("veltor");
  if (account == nullptr) GTEST_SKIP() << "needs the account \"veltor\"";
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const std::string tree = s_tree->root;
  mkdir(s_reports.c_str(), 0755);
  CommandOutput("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " '" + tree + "'");
  struct GiveBack {
    std::string tree;
    ~GiveBack() {
      CommandOutput("chown -R 0:0 '" + tree + "'");
      s_tree->Set("App/User", "nobody.nogroup");
    }
  } giveBack{tree};
  s_tree->Set("App/User", "root.root");

  const std::string dir = Run("as-account");
  EXPECT_EQ(Rows(ReadFile(dir + "/flows.txt")), s_records);
  for (const std::string& made : {dir, dir + "/flows.txt", dir + "/nfd.log"}) {
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, uid) << made;
  }

  const std::string rootOnly = *s_dir / "root-only";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  s_tree->Set("App/ReportsDirectory", rootOnly);
  std::vector<std::string> args{"-c", s_tree->config, "-r", "refused"};
  for (const std::string& w : Window()) args.push_back(w);
  const ToolRun r = Tool(args);
  s_tree->Set("App/ReportsDirectory", s_reports);
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(rootOnly), std::string::npos) << r.err;
  EXPECT_EQ(CommandOutput("find '" + rootOnly + "' -mindepth 1"), "");
}

// v9 and IPFIX exports of IPv4 and IPv6 flows in one store (the UDP conversations of 10.8.0.1 to 10.8.0.20
// with 10.7.0.1, the echoes and TCP conversations of fd00::1 and fd00::2): a host filter of either family
// keeps tshark's records of that host and no record of the other family.
class NfDumpMixed : public NfDump {
 protected:
  static void SetUpTestSuite() { MakeStore(MixedFamilies, {"9", "10"}); }
  static void MixedFamilies(const std::string& pcap) {
    const std::string v4 = pcap + ".v4", v6 = pcap + ".v6";
    CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/plugins/tests/data/many_flows.py' '" + v4 + "' 1700000000 20");
    CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/plugins/tests/data/ipv6_hosts.py' '" + v6 + "' 1700000000");
    CommandOutput("mergecap -F pcap -w '" + pcap + "' '" + v4 + "' '" + v6 + "'");
  }
};

TEST_F(NfDumpMixed, HostFiltersOfEitherFamilyKeepTsharksRecordsOfTheHost) {
  const struct {
    const char* typed;
    const char* host;  // as tshark writes it; none for a host the store does not hold
  } cases[] = {{"10.8.0.1", "10.8.0.1"}, {"fd00::1", "fd00::1"}, {"FD00:0:0::1", "fd00::1"},
               {"fd00::9", ""},          {"10.9.9.9", ""}};
  for (const auto& c : cases) {
    static std::string host;
    host = c.host;
    const std::vector<Tokens> want = Records([](const Tokens& r) { return r[4] == host || r[6] == host; });
    if (!host.empty()) {
      EXPECT_GT(want.size(), 0u) << host;
      EXPECT_LT(want.size(), s_records.size()) << host;
    }
    const std::string dir = Run("host", {"-i", c.typed});
    EXPECT_EQ(Rows(ReadFile(dir + "/flows.txt")), want) << c.typed;
  }
  // Both families are in the store.
  EXPECT_GT(Records([](const Tokens& r) { return r[4].find(':') != std::string::npos; }).size(), 0u);
  EXPECT_GT(Records([](const Tokens& r) { return r[4].find(':') == std::string::npos; }).size(), 0u);
}

TEST_F(NfDump, WindowsStdoutAndArguments) {
  // A date alone covers its day.
  const std::string day = Minute(s_first, "%d-%m-%Y");
  if (day == Minute(s_last, "%d-%m-%Y")) {
    const ToolRun r = Tool({"-c", s_tree->config, "-r", "day", "-f", day, "-t", day});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Rows(ReadFile(s_reports + "/day/flows.txt")), s_records);
  }
  // Refused windows.
  const struct {
    std::string from, to, err;
  } refusals[] = {
      {Minute(s_first + 120), Minute(s_first), "Invalid date range for query   TO  timestamp earlier than FROM timestamp \n"},
      {"yesterday", Minute(s_first), "Invalid date range for query   Timestamps not in DD-MM-YYYY-HH:MM or DD-MM-YYYY format"},
  };
  for (const auto& c : refusals) {
    const ToolRun r = Tool({"-c", s_tree->config, "-r", "refused", "-f", c.from, "-t", c.to});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  EXPECT_FALSE(MiscUtils::ValidFile(s_reports + "/refused/nfd.log"));
  // A failed run says why, naming the report directory (never the handle the run reaches it by), and leaves
  // no report directory of its own: a window no slice overlaps, a store that holds no slices (its database is
  // not made by the reading either), a context without the flow-export policy; with a report name or without.
  auto entries = [] {
    std::set<std::string> names;
    if (DIR* d = opendir(s_reports.c_str())) {
      while (dirent* e = readdir(d)) names.insert(e->d_name);
      closedir(d);
    }
    return names;
  };
  const std::string emptyStore = *s_dir / "emptystore", baseDir = s_tree->ringDir;
  const std::string noPolicy = *s_dir / "nopolicy", policyDir = s_tree->Path("conf");
  mkdir(emptyStore.c_str(), 0755);
  const std::string brokenPolicy = *s_dir / "brokenpolicy";
  mkdir(noPolicy.c_str(), 0755);
  mkdir(brokenPolicy.c_str(), 0755);
  WriteFile(brokenPolicy + "/" + kPolicy, "<VeltorPluginConfiguration><Policy>");
  const struct {
    const char* name;
    std::string key, value, original, err;  // err: the whole message, up to the report directory's name
  } failures[] = {
      {"a window no slice overlaps", "Ring/BaseDir", baseDir, baseDir,
       "veltor_nfdump Exception : No slice of the packet store " + baseDir + " holds the window of seconds "},
      {"a store without slices", "Ring/BaseDir", emptyStore, baseDir,
       "veltor_nfdump Exception : The packet store " + emptyStore + " holds no slices (" + emptyStore +
           "/METASLICE.SQDB: No such file or directory)\n"},
      {"no flow-export policy", "App/PluginsConfDirectory", noPolicy, policyDir,
       "veltor_nfdump Exception : cannot copy the flow-export plug-in's policy " + noPolicy + "/" + kPolicy +
           " into the report directory " + s_reports + "/"},
      {"a policy that is no XML", "App/PluginsConfDirectory", brokenPolicy, policyDir,
       "veltor_nfdump Exception : Failed to load XML file: " + s_reports + "/"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    s_tree->Set(c.key, c.value);
    const std::set<std::string> before = entries();
    for (const std::vector<std::string>& name : {std::vector<std::string>{"-r", "none"}, std::vector<std::string>{}}) {
      std::vector<std::string> args{"-c", s_tree->config, "-f", "01-01-2001", "-t", "02-01-2001"};
      args.insert(args.end(), name.begin(), name.end());
      const ToolRun failed = Tool(args);
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(failed.err.rfind(c.err, 0), 0u) << failed.err;
      EXPECT_EQ(failed.err.find("/proc/self/fd"), std::string::npos) << failed.err;
    }
    EXPECT_EQ(entries(), before);
    s_tree->Set(c.key, c.original);
  }
  EXPECT_FALSE(std::filesystem::exists(emptyStore + "/METASLICE.SQDB"));
  ToolRun r{};
  // -S: the records on standard output, flows.txt empty, reports without rows.
  std::vector<std::string> args{"-c", s_tree->config, "-r", "stdout", "-S", "--skip-aggregation"};
  for (const std::string& w : Window()) args.push_back(w);
  r = Tool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Rows(r.out), s_records);
  EXPECT_EQ(ReadFile(s_reports + "/stdout/flows.txt"), "");
  EXPECT_EQ(ReadFile(s_reports + "/stdout/router.txt"), "showing=0\ntotal=0\n");
  // Arguments.
  r = Tool({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "7.0.3188\n");
  EXPECT_EQ(Tool({"--version"}).out, "7.0.3188\n");
  // Help asked for is an answer; the usage shows the dates as the options read them.
  for (const std::vector<std::string>& usage : {std::vector<std::string>{"-h"}, {"-o", "x"}, {"--bogus"}}) {
    r = Tool(usage);
    EXPECT_EQ(r.status, usage[0] == "-h" ? 0 : 255) << usage[0];
    EXPECT_NE(r.err.find("Usage : veltor_nfdump \n"), std::string::npos) << usage[0];
    EXPECT_NE(r.err.find(" [--from|-f]=from-timeDD-MM-YYYY-HH:MM \n [--to|-t]=to-timeDD-MM-YYYY-HH:MM \n"),
              std::string::npos)
        << r.err;
  }
  const struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"-c", *s_dir / "missing.xml"}, "Invalid veltor hub XML configuration  file  " + (*s_dir / "missing.xml") + "\n"},
      {{"-i", "300.1.1.1"}, "Invalid IP Address:  300.1.1.1\n"},
      {{"--app", "70000"}, "Invalid Port Number:  '70000' is not a whole number from 0 to 65535\n"},
      {{"--app", "http"}, "Invalid Port Number:  'http' is not a whole number from 0 to 65535\n"},
      {{"--asnumber", "-1"}, "Invalid AS Number:  '-1' is not a whole number from 0 to 4294967295\n"},
      {{"-m", "many"}, "Invalid max-aggregation-items:  'many' is not a whole number from 0 to 2147483647\n"},
      {{"-m", "-5"}, "Invalid max-aggregation-items:  '-5' is not a whole number from 0 to 2147483647\n"},
  };
  for (const auto& c : bad) {
    r = Tool(c.args);
    EXPECT_EQ(r.status, 255) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
