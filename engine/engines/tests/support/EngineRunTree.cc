#include "engine/engines/tests/support/EngineRunTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/SurgeLog.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::test {

std::optional<VRP::Message> AgentAnswer(const VRP::Message& request, const std::vector<std::string>& flushEndpoints) {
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
      for (const std::string& e : flushEndpoints) reply.mutable_context_config_response()->add_endpoints_flush(e);
      return reply;
    default:
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_error_message("not served by the stand-in agent");
      return reply;
  }
}

void PrepareMeteringTree(ContextTree& tree) {
  mkdir(tree.Path("conf").c_str(), 0755);
  tree.Set("App/User", "root.root");  // the scratch tree is the test's (root's) alone
  tree.Set("App/PluginsLibDirectory", VELTOR_BIN_DIR "/../plugins");
  tree.Set("App/PluginsDataDirectory", VELTOR_BIN_DIR "/../plugins/data");
  tree.Set("App/PluginsConfDirectory", tree.Path("conf"));
  tree.Set("App/VeltorMode", "standard");
  tree.Set("StatsEngine/SQLInsertThresholdMSecs", "60000");
  tree.Set("Tuning/SpongeWindow", "0");
  tree.Set("Logging/Loglevel", "INFO");
  MakeContextDb(tree.configDB);
  {
    // The plug-ins register their groups the first time a context loads them.
    ASSERT_TRUE(InitSurgeLogger(tree.Path("register.log").c_str(), VeltLogger::INFO));
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 0);
    UninitSurgeLogger();
  }
  ActivateGroups(tree.configDB);
}

std::vector<FLUSHER::Message> FramesUntilClosed(CStandInHub& hub, const std::string& log) {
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
  EXPECT_TRUE(closed()) << log;
  return messages;
}

}  // namespace veltor::test
