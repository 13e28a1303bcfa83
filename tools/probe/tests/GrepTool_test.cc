// The built veltor_greptool: its command line, and its finds on a packet store that the built engine wrote
// (offline, Ring/DefaultMode full) from a tcpdump capture of curl fetching plain, length-delimited, chunked
// and gzip bodies from a small Python server on ports 80 and 8080, recorded in a network namespace of the
// test's own. tests/data/grep_judge.py, on tshark's reassembly of the source capture, is the judge of every
// find; tshark's exported HTTP objects and md5sum give the digests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "tools/probe/SearchOutput.h"
#include "tools/probe/tests/support/ToolLogRun.h"

namespace {

using veltor::test::CommandOutput;

const std::string kData = VELTOR_SOURCE_DIR "/tools/probe/tests/data";
const std::string kTool = VELTOR_BIN_DIR "/veltor_greptool";
const std::string kUsage =
    "Usage : greptool config-file tmfrom_tvsec tmto_tvsec [-asc pattern|-bin pattern|-file match_file|"
    "-md5list file_with_md5s]  outfile [-flowcut nbytes] \n";

using veltor::test::ToolLogRun;

// Runs the tool with its outputs in `dir`; the log file the run made goes with it.
ToolLogRun Tool(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return veltor::test::RunToolRemovingLog(argv, dir, dir);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

TEST(SearchOutputLine, EscapesWhatIsNotPrintable) {
  using veltor::packetpipe::FormatSearchLine;
  const struct {
    std::string context, written;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x", "GET / HTTP/1.1\\x0D\\x0AHost: x"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1f \x7e\x7f\x80\xff", "\\x1F ~\\x7F\\x80\\xFF"},
      {"back\\slash \\x41", "back\\slash \\x41"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatSearchLine(1798000000, "06A:7F.00.00.01:p-D4C2_7F.00.00.01:p-0050", c.context),
              "1798000000 06A:7F.00.00.01:p-D4C2_7F.00.00.01:p-0050 " + c.written + "\n");
  // Start seconds are unsigned 32-bit: a packet from 2038 on prints as the epoch seconds tshark shows.
  EXPECT_EQ(FormatSearchLine(2147483653u, "k", "c"), "2147483653 k c\n");
}

// Every refusal comes before the output file is made.
TEST(GrepToolArguments, RefusalsAndStatuses) {
  veltor::test::TempDir dir;
  const std::string out = dir / "out.txt", cfg = dir / "missing.xml";
  const std::string pattern = dir / "pattern.bin";
  veltor::test::WriteFile(pattern, "x");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ToolLogRun version = Tool(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "7.0.3188\n");
  const ToolLogRun help = Tool(dir.path(), {"-h"});  // asked for: an answer
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find(kUsage), std::string::npos) << help.err;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err empty: the usage text
  } cases[] = {
      {{}, 255, "", ""},
      {{cfg, "1", "2", "-asc", "x"}, 255, "", ""},
      {{cfg, "1", "2", "-asc", "x", out, "-flowcut"}, 255, "", ""},
      {{cfg, "1", "2", "-asc", "x", out, "-flowcutx", "10"}, 255, "", ""},
      {{cfg, "1", "2", "-asc", "x", out, "-FLOWCUT", "10"}, 255, "", ""},
      {{cfg, "1", "2", "-asc", "x", out, "-flowcut", "many"}, 255, "", ""},
      {{cfg, "1", "2", "-asc", "x", out, "-flowcut", "-5"}, 255, "", ""},
      {{cfg, "1", "2", "-hex", "41", out}, 255, "", ""},
      {{cfg, "abc", "2", "-asc", "x", out}, 255, "",
       "Incorrect from timestamp seconds: 'abc' is not a whole number from 0 to 4294967295\n"},
      {{cfg, "1", "x", "-asc", "x", out}, 255, "", "Incorrect to timestamp seconds: 'x' is not a whole number from 0 to 4294967295\n"},
      {{cfg, "12x", "2", "-asc", "x", out}, 255, "",
       "Incorrect from timestamp seconds: '12x' is not a whole number from 0 to 4294967295\n"},
      // Past 2106, and before 1970: refused, never wrapped into another year.
      {{cfg, "1", "4294967296", "-asc", "x", out}, 255, "",
       "Incorrect to timestamp seconds: '4294967296' is not a whole number from 0 to 4294967295\n"},
      {{cfg, "-1", "2", "-asc", "x", out}, 255, "",
       "Incorrect from timestamp seconds: '-1' is not a whole number from 0 to 4294967295\n"},
      {{cfg, "1", "2", "-asc", "x", dir / "no/dir/out.txt"}, 255, "",
       "Invalid output file " + dir / "no/dir/out.txt" + " : its directory " + dir / "no/dir" + " does not exist\n"},
      {{cfg, "1", "2", "-asc", "x", "/dev/full"}, 255, "", "Invalid output file /dev/full : not a regular file\n"},
      {{cfg, "1", "2", "-bin", "414", out}, 255, "", "-bin : hex input is not an even number of hexadecimal digits : 414\n"},
      {{cfg, "1", "2", "-asc", "x", out, "-flowcut", "0x10"}, 255, "", ""},
      {{cfg, "1", "2", "-bin", "ZZ", out}, 255, "", "-bin : hex input is not hexadecimal : ZZ\n"},
      {{cfg, "1", "2", "-bin", "41Z", out}, 255, "", "-bin : hex input is not hexadecimal : 41Z\n"},
      {{cfg, "1", "2", "-bin", "4G", out}, 255, "", "-bin : hex input is not hexadecimal : 4G\n"},
      {{cfg, "1", "2", "-file", dir / "none.bin", out}, 254, "",
       "unable to open match file " + dir / "none.bin" + " : No such file or directory\n"},
      {{cfg, "1", "2", "-file", dir.path(), out}, 254, "", "unable to open match file " + dir.path() + " : not a regular file\n"},
      // A FIFO that nobody writes would hold the open for ever.
      {{cfg, "1", "2", "-file", fifo, out}, 254, "", "unable to open match file " + fifo + " : not a regular file\n"},
      {{cfg, "1", "2", "-md5list", dir / "none.txt", out}, 254, "",
       "unable to open input hash file " + dir / "none.txt" + " : No such file or directory\n"},
      {{cfg, "1", "2", "-md5list", fifo, out}, 254, "", "unable to open input hash file " + fifo + " : not a regular file\n"},
  };
  for (const auto& c : cases) {
    const ToolLogRun r = Tool(dir.path(), c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    if (c.err.empty()) {
      EXPECT_NE(r.err.find(kUsage), std::string::npos) << shown << r.err;
    } else if (c.err != "-") {
      EXPECT_EQ(r.err, c.err) << shown;
    }
    EXPECT_FALSE(MiscUtils::ValidFile(out)) << shown;
    EXPECT_FALSE(r.logKept) << shown;  // refused before it logged: no empty log stays
  }
  // Arguments that pass the checks reach the configuration: an exception line and 1, still no output.
  const ToolLogRun run = Tool(dir.path(), {cfg, "12", "20", "-file", pattern, out, "-flowcut", "010"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("veltor_greptool Exception : ", 0), 0u) << run.err;
  EXPECT_FALSE(MiscUtils::ValidFile(out));
}

// A store that holds no slices is said as such, naming it, whether its slice database is missing or holds no
// slice table; the search creates nothing in the store.
TEST(GrepToolArguments, AStoreWithoutSlicesIsSaidAndLeftAsItWas) {
  veltor::test::ContextTree tree;
  veltor::test::EnablePacketStore(tree, "grep phrase");
  const std::string db = tree.ringDir + "/METASLICE.SQDB", out = tree.Path("out.txt");
  const struct {
    const char* name;
    const char* schema;  // of the slice database, none when null
    std::string reason;
  } cases[] = {
      {"no slice database", nullptr, db + ": No such file or directory"},
      {"a database without the slice table", "CREATE TABLE OTHER (X INTEGER);", db + " has no slice table"},
      {"an empty slice table",
       "CREATE TABLE SLICES (id INTEGER PRIMARY KEY, NAME TEXT, STATUS TEXT, FIRST_TS INTEGER, LAST_TS INTEGER);",
       db + " has no slice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.schema) CommandOutput("sqlite3 '" + db + "' '" + c.schema + "'");
    const std::string before = CommandOutput("ls -lA --time-style=full-iso '" + tree.ringDir + "'");
    const ToolLogRun r = Tool(tree.root, {tree.config, "1", "2", "-asc", "x", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veltor_greptool Exception : The packet store " + tree.ringDir + " holds no slices (" + c.reason +
                         ")\n");
    EXPECT_EQ(CommandOutput("ls -lA --time-style=full-iso '" + tree.ringDir + "'"), before);
    EXPECT_EQ(r.err.find("SLICES"), std::string::npos);
  }
}

class GrepTool : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || CommandOutput("tshark -v 2>/dev/null").empty()) return;
    s_dir = new veltor::test::TempDir();
    s_capture = *s_dir / "http.pcap";
    CommandOutput("unshare -n sh '" + kData + "/record_http_bodies.sh' '" + s_capture + "'");
    s_tree = new veltor::test::ContextTree();
    veltor::test::ContextTree& tree = *s_tree;
    veltor::test::PrepareMeteringTree(tree);
    veltor::test::EnablePacketStore(tree, "grep store phrase");
    tree.Set("Ring/DefaultMode", "full");
    tree.Set("Ring/FileSizeMB", "8");
    {
      veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
      hub.Start();
      veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
        return veltor::test::AgentAnswer(r, {hub.endpoint()});
      });
      if (veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", s_capture}).status != 0) return;
    }
    const std::vector<std::string> seconds =
        Lines(CommandOutput("tshark -r '" + s_capture + "' -T fields -e frame.time_epoch 2>/dev/null"));
    if (seconds.empty()) return;
    s_from = std::stol(seconds.front()) - 1;
    s_to = std::stol(seconds.back()) + 1;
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
    ASSERT_TRUE(s_ready) << "the engine wrote no store from the capture";
  }

  // The tool's lines over the whole capture; `status` of the run must be 0.
  static std::vector<std::string> Grep(const std::string& mode, const std::string& what,
                                       const std::vector<std::string>& extra = {}) {
    const std::string out = *s_dir / "found.txt";
    unlink(out.c_str());
    std::vector<std::string> args{s_tree->config, std::to_string(s_from), std::to_string(s_to), mode, what, out};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolLogRun r = Tool(s_dir->path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(veltor::test::ReadFile(out));
  }
  static std::vector<std::string> Judge(const std::string& mode, const std::string& arg) {
    return Lines(CommandOutput("/usr/bin/python3 '" + kData + "/grep_judge.py' '" + s_capture + "' " + mode + " '" +
                               arg + "'"));
  }
  // "SECONDS KEY" of each line, sorted: the lines of several workers need not come in capture order.
  static std::vector<std::string> Flows(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      const size_t key = line.find(' ');
      out.push_back(line.substr(0, line.find(' ', key + 1)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static int FramesHolding(const std::string& bytes) {
    return static_cast<int>(Lines(CommandOutput("tshark -r '" + s_capture + "' -Y 'frame contains " + Hex(bytes) +
                                                "' -T fields -e frame.number 2>/dev/null"))
                                .size());
  }

  static veltor::test::TempDir* s_dir;
  static veltor::test::ContextTree* s_tree;
  static std::string s_capture;
  static long s_from, s_to;
  static bool s_ready;
};

veltor::test::TempDir* GrepTool::s_dir = nullptr;
veltor::test::ContextTree* GrepTool::s_tree = nullptr;
std::string GrepTool::s_capture;
long GrepTool::s_from = 0, GrepTool::s_to = 0;
bool GrepTool::s_ready = false;

TEST_F(GrepTool, PatternsFindTheFlowsTheOutsideReassemblyFinds) {
  // The capture cuts these where the fixture means to: between segments.
  for (const std::string cut : {"split-marker-8813", "zqxzqy"}) EXPECT_EQ(FramesHolding(cut), 0) << cut;
  const std::string binary("\x00\xff" "bin\r\nmark\x01\x7f", 13);
  const std::string file = "file-marker\nsecond-line";
  veltor::test::WriteFile(*s_dir / "pattern.bin", file);
  const struct {
    std::string mode, arg, bytes;
    size_t least;  // flows the judge must find, so that a case cannot pass on nothing
  } cases[] = {
      {"-asc", "hdr-3391", "hdr-3391", 20},                              // a request header, every flow
      {"-asc", "length-body-marker-5521", "length-body-marker-5521", 2},
      {"-asc", "lower-body-marker-6630", "lower-body-marker-6630", 2},  // "content-length:"
      {"-asc", "plain-body-marker-4417", "plain-body-marker-4417", 2},  // no length: to the close
      {"-asc", "chunk-body-marker-7002", "chunk-body-marker-7002", 2},  // after a size line in two segments
      {"-asc", "gzip-deep-marker-2290", "gzip-deep-marker-2290", 1},    // 3 MB out of a few KB
      {"-asc", "gzchunk-marker-3318", "gzchunk-marker-3318", 1},
      {"-asc", "split-marker-8813", "split-marker-8813", 2},
      {"-asc", "zqxzqy", "zqxzqy", 2},                                  // overlaps itself at the cut
      {"-asc", "long-tail-marker-9034", "long-tail-marker-9034", 2},
      {"-bin", "00FF62696E0D0A6D61726B017F", binary, 2},
      {"-bin", "00ff62696e0d0a6d61726b017f", binary, 2},
      {"-file", *s_dir / "pattern.bin", file, 2},
      {"-asc", "no-such-bytes-anywhere-0000", "no-such-bytes-anywhere-0000", 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> want = Judge("pattern", Hex(c.bytes));
    EXPECT_GE(want.size(), c.least) << c.arg;
    const std::vector<std::string> got = Grep(c.mode, c.arg);
    EXPECT_EQ(Flows(got), want) << c.mode << " " << c.arg;
    // One line per flow, and the find in its context, escaped as the lines write it.
    const std::string escaped = veltor::packetpipe::FormatSearchLine(0, "", c.bytes).substr(3);
    for (const std::string& line : got)
      EXPECT_NE(line.find(escaped.substr(0, escaped.size() - 1)), std::string::npos) << line;
  }
  struct stat st {};
  ASSERT_EQ(stat((*s_dir / "found.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A header find carries the line ends around it, escaped.
  for (const std::string& line : Grep("-asc", "hdr-3391"))
    EXPECT_NE(line.find("\\x0D\\x0A"), std::string::npos) << line;
}

// A search only reads the context: run as root it makes, changes or takes over nothing in its trees, the
// packet store and the run-state directory (no statistics file of its pipeline, no template dump) included.
TEST_F(GrepTool, ASearchLeavesTheContextsTreesAsTheyWere) {
  const std::string listing = "find '" + s_tree->root + "' -printf '%p %y %U %s %T@\\n' | sort";
  const std::string before = CommandOutput(listing);
  Grep("-asc", "mark");
  EXPECT_EQ(CommandOutput(listing), before);
}

TEST_F(GrepTool, EmptyPatternReportsEveryFlowWithData) {
  const std::vector<std::string> want = Judge("pattern", "");
  EXPECT_GE(want.size(), 22u);
  EXPECT_EQ(Flows(Grep("-asc", "")), want);
  veltor::test::WriteFile(*s_dir / "empty.bin", "");
  EXPECT_EQ(Flows(Grep("-file", *s_dir / "empty.bin")), want);
}

TEST_F(GrepTool, Md5ListFindsTheBodiesTsharkExports) {
  const std::string objects = *s_dir / "objects";
  CommandOutput("rm -rf '" + objects + "' && mkdir -p '" + objects + "' && tshark -r '" + s_capture +
                "' -q --export-objects http,'" + objects + "' 2>/dev/null");
  const std::string sums = CommandOutput("cd '" + objects + "' && md5sum * | cut -c1-32 | sort -u");
  ASSERT_GE(Lines(sums).size(), 8u) << sums;
  veltor::test::WriteFile(*s_dir / "md5s.txt", "  " + sums + "\n\n");  // lower case, as md5sum prints them
  const std::vector<std::string> want = Judge("md5", *s_dir / "md5s.txt");
  EXPECT_GE(want.size(), 6u);
  std::vector<std::string> got = Grep("-md5list", *s_dir / "md5s.txt");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(GrepTool, FlowCutStopsAFlowsSearch) {
  const std::vector<std::string> want = Judge("pattern", Hex("long-tail-marker-9034"));
  ASSERT_EQ(want.size(), 2u);
  // The marker lies past the first 512 KiB piece of the HTTP body, and past many segments of the raw flow.
  for (const std::string cut : {"4096", "10000"})
    EXPECT_EQ(Grep("-asc", "long-tail-marker-9034", {"-flowcut", cut}), std::vector<std::string>{}) << cut;
  EXPECT_EQ(Flows(Grep("-asc", "long-tail-marker-9034", {"-flowcut", "100000000"})), want);
  // 0 is no cut.
  EXPECT_EQ(Flows(Grep("-asc", "long-tail-marker-9034", {"-flowcut", "0"})), want);
  // Early finds are not cut.
  EXPECT_EQ(Flows(Grep("-asc", "hdr-3391", {"-flowcut", "4096"})), Judge("pattern", Hex("hdr-3391")));
}

TEST_F(GrepTool, RunFailures) {
  // A window that no slice overlaps.
  const ToolLogRun none =
      Tool(s_dir->path(), {s_tree->config, "100", "200", "-asc", "x", *s_dir / "none.txt"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "veltor_greptool Exception : No slice of the packet store " + s_tree->ringDir +
                          " holds the window of seconds 100 to 200\n");
  EXPECT_FALSE(MiscUtils::ValidFile(*s_dir / "none.txt"));
}

}  // namespace
