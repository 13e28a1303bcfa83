// veltor_cft: runs a capture file through the engine's front-end packet pipeline and writes every pipeline
// record it produces to a trace file ("config-file cap-file trace-file").

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/ConfigUtils.h"
#include "common/PartialOutput.h"
#include "common/ResourcePerms.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
#include "engine/app/EngineMain.h"
#include "engine/reassembly/LuaFlowScripts.h"
#include "tools/probe/CftTrace.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/ToolChecks.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kUsageStatus = 255;
constexpr int kFailedStatus = 1;

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG), which is said, instead of killing the run unseen.
  signal(SIGXFSZ, SIG_IGN);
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
  if (const std::string problem = veltor::packetpipe::ConfigurationProblem(configFile); !problem.empty()) {
    fprintf(stderr, "%s Exception : %s\n", argv[0], problem.c_str());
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
    // The trace is written to a file of the run's own (made as the run-as user) and takes its name only
    // once whole: a run that fails leaves no part of a trace behind.
    const std::string traceFile = argv[3];
    MiscUtils::PartialOutput trace(traceFile);
    if (std::string why; !trace.Open(0666, why))
      throw std::runtime_error("Cannot open trace file " + traceFile + " : " + why);
    veltor::packetpipe::UseLuaFlowScripts();
    veltor::packetpipe::CCftHarness harness(configFile, argv[2], trace.WritePath(), traceFile);
    harness.Run();
    if (!trace.Publish(true))
      throw std::runtime_error("Cannot give the trace its name " + traceFile + " : " + strerror(errno));
  } catch (const std::exception& e) {
    fprintf(stderr, "%s Exception : %s\n", argv[0], e.what());
    return kFailedStatus;
  }
  return 0;
}
