// The built veltor_dpitool on a packet store that the built engine wrote (offline, Ring/DefaultMode full,
// 8 MB ring files) from a tcpdump capture of paced curl fetches from two servers, recorded in a network
// namespace of the test's own; one slice moved to the archive tier. tshark on the source capture is the
// judge of every selection.

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/CaptureFiles.h"

namespace {

using namespace veltor::packetpipe;
using veltor::test::CommandOutput;

const std::string kData = VELTOR_SOURCE_DIR "/tools/probe/tests/data";
const std::string kStoreData = VELTOR_SOURCE_DIR "/engine/packetstore/tests/data";
const std::string kTool = VELTOR_BIN_DIR "/veltor_dpitool";
const std::string kPass = "dpi store phrase";
const std::string kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
const std::string kPorts = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";

struct Frame {
  uint64_t seconds, micros;
  uint32_t length, wire;
  std::string bytes;
  bool operator==(const Frame&) const = default;
};

void PrintTo(const Frame& f, std::ostream* os) { *os << f.seconds << "." << f.micros << "/" << f.length; }

bool Earlier(const Frame& a, const Frame& b) {
  return std::tie(a.seconds, a.micros, a.length, a.wire, a.bytes) < std::tie(b.seconds, b.micros, b.length, b.wire, b.bytes);
}

// "1700000000.123456/66 127.0.0.1:41234>127.0.0.2:8089 TCP [SA] seq 123 0 bytes": a frame of the loopback
// capture (Ethernet, IPv4), told so that it can be found in the recording.
std::string Told(const Frame& f) {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%llu.%06llu", static_cast<unsigned long long>(f.seconds),
           static_cast<unsigned long long>(f.micros));
  std::string text = std::string(stamp) + "/" + std::to_string(f.length);
  const auto byte = [&](size_t i) { return i < f.bytes.size() ? static_cast<uint8_t>(f.bytes[i]) : 0u; };
  const auto word = [&](size_t i) { return (byte(i) << 8) | byte(i + 1); };
  if (f.bytes.size() < 34 || word(12) != 0x0800) return text;
  const size_t ip = 14, l4 = ip + (byte(ip) & 0x0f) * 4;
  const auto addr = [&](size_t i) {
    return std::to_string(byte(i)) + "." + std::to_string(byte(i + 1)) + "." + std::to_string(byte(i + 2)) + "." +
           std::to_string(byte(i + 3));
  };
  text += " " + addr(ip + 12) + ":" + std::to_string(word(l4)) + ">" + addr(ip + 16) + ":" + std::to_string(word(l4 + 2));
  if (byte(ip + 9) == 6 && f.bytes.size() >= l4 + 14) {
    std::string flags;
    for (const auto& [bit, letter] : {std::pair{0x02, 'S'}, {0x01, 'F'}, {0x04, 'R'}, {0x08, 'P'}, {0x10, 'A'}})
      if (byte(l4 + 13) & bit) flags += letter;
    const size_t payload = word(ip + 2) - (l4 - ip) - (byte(l4 + 12) >> 4) * 4;
    text += " TCP [" + flags + "] seq " + std::to_string((word(l4 + 4) << 16 | word(l4 + 6))) + " " +
            std::to_string(payload) + " bytes";
  }
  return text;
}

std::string Listed(const std::vector<Frame>& frames) {
  std::string text;
  const size_t shown = std::min<size_t>(frames.size(), 20);
  for (size_t i = 0; i < shown; ++i) text += "\n    " + Told(frames[i]);
  if (shown < frames.size()) text += "\n    ... and " + std::to_string(frames.size() - shown) + " more";
  return text;
}

// The frames `what` holds (the tool's extract, or the store itself) against the reference's (tshark's
// selection from the recording). Lists of hundreds of frames differ past what gtest prints: a failure says
// which side is short and by which frames, or where the same frames first come in another order; `note`
// follows its first line.
testing::AssertionResult SameFrames(const std::string& what, const std::vector<Frame>& got,
                                    const std::vector<Frame>& reference, const std::string& note = "") {
  if (got == reference) return testing::AssertionSuccess();
  std::vector<Frame> g = got, r = reference, onlyGot, onlyReference;
  std::sort(g.begin(), g.end(), Earlier);
  std::sort(r.begin(), r.end(), Earlier);
  std::set_difference(g.begin(), g.end(), r.begin(), r.end(), std::back_inserter(onlyGot), Earlier);
  std::set_difference(r.begin(), r.end(), g.begin(), g.end(), std::back_inserter(onlyReference), Earlier);
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << what << " holds " << got.size() << " frames, the reference " << reference.size();
  if (!note.empty()) failure << "\n  " << note;
  if (!onlyReference.empty())
    failure << "\n  " << what << " is short of " << onlyReference.size() << " of the reference's:" << Listed(onlyReference);
  if (!onlyGot.empty())
    failure << "\n  the reference is short of " << onlyGot.size() << " of " << what << "'s:" << Listed(onlyGot);
  if (onlyGot.empty() && onlyReference.empty()) {
    size_t i = 0;
    while (got[i] == reference[i]) ++i;
    failure << "\n  the same frames in another order, from frame " << i << ": " << what << "'s " << Told(got[i])
            << ", the reference's " << Told(reference[i]);
  }
  return failure;
}

