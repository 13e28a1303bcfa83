// A queue-mode layer thread on its queue: the capacity an engine's open asks for reaches the queue through the
// producer's pushes, never from the layer thread itself.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hub/flushd/LayerThread.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {
namespace {

CFrameBlock* OpenEngineBlock(const std::string& mode) {
  FLUSHER::Message open;
  open.set_command(FLUSHER::Message::OPEN_ENGINE);
  open.set_probe_id("probe0");
  open.mutable_open_engine()->set_engine_id(0);
  open.mutable_open_engine()->set_run_mode(mode);
  auto* block = new CFrameBlock;
  block->Add(open);
  return block;
}

TEST(LayerQueue, TheCapacityAnOpenEngineAsksForAppliesAtTheProducersNextPush) {
  HubTree tree;
  // 1024 messages are 4 blocks of 256.
  tree.Set("StatsEngine/OfflineAnalysisQueueSize", "1024");
  tree.Write();
  struct Case {
    const char* mode;
    bool bounded;
  };
  for (const Case& c : {Case{"offline", true}, Case{"online_afpacket", false}}) {
    SCOPED_TRACE(c.mode);
    LayerQueue queue;
    const std::ptrdiff_t unbounded = queue.capacity();
    {
      CLayerThread layer("probe0", 0, "fe-f", 0, &queue, tree.config);
      std::thread run([&layer] { layer(); });
      queue.push(OpenEngineBlock(c.mode));
      queue.push(nullptr);
      run.join();
    }
    // The layer thread has handled the open and ended: it asked, and left the bound alone.
    EXPECT_EQ(queue.capacity(), unbounded);

    std::vector<CFrameBlock*> pushed;
    pushed.push_back(new CFrameBlock);
    queue.push(pushed.back());
    EXPECT_EQ(queue.capacity(), c.bounded ? 4 : unbounded);
    // The bound is in force: nothing drains the queue now.
    for (int i = 0; i < 4; ++i) {
      auto* block = new CFrameBlock;
      if (!queue.try_push(block)) {
        delete block;
        break;
      }
      pushed.push_back(block);
    }
    EXPECT_EQ(pushed.size(), c.bounded ? 4u : 5u);
    for (CFrameBlock* block = nullptr; queue.try_pop(block);) delete block;
  }
}

}  // namespace
}  // namespace veltor::test
