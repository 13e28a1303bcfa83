// The built veltor_cft on a context tree whose built plug-ins registered their groups, over a capture of real
// clients: its trace file read by a small Python walker, against the run's statistics files and against what
// the built engine sends its hub for the same capture.

#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::ReadFile;

const std::string kBin = VELTOR_BIN_DIR;
const std::string kData = VELTOR_TEST_DATA;
const std::string kBanner = "VELTOR Test Suite : Testing the CFT (Capture File Trace)  Pipeline\n";

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// What the Python walker makes of a trace file.
struct Trace {
  uint64_t records = 0, bytes = 0;
  bool exact = false;
  std::set<std::pair<std::string, std::string>> keys;   // counter group, key
  std::set<std::pair<std::string, std::string>> flows;  // session group, flow key
};

Trace Walk(const std::string& path) {
  Trace t;
  std::istringstream lines(CommandOutput("/usr/bin/python3 '" + kData + "/read_trace.py' '" + path + "'"));
  std::string line, end;
  std::getline(lines, line);
  std::istringstream head(line);
  std::string word;
  head >> word >> t.records >> word >> t.bytes >> word >> end;
  t.exact = end == "exact";
  while (std::getline(lines, line)) {
    const bool counter = line.rfind("cg ", 0) == 0;
    if (!counter && line.rfind("sg ", 0) != 0) continue;
    const size_t blank = line.find(' ', 3);
    (counter ? t.keys : t.flows).insert({line.substr(3, blank - 3), line.substr(blank + 1)});
  }
  return t;
}

// The log file of a run: the one of /tmp/Velt.log.* that names its configuration (each run makes its own).
std::string RunLog(const std::string& config) {
  std::string found;
  DIR* d = opendir("/tmp");
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string path = std::string("/tmp/") + e->d_name;
    if (std::string(e->d_name).rfind("Velt.log.", 0) != 0) continue;
    const std::string text = ReadFile(path);
    if (text.find("[CFT] Configuration " + config + " ") == std::string::npos) continue;
    found = text;
    unlink(path.c_str());
  }
  if (d) closedir(d);
  return found;
}

class CftTrace : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    s_tree = new veltor::test::ContextTree();
    veltor::test::PrepareMeteringTree(*s_tree);
    s_pcap = s_tree->Path("clients.pcap");
    veltor::test::RecordClients(s_pcap);
  }
  static void TearDownTestSuite() {
    delete s_tree;
    s_tree = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  }

  // Runs the program (by `program`, the built one by default) with `args`, word by word, before `prefix`.
  ToolRun Cft(const std::vector<std::string>& args, const std::string& program = kBin + "/veltor_cft",
              const std::string& prefix = "") {
    std::string cmd = prefix + "'" + program + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " > '" + dir / "stdout" + "' 2> '" + dir / "stderr" + "'";
    const int raw = system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir / "stdout"), ReadFile(dir / "stderr")};
  }

  veltor::test::TempDir dir;
  static veltor::test::ContextTree* s_tree;
  static std::string s_pcap;
};

veltor::test::ContextTree* CftTrace::s_tree = nullptr;
std::string CftTrace::s_pcap;

