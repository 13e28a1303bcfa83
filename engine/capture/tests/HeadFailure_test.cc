// A capture head that throws while it fills a slab, on several workers in front of the stages that wait for
// every slab taken before theirs (sponge, output): its input ends with that slab, the back end gets its one
// "End of pipeline", every slab comes back and the failure is kept for the engine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/InstantFrame.h"
#include "engine/capture/LiveCaptureHead.h"
#include "engine/capture/tests/support/CaptureFixture.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/WorkerGroup.h"

namespace vp = veltor::packetpipe;
using namespace veltor::test;

namespace {

// Puts `perSlab` copies of the instant frame in each slab and throws in the middle of slab `failAt`.
class FailingHead final : public vp::CLiveCaptureHead {
 public:
  FailingHead(const std::string& config, CPMSQueueArray* frontEnd, int failAt, int perSlab)
      : CLiveCaptureHead(config, 0, frontEnd), m_failAt(failAt), m_perSlab(perSlab) {
    vp::ReadSlabSettings(config, "Test : ", 4, m_profile);
    CreateSlabs("failing", -1);
  }
  const char* name() const override { return "FAILING"; }
  vp::CPipeContext* Process(vp::CPipeContext& slab) override { return Fill(&slab); }
  void* operator()(void* item) override { return Fill(static_cast<vp::CPipeContext*>(item)); }

  std::atomic<int> datagrams{0};

 private:
  vp::CPipeContext* Fill(vp::CPipeContext* given) {
    if (InputEnded()) return nullptr;
    vp::CPipeContext& slab = SlabFor(given);
    const bool fails = ++m_calls == m_failAt;
    for (int i = 0; i < m_perSlab; ++i) {
      if (fails && i == m_perSlab / 2) throw std::runtime_error("capture fault");
      auto* frame = const_cast<uint8_t*>(vp::InstantFrame().data());
      if (BuildDatagram(slab, 1, 0, 0, frame, vp::kInstantFrameLength, vp::kInstantFrameLength, 1000, 0, false))
        ++datagrams;
    }
    return HandOn(slab);
  }

  int m_failAt, m_perSlab;
  int m_calls = 0;
};

// Fails the test run loudly instead of hanging it when the pipeline never ends.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock lock(m_mutex);
          if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
            fprintf(stderr, "the pipeline did not end within %lld s\n", static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

TEST(HeadFailure, AHeadThatThrowsEndsItsInputWithTheSlabItHeld) {
  struct Case {
    int failAt;
    int workers;
  };
  for (const Case c : {Case{1, 4}, Case{9, 4}, Case{9, 1}}) {
    SCOPED_TRACE("fails in slab " + std::to_string(c.failAt) + " on " + std::to_string(c.workers) + " workers");
    CaptureContext ctx({{"InflightTokens", "4"}, {"GrainSize", "16"}});
    TempDir logDir;
    LogCapture log(logDir / "engine.log");
    CPMSQueueArray frontEnd(1);
    CAnalysisQueues analysis(1, 100000);
    FailingHead head(ctx.configPath(), &frontEnd, c.failAt, 8);
    vp::CFilterMsgSponge sponge(60);
    vp::CFilterMsgOutput output(1, analysis.Queues(), 0);
    vp::CFilterJanitor janitor;
    std::atomic<int> ends{0};
    std::thread backEnd([&] {
      for (;;) {
        PMS_BASE* rec = nullptr;
        analysis[0].pop(rec);
        const bool end = rec->msgtype == PM_PIPE_SHUTDOWN;
        FreePMS(rec);
        if (end) break;
      }
      ++ends;
    });
    newpipe::worker_group group;
    for (newpipe::filter* stage : std::initializer_list<newpipe::filter*>{&head, &sponge, &output, &janitor})
      group.add_filter(*stage);
    {
      Watchdog watchdog(std::chrono::seconds(120));
      group.run(c.workers);
      backEnd.join();
    }
    EXPECT_EQ(ends.load(), 1);
    EXPECT_FALSE(output.EndInputsLeft());
    EXPECT_EQ(group.faults().stage_exceptions.load(), 1u);
    EXPECT_TRUE(head.Failed());
    EXPECT_EQ(head.FailureText(), "capture fault");
    EXPECT_EQ(head.datagrams.load(), (c.failAt - 1) * 8 + 4);
    for (size_t i = 0; i < head.Slabs()->size(); ++i) EXPECT_TRUE((*head.Slabs())[i].IsFree()) << "slab " << i;
    EXPECT_EQ(head.Slabs()->SlabsBeforeOutput(), 0);
    EXPECT_TRUE(log.Has("Capture input 0 : capture fault; ending the input"));
  }
}

}  // namespace