// A selection of the tool against tshark's: the set-up found the store whole, so frames missing here are
// the tool's reading or writing.
testing::AssertionResult SameFrames(const std::vector<Frame>& extract, const std::vector<Frame>& reference) {
  return SameFrames("the tool's extract", extract, reference, "(the store holds the whole recording: checked at set-up)");
}

// The count tcpdump gives before `what` in its closing lines ("668 packets captured", "1 packet dropped by
// kernel"), or -1.
long long TcpdumpCount(const std::string& said, const std::string& what) {
  for (const char* noun : {" packets ", " packet "}) {
    const size_t at = said.find(noun + what);
    if (at == std::string::npos) continue;
    size_t begin = at;
    while (begin > 0 && isdigit(static_cast<unsigned char>(said[begin - 1]))) --begin;
    if (begin < at) return std::stoll(said.substr(begin, at - begin));
  }
  return -1;
}

// The packets tcpdump says at its end it saw pass its filter, captured or dropped: what its recording should
// hold; 0 when it gave no count.
uint64_t TcpdumpTotal(const std::string& said) {
  const long long captured = TcpdumpCount(said, "captured"), dropped = TcpdumpCount(said, "dropped by kernel");
  return captured < 0 || dropped < 0 ? 0 : static_cast<uint64_t>(captured + dropped);
}