// The trace file holds every record the pipeline made, back to back to its last byte, as many and as long as
// the run's own counters say; its counter groups and keys are those the engine sends its hub.
TEST_F(CftTrace, TheTraceHoldsEveryRecordTheEngineSendsItsHub) {
  const std::string traceFile = dir / "trace.bin";
  const ToolRun run = Cft({s_tree->config, s_pcap, traceFile});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, kBanner + "Running as root, dropping privileges to : root.root\n");
  const std::string log = RunLog(s_tree->config);
  EXPECT_NE(log.find("[CFT] Configuration " + s_tree->config + " probe probe7 context context0"), std::string::npos)
      << log;

  const Trace trace = Walk(traceFile);
  EXPECT_TRUE(trace.exact);
  ASSERT_GT(trace.records, 0u);
  const std::map<std::string, uint64_t> page = veltor::test::StatsPageCounters(s_tree->runStateDir, "MSGTRACE");
  EXPECT_EQ(page.at("messages"), trace.records);
  EXPECT_EQ(page.at("messagebytes"), trace.bytes);
  struct stat st {};
  ASSERT_EQ(stat(traceFile.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), trace.bytes);
  // Every frame of the capture passed the stage (with the datagrams the pipeline adds, which carry no bytes).
  std::istringstream frames(CommandOutput("tshark -r '" + s_pcap + "' -T fields -e frame.len -e frame.cap_len"));
  uint64_t wire = 0, cap = 0, count = 0;
  for (uint64_t w, c; frames >> w >> c; ++count) wire += w, cap += c;
  EXPECT_GE(page.at("packets"), count);
  EXPECT_EQ(page.at("byteswire"), wire);
  EXPECT_EQ(page.at("bytescap"), cap);

  // The same capture through the built engine into a stand-in hub.
  veltor::test::CStandInHub hub("ipc://" + s_tree->Path("flush0"));
  hub.Start();
  veltor::test::RunResult imported;
  {
    veltor::test::CStandInAgent agent("ipc://" + s_tree->root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    imported = veltor::test::RunVeltor({"-nodemon", s_tree->config, "-mode", "offline", "-in", s_pcap});
  }
  ASSERT_EQ(imported.status, 0) << imported.output << s_tree->Log();
  std::set<std::pair<std::string, std::string>> flushed;
  std::string group;
  for (const FLUSHER::Message& m : veltor::test::UntilClosed(hub)) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    // A group's totals are the back end's sum over its keys.
    if (m.command() == FLUSHER::Message::CG_FLUSH && m.cg_flush().key() != "SYS:GROUP_TOTALS")
      flushed.insert({group, m.cg_flush().key()});
  }
  // Every counter key the pipeline made reached the hub. What else the hub got, the back end made itself:
  // its group metrics, its figures per session group (keyed by the group's GUID) and the keys it takes from
  // the flows of the session updates (a flow "01A:7F.00.00.01:icmp00_..." counts the application "icmp00").
  EXPECT_FALSE(trace.keys.empty());
  EXPECT_FALSE(trace.flows.empty());
  for (const auto& gk : trace.keys) EXPECT_EQ(flushed.count(gk), 1u) << gk.first << " " << gk.second;
  for (const auto& [g, key] : flushed) {
    if (trace.keys.count({g, key}) || g == "{4D88CC23-2883-4DEA-A313-A23B60FE8BDA}" || key[0] == '{') continue;
    bool named = false;
    for (const auto& flow : trace.flows) named = named || flow.second.find(":" + key) != std::string::npos;
    EXPECT_TRUE(named) << "the hub's " << g << " " << key << " is neither traced nor taken from a traced flow";
  }
}

