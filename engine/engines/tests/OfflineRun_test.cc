// The built engine in the run mode "offline" on a context tree of the test's own: the node agent and the
// hub's flush daemon are stand-ins (an agent that says the context runs on hub0 and names the flush
// endpoint, a PULL socket that keeps every frame). The engine imports a capture of real clients, flushes it
// and exits 0 by itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/EngineGlobals.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "sdk/host/PlugInContext.h"
#include "sdk/host/PlugInManager.h"

namespace {

using veltor::test::CommandOutput;

// The agent's answers: the context runs everywhere, and its flush endpoint is the stand-in hub's.
std::optional<VRP::Message> Answer(const VRP::Message& request, const std::string& flushEndpoint) {
  VRP::Message reply;
  switch (request.command()) {
    case VRP::Message::CONTEXT_INFO_REQUEST: {
      reply.set_command(VRP::Message::CONTEXT_INFO_RESPONSE);
      auto* item = reply.mutable_context_info_response()->add_items();
      item->set_context_name(request.context_info_request().context_name());
      item->set_initialized(true);
      item->set_running(true);
      return reply;
    }
    case VRP::Message::CONTEXT_CONFIG_REQUEST:
      reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
      reply.mutable_context_config_response()->set_context_name(request.context_config_request().context_name());
      reply.mutable_context_config_response()->add_endpoints_flush(flushEndpoint);
      return reply;
    default:
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_error_message("not served by the stand-in agent");
      return reply;
  }
}

TEST(OfflineRun, TheEngineImportsMetersFlushesAndEndsByItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
  if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  veltor::test::ContextTree tree;
  mkdir(tree.Path("conf").c_str(), 0755);
  tree.Set("App/User", "root.root");  // the scratch tree is the test's (root's) alone
  tree.Set("App/PluginsLibDirectory", VELTOR_BIN_DIR "/../plugins");
  tree.Set("App/PluginsDataDirectory", VELTOR_BIN_DIR "/../plugins/data");
  tree.Set("App/PluginsConfDirectory", tree.Path("conf"));
  tree.Set("App/VeltorMode", "standard");
  tree.Set("StatsEngine/SQLInsertThresholdMSecs", "60000");
  tree.Set("Logging/Loglevel", "INFO");
  veltor::test::MakeContextDb(tree.configDB);
  {
    // The plug-ins register their groups the first time a context loads them.
    ASSERT_TRUE(InitSurgeLogger(tree.Path("register.log").c_str(), VeltLogger::INFO));
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 0);
    UninitSurgeLogger();
  }
  veltor::test::ActivateGroups(tree.configDB);
  const std::string pcap = tree.Path("clients.pcap");
  veltor::test::RecordClients(pcap);

  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent",
                                    [&](const VRP::Message& r) { return Answer(r, hub.endpoint()); });

  const veltor::test::RunResult run =
      veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  // CLOSE_ENGINE is the engine's last message; wait for it (the socket delivers in the background).
  std::vector<FLUSHER::Message> messages;
  auto closed = [&] {
    messages.clear();
    for (const std::string& frame : hub.Frames()) {
      FLUSHER::Message m;
      if (m.ParseFromString(frame)) messages.push_back(m);
    }
    return !messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE;
  };
  for (size_t n = 1; !closed() && hub.WaitFor(n, std::chrono::seconds(30)); n = hub.Frames().size() + 1) {
  }
  ASSERT_TRUE(closed()) << tree.Log();
  EXPECT_EQ(messages.front().command(), FLUSHER::Message::OPEN_ENGINE);
  int engineFlushes = 0;
  for (const FLUSHER::Message& m : messages) engineFlushes += m.command() == FLUSHER::Message::END_ENGINE_FLUSH;
  EXPECT_GE(engineFlushes, 1);
  const veltor::test::HostBuckets flushed = veltor::test::FlushedHosts(messages);
  EXPECT_EQ(flushed, veltor::test::TsharkBuckets(pcap));
  EXPECT_EQ(veltor::test::Totals(flushed), veltor::test::TsharkEndpoints(pcap));
  EXPECT_NE(tree.Log().find("PCAP Import Success"), std::string::npos);
}

}  // namespace
