// The built veltor_flowcap over pcap files of made-up UDP flows and a capture of real clients, loading the
// built plug-ins from a context tree; outputs judged by tshark and the store's own ring reader.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::ReadFile;

const std::string kData = VELTOR_TEST_DATA;
// The packet store's test data holds ring2pcap.py, which turns a ring into a pcap without the tool
// under test, and the script that records the bulk clients.
const std::string kStoreData = VELTOR_SOURCE_DIR "/engine/packetstore/tests/data";
const std::string kBin = VELTOR_BIN_DIR;
// One phrase serves both sides: the tree's packet store is set up with it, and ring2pcap.py gets
// it to read the rings written through that tree.
const std::string kPass = "flowcap phrase";

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The context tree is built once and shared by the suite, while gtest makes a new fixture, and so
// a new `dir`, for each test. Tests can therefore reuse names such as src.pcap. The usual path is
// Pcap() to make the input, Flowcap() to run the tool, then Frames() to have tshark read the
// result.
class FlowCap : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_tree = new veltor::test::ContextTree();
    veltor::test::PrepareMeteringTree(*s_tree);
    veltor::test::EnablePacketStore(*s_tree, kPass);
  }
  static void TearDownTestSuite() {
    delete s_tree;
    s_tree = nullptr;
  }
  std::string Pcap(const std::string& name, const std::string& specs) {
    // Each spec is "flow:length": "1:400" becomes a 400-byte frame from UDP port 1001. The specs
    // stay outside the quotes so that the shell passes each as an argument of its own.
    CommandOutput("/usr/bin/python3 '" + kData + "/udp_flows.py' '" + dir / name + "' " + specs);
    return dir / name;
  }
  ToolRun Flowcap(const std::string& args, bool withConfig = true) {
    // `args` reaches the shell as it stands, so callers quote their own paths. `withConfig` false
    // is for runs that need no configuration and for those that bring their own -c. The `/` binds
    // tighter than `+`, so each path is joined before it is put into the command.
    const std::string cmd = "'" + kBin + "/veltor_flowcap' " + (withConfig ? "-c '" + s_tree->config + "' " : "") + args +
                            " > '" + dir / "stdout" + "' 2> '" + dir / "stderr" + "'";
    const int raw = system(cmd.c_str());
    // The next run overwrites both output files, so they are read into the result here. A status
    // of -1 means that the command did not exit normally and matches neither the 0 nor the 255 the
    // tests expect.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir / "stdout"), ReadFile(dir / "stderr")};
  }
  // frame length, wire length and UDP source port of each frame.
  static std::string Frames(const std::string& pcap) {
    // One tab-separated line per frame, in file order, so comparing two strings compares count,
    // order and lengths at once. Both lengths are needed because a sampled frame has a wire length
    // larger than its captured one.
    return CommandOutput("tshark -r '" + pcap + "' -T fields -e frame.cap_len -e frame.len -e udp.srcport 2>/dev/null");
  }

  veltor::test::TempDir dir;
  static veltor::test::ContextTree* s_tree;
};

veltor::test::ContextTree* FlowCap::s_tree = nullptr;