std::vector<Frame> ReadPcap(const std::string& path) {
  std::vector<Frame> out;
  CPCAPReader reader;
  if (!reader.Open(path)) return out;
  while (CXDatagram* d = reader.Next()) {
    out.push_back({d->m_seconds, d->m_microseconds, d->m_captureLength, d->m_wireLength,
                   std::string(reinterpret_cast<char*>(d->m_packet), d->m_captureLength)});
    FreeDatagram(d);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

struct ToolRun {
  int status;
  std::string out, err;
};

class DpiTool : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || CommandOutput("tshark -v 2>/dev/null").empty()) return;
    s_dir = new veltor::test::TempDir();
    s_capture = *s_dir / "clients.pcap";
    // The source capture is every selection's reference: recorded again while it holds less than tcpdump saw.
    veltor::test::ReferenceTries tries;
    std::string said;
    uint64_t written = 0, total = 0;
    do {
      CommandOutput("unshare -n sh '" + kData + "/record_paced_clients.sh' '" + s_capture + "'");
      said = veltor::test::ReadFile(*s_dir / "tcpdump.err");
      written = veltor::test::PcapRecordCount(s_capture);
      total = TcpdumpTotal(said);
    } while (tries.Again("tcpdump's recording " + s_capture, written, total, said));
    if (written == 0 || written != total) {
      s_notReady = "tcpdump's recording " + s_capture + " stayed incomplete: " + std::to_string(written) + " of " +
                   std::to_string(total) + " packets\n" + said;
      return;
    }
    s_tree = new veltor::test::ContextTree();
    veltor::test::ContextTree& tree = *s_tree;
    veltor::test::PrepareMeteringTree(tree);
    veltor::test::EnablePacketStore(tree, kPass);
    tree.Set("Ring/DefaultMode", "full");
    tree.Set("Ring/FileSizeMB", "8");
    {
      veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
      hub.Start();
      veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
        return veltor::test::AgentAnswer(r, {hub.endpoint()});
      });
      const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", s_capture});
      if (run.status != 0) {
        s_notReady = "the engine's import ended with status " + std::to_string(run.status) + ": " + run.output;
        return;
      }
    }
    // One worker: records come in replay order.
    tree.Set("Tuning/InflightTokens", "1");
    const std::string db = tree.ringDir + "/METASLICE.SQDB";
    s_slices = Lines(CommandOutput("sqlite3 '" + db + "' \"SELECT id || ' ' || FIRST_TS FROM SLICES ORDER BY id;\""));
    if (s_slices.size() < 2) return;
    // The second slice lies in the archive tier, as the archiver leaves it.
    const std::string name = CommandOutput("sqlite3 '" + db + "' \"SELECT NAME FROM SLICES ORDER BY id LIMIT 1 OFFSET 1;\"");
    const std::string file = name.substr(0, name.find('\n'));
    CommandOutput("mkdir -p '" + tree.ringDir + "/archive' && mv '" + tree.ringDir + "/oper/" + file + "' '" +
                  tree.ringDir + "/archive/" + file + "' && sqlite3 '" + db + "' \"UPDATE SLICES SET STATUS = 'archive' "
                  "WHERE NAME = '" + file + "';\"");
    const std::vector<Frame> all = ReadPcap(s_capture);
    if (all.empty()) return;
    // The store, read from the file format alone, holds the whole recording: a selection that comes out short
    // later is the tool's, not the engine's.
    std::string rings;
    for (const std::string& file :
         Lines(CommandOutput("sqlite3 '" + db + "' \"SELECT STATUS || '/' || NAME FROM SLICES ORDER BY id;\"")))
      rings += " '" + tree.ringDir + "/" + file + "'";
    const std::string exported = *s_dir / "store.pcap";
    CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' '" + kPass + "' '" + exported + "'" + rings +
                  " >/dev/null");
    const testing::AssertionResult whole = SameFrames("the engine's store", ReadPcap(exported), all);
    unlink(exported.c_str());
    if (!whole) {
      s_notReady = std::string("the store is not the recording: ") + whole.message();
      return;
    }
    s_first = static_cast<long>(all.front().seconds);
    s_last = static_cast<long>(all.back().seconds);
    s_ready = true;
  }
  static void TearDownTestSuite() {
    delete s_tree;
    delete s_dir;
    s_tree = nullptr;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (!s_dir) GTEST_SKIP() << "tshark is not available";
    ASSERT_TRUE(s_ready) << (s_notReady.empty() ? "the engine wrote no store of several slices" : s_notReady);
  }

  static ToolRun Tool(const std::vector<std::string>& args) {
    std::string cmd = "'" + kTool + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    const std::string out = *s_dir / "stdout", err = *s_dir / "stderr";
    const int raw = system((cmd + " >'" + out + "' 2>'" + err + "'").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, veltor::test::ReadFile(out), veltor::test::ReadFile(err)};
  }
  // The frames of the source capture that tshark selects with `filter` in [from, to] (whole seconds).
  static std::vector<Frame> Judge(const std::string& filter, long from, long to) {
    const std::string out = *s_dir / "judge.pcap";
    CommandOutput("tshark -r '" + s_capture + "' -F pcap -w '" + out + "' -Y '(" + filter + ") && frame.time_epoch >= " +
                  std::to_string(from) + " && frame.time_epoch <= " + std::to_string(to) + "' 2>/dev/null");
    return ReadPcap(out);
  }
  static std::vector<Frame> Extract(const std::string& constraint, long from, long to, const std::string& maxBytes = "-1",
                                    int* status = nullptr) {
    const std::string out = *s_dir / "out.pcap";
    unlink(out.c_str());
    const ToolRun r = Tool({s_tree->config, std::to_string(from), std::to_string(to), constraint, out, maxBytes});
    if (status) *status = r.status;
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadPcap(out);
  }
  long SliceStart(size_t i) const { return std::stol(s_slices.at(i).substr(s_slices.at(i).find(' ') + 1)); }

  static veltor::test::TempDir* s_dir;
  static veltor::test::ContextTree* s_tree;
  static std::string s_capture;
  static std::vector<std::string> s_slices;
  static long s_first, s_last;
  static bool s_ready;
  static std::string s_notReady;
};

veltor::test::TempDir* DpiTool::s_dir = nullptr;
veltor::test::ContextTree* DpiTool::s_tree = nullptr;
std::string DpiTool::s_capture;
std::vector<std::string> DpiTool::s_slices;
long DpiTool::s_first = 0, DpiTool::s_last = 0;
bool DpiTool::s_ready = false;
std::string DpiTool::s_notReady;

