// Real DNS traffic through the built engine into the built flush daemon: dig against a small responder in a
// network namespace of the test's own; the DNS watcher labels the Hosts keys of the answers' addresses, and
// the hub's persist key table of the Hosts group holds the names tshark reads from the same capture, and its
// Hosts toppers the counts tshark makes of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace {

using veltor::test::CommandOutput;

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  for (std::string p; std::getline(s, p, by);) parts.push_back(p);
  return parts;
}

// Per answer address (as a host key), the name of its A record, read by tshark from the responses.
std::map<std::string, std::string> TsharkAnswers(const std::string& pcap) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -Y 'dns.flags.response == 1' -T fields "
                                       "-e dns.resp.name -e dns.resp.type -e dns.a 2>/dev/null"));
  std::map<std::string, std::string> answers;
  for (std::string line; std::getline(out, line);) {
    const std::vector<std::string> cols = Split(line, '\t');
    if (cols.size() < 3) continue;
    const auto names = Split(cols[0], ','), types = Split(cols[1], ','), addresses = Split(cols[2], ',');
    size_t next = 0;
    for (size_t i = 0; i < names.size() && i < types.size(); ++i) {
      if (types[i] != "1" || next >= addresses.size()) continue;
      unsigned a, b, c, d;
      if (sscanf(addresses[next++].c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) continue;
      char key[16];
      snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a, b, c, d);
      answers[key] = names[i];
    }
  }
  return answers;
}

TEST(DNSRun, AnswersLabelTheHubsHostKeys) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its traffic in a network namespace of its own";
  for (const char* tool : {"dig", "tshark", "editcap", "tcpdump", "sqlite3"})
    if (CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not available";
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  const std::string recorded = tree.Path("recorded.pcap"), capture = tree.Path("dns.pcap");
  // The recording is the reference: one that a loaded machine kept an answer from is recorded again.
  std::map<std::string, std::string> answers;
  veltor::test::ReferenceTries tries;
  do {
    CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/plugins/tests/data/record_dns.sh' '" + recorded + "'");
    // Moved to begin 80 s before the last full hour, so that the run's two engine flushes fall into two slices
    // whatever the time: as they do for a recording made just before the hour.
    const long first = std::stol(CommandOutput("tshark -r '" + recorded + "' -c 1 -T fields -e frame.time_epoch"));
    const long moved = time(nullptr) / 3600 * 3600 - 80;
    CommandOutput("editcap -t " + std::to_string(moved - first) + " '" + recorded + "' '" + capture + "'");
    answers = TsharkAnswers(capture);
  } while (tries.Again("tshark's reading of " + recorded + " (its 6 DNS answers)", answers.size(), 6));
  ASSERT_EQ(answers.size(), 6u) << "the reference stayed incomplete, not the engine";
  EXPECT_EQ(answers.at("C0.00.02.07"), "edge.example.net");

  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {endpoint});
    });
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", capture});
  });
  if (HasFatalFailure()) return;
  const std::string keys = hub.trafficRoot + "/persist/c-4CD742B1-C1CA-4708-BE78-0FCA2EB01A86.SQT";
  std::map<std::string, std::string> labelled;
  std::istringstream rows(CommandOutput("sqlite3 '" + keys + "' \"SELECT * FROM KEYS\" 2>&1"));
  const std::string all = rows.str();
  for (std::string row; std::getline(rows, row);) {
    const std::vector<std::string> f = Split(row, '|');
    if (f.size() >= 2 && answers.count(f[0])) labelled[f[0]] = f[1];
  }
  EXPECT_EQ(labelled, answers) << all << hub.Log();

  // The labels change no count: the Hosts toppers of the slice hold, per host, the bytes and packets tshark
  // counts for it.
  veltor::test::ExpectHostToppersAsTsharkCounts(hub, capture);
}

}  // namespace
