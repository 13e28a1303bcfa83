/*
 * Records edges between keys of two groups in a CEdgeTable, flushes them to a sink socket and
 * reads the messages back into nested maps for comparison. A list travels as a begin message, its
 * edge messages and an end message, and the decoder checks that framing along the way. The tests
 * cover the switch in the configuration, the extra lists kept for internal and external hosts, the
 * order of sending, the limit on vertex keys and the size limit of a message.
 */
#include "engine/metering/EdgeTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/metering/HomeNetworks.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "idl/FlusherFraming.h"

namespace {

using veltor::metering::kExternalHostsGroup;
using veltor::metering::kHostsGroup;
using veltor::metering::kInternalHostsGroup;

// The GUID of kApps sorts before that of kPorts, which the test of the sending order relies on.
// Neither is a hosts group, so edges between the two get no mirror.
const GUID kApps = MiscUtils::ParseGUIDString("{11111111-0000-0000-0000-000000000001}");
const GUID kPorts = MiscUtils::ParseGUIDString("{22222222-0000-0000-0000-000000000002}");

std::string Text(const GUID& g) { return GUIDToString(g); }

// Prepares the two configurations and a home network table that each test shares. The probe id is
// a global, so it is set here before a flush stamps it on messages.
class Edges : public ::testing::Test {
 protected:
  Edges() {
    g_strProbeID = "probe-e";
    enabled = dir / "on.xml";
    disabled = dir / "off.xml";
    veltor::test::WriteFile(enabled, "<ZYDASurgeConfig><Edges><Enable>true</Enable></Edges></ZYDASurgeConfig>");
    // An Edges element without Enable has to count as switched off.
    veltor::test::WriteFile(disabled, "<ZYDASurgeConfig><Edges/></ZYDASurgeConfig>");
    const std::string db = dir / "config.sqdb";
    sqlite3x::sqlite3_connection c(db);
    c.executenonquery("CREATE TABLE VELTOR_HOME_NETWORKS (Af VARCHAR, Prefix VARCHAR, Mask VARCHAR)");
    c.executenonquery("INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv4', '10.0.0.0', '255.0.0.0')");
    EXPECT_TRUE(home.Load(db));
  }

  // The lists sent: "subject guid > vertex guid" -> subject key -> vertex keys, checking each list's frame.
  using Sent = std::map<std::string, std::map<std::string, std::set<std::string>>>;
  // Follows the stream with one variable: current names the open list and is empty between lists,
  // so a nested begin, an edge outside a list or a missing end fails the test. The timestamp and
  // owner tag are fixed, so callers must flush with second 600 and the tag "Hosts".
  Sent Decode(const std::vector<FLUSHER::Message>& msgs, size_t* edgeMessages = nullptr) {
    Sent sent;
    std::string current;
    for (const auto& m : msgs) {
      EXPECT_EQ(m.probe_id(), "probe-e");
      switch (m.command()) {
        case FLUSHER::Message::BEGIN_EDGE_FLUSH:
          EXPECT_TRUE(current.empty());
          current = m.begin_edge_flush().subject_guid() + " > " + m.begin_edge_flush().vertex_guid();
          EXPECT_EQ(m.begin_edge_flush().timestamp(), 600);
          EXPECT_EQ(m.begin_edge_flush().owner_tag(), "Hosts");
          // Creates the entry even if no edge message follows, so an empty list would still show
          // in the comparison.
          sent[current];
          break;
        case FLUSHER::Message::EDGE_FLUSH:
          EXPECT_FALSE(current.empty());
          EXPECT_EQ(m.edge_flush().extra_values_3_size(), 0);
          if (edgeMessages) ++*edgeMessages;
          // Inserting into a set joins the vertex keys of a subject that was split over several
          // messages.
          for (const auto& v : m.edge_flush().vertex_keys()) sent[current][m.edge_flush().subject_key()].insert(v);
          break;
        case FLUSHER::Message::END_EDGE_FLUSH:
          // The first 38 characters of current are the subject GUID: 36 characters and two braces.
          EXPECT_EQ(current.substr(0, 38), m.end_edge_flush().subject_guid());
          EXPECT_EQ(m.end_edge_flush().timestamp(), 600);
          EXPECT_EQ(m.end_edge_flush().owner_tag(), "Hosts");
          current.clear();
          break;
        default:
          ADD_FAILURE() << "unexpected command " << m.command();
      }
    }
    EXPECT_TRUE(current.empty());
    return sent;
  }

  static std::string List(const GUID& s, const GUID& v) { return Text(s) + " > " + Text(v); }

  // Declared first because the log and the paths are built from it; it is also destroyed last.
  veltor::test::TempDir dir;
  veltor::test::LogCapture log{dir / "log"};
  std::string enabled, disabled;
  CHomeNetworks home;
  veltor::test::FlushSink sink;
};

}  // namespace

TEST_F(Edges, DisabledTableRecordsAndSendsNothing) {
  for (const std::string& config : {disabled, dir / "missing.xml"}) {
    CEdgeTable table(&home, config);
    EXPECT_FALSE(table.Enabled());
    table.AddEdge(kHostsGroup, "0A.00.00.01", kApps, "p-0050");
    // Nothing was recorded for the pair, so there is no list at all rather than an empty one.
    EXPECT_EQ(table.List(kHostsGroup, kApps), nullptr);
    table.Flush(sink.socket(), timeval{600, 0}, "Hosts");
    EXPECT_TRUE(sink.Collect().empty());
  }
  EXPECT_FALSE(log.Has("[EDGETABLE]"));
}