TEST_F(FlowCap, BudgetSamplingAndTable) {
  const std::string one = Pcap("one.pcap", "1:400 1:400 1:400 1:400");
  // The two flows alternate, so a flow table with room for only one meets the other flow at every
  // packet.
  const std::string two = Pcap("two.pcap", "1:400 2:400 1:400 2:400 1:400 2:400");
  struct Case {
    const char* name;
    std::string input, args, frames;
    std::vector<std::string> lines;
  };
  const std::string a = "400\t400\t1001\n", b = "400\t400\t1002\n";
  // With 1000 bytes per flow, two 400-byte frames fit (800) and a third would make 1200.
  // Truncating therefore keeps 800 of 1600 bytes, 50 %. With -s 2 one more frame passes, its wire
  // length doubled to 800, and 1200 bytes go out. A table of one flow counts each of the six
  // alternating packets as a new flow, so none reaches its budget; with room for two, each flow
  // keeps two frames, 1600 bytes in all. 2147483647 is the largest budget the tool accepts.
  const std::vector<Case> cases = {
      {"truncate", one, "-n 1000", "400\t400\t1001\n400\t400\t1001\n",
       {"In Bytes       : 1600 (", "Out Bytes      : 800 (", "Compression %  : 50 % \n", "Flows          : 1\n",
        "Flows capped   : 1\n", "Flows capped % : 100 % \n", "Method         : truncate if over flow over 1000 bytes\n"}},
      {"sampled", one, "-n 1000 -s 2", "400\t400\t1001\n400\t400\t1001\n400\t800\t1001\n",
       {"Out Bytes      : 1200 (", "Method         : sampled if over flow over 1000 bytes\n"}},
      {"hiwater 1", two, "-n 1000 -w 1", a + b + a + b + a + b, {"Flows          : 6\n", "Flows capped   : 0\n"}},
      {"hiwater 2", two, "-n 1000 --hiwater=2", a + b + a + b,
       {"Flows          : 2\n", "Flows capped   : 2\n", "Out Bytes      : 1600 ("}},
      {"no limit", one, "-n 2147483647", a + a + a + a, {"Out Bytes      : 1600 (", "Flows capped   : 0\n"}},
  };
  for (const Case& c : cases) {
    // Each case runs twice: quietly into a file, to judge the frames, then as a dry run with the
    // summary shown, to judge the counts.
    const ToolRun run = Flowcap("-q -I pcap -O pcap -i '" + c.input + "' -o '" + dir / c.name + "' " + c.args);
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(Frames(dir / c.name), c.frames) << c.name;
    const ToolRun loud = Flowcap("--hide-progress -d -I pcap -i '" + c.input + "' " + c.args);
    EXPECT_EQ(loud.status, 0) << c.name << loud.err;
    // The expected lines are searched for as fragments, so those ending in "(" leave open what the
    // summary prints after the byte count.
    for (const std::string& line : c.lines) EXPECT_NE(loud.out.find(line), std::string::npos) << c.name << ": " << line << "\n" << loud.out;
    EXPECT_NE(loud.out.find("Output in      : no output. dry run\n"), std::string::npos) << c.name;
  }
}

