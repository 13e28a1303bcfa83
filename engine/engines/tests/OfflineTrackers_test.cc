// The session trackers through the built engine in the run mode "offline": a capture of real TCP clients is
// imported with tracker policies on the TCP Sessions group, into a stand-in hub that keeps every frame and
// into the built flush daemon, whose flow-tracker file is read back with sqlite3. What each tracker ranks is
// computed from tshark's per-frame fields of the same capture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportFlows.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::TcpConversation;

const std::string kGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

std::string Policy(int id, int clsid, const std::string& config, int count = 10) {
  char guid[40];
  snprintf(guid, sizeof guid, "{00000000-0000-0000-0000-0000000000%02X}", clsid);
  return "INSERT INTO VELTOR_SESS_TRACKER_POLICIES (id, TrackerCLSID, SessionGroupID, TrackerName, CommitIntervalSecs, "
         "Count, ConfigString, RowStatus) VALUES (" + std::to_string(id) + ",'" + guid + "','" + kGroup + "','t" +
         std::to_string(id) + "',60," + std::to_string(count) + ",'" + config + "','Active');\n";
}

// The A and Z addresses of a form A key.
std::pair<std::string, std::string> Addresses(const std::string& key) {
  const size_t z = key.find('_');
  return {key.substr(4, key.find(':', 4) - 4), key.substr(z + 1, key.find(':', z + 1) - z - 1)};
}

bool OnPort(const std::string& key, const char* port) { return key.find(std::string(":") + port) != std::string::npos; }

const char* const kHome = "7F.00.00.02";

// A tracker's metric of a flow as tshark's fields give it (the flow's A side is the conversation's initiator).
int64_t Expected(int tracker, const std::string& key, const TcpConversation& c, const std::pair<long, long>& range) {
  const int64_t volume = c.initiatorBytes + c.responderBytes;
  const auto [a, z] = Addresses(key);
  const int64_t out = a == kHome && z != kHome ? c.initiatorBytes : (z == kHome && a != kHome ? c.responderBytes : 0);
  const int64_t duration = static_cast<int64_t>(c.last) - c.firstSec;
  switch (tracker) {
    case 1: return volume;
    case 2: return duration;
    case 3: return out;
    case 4: return OnPort(key, "p-20FB") ? volume : 0;
    case 5: return OnPort(key, "p-20FB") ? 0 : volume;
    case 6: return 0;  // nothing tags these flows
    case 9: return volume >= range.first && volume <= range.second ? -volume : 0;
    case 12: return OnPort(key, "p-1F99") ? out : 0;
    case 15: return OnPort(key, "p-20FB") ? duration : 0;
    default: return 0;
  }
}

const std::map<int, int> kCounts = {{1, 3}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {9, 10}, {12, 10}, {15, 10}};

class OfflineTrackers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    veltor::test::RecordSessions(pcap);
  }

  // Policy rows for every tracker of kCounts (the range tracker's bounds from the capture's volumes) and
  // one of a CLSID that is not built in.
  void WritePolicies() {
    std::vector<long> volumes;
    for (const auto& [name, c] : veltor::test::TsharkConversations(pcap))
      volumes.push_back(c.initiatorBytes + c.responderBytes);
    std::sort(volumes.begin(), volumes.end());
    ASSERT_GE(volumes.size(), 4u);
    range = {volumes[0], volumes[volumes.size() / 2]};
    ASSERT_LT(range.first, range.second);
    veltor::test::RunSqlite(
        tree.configDB,
        "INSERT INTO VELTOR_HOME_NETWORKS (Af, Prefix, Mask) VALUES ('IPv4','127.0.0.2','255.255.255.255');\n" +
            Policy(1, 1, "", 3) + Policy(2, 2, "") + Policy(3, 3, "OUT") + Policy(4, 4, "p-20FB") +
            Policy(5, 5, "p-20FB") + Policy(6, 6, "") + Policy(7, 7, "") +
            Policy(9, 9, "lower," + std::to_string(range.first) + "," + std::to_string(range.second)) +
            Policy(12, 12, "p-1F99") + Policy(15, 15, "p-20FB"));
  }

  veltor::test::RunResult Import(const std::string& flushEndpoint, const std::string& capture) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {flushEndpoint});
    });
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", capture});
  }

  std::vector<FLUSHER::Message> ImportIntoStandIn(const std::string& capture) {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = Import(hub.endpoint(), capture);
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
    EXPECT_TRUE(!messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE) << tree.Log();
    return messages;
  }

  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("sessions.pcap");
  std::pair<long, long> range;
};

