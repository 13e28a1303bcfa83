#include "engine/engines/tests/support/FlushdImport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/tests/support/TestSupport.h"
#include "engine/engines/tests/support/ImportCounts.h"

namespace veltor::test {

void ImportIntoFlushd(HubTree& hub, const ContextTree& tree,
                      const std::function<RunResult(const std::string& endpoint)>& import) {
  hub.probes = {{"probe7", 0}};
  hub.Write();
  FlushdProcess flushd(hub);
  ASSERT_TRUE(hub.WaitForLog("Thread entering loop")) << hub.Log();
  const RunResult run = import(hub.endpoint);
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  ASSERT_TRUE(hub.WaitForLog("CloseEngine  Request")) << hub.Log();
  // Stopped before anything is read: the daemon may still be writing its files after the engine closed.
  flushd.Signal(SIGTERM);
  EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
}

std::string StoredHostToppers(const HubTree& hub, const char* table) {
  const std::string guid = kHostsGroupGuid;
  // The toppers come with the run's last engine flush, whose slice is the newest: a capture recorded just
  // before the hour has its first flush in the slice before.
  const std::string slice = hub.Catalog("SELECT NAME FROM SLICES ORDER BY ID DESC LIMIT 1").substr(0, 12);
  const std::string topi = hub.trafficRoot + "/oper/0/" + slice + "/c-" + guid.substr(1, guid.size() - 2) +
                           ".SQT/layer.0/0.topi";
  return CommandOutput("sqlite3 '" + topi + "' \"SELECT Key, SUM(StatVal) FROM " + table +
                       " WHERE Key NOT LIKE 'SYS:%' GROUP BY Key\" 2>&1");
}

void ExpectHostToppersAsTsharkCounts(const HubTree& hub, const std::string& pcap) {
  std::string bytes, packets;
  for (const auto& [host, counts] : TsharkEndpoints(pcap)) {
    bytes += host + "|" + std::to_string(counts.first) + "\n";
    packets += host + "|" + std::to_string(counts.second) + "\n";
  }
  EXPECT_FALSE(bytes.empty()) << "tshark counts no host in " << pcap;
  EXPECT_EQ(StoredHostToppers(hub, "TOPS_00"), bytes) << hub.Log();
  EXPECT_EQ(StoredHostToppers(hub, "TOPS_03"), packets);
}

}  // namespace veltor::test
