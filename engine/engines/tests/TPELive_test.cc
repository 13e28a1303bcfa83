#include "engine/engines/TPELive.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/capture/LiveStop.h"
#include "engine/capture/tests/support/CaptureFixture.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

using veltor::test::CaptureContext;
using veltor::test::ReadFile;
using veltor::test::ThrownText;
using veltor::test::WriteFile;

std::unique_ptr<IMeterBackend> NoBackend(const std::string&, const std::string&, CPMSQueue*) {
  throw std::logic_error("a back end was built");
}

// A capture context that also has what the metronome reads.
struct LiveContext : CaptureContext {
  explicit LiveContext(const std::map<std::string, std::string>& tuning = {}) : CaptureContext(tuning) {
    std::string xml = ReadFile(configPath());
    xml.insert(xml.rfind("</ZYDASurgeConfig>"),
               " <Ring><SysStatsUpdateSecs>1</SysStatsUpdateSecs><BaseDiskname></BaseDiskname></Ring>\n");
    WriteFile(configPath(), xml);
    ASSERT_LOG = InitSurgeLogger(path("engine.log").c_str(), VeltLogger::DEBUG);
  }
  ~LiveContext() { UninitSurgeLogger(); }
  bool ASSERT_LOG;
};

TEST(TPELive, MoreBackEndsThanSlotsAreRefusedBeforeAnythingIsBuilt) {
  LiveContext ctx;
  // No capture device is opened, no profile read: the refusal comes first.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] {
              CTPEOnlinePcap<veltor::alertpipe::CPipeAlert>(ctx.configPath(), 9, "online_libpcap", NoBackend);
            }),
            "CTPEFullBlown: nBackends > MAX_QBACKENDS");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { CTPEOnlineInstant(ctx.configPath(), 9, NoBackend); }),
            "CTPEFullBlown: nBackends > MAX_QBACKENDS");
  const std::string log = ReadFile(ctx.path("engine.log"));
  EXPECT_NE(log.find("FATAL [ONLINE] CTPEFullBlown: nBackends 9 >  MAX_QBACKENDS 8"), std::string::npos) << log;
  EXPECT_NE(log.find("FATAL [INSTANT] CTPEFullBlown: nBackends 9 >  MAX_QBACKENDS 8"), std::string::npos);
}

TEST(TPELive, InstantEngineQueuesTakeTheirCapacities) {
  veltor::test::ProfileRow row;
  row.adapter = "x0";
  {
    LiveContext ctx;
    ctx.AddProfile(row);
    CTPEOnlineInstant engine(ctx.configPath(), 2, NoBackend);
    EXPECT_EQ(engine.Analysis(0).capacity(), 200000);
    EXPECT_EQ(engine.Analysis(1).capacity(), 200000);
    EXPECT_NE(engine.Analysis(2).capacity(), 200000);  // unused
    EXPECT_EQ(engine.Feedback().capacity(), 150000);  // bounded like the full-blown engines'
  }
  LiveContext ctx({{"AnalysisQueueCapacity", "700"}, {"FeedbackQueueCapacity", "900"}});
  ctx.AddProfile(row);
  CTPEOnlineInstant engine(ctx.configPath(), 1, NoBackend);
  EXPECT_EQ(engine.Analysis(0).capacity(), 700);
  EXPECT_EQ(engine.Feedback().capacity(), 900);
}

// The pipe's stage lists as its worker groups hold them, per TCPReassFilters, with two pipelines; and the
// stop: both inputs end, and every back end gets exactly one "End of pipeline", after everything else.
TEST(PipeOnlineQueue, StageListsPerShardCountAndOneEndAfterEveryPipeline) {
  const std::vector<std::string> head = {"Instant", "IPReass", "IPTrack-00-00"};
  const std::vector<std::string> tail = {"BRDCAST", "GPU",    "GCU", "FBQ",         "MMON",   "STID",
                                         "KSET",    "RSET",   "DYNC", "CROSS",      "ro",     "fm",
                                         "RingDispose", "CARDNL", "SPONGE", "MSGOUTQ", "RINGQ", "Janitor"};
  const struct {
    int shards;
    std::vector<std::string> middle;
  } cases[] = {
      {0, {}},
      {1, {"BRDCAST", "TCPReass-00-00", "TCPInline-00-00"}},
      {2, {"BRDCAST", "TCPReass-01-00", "BRDCAST", "TCPReass-01-01", "TCPInline-01-00", "TCPInline-01-01"}},
  };
  veltor::engines::RegisterSlabStatsEngines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shards);
    LiveContext ctx({{"TCPReassFilters", std::to_string(c.shards)}, {"InflightTokens", "2"}});
    for (const char* adapter : {"x0", "x1"}) {
      veltor::test::ProfileRow row;
      row.adapter = adapter;
      ctx.AddProfile(row);
    }
    CPMSQueue feedback, analysis[2];
    for (CPMSQueue& q : analysis) q.set_capacity(50000);
    veltor::packetpipe::CPipeOnlineInstant pipe(ctx.configPath(), &feedback, 2, analysis);
    ASSERT_EQ(pipe.HeadCount(), 2u);
    std::thread thread([copy = pipe]() mutable { copy(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pipe.StageLists().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    veltor::packetpipe::RequestLiveStop();
    thread.join();
    veltor::packetpipe::ClearLiveStop();

    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(pipe.StageLists(), (std::vector<std::vector<std::string>>{expected, expected}));
    for (CPMSQueue& q : analysis) {
      int ends = 0;
      bool endLast = false;
      PMS_BASE* rec = nullptr;
      while (q.try_pop(rec)) {
        endLast = rec->msgtype == PM_PIPE_SHUTDOWN;
        ends += endLast;
        FreePMS(rec);
      }
      EXPECT_EQ(ends, 1);
      EXPECT_TRUE(endLast);
    }
  }
}

}  // namespace

// The first termination signal only asks for the orderly stop; the second ends the process at once with
// 128 + its number, whichever of the two signals each one is.
TEST(LiveStop, TheFirstSignalAsksAndTheSecondExitsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [first, second] : {std::pair{SIGTERM, SIGTERM}, std::pair{SIGINT, SIGTERM},
                                      std::pair{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    EXPECT_EXIT(
        {
          veltor::packetpipe::ClearLiveStop();
          veltor::packetpipe::InstallLiveStopHandlers();
          raise(first);
          if (!veltor::packetpipe::LiveStopRequested()) _exit(1);
          fprintf(stderr, "stop asked, still running\n");
          raise(second);
          _exit(2);
        },
        testing::ExitedWithCode(128 + second), "stop asked, still running");
  }
}