struct Block {
  long engineFlush = 0;
  std::vector<FLUSHER::IPFTrackFlush> items;
};

// Checks every tracker block of the messages against the flows the group wrote since that tracker's last
// block; returns the blocks by tracker.
std::map<int, std::vector<Block>> CheckBlocks(const std::vector<FLUSHER::Message>& messages,
                                              const std::map<std::string, TcpConversation>& conversations,
                                              const std::pair<long, long>& range) {
  std::map<int, std::vector<Block>> blocks;
  std::map<int, std::map<std::string, int64_t>> pending;  // tracker -> flows offered since its last block
  long engineFlush = 0;
  bool inGroup = false;
  int tracker = -1;
  for (const FLUSHER::Message& m : messages) {
    switch (m.command()) {
      case FLUSHER::Message::BEGIN_ENGINE_FLUSH: engineFlush = m.begin_engine_flush().timestamp(); break;
      case FLUSHER::Message::BEGIN_IP_FLOW_FLUSH: inGroup = m.begin_ip_flow_flush().guid() == kGroup; break;
      case FLUSHER::Message::END_IP_FLOW_FLUSH: inGroup = false; break;
      case FLUSHER::Message::IP_FLOW_FLUSH:
        if (inGroup) {
          const std::string& key = m.ip_flow_flush().key();
          const auto c = conversations.find(veltor::test::ConversationOfKey(key));
          EXPECT_NE(c, conversations.end()) << key;
          if (c == conversations.end()) break;
          for (const auto& [id, count] : kCounts)
            if (const int64_t metric = Expected(id, key, c->second, range); metric != 0) pending[id][key] = metric;
        }
        break;
      case FLUSHER::Message::BEGIN_IPF_TRACK_FLUSH:
        EXPECT_EQ(m.begin_ipf_track_flush().guid(), kGroup);
        tracker = static_cast<int>(m.begin_ipf_track_flush().tracker_id());
        EXPECT_EQ(m.begin_ipf_track_flush().tracker_name(), "t" + std::to_string(tracker));
        blocks[tracker].push_back(Block{engineFlush, {}});
        break;
      case FLUSHER::Message::IPF_TRACK_FLUSH:
        EXPECT_GE(tracker, 0) << "a ranked flow outside a block";
        if (tracker >= 0) blocks[tracker].back().items.push_back(m.ipf_track_flush());
        break;
      case FLUSHER::Message::END_IPF_TRACK_FLUSH: {
        EXPECT_EQ(m.end_ipf_track_flush().tracker_id(), tracker);
        SCOPED_TRACE("tracker " + std::to_string(tracker) + " at " + std::to_string(engineFlush));
        const Block& b = blocks[tracker].back();
        std::vector<int64_t> metrics;
        for (const auto& [key, metric] : pending[tracker]) metrics.push_back(metric);
        std::sort(metrics.begin(), metrics.end());
        const size_t n = std::min<size_t>(metrics.size(), kCounts.at(tracker));
        metrics.erase(metrics.begin(), metrics.end() - static_cast<long>(n));
        std::vector<int64_t> sent;
        for (size_t i = 0; i < b.items.size(); ++i) {
          const FLUSHER::IPFTrackFlush& f = b.items[i];
          EXPECT_EQ(f.rank(), static_cast<int64_t>(b.items.size() - i));
          EXPECT_EQ(f.timestamp(), engineFlush);
          EXPECT_EQ(pending[tracker][f.key()], f.value()) << f.key();
          sent.push_back(f.value());
        }
        EXPECT_EQ(sent, metrics);
        pending[tracker].clear();
        tracker = -1;
        break;
      }
      default: break;
    }
  }
  return blocks;
}

}  // namespace