TEST_F(DpiTool, FastPipelineHostAndPortTermsOverWindows) {
  const long second = SliceStart(1);
  const struct {
    const char* what;
    long from, to;
  } windows[] = {
      {"the whole capture", s_first, s_last + 1},
      {"inside the first slice", s_first, s_first + 1},
      {"across slices", second - 1, second + 1},
      {"past the last packet", s_last, s_last + 100},
  };
  const struct {
    std::string constraint, filter;
  } terms[] = {
      {kHosts + "=7F.00.00.03", "ip.addr == 127.0.0.3"},
      {kPorts + "=p-1F99", "tcp.port == 8089"},
      {kHosts + "=7F.00.00.02,7F.00.00.03", "ip.addr == 127.0.0.2 || ip.addr == 127.0.0.3"},
  };
  for (const auto& w : windows)
    for (const auto& t : terms) {
      const std::vector<Frame> want = Judge(t.filter, w.from, w.to);
      EXPECT_TRUE(SameFrames(Extract(t.constraint, w.from, w.to), want)) << w.what << ": " << t.constraint;
      if (std::string(w.what) == "the whole capture") {
        EXPECT_GT(want.size(), 100u) << t.constraint;
      }
    }
  // The header carries the link type of the packets (Ethernet on the loopback).
  Extract(kHosts + "=7F.00.00.03", s_first, s_last + 1);
  uint32_t link = 0;
  memcpy(&link, veltor::test::ReadFile(*s_dir / "out.pcap").data() + 20, 4);
  EXPECT_EQ(link, 1u);
  // A window that no slice overlaps.
  const ToolRun r = Tool({s_tree->config, "100", "200", kHosts + "=7F.00.00.03", *s_dir / "none.pcap", "-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "veltor_dpitool Exception : No slice of the packet store " + s_tree->ringDir +
                       " holds the window of seconds 100 to 200\n");
}

TEST_F(DpiTool, ByteLimits) {
  const std::vector<Frame> all = Judge("ip.addr == 127.0.0.3", s_first, s_last + 1);
  ASSERT_GT(all.size(), 3u);
  const auto prefix = [&](size_t n) { return std::vector<Frame>(all.begin(), all.begin() + n); };
  const std::string host = kHosts + "=7F.00.00.03";
  // The record that crosses the limit stays (the first two SYNs take 180 bytes); a limit equal to a total
  // lets the next record cross it.
  ASSERT_EQ(all[0].length + all[1].length, 148u);
  EXPECT_EQ(Extract(host, s_first, s_last + 1, "100"), prefix(2));
  const uint64_t two = 32 + all[0].length + all[1].length;
  EXPECT_EQ(Extract(host, s_first, s_last + 1, std::to_string(two)), prefix(3));
  EXPECT_EQ(Extract(host, s_first, s_last + 1, "-1"), all);
  EXPECT_EQ(Extract(host, s_first, s_last + 1, "0"), all);
  // The scan pipeline too: 0 is no limit there as well.
  const std::string scan = host + "&" + kHosts + "!01.02.03.04";
  EXPECT_EQ(Extract(scan, s_first, s_last + 1, "0"), all);
  EXPECT_EQ(Extract(scan, s_first, s_last + 1, "100"), prefix(2));
}

TEST_F(DpiTool, ScanPipelineListsAndBlockTerms) {
  const long from = s_first, to = s_last + 1;
  const struct {
    std::string constraint, filter;
  } cases[] = {
      {kHosts + "!7F.00.00.03", "!(ip.addr == 127.0.0.3)"},
      {kPorts + "=p-1F9A&" + kHosts + "!7F.00.00.02", "tcp.port == 8090"},
      {kPorts + "=p-1F9A|" + kHosts + "!7F.00.00.03", "tcp.port == 8090 || !(ip.addr == 127.0.0.3)"},
      {"", "ip"},
  };
  for (const auto& c : cases) {
    const std::vector<Frame> want = Judge(c.filter, from, to);
    EXPECT_FALSE(want.empty()) << c.filter;
    EXPECT_TRUE(SameFrames(Extract(c.constraint, from, to), want)) << c.constraint;
  }
  // A fast string and a scan string that select the same: the same packets.
  EXPECT_EQ(Extract(kHosts + "=7F.00.00.02", from, to), Extract(kHosts + "=7F.00.00.02&" + kHosts + "!01.02.03.04", from, to));
}

// The scan pipeline's TCP reassembly runs the reassembly scripts of the Lua directories: one hears of every
// TCP flow of the window.
TEST_F(DpiTool, ScanPipelineRunsTheReassemblyScripts) {
  const std::string log = *s_dir / "scripts.log";
  const std::string lua = veltor::test::WriteLoggingScripts(*s_tree, log, {
    {"reass.lua", "reassembly_handler = { onnewflow = function(e, ts, key) put('new %s', key:key()) end },"},
  });
  setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  const std::vector<Frame> all = Extract("", s_first, s_last + 1);
  unsetenv("VELTOR_LUA_PATHS");
  EXPECT_TRUE(SameFrames(all, Judge("ip", s_first, s_last + 1)));
  std::set<std::string> flows;
  for (const std::string& line : Lines(veltor::test::ReadFile(log))) flows.insert(line);
  std::set<std::string> streams;
  for (const std::string& id : Lines(CommandOutput("tshark -r '" + s_capture + "' -Y tcp -T fields -e tcp.stream 2>/dev/null")))
    streams.insert(id);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(flows.size(), streams.size()) << veltor::test::ReadFile(log);
}

std::set<std::string> TmpLogs() {
  std::set<std::string> logs;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("Velt.log.", 0) == 0) logs.insert(std::string("/tmp/") + e->d_name);
    closedir(d);
  }
  return logs;
}

