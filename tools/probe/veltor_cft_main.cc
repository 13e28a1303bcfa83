// veltor_cft: runs a capture file through the engine's front-end packet pipeline and writes every pipeline
// record it produces to a trace file ("config-file cap-file trace-file").

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "common/ConfigUtils.h"
#include "common/ResourcePerms.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
#include "engine/app/EngineMain.h"
#include "engine/reassembly/LuaFlowScripts.h"
#include "tools/probe/CftTrace.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kUsageStatus = 255;
constexpr int kFailedStatus = 1;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "Usage : %s config-file cap-file trace-file \n", argv[0]);
    return kUsageStatus;
  }
  // Root on a domain's configuration runs as its account from the start; on root's own it leaves root below
  // for the account the configuration names.
  if (const int status = veltor::packetpipe::ActAsConfigurationAccount(argv[0], argv[1])) return status;
  printf("VELTOR Test Suite : Testing the CFT (Capture File Trace)  Pipeline\n");
  fflush(stdout);
  // A fresh log file per run.
  veltor::packetpipe::OpenToolLog();

  const std::string configFile = argv[1];
  // The probe id and context name come from the path; a path outside a probe tree leaves them empty.
  try {
    if (!SetEngineIdentity(configFile)) g_strConfigFile = configFile;
  } catch (const std::exception& e) {
    fprintf(stderr, "%s Exception : %s\n", argv[0], e.what());
    return kFailedStatus;
  }
  // The flow scripts see the probe, the context and the configuration as in the engine.
  PublishScriptIdentity();
  VELTLOG(INFO) << "[CFT] Configuration " << configFile << " probe " << g_strProbeID << " context " << g_strContextName;
  try {
    const std::string user = veltor::utils::config::GetString(configFile, "//App/User");
    if (CResourcePerms::Root()) {
      printf("Running as root, dropping privileges to : %s\n", user.c_str());
      fflush(stdout);
      errno = 0;
      bool dropped = false;
      std::string why;
      try {
        dropped = CResourcePerms(user).DropPrivileges();
        why = strerror(errno);
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (!dropped) {
        fprintf(stderr, "Failed to drop privileges : %s\n", why.c_str());
        return kUsageStatus;
      }
    }
    veltor::packetpipe::UseLuaFlowScripts();
    veltor::packetpipe::CCftHarness harness(configFile, argv[2], argv[3]);
    harness.Run();
  } catch (const std::exception& e) {
    fprintf(stderr, "%s Exception : %s\n", argv[0], e.what());
    return kFailedStatus;
  }
  return 0;
}
