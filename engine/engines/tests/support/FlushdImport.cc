#include "engine/engines/tests/support/FlushdImport.h"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace veltor::test