TEST_F(Edges, HostsEdgesAreMirroredByHomeNetwork) {
  CEdgeTable table(&home, enabled);
  ASSERT_TRUE(table.Enabled());
  table.AddEdge(kHostsGroup, "0A.00.00.01", kApps, "p-0050");  // home host as subject
  table.AddEdge(kApps, "p-0035", kHostsGroup, "08.08.08.08");  // outside host as vertex
  table.AddEdge(kHostsGroup, "0A.00.00.01", kHostsGroup, "0A.00.00.02");  // hosts to hosts: no mirror
  table.AddEdge(kApps, "p-0050", kPorts, "p-0050");
  table.AddEdge(kApps, "p-0050", kPorts, "p-0050");  // the same edge twice: one vertex key
  table.Flush(sink.socket(), timeval{600, 0}, "Hosts");
  const Sent sent = Decode(sink.Collect());
  // Four different edges give six lists: the two with a host at just one end are stored again
  // under the internal or external group.
  const Sent expected = {
      {List(kHostsGroup, kApps), {{"0A.00.00.01", {"p-0050"}}}},
      {List(kInternalHostsGroup, kApps), {{"0A.00.00.01", {"p-0050"}}}},
      {List(kApps, kHostsGroup), {{"p-0035", {"08.08.08.08"}}}},
      {List(kApps, kExternalHostsGroup), {{"p-0035", {"08.08.08.08"}}}},
      {List(kHostsGroup, kHostsGroup), {{"0A.00.00.01", {"0A.00.00.02"}}}},
      {List(kApps, kPorts), {{"p-0050", {"p-0050"}}}},
  };
  EXPECT_EQ(sent, expected);
  // Three subject groups: apps, hosts, internal hosts.
  EXPECT_TRUE(log.Has("[EDGETABLE] Hosts Flushed 3 vertices at "));
}

TEST_F(Edges, SendsListsInGroupOrder) {
  CEdgeTable table(&home, enabled);
  // Added in the reverse of the expected order, so that insertion order cannot pass for order by
  // subject GUID and then vertex GUID.
  table.AddEdge(kPorts, "a", kApps, "x");
  table.AddEdge(kApps, "b", kPorts, "y");
  table.AddEdge(kApps, "b", kApps, "z");
  table.Flush(sink.socket(), timeval{600, 0}, "Hosts");
  std::vector<std::string> order;
  for (const auto& m : sink.Collect())
    if (m.command() == FLUSHER::Message::BEGIN_EDGE_FLUSH)
      order.push_back(m.begin_edge_flush().subject_guid() + " > " + m.begin_edge_flush().vertex_guid());
  EXPECT_EQ(order, (std::vector<std::string>{List(kApps, kApps), List(kApps, kPorts), List(kPorts, kApps)}));
}

TEST_F(Edges, VertexKeysBeyondTheLimitAreRefusedAndReported) {
  CEdgeTable table(&home, enabled);
  // A subject key holds up to 129 vertex keys, so v0 to v128 are taken and v129 is refused.
  for (int i = 0; i < 130; ++i) table.AddEdge(kApps, "p-0050", kPorts, "v" + std::to_string(i));
  table.AddEdge(kApps, "p-0050", kPorts, "v3");  // held already: nothing lost
  // The limit applies to each subject key separately, so a new subject still has room.
  table.AddEdge(kApps, "p-0051", kPorts, "v0");
  ASSERT_NE(table.List(kApps, kPorts), nullptr);
  EXPECT_EQ(table.List(kApps, kPorts)->Refused(), 1u);
  table.Flush(sink.socket(), timeval{600, 0}, "Hosts");
  const Sent sent = Decode(sink.Collect());
  EXPECT_EQ(sent.at(List(kApps, kPorts)).at("p-0050").size(), 129u);
  EXPECT_EQ(sent.at(List(kApps, kPorts)).at("p-0051").size(), 1u);
  EXPECT_TRUE(log.Has("[EDGETABLE] Hosts refused 1 vertex keys of " + Text(kPorts) + " for subject keys of " +
                      Text(kApps) + " that already had 129"));
}

TEST_F(Edges, LongVertexKeysSpreadOverMessagesWithinTheLimit) {
  CEdgeTable table(&home, enabled);
  std::set<std::string> keys;
  // The number in front keeps the keys distinct; 129 keys of a little over 600 bytes come to about
  // 77 KB.
  for (int i = 0; i < 129; ++i) keys.insert(std::to_string(i) + std::string(600, 'k'));
  for (const auto& k : keys) table.AddEdge(kApps, "p-0050", kPorts, k);
  // A key as long as the whole limit leaves no room for the fields around it, so it is dropped
  // with a log line while the other keys still go out.
  table.AddEdge(kApps, "p-0051", kPorts, std::string(FLUSHER::kMaxMessageBytes, 'x'));  // can never fit
  table.Flush(sink.socket(), timeval{600, 0}, "Hosts");
  size_t edgeMessages = 0;
  const auto msgs = sink.Collect();
  for (const auto& m : msgs) EXPECT_LE(m.ByteSizeLong(), FLUSHER::kMaxMessageBytes);
  const Sent sent = Decode(msgs, &edgeMessages);
  EXPECT_EQ(sent.at(List(kApps, kPorts)).at("p-0050"), keys);
  EXPECT_GE(edgeMessages, 3u);  // 129 keys of 600 bytes need three messages, plus one for p-0051
  EXPECT_TRUE(log.Has("does not fit a FLUSHER message; dropped"));
}
