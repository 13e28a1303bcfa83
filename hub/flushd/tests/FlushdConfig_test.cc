// The daemon's reading of its hub configuration: flusher lists, the probe-layer map, metric keys and the
// dispatcher's probe list.

#include <gtest/gtest.h>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/DispatcherThread.h"
#include "hub/flushd/FlushdMain.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {
namespace {

TEST(FlushdConfig, FlusherListsInDocumentOrder) {
  // The tree is filled in before Write, because ReadConfiguration reads the written file and not
  // the struct.
  HubTree tree;
  tree.probes = {{"p1", 1}, {"p5", 5}, {"p5", 7}};
  // A connection with an empty probe goes to the shared list, one naming a probe to the dedicated
  // list. Instance 4 has no connections and adds nothing, so the shared list is a and b of
  // instance 2, then d of instance 6.
  tree.flushers = {{2, {{"ipc://a", ""}, {"ipc://b", ""}, {"ipc://c", "p5"}}}, {4, {}}, {6, {{"ipc://d", ""}}}};
  tree.Write();
  std::vector<SFlusherConfig> shared, dedicated;
  ConfigReadLog readLog;
  const FlushdSettings s = ReadConfiguration(tree.config, shared, dedicated, readLog);
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared[0].instance, 2);
  EXPECT_EQ(shared[1].instance, 2);
  EXPECT_EQ(shared[1].connection, "ipc://b");
  EXPECT_EQ(shared[2].instance, 6);
  ASSERT_EQ(dedicated.size(), 1u);
  EXPECT_EQ(dedicated[0].dedicatedProbe, "p5");
  EXPECT_EQ(dedicated[0].layer, 7);  // the later Probe element of the id wins
  EXPECT_EQ(FlusherMetricKeys()[0], "fe-f");
  EXPECT_EQ(FlusherMetricKeys()[1], "fe-p");
  // Indexes 0 and 10 give the same key, so a metric key does not identify one entry of the table.
  EXPECT_EQ(FlusherMetricKeys()[10], "fe-f");
  EXPECT_EQ(FlusherMetricKeys().size(), 14u);

  EXPECT_EQ(s.pidFile, tree.pidFile);
  EXPECT_FALSE(s.scanMalformedDBOnStart);
  EXPECT_EQ(s.logTemplate, tree.logDir + "/flushd-???.log");
  EXPECT_EQ(s.logRotateSize, 5000000);
  EXPECT_EQ(s.logRotateCount, 5);
  EXPECT_EQ(readLog.lines, (std::vector<std::pair<bool, std::string>>{
                               {false, "Loaded 3 shared flusher connections"},
                               {false, "Loaded 1 dedicated flusher connections"}}));
}

TEST(FlushdConfig, ListsTheKeyTableOrTheQueuesCannotServeAreRefused) {
  struct Case {
    std::function<void(HubTree&)> change;
    std::string error;
  } cases[] = {
      {[](HubTree& t) {
         // The tree starts with one shared connection in this list, so 15 more make the 16 of the
         // message, two past the 14 metric keys.
         for (int i = 0; i < 15; ++i) t.flushers[0].connections.push_back({t.Ipc("s" + std::to_string(i)), ""});
       },
       "Too many shared flusher connections: 16, at most 14"},
      {[](HubTree& t) { t.flushers.push_back({14, {{t.Ipc("d"), "probe0"}}}); },
       "DBInstance of dedicated flusher " },
      {[](HubTree& t) { t.probes.push_back({"neg", -1}); }, "Layer of probe neg outside 0 to 23: -1"},
  };
  for (const Case& c : cases) {
    HubTree tree;
    c.change(tree);
    tree.Write();
    std::vector<SFlusherConfig> shared, dedicated;
    ConfigReadLog readLog;
    const std::string text =
        ThrownText<std::runtime_error>([&] { ReadConfiguration(tree.config, shared, dedicated, readLog); });
    // rfind from position 0 is a prefix test, so whatever follows the quoted start of a message is
    // left open.
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
  }
}

TEST(FlushdConfig, TheDispatcherRoutesToTheFirstEntryOfAProbe) {
  HubTree tree;
  // The id "a" occurs twice and the dispatcher must answer 0, not 4, whereas ReadConfiguration
  // lets the later element win. Layer 23 is the top of the accepted range.
  tree.probes = {{"a", 0}, {"b", 23}, {"a", 4}};
  tree.Write();
  CDispatcherThread dispatcher(0, "fe-f", tree.Ipc("route"), tree.config);
  dispatcher.LoadProbeMappings(tree.config);
  EXPECT_EQ(dispatcher.FindLayer("a"), 0);
  EXPECT_EQ(dispatcher.FindLayer("b"), 23);
  // "ab" begins with the known id "a", so a lookup by prefix would fail here. Unknown and empty
  // ids both give -1.
  EXPECT_EQ(dispatcher.FindLayer("ab"), -1);
  EXPECT_EQ(dispatcher.FindLayer(""), -1);
}

}  // namespace
}  // namespace veltor::test