// One import: each tracker sends one block per due flush with what tshark computes for its flows; the row of
// a CLSID that is not built in is skipped.
TEST_F(OfflineTrackers, EachTrackerRanksWhatTsharkComputes) {
  WritePolicies();
  if (HasFatalFailure()) return;
  const auto messages = ImportIntoStandIn(pcap);
  const auto blocks = CheckBlocks(messages, veltor::test::TsharkConversations(pcap), range);
  for (const auto& [id, count] : kCounts) EXPECT_GE(blocks.count(id) ? blocks.at(id).size() : 0u, 1u) << id;
  // The conversations last less than a second, so the duration trackers send empty blocks.
  for (int id : {1, 3, 4, 5, 9, 12}) {
    size_t ranked = 0;
    for (const Block& b : blocks.at(id)) ranked += b.items.size();
    EXPECT_GE(ranked, 1u) << "tracker " << id;
  }
  for (const Block& b : blocks.at(6)) EXPECT_TRUE(b.items.empty());
  const std::string log = tree.Log();
  EXPECT_NE(log.find("Session Trackers : Skipping GUID {00000000-0000-0000-0000-000000000007}"), std::string::npos);
  EXPECT_NE(log.find("Session Trackers : Successfully configured =9 failed=1"), std::string::npos) << log;
}

// A capture moved so that it straddles a minute mark: every tracker sends a block at both flushes, each
// stamped with its own flush time, however long ago the capture was made.
TEST_F(OfflineTrackers, ACaptureOverTwoSlicesGivesABlockAtBothFlushes) {
  const std::string span = CommandOutput("capinfos -T -r -a -e -S '" + pcap + "'");
  double first = 0, last = 0;
  ASSERT_EQ(sscanf(span.c_str(), "%*s %lf %lf", &first, &last), 2) << span;
  // An older capture: a year back, with its middle on a minute mark.
  const long mark = (static_cast<long>((first + last) / 2) / 60 + 1) * 60 - 365L * 86400;
  const std::string moved = tree.Path("moved.pcap");
  CommandOutput("editcap -t " + std::to_string(mark - (first + last) / 2) + " '" + pcap + "' '" + moved + "'");
  pcap = moved;
  WritePolicies();
  if (HasFatalFailure()) return;
  const auto messages = ImportIntoStandIn(pcap);
  const auto blocks = CheckBlocks(messages, veltor::test::TsharkConversations(pcap), range);
  for (const auto& [id, count] : kCounts) {
    std::set<long> flushes;
    for (const Block& b : blocks.count(id) ? blocks.at(id) : std::vector<Block>{}) flushes.insert(b.engineFlush);
    EXPECT_GE(flushes.size(), 2u) << "tracker " << id;
    EXPECT_LT(*flushes.begin(), mark + 3600) << "tracker " << id;
  }
}

// The built flush daemon stores the key filter's flows in the layer's flow-tracker file.
TEST_F(OfflineTrackers, TheHubStoresTheTrackersRanks) {
  WritePolicies();
  if (HasFatalFailure()) return;
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint, pcap); });
  if (HasFatalFailure()) return;

  std::map<std::string, long> stored;  // conversation -> volume
  std::istringstream slices(hub.Catalog("SELECT NAME FROM SLICES ORDER BY ID"));
  for (std::string slice; std::getline(slices, slice);) {
    const std::string file = hub.trafficRoot + "/oper/0/" + slice.substr(0, 12) + "/s-" + kGroup.substr(1, 36) +
                             ".SQT/layer.0/0.trki";
    if (access(file.c_str(), F_OK) != 0) continue;
    std::istringstream rows(CommandOutput("sqlite3 -separator '|' '" + file +
                                          "' 'SELECT SessionKey, StatVal, Rank FROM TRACKERS_04 ORDER BY Rank DESC'"));
    for (std::string line; std::getline(rows, line);) {
      std::istringstream row(line);
      std::string key, value;
      std::getline(row, key, '|');
      std::getline(row, value, '|');
      stored[veltor::test::ConversationOfKey(key)] = std::stol(value);
    }
  }
  std::map<std::string, long> expected;
  for (const auto& [name, c] : veltor::test::TsharkConversations(pcap))
    if (name.find(":20FB") != std::string::npos) expected[name] = c.initiatorBytes + c.responderBytes;
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(stored, expected) << hub.Log();
}