TEST_F(FlowCap, PcapThroughRingBackToPcap) {
  const std::string src = Pcap("src.pcap", "1:60 2:1500 1:700 3:90 2:1400 1:64 3:1514");
  // All seven frames together take 5328 bytes, far below the budget of 100000, so nothing is
  // capped and each later comparison can ask for equality.
  ToolRun run = Flowcap("-q -I pcap -O veltor -n 100000 -i '" + src + "' -o '" + dir / "mid.ring" + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  run = Flowcap("-q -I veltor -O pcap -n 100000 -i '" + dir / "mid.ring" + "' -o '" + dir / "back.pcap" + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Frames(dir / "back.pcap"), Frames(src));
  // Frames() leaves out the time, so the timestamps are compared on their own.
  EXPECT_EQ(CommandOutput("tshark -r '" + dir / "back.pcap" + "' -T fields -e frame.time_epoch 2>/dev/null"),
            CommandOutput("tshark -r '" + src + "' -T fields -e frame.time_epoch 2>/dev/null"));
  // A mistake that the tool made alike in writing and reading a ring would cancel out in the round
  // trip; a separate reader of the ring shows it.
  CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' '" + kPass + "' '" + dir / "judge.pcap" + "' '" +
                dir / "mid.ring" + "'");
  EXPECT_EQ(Frames(dir / "judge.pcap"), Frames(src));

  run = Flowcap("--show-timewindow -i '" + dir / "mid.ring" + "'", false);
  EXPECT_EQ(run.status, 0);
  // Seven packets one second apart span 1700000000 to 1700000006. Only the first line of the
  // output is compared.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "1700000000 to 1700000006");
  run = Flowcap("--show-timewindow", false);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Specify a veltor packet capture file [-i] with the --show-timewindow option"),
            std::string::npos);

  // Progress over a pcap input follows its bytes and ends at 100.
  run = Flowcap("-d -I pcap -n 100000 -i '" + src + "'");
  EXPECT_EQ(run.status, 0);
  std::vector<int> shown;
  // Each progress figure ends in "%\r" and starts after the last space before it: " 42%\r" gives
  // 42. The ++at steps past the match, or the same one would be found for ever.
  for (size_t at = 0; (at = run.out.find("%\r", at)) != std::string::npos; ++at) {
    const size_t from = run.out.rfind(' ', at) + 1;
    shown.push_back(std::stoi(run.out.substr(from, at - from)));
  }
  // This has to stop the test on failure, since the next lines take the first three figures and
  // the last one.
  ASSERT_GE(shown.size(), 5u) << run.out;
  EXPECT_EQ(std::vector<int>(shown.begin(), shown.begin() + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(shown.back(), 100);
  // Between the set-up steps and the end, the loop's own steps by bytes: rising, below 100.
  for (size_t i = 3; i + 1 < shown.size(); ++i) {
    EXPECT_LT(shown[i], 100) << run.out;
    // The figure at index 3 is the first of the loop's own and follows a set-up step, so rising
    // order is asked only from the one after it. The loop bound leaves out the closing 100.
    if (i > 3) {
      EXPECT_GT(shown[i], shown[i - 1]) << run.out;
    }
  }
}

// Per conversation of "tshark -z conv", "A <-> B" to its total bytes as tshark prints them: after the two
// addresses come frames and bytes of each direction and of both, each byte count with its unit ("bytes",
// "kB", "MB"), then start and duration.
std::map<std::string, uint64_t> Conversations(const std::string& pcap, const char* kind) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(CommandOutput("tshark -q -r '" + pcap + "' -z conv," + kind + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string a, arrow, b;
    // Titles and column headings lack "<->" as their second word and are passed over here.
    if (!(words >> a >> arrow >> b) || arrow != "<->") continue;
    std::vector<std::string> rest;
    for (std::string w; words >> w;) rest.push_back(w);
    if (rest.size() < 9) continue;
    const std::string& unit = rest[8];  // frames, bytes, unit; frames, bytes, unit; frames, bytes, unit
    // "1.5 kB" becomes 1500. Larger totals are thus only as exact as tshark's rounded print, which
    // is enough to compare two captures printed the same way.
    const double scale = unit == "kB" ? 1e3 : unit == "MB" ? 1e6 : 1;
    out[a + " <-> " + b] = static_cast<uint64_t>(std::stod(rest[7]) * scale);
  }
  return out;
}

TEST_F(FlowCap, CapturedClientsKeepTheHeadOfEveryFlow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
  const std::string src = dir / "clients.pcap";
  CommandOutput("unshare -n sh '" + kStoreData + "/record_bulk_clients.sh' '" + src + "'");
  const ToolRun run = Flowcap("-q -I pcap -O pcap -n 1000000 -i '" + src + "' -o '" + dir / "capped.pcap" + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto before = Conversations(src, "tcp"), after = Conversations(dir / "capped.pcap", "tcp");
  ASSERT_GE(before.size(), 4u);
  size_t capped = 0;
  for (const auto& [conversation, bytes] : before) {
    // A flow loses its tail but never vanishes, so each conversation of the source must still be
    // there; the at() calls below rely on it.
    ASSERT_TRUE(after.count(conversation)) << conversation;
    // A conversation whose two directions together stay below the budget cannot have been cut, so
    // its total must be unchanged.
    if (bytes < 1000000) {
      EXPECT_EQ(after.at(conversation), bytes) << conversation;
    } else {
      ++capped;
      // The total adds both directions, so the upper bound has room for a full budget of 1000000
      // each way and 100000 more. The lower bound shows that the head of the flow was kept.
      EXPECT_LT(after.at(conversation), 2100000u) << conversation;
      EXPECT_GT(after.at(conversation), 900000u) << conversation;
    }
  }
  // Without this count the test could pass with no conversation ever reaching the branch for
  // capped flows.
  EXPECT_EQ(capped, 3u);  // the three 4 MB fetches
  EXPECT_EQ(Conversations(dir / "capped.pcap", "udp"), Conversations(src, "udp"));
}

TEST_F(FlowCap, Refusals) {
  const std::string src = Pcap("src.pcap", "1:60");
  struct Case {
    const char* name;
    std::string args;
    // False leaves out the -c that Flowcap() otherwise adds.
    bool config;
    std::string message;
  };
  // Each case breaks one thing and leaves the rest valid, so that the message belongs to that
  // fault. Most use -d, which lifts the need for -o. "not a ring" gives a pcap file without -I and
  // so meets the default ring format.
  const std::vector<Case> cases = {
      {"no capbytes", "-I pcap -d -i '" + src + "'", true, "Usage : veltor_flowcap "},
      {"capbytes 0", "-I pcap -d -n 0 -i '" + src + "'", true, "Usage : veltor_flowcap "},
      {"hiwater 0", "-I pcap -d -n 10 -w 0 -i '" + src + "'", true,
       "Invalid -w 0 : the flow table must hold at least 1 flow\nUsage : veltor_flowcap "},
      {"capbytes 12x", "-I pcap -d -n 12x -i '" + src + "'", true,
       "Invalid -n : '12x' is not a whole number from 1 to 2147483647\nUsage : veltor_flowcap "},
      {"capbytes -1", "-I pcap -d -n -1 -i '" + src + "'", true,
       "Invalid -n : '-1' is not a whole number from 1 to 2147483647\nUsage : veltor_flowcap "},
      {"samplerate letters", "-I pcap -d -n 10 -s two -i '" + src + "'", true,
       "Invalid -s : 'two' is not a whole number from 0 to 2147483647\nUsage : veltor_flowcap "},
      {"no output", "-I pcap -n 10 -i '" + src + "'", true, "Usage : veltor_flowcap "},
      {"no config", "-I pcap -d -n 10 -i '" + src + "'", false, "Usage : veltor_flowcap "},
      {"bad format", "-I cap -d -n 10 -i '" + src + "'", true, "Invalid input format (I) expecting veltor|pcap : cap"},
      {"bad out format", "-O x -d -n 10 -i '" + src + "'", true, "Invalid output format (O) expecting veltor|pcap : x"},
      {"missing input", "-d -n 10 -i '" + dir / "none" + "'", true, "Invalid input file  " + dir / "none"},
      {"not a ring", "-d -n 10 -i '" + src + "'", true,
       "Error opening input " + src + " as a ring file (the default; -I pcap for a pcap file)\n"},
      {"not a ring file", "--show-timewindow -i '" + src + "'", false,
       "Cant open the veltor format packet capture file : " + src},
      {"pcap into a missing directory", "-I pcap -O pcap -n 10 -i '" + src + "' -o '" + dir / "no/o.pcap" + "'", true,
       "Unable to open output file " + dir / "no/o.pcap\nReason : its directory " + dir / "no" + " does not exist\n"},
      {"ring into a missing directory", "-I pcap -n 10 -i '" + src + "' -o '" + dir / "no/o.ring" + "'", true,
       "Unable to open output file " + dir / "no/o.ring\nReason : its directory " + dir / "no" + " does not exist\n"},
      // A FIFO nobody reads would hold the run for ever.
      {"a FIFO as output", "-I pcap -O pcap -n 10 -i '" + src + "' -o '" + dir / "fifo" + "'", true,
       "Invalid output file  " + dir / "fifo" + " : not a regular file"},
  };
  // The FIFO must exist before the loop: without it the tool would find a free name there and
  // could create a regular file.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Errors go to standard error; standard output keeps the progress and the summary alone.
  for (const Case& c : cases) {
    const ToolRun run = Flowcap(c.args, c.config);
    EXPECT_EQ(run.status, 255) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err.find("tmpfs"), std::string::npos) << c.name << "\n" << run.err;
  }
  // Help asked for is an answer, and says what is required and what the formats are when not given.
  const ToolRun help = Flowcap("-h", false);
  // The usage text goes to standard error here as well; only the status, 0 against 255, tells a
  // request for help from a refusal.
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage : veltor_flowcap "), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("-c, -i and -n (not 0) are required, and -o unless -d."), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("-I pcap -O pcap for pcap files"), std::string::npos) << help.err;
  // A configuration the engine cannot load: its reason and 255, not an abort.
  veltor::test::WriteFile(dir / "broken.xml", "<ZYDASurgeConfig><Ring>");
  // The arguments carry the broken file as their own -c, hence no configuration from Flowcap().
  const ToolRun run = Flowcap("-c '" + dir / "broken.xml" + "' -q -I pcap -O pcap -n 10 -i '" + src + "' -o '" +
                              dir / "o.pcap" + "'", false);
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("veltor_flowcap Exception : "), std::string::npos) << run.out << run.err;
}