// A capture that ends inside its last record, as one does when its writer is killed (a nanosecond one, which
// libpcap reads): the pipeline takes every whole record, as tshark reads them, the cut is said, and the run
// succeeds.
TEST_F(CftTrace, ACaptureCutInItsLastRecordIsTracedToTheCut) {
  const std::string nsec = dir / "nsec.pcap", cut = dir / "cut.pcap", whole = dir / "whole.pcapng";
  CommandOutput("editcap -F nsecpcap '" + s_pcap + "' '" + nsec + "' && head -c -10 '" + nsec + "' > '" + cut + "'");
  CommandOutput("tshark -r '" + cut + "' -F pcapng -w '" + whole + "' 2>/dev/null; true");
  const ToolRun run = Cft({s_tree->config, cut, dir / "trace.bin"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string log = RunLog(s_tree->config);
  std::istringstream frames(CommandOutput("tshark -r '" + whole + "' -T fields -e frame.len -e frame.cap_len"));
  uint64_t wire = 0, cap = 0, count = 0;
  for (uint64_t w, c; frames >> w >> c; ++count) wire += w, cap += c;
  ASSERT_GT(count, 0u);
  const std::map<std::string, uint64_t> page = veltor::test::StatsPageCounters(s_tree->runStateDir, "MSGTRACE");
  EXPECT_EQ(page.at("byteswire"), wire);
  EXPECT_EQ(page.at("bytescap"), cap);
  EXPECT_NE(log.find("Offline : " + cut + " is cut short after " + std::to_string(count) + " whole records (truncated "
                     "dump file; "),
            std::string::npos)
      << log;
}

// The flow stages run the scripts of the Lua directories as the engine's do: a reassembly handler hears of
// every TCP flow of the capture, and a packet-storage script is asked about each.
TEST_F(CftTrace, TheFlowStagesRunTheScriptsOfTheLuaDirectories) {
  const std::string log = dir / "scripts.log";
  const std::string lua = veltor::test::WriteLoggingScripts(*s_tree, log, {
    {"reass.lua", "reassembly_handler = { onnewflow = function(e, ts, key) put('new %s', key:key()) end },"},
    {"ring.lua", "packet_storage = { filter = function(e, ts, key) put('store %s', key:key()) return -1 end },"},
  });
  setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  const ToolRun run = Cft({s_tree->config, s_pcap, dir / "trace.bin"});
  unsetenv("VELTOR_LUA_PATHS");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  RunLog(s_tree->config);
  std::map<std::string, std::set<std::string>> heard;  // callback -> flow keys
  std::istringstream lines(ReadFile(log));
  for (std::string callback, key; lines >> callback >> key;) heard[callback].insert(key);
  // tshark's TCP conversations of the capture.
  std::set<std::string> streams;
  std::istringstream ids(CommandOutput("tshark -r '" + s_pcap + "' -Y tcp -T fields -e tcp.stream 2>/dev/null"));
  for (std::string id; ids >> id;) streams.insert(id);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(heard["new"].size(), streams.size()) << ReadFile(log);
  EXPECT_EQ(heard["store"], heard["new"]);
}

// A flow script is told its probe, context, release and configuration file alike in the engine and here, and
// its print, and that of the task it hands its worker, goes to a file of the context's log directory in both
// (neither has a terminal).
TEST_F(CftTrace, AFlowScriptSeesItsContextAsInTheEngine) {
  const std::string scripts = dir / "ident";
  mkdir(scripts.c_str(), 0755);
  chmod(dir.path().c_str(), 0755);
  auto writeScript = [&](const std::string& log, const std::string& words) {
    veltor::test::WriteFile(scripts + "/ident.lua",
                            "VeltorPlugin = { id = { name = 'ident', description = 'identity', author = 'tests',"
                            " version_major = 1, version_minor = 0 },\n"
                            "reassembly_handler = { onnewflow = function(e, ts, key)\n"
                            "  if said then return end\n  said = true\n"
                            "  local f = assert(io.open('" + log + "', 'a'))\n"
                            "  f:write(T.probeid, '|', T.context_name, '|', T.probeversion, '|', T.env.configfile, '\\n')\n"
                            "  f:close()\n  print('" + words + "')\n"
                            "  T.async:schedule{ data = '" + words + " in a worker',"
                            " onexecute = function(d) print(d) return d end }\nend },\n}\n");
    chmod((scripts + "/ident.lua").c_str(), 0644);
  };
  // The files that hold the scripts' and the workers' print, and every line of them.
  auto printed = [&] {
    std::string all;
    DIR* d = opendir(s_tree->logDir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name).rfind("lua.stdout.ident.lua.", 0) == 0 ||
          std::string(e->d_name).rfind("lua.stdout.ASYNC.", 0) == 0) {
        all += ReadFile(s_tree->logDir + "/" + e->d_name);
        unlink((s_tree->logDir + "/" + e->d_name).c_str());
      }
    if (d) closedir(d);
    return all;
  };
  auto lines = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  printed();
  setenv("VELTOR_LUA_PATHS", scripts.c_str(), 1);

  writeScript(dir / "engine.log", "said by the engine");
  veltor::test::CStandInHub hub("ipc://" + s_tree->Path("flush0"));
  hub.Start();
  const veltor::test::RunResult engine = veltor::test::ImportOffline(*s_tree, s_pcap, hub);
  veltor::test::UntilClosed(hub);
  const std::string enginePrint = printed();

  writeScript(dir / "cft.log", "said by the trace");
  const ToolRun cft = Cft({s_tree->config, s_pcap, dir / "trace.bin"});
  unsetenv("VELTOR_LUA_PATHS");
  const std::string cftPrint = printed();
  const std::string cftLog = RunLog(s_tree->config);
  ASSERT_EQ(engine.status, 0) << engine.output << s_tree->Log();
  ASSERT_EQ(cft.status, 0) << cft.out << cft.err;

  const std::set<std::string> told = lines(ReadFile(dir / "engine.log"));
  std::string release = CommandOutput("'" + kBin + "/veltor' --version");
  release.erase(release.find_last_not_of('\n') + 1);
  EXPECT_EQ(told, std::set<std::string>{"probe7|context0|" + release + "|" + s_tree->config});
  EXPECT_EQ(lines(ReadFile(dir / "cft.log")), told);
  EXPECT_EQ(lines(enginePrint), (std::set<std::string>{"said by the engine", "said by the engine in a worker"}));
  EXPECT_EQ(lines(cftPrint), (std::set<std::string>{"said by the trace", "said by the trace in a worker"}));
  EXPECT_EQ(cftLog.find("print stays on standard output"), std::string::npos) << cftLog;
}

// The command line: anything but three arguments is the usage text with the name the program was started
// by; a trace file that cannot be made is said before anything is read.
TEST_F(CftTrace, TheCommandLineAndATraceFileThatCannotBeMade) {
  const std::string alias = dir / "mycft";
  ASSERT_EQ(symlink((kBin + "/veltor_cft").c_str(), alias.c_str()), 0);
  const std::vector<std::vector<std::string>> wrong = {{}, {"a", "b"}, {"a", "b", "c", "d"}};
  for (const auto& args : wrong) {
    const ToolRun run = Cft(args, alias);
    EXPECT_EQ(run.status, 255) << args.size();
    EXPECT_EQ(run.err, "Usage : " + alias + " config-file cap-file trace-file \n") << args.size();
    EXPECT_EQ(run.out, "") << args.size();
  }

  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  const std::string missing = dir / "no-dir/trace.bin";
  const ToolRun run = Cft({tree.config, s_pcap, missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Cannot open trace file " + missing + " : No such file or directory"), std::string::npos)
      << run.err;
  // The import never started: it writes its input statistics when it is built.
  EXPECT_NE(access((tree.runStateDir + "/ifilter.stats.0").c_str(), F_OK), 0);
  EXPECT_TRUE(veltor::test::StatsPageCounters(tree.runStateDir, "MSGTRACE").empty());
  RunLog(tree.config);
}

// Started by another user the program drops nothing and says nothing of it; a context directory named
// "context_abc" is the context "abc".
TEST_F(CftTrace, ANamedContextRunByAnotherUser) {
  veltor::test::ContextTree tree("context_abc");
  veltor::test::PrepareMeteringTree(tree);
  CommandOutput("chown -R nobody:nogroup '" + tree.root + "' '" + dir.path() + "'");
  const std::string pcap = tree.Path("clients.pcap");
  CommandOutput("cp '" + s_pcap + "' '" + pcap + "' && chown nobody:nogroup '" + pcap + "'");
  const std::string traceFile = dir / "trace.bin";
  const ToolRun run = Cft({tree.config, pcap, traceFile}, kBin + "/veltor_cft",
                          "setpriv --reuid=nobody --regid=nogroup --clear-groups ");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, kBanner);
  struct stat st {};
  ASSERT_EQ(stat(traceFile.c_str(), &st), 0);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);  // made by the caller itself
  EXPECT_TRUE(Walk(traceFile).exact);
  const std::string log = RunLog(tree.config);
  EXPECT_NE(log.find(" probe probe7 context abc"), std::string::npos) << log;
}

}  // namespace
