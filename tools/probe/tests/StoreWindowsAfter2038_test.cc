// The packet-store tools' windows across 2^31 seconds (2038): the example capture moved by editcap to begin
// just before it, stored by the built engine, read by the built veltor_dpitool and veltor_greptool over
// windows on either side and across; tshark (and the outside reassembly of grep_judge.py) on the moved
// capture is the judge.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "tools/probe/tests/support/ToolLogRun.h"

namespace {

using veltor::test::CommandOutput;

const std::string kExample = VELTOR_SOURCE_DIR "/scripts/example/example.pcap";
const std::string kData = VELTOR_SOURCE_DIR "/tools/probe/tests/data";
const std::string kStoreData = VELTOR_SOURCE_DIR "/engine/packetstore/tests/data";
const std::string kPass = "2038 store phrase";
const std::string kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
constexpr long kEdge = 2147483648;  // 2^31: the first second a signed 32-bit number cannot hold

// The lines of a program's output, without empty ones.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// "seconds.micros length" of every frame of a capture that tshark's filter selects, sorted.
std::vector<std::string> Frames(const std::string& capture, const std::string& filter = "") {
  std::vector<std::string> frames =
      NonEmptyLines(CommandOutput("tshark -r '" + capture + "' " + (filter.empty() ? "" : "-Y '" + filter + "' ") +
                                  "-T fields -E separator=' ' -e frame.time_epoch -e frame.cap_len 2>/dev/null"));
  std::sort(frames.begin(), frames.end());
  return frames;
}

// The moved capture and the store the engine wrote from it, made once for the run (and removed at its end).
struct Store {
  veltor::test::TempDir dir;
  veltor::test::ContextTree tree;
  std::string capture;
  long last = 0;

  // Why the store is not there to judge the tools by; empty once it holds the whole moved capture.
  std::string Make() {
    capture = dir / "moved.pcap";
    // Moved so that its first packet lies 50 ms before 2^31: its flows open on either side of it.
    const std::vector<std::string> first =
        NonEmptyLines(CommandOutput("tshark -r '" + kExample + "' -c 1 -T fields -e frame.time_epoch 2>/dev/null"));
    if (first.empty()) return "tshark reads no frame of " + kExample;
    const size_t dot = first[0].find('.');
    const long long micros = std::stoll(first[0].substr(0, dot)) * 1000000 + std::stoll(first[0].substr(dot + 1, 6));
    const long long shift = (kEdge * 1000000 - 50000) - micros;
    char delta[64];
    snprintf(delta, sizeof delta, "%lld.%06lld", shift / 1000000, shift % 1000000);
    CommandOutput("editcap -t " + std::string(delta) + " '" + kExample + "' '" + capture + "'");
    const std::vector<std::string> all = Frames(capture);
    if (all.size() < 100 || std::stol(all.front()) != kEdge - 1 || std::stol(all.back()) < kEdge + 1)
      return "editcap did not move the capture across 2^31: " + (all.empty() ? "no frames" : all.front());
    last = std::stol(all.back());
    veltor::test::PrepareMeteringTree(tree);
    veltor::test::EnablePacketStore(tree, kPass);
    tree.Set("Ring/DefaultMode", "full");
    {
      veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
      hub.Start();
      const veltor::test::RunResult run = veltor::test::ImportOffline(tree, capture, hub);
      if (run.status != 0)
        return "the engine's import ended with status " + std::to_string(run.status) + ": " + run.output;
    }
    // One worker: records come in replay order.
    tree.Set("Tuning/InflightTokens", "1");
    // The store, read from the file format alone, holds the whole capture: a selection short later is the
    // tool's.
    std::string rings;
    for (const std::string& file : NonEmptyLines(CommandOutput(
             "sqlite3 '" + tree.ringDir + "/METASLICE.SQDB' \"SELECT STATUS || '/' || NAME FROM SLICES ORDER BY id;\"")))
      rings += " '" + tree.ringDir + "/" + file + "'";
    const std::string exported = dir / "store.pcap";
    CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' '" + kPass + "' '" + exported + "'" + rings +
                  " >/dev/null");
    const std::vector<std::string> stored = Frames(exported);
    if (stored != all)
      return "the store does not hold the moved capture: " + std::to_string(stored.size()) + " of " +
             std::to_string(all.size()) + " frames";
    return "";
  }
};