// A capture cut short (inside a record, or by a record longer than any capture) is converted up to the cut,
// and the cut is said on standard error with the packets read before it; the run still succeeds.
TEST_F(FlowCap, ACutCaptureIsConvertedToItsCutAndSaysWhere) {
  const std::string src = Pcap("src.pcap", "1:60 2:100 1:200 3:90 2:140 1:64");
  const long size = static_cast<long>(ReadFile(src).size());
  // The last record holds 64 bytes of data, so taking 10 off the end leaves 54 of them: five
  // records stay whole and the sixth is cut.
  CommandOutput("head -c " + std::to_string(size - 10) + " '" + src + "' > '" + dir / "inrecord.pcap" + "'");
  // A record header claiming 300000 bytes after the six good records.
  std::string huge(16, '\0');
  // The four 32-bit fields of a pcap record header: seconds, microseconds, captured length and
  // wire length. They fill the 16 bytes of `huge` exactly. Only 64 bytes of data follow the
  // claimed 300000.
  const uint32_t fields[] = {1700000010, 0, 300000, 300000};
  memcpy(huge.data(), fields, sizeof fields);
  veltor::test::WriteFile(dir / "huge.pcap", ReadFile(src) + huge + std::string(64, '\0'));
  struct Case {
    const char* file;
    std::string said;
    size_t packets;
  };
  // For the oversized record the expected text stops after the packet count, which leaves the
  // wording of the reason open.
  const Case cases[] = {
      {"inrecord.pcap", "Input " + dir / "inrecord.pcap" + " cut short after 5 packets: the file ends inside a record\n", 5},
      {"huge.pcap", "Input " + dir / "huge.pcap" + " cut short after 6 packets: ", 6},
  };
  for (const Case& c : cases) {
    const std::string out = dir / (std::string(c.file) + ".out");
    // The six packets take 654 bytes in all, so the budget drops none and the count below depends
    // on the cut alone.
    const ToolRun run = Flowcap("-q -I pcap -O pcap -n 100000 -i '" + dir / c.file + "' -o '" + out + "'");
    EXPECT_EQ(run.status, 0) << c.file << "\n" << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.file << "\n" << run.err;
    std::istringstream frames(Frames(out));
    size_t n = 0;
    for (std::string line; std::getline(frames, line);) ++n;
    EXPECT_EQ(n, c.packets) << c.file;
  }
}

}  // namespace
