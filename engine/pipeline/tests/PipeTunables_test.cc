/*
 * Checks how pipeline tunables are resolved from an XML configuration and from the database that
 * it names. Two tests write a scratch configuration, construct CPipeTunables from it, then inspect
 * the resulting fields and the captured log. The last test calls the static CPU-list and
 * packet-queue helpers directly with fixed CPU and memory figures, so its results don't depend on
 * the host.
 */
#include "engine/pipeline/PipeTunables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

TEST(PipeTunables, DefaultsWithoutATuningSection) {
  TempDir dir;
  // Must exist before the CPipeTunables below, whose constructor logs the messages checked here.
  LogCapture log(dir / "log");
  WriteFile(dir / "probe.xml", "<ZYDASurgeConfig><App><ConfigDB>" + dir / "none.sqdb" + "</ConfigDB></App></ZYDASurgeConfig>");
  CPipeTunables t(dir / "probe.xml");
  EXPECT_EQ(t.m_spongeWindow, 1);
  EXPECT_EQ(t.m_inflightTokens, 2);
  EXPECT_LE(t.m_pcapQueueCapacity, 10000);
  EXPECT_EQ(t.m_feedbackQueueCapacity, 150000);
  EXPECT_EQ(t.m_tcpReassFilters, 2);
  EXPECT_EQ(t.m_fbqDrainChunk, 500);
  EXPECT_EQ(t.m_batchBufferBytes, 65536);
  EXPECT_TRUE(t.m_cpuNet.empty());
  EXPECT_EQ(t.m_inputFilters, 1);  // the database cannot be read
  EXPECT_TRUE(log.Has("DEPRECATED: **FBQ Chunksize -1 notice:  overriding with value 500 (50MB/cycle)"));
  EXPECT_TRUE(log.Has("Unable to get number of adapters from DB " + dir / "none.sqdb" + " Using 1 Input filter err="));
  EXPECT_GT(t.m_readTime, 0);
}

TEST(PipeTunables, ReadsTheSectionAndCountsActiveCaptureProfiles) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string db = dir / "VELTORCONFIG.SQDB";
  // Status matching ignores case: 'Active' and 'ACTIVE' count and 'Disabled' does not, giving two
  // input filters.
  CommandOutput("sqlite3 '" + db +
                "' \"CREATE TABLE VELTOR_CAPTURE_PROFILES (NAME TEXT, ROWSTATUS TEXT);"
                " INSERT INTO VELTOR_CAPTURE_PROFILES VALUES ('a','Active'),('b','ACTIVE'),('c','Disabled');\"");
  WriteFile(dir / "probe.xml",
            "<ZYDASurgeConfig><App><ConfigDB>" + db +
                "</ConfigDB></App><Tuning><InflightTokens>6</InflightTokens><FBQDrainChunkSize>0</FBQDrainChunkSize>"
                "<BatchBufferBytes>4096</BatchBufferBytes><CoreAffinityNet>0,,0</CoreAffinityNet>"
                "<CoreAffinityRAID>0,99999</CoreAffinityRAID></Tuning></ZYDASurgeConfig>");
  CPipeTunables t(dir / "probe.xml");
  EXPECT_EQ(t.m_inflightTokens, 6);
  // An explicit 0 is kept; only the unset value, -1, is replaced by 500 with a notice.
  EXPECT_EQ(t.m_fbqDrainChunk, 0);
  EXPECT_FALSE(log.Has("DEPRECATED"));
  EXPECT_EQ(t.m_batchBufferBytes, 4096);
  EXPECT_EQ(t.m_inputFilters, 2);
  EXPECT_EQ(t.m_cpuNet, (std::vector<int>{0, 0}));
  // One out-of-range CPU discards the whole list, including the valid 0.
  EXPECT_TRUE(t.m_cpuRaid.empty());
  EXPECT_TRUE(log.Has("Invalid CPU in [RAID]:0,99999 You've only got "));
}

TEST(PipeTunables, CpuListsAndThePacketQueueCheck) {
  // With 16 CPUs, valid numbers are 0 to 15. Blank entries are skipped, but 99, x or -1 empties
  // the list.
  struct Case {
    const char* text;
    std::vector<int> want;
  } cases[] = {{"", {}}, {"1,,3", {1, 3}}, {"0,1,99", {}}, {"2,x", {}}, {"-1", {}}};
  for (const Case& c : cases) EXPECT_EQ(CPipeTunables::ParseCpuList(c.text, 16, "[NET]"), c.want) << c.text;
  const uint64_t eightGiB = 8ull << 30;
  // That is 1500 bytes for each of 100000 x 64, above the 8.59e9 available; 10000 needs only 9.6e8
  // and is kept.
  EXPECT_EQ(CPipeTunables::CheckPacketQueue(100000, 64, eightGiB), 5000);  // needs 9.6e9 bytes
  EXPECT_EQ(CPipeTunables::CheckPacketQueue(10000, 64, eightGiB), 10000);
  EXPECT_EQ(CPipeTunables::CheckPacketQueue(10000, 64, 0), 5000);  // memory unknown
}

}  // namespace
}  // namespace veltor::test