class StoreWindowsAfter2038 : public testing::Test {
 protected:
  void SetUp() override {
    if (CommandOutput("tshark -v 2>/dev/null; editcap -h 2>/dev/null").empty())
      GTEST_SKIP() << "tshark or editcap is not available";
    static Store made;
    static const std::string problem = made.Make();
    s = &made;
    ASSERT_EQ(problem, "");
  }

  // The built tool's exit status and standard error; its log file goes with the run.
  int Run(const std::string& tool, const std::vector<std::string>& args, std::string& err) const {
    std::vector<std::string> argv{VELTOR_BIN_DIR "/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    const veltor::test::ToolLogRun r = veltor::test::RunToolRemovingLog(argv, s->dir.path(), s->dir.path());
    err = r.err;
    return r.status;
  }

  Store* s = nullptr;
};

TEST_F(StoreWindowsAfter2038, DpiToolExtractsWindowsOnEitherSideOfTheEdgeAndAcrossIt) {
  const struct {
    const char* what;
    long from, to;
  } windows[] = {
      {"up to the edge", kEdge - 1, kEdge},
      {"from the edge", kEdge, s->last + 1},
      {"after the edge", kEdge + 1, s->last + 1},
      {"across the edge", kEdge - 1, s->last + 1},
  };
  const struct {
    std::string constraint, filter;
  } terms[] = {
      {"", "ip"},                                         // the scan pipeline: every packet
      {kHosts + "=0A.4D.00.01", "ip.addr == 10.77.0.1"},  // the fast one: a host's blocks
  };
  const std::string out = s->dir / "out.pcap";
  for (const auto& w : windows)
    for (const auto& t : terms) {
      SCOPED_TRACE(std::string(w.what) + ", constraint '" + t.constraint + "'");
      const std::vector<std::string> want =
          Frames(s->capture, "(" + t.filter + ") && frame.time_epoch >= " + std::to_string(w.from) +
                                 " && frame.time_epoch <= " + std::to_string(w.to));
      EXPECT_FALSE(want.empty());
      unlink(out.c_str());
      std::string err;
      ASSERT_EQ(Run("veltor_dpitool",
                    {s->tree.config, std::to_string(w.from), std::to_string(w.to), t.constraint, out, "0"}, err),
                0)
          << err;
      EXPECT_EQ(Frames(out), want);
    }
}

TEST_F(StoreWindowsAfter2038, GrepToolFindsFlowsOnEitherSideOfTheEdge) {
  // The HTTP server's status line: every HTTP flow holds it.
  const std::string pattern = "HTTP/1.0 200 OK";
  std::string hex;
  for (const unsigned char c : pattern) {
    char two[3];
    snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  const std::vector<std::string> want = NonEmptyLines(
      CommandOutput("/usr/bin/python3 '" + kData + "/grep_judge.py' '" + s->capture + "' pattern " + hex));
  // Flows that open before 2^31 and after it.
  ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](const std::string& l) { return std::stol(l) < kEdge; }))
      << testing::PrintToString(want);
  ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](const std::string& l) { return std::stol(l) >= kEdge; }))
      << testing::PrintToString(want);
  const std::string out = s->dir / "found.txt";
  std::string err;
  ASSERT_EQ(Run("veltor_greptool",
                {s->tree.config, std::to_string(kEdge - 1), std::to_string(s->last + 1), "-asc", pattern, out}, err),
            0)
      << err;
  // "SECONDS KEY" of each line, sorted as the judge's are.
  std::vector<std::string> got;
  for (const std::string& line : NonEmptyLines(veltor::test::ReadFile(out)))
    got.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
