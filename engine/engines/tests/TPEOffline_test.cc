/*
 * Checks how CTPEOffline is built from a config file, an input path, a back-end count and a mode,
 * with no meter-pipe thread started. The fixture opens a real log in a scratch directory and each
 * test writes its own tuning elements, then calls Make, which hands the engine a factory that
 * throws if it is used. The tests read queue capacities and back ends through the engine's
 * accessors, the order of refusals through the exceptions, and the release of queued records
 * through the engine's destruction.
 */
#include "engine/engines/TPEOffline.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pipeline/MsgOutputStages.h"

namespace {

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::ThrownText;
using veltor::test::WriteFile;

// Back ends are built on the meter-pipe threads only; these tests never start them.
std::unique_ptr<IMeterBackend> NoBackend(const std::string&, const std::string&, CPMSQueue*) {
  throw std::logic_error("a back end was built");
}

class TPEOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = dir / "veltorProbeConfig.xml";
    ASSERT_TRUE(InitSurgeLogger((dir / "engine.log").c_str(), VeltLogger::DEBUG));
  }
  void TearDown() override { UninitSurgeLogger(); }
  // Must run before Make, which passes on only the path. The tuning text goes in as raw XML
  // elements; an empty string leaves the Tuning element without children, which the tests use to
  // see the defaults.
  void WriteConfig(const std::string& tuning) {
    WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + dir.path() + "</DBRoot></App><Tuning>" + tuning +
                          "</Tuning></ZYDASurgeConfig>\n");
  }
  std::unique_ptr<CTPEOffline> Make(int backends, const std::string& input = "/caps/a.pcap",
                                    const std::string& mode = "offline") {
    return std::make_unique<CTPEOffline>(config, input, backends, mode == "offlineoverlay", mode, NoBackend);
  }

  TempDir dir;
  std::string config;
};

TEST_F(TPEOfflineTest, BuildsOneMeterPipePerBackEndWithTheConfiguredQueues) {
  // The analysis capacity counts records, which travel packed: the queues take the batches they fill.
  auto packed = [](std::ptrdiff_t records) {
    using veltor::packetpipe::CFilterMsgOutput;
    // Turns a record count into the queue capacity to expect, so 500 in the config is compared
    // with packed(500) and not with 500 itself.
    return CFilterMsgOutput::PackedCapacity(records, CFilterMsgOutput::kPackBytes);
  };
  WriteConfig("<AnalysisQueueCapacity>500</AnalysisQueueCapacity><FeedbackQueueCapacity>700</FeedbackQueueCapacity>");
  for (const char* mode : {"offline", "offlineoverlay"}) {
    auto engine = Make(3, "/caps", mode);
    ASSERT_EQ(engine->BackendCount(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(engine->Backend(i)->Name(), std::to_string(i));
      EXPECT_EQ(engine->Backend(i)->Analysis(), &engine->Analysis(i));
      EXPECT_EQ(engine->Backend(i)->Overlay(), std::string(mode) == "offlineoverlay");
      EXPECT_EQ(engine->Analysis(i).capacity(), packed(500));
    }
    EXPECT_EQ(engine->Backend(3), nullptr);
    EXPECT_NE(engine->Analysis(3).capacity(), packed(500));  // the unused queue is left alone
    // The feedback capacity is compared unconverted, unlike the analysis one.
    EXPECT_EQ(engine->Feedback().capacity(), 700);
  }
  WriteConfig("");
  auto defaults = Make(4);
  EXPECT_EQ(defaults->Backend(3)->Name(), "3");
  EXPECT_EQ(defaults->Analysis(0).capacity(), packed(100000));
  EXPECT_EQ(defaults->Feedback().capacity(), 100000);
}

TEST_F(TPEOfflineTest, RefusesBeforeBuildingAnything) {
  // A capacity that cannot be used would fail the building: each refusal must come first.
  WriteConfig("<AnalysisQueueCapacity>0</AnalysisQueueCapacity>");
  // Two things are wrong here, five back ends and a capacity of 0; the text shows that the count
  // is judged first.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Make(5); }), "CTPEOffline: nBackends > MAX_QBACKENDS");
  EXPECT_NE(ReadFile(dir / "engine.log").find("FATAL [OFFLINE] CTPEOffline: nBackends 5 >  MAX_QBACKENDS 4"),
            std::string::npos);
  EXPECT_EQ(ThrownText<std::domain_error>([&] { Make(2, ""); }),
            "Unable to create offline engine. No input file specified");
  // With a valid count and input, the capacity of 0 is the one fault left, and the error has to
  // name its setting.
  EXPECT_NE(ThrownText<std::invalid_argument>([&] { Make(2); }).find("AnalysisQueueCapacity"), std::string::npos);
}

TEST_F(TPEOfflineTest, RecordsLeftInTheFeedbackQueueAreFreed) {
  WriteConfig("");
  auto engine = Make(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PMSTryPush(engine->Feedback(), NewPMS_PIPE_SHUTDOWN("x")));
  engine.reset();  // LeakSanitizer reports the records otherwise
}

}  // namespace