TEST_F(DpiTool, Arguments) {
  EXPECT_EQ(Tool({"--version", "x"}).out, "7.0.3188\n");
  EXPECT_EQ(Tool({"--version"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a", "1", "2", "c", "o"}, std::vector<std::string>{"a", "1", "2", "c", "o", "5", "x", "y"}}) {
    const ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Usage : dpitool config-file tmfrom_tvsec tmto_tvsec constraint_string_file outfile maxbytes "
                         "<savelogfile> \n"),
              std::string::npos);
  }
  const std::string out = *s_dir / "args.pcap";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{s_tree->config, "abc", "2", "c", out, "5"},
       "Incorrect from timestamp seconds: 'abc' is not a whole number from 0 to 4294967295\n"},
      {{s_tree->config, "1", "x", "c", out, "5"},
       "Incorrect to timestamp seconds: 'x' is not a whole number from 0 to 4294967295\n"},
      {{s_tree->config, "0", "12x", "c", out, "0"},
       "Incorrect to timestamp seconds: '12x' is not a whole number from 0 to 4294967295\n"},
      // Past 2106, and before 1970: refused, never wrapped into another year.
      {{s_tree->config, "1", "4294967296", "c", out, "0"},
       "Incorrect to timestamp seconds: '4294967296' is not a whole number from 0 to 4294967295\n"},
      {{s_tree->config, "-1", "2", "c", out, "0"},
       "Incorrect from timestamp seconds: '-1' is not a whole number from 0 to 4294967295\n"},
      {{s_tree->config, "1", "2", "c", out, "many"}, "Incorrect maxbytes: 'many' is not a whole number of -1 or more\n"},
      {{s_tree->config, "1", "2", "c", out, "-5"}, "Incorrect maxbytes: '-5' is not a whole number of -1 or more\n"},
  };
  for (const auto& c : refusals) {
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(MiscUtils::ValidFile(out));
  }
  // A malformed term or GUID ends the run with the exception line.
  const ToolRun bad = Tool({s_tree->config, std::to_string(s_first), std::to_string(s_last + 1), "{bad}=x", out, "-1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "veltor_dpitool Exception : Incorrect GUID format. Expect {}\n");
  // A constraint file: its first word is the constraint.
  const std::string file = *s_dir / "constraint.txt";
  veltor::test::WriteFile(file, "  \t " + kHosts + "=7F.00.00.03 and more text\n");
  const std::vector<Frame> want = Judge("ip.addr == 127.0.0.3", s_first, s_last + 1);
  EXPECT_TRUE(SameFrames(Extract(file, s_first, s_last + 1), want));
  // "savelogfile" keeps the log in its temporary file; without it nothing stays behind.
  for (const bool save : {false, true}) {
    const std::set<std::string> before = TmpLogs();
    std::vector<std::string> args{s_tree->config, std::to_string(s_first), std::to_string(s_last + 1), file, out, "-1"};
    args.push_back(save ? "savelogfile" : "keep");
    EXPECT_EQ(Tool(args).status, 0);
    std::vector<std::string> ours;
    for (const std::string& log : TmpLogs())
      if (!before.count(log) && veltor::test::ReadFile(log).find("DPITOOL:Using FAST PIPELINE : " + kHosts +
                                                                 "=7F.00.00.03") != std::string::npos)
        ours.push_back(log);
    EXPECT_EQ(ours.size(), save ? 1u : 0u);
    for (const std::string& log : ours) {
      EXPECT_NE(veltor::test::ReadFile(log).find("Task     : DPITOOL"), std::string::npos);
      unlink(log.c_str());
    }
  }
}

}  // namespace
