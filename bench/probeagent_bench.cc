// The probe agent's answer to CONTEXT_INFO with the disk use asked for, which the shells ask at every poll of a
// command and which the agent serves one request at a time, ahead of any start or stop asked meanwhile: a node of
// 1, 5 and 20 contexts in a scratch tree, each with its data tree (a packet store of 40 small files, its run
// state), no engine running, called as the executor calls the handler. The process table walked is the machine's
// own, so the figure moves with what runs beside the benchmark.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "cplane/TaskContext.h"
#include "cplane/probe/probe_tasks.h"
#include "idl/vrp.pb.h"

namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The node's configuration file, with `contexts` contexts under its configuration root.
std::string MakeNode(int contexts) {
  const std::string root = veltor::bench::Scratch().path() + "/node" + std::to_string(contexts);
  const std::string agentConfig = root + "/probe.xml";
  if (fs::exists(agentConfig)) return agentConfig;
  Write(agentConfig, "<ZYDASurgeConfig><Node><ConfigRoot>" + root + "/etc</ConfigRoot></Node></ZYDASurgeConfig>");
  for (int c = 0; c < contexts; ++c) {
    const std::string name = "context_c" + std::to_string(c);
    const std::string data = root + "/data/" + name;
    Write(root + "/etc/probe0/" + name + "/veltorProbeConfig.xml",
          "<ZYDASurgeConfig><App><DBRoot>" + data + "</DBRoot><PidFile>" + data + "/run/veltor.pid</PidFile>" +
              "<RunStateDirectory>" + data + "/run</RunStateDirectory></App></ZYDASurgeConfig>");
    fs::create_directories(data + "/config");
    for (int f = 0; f < 40; ++f) Write(data + "/caps/ring" + std::to_string(f), std::string(4096, 'x'));
    Write(data + "/run/system.stats", std::string(512, 's'));
  }
  return agentConfig;
}

void BM_ProbeInfoContext(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::ERROR);
  task_context_t context;
  context.configFile = MakeNode(static_cast<int>(state.range(0)));
  context.nodeId = "probe0";
  context.logPrefix = "[CFGEXC][probe0]";
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  request.mutable_context_info_request()->set_get_size_on_disk(true);
  for (auto _ : state) {
    const VRP::Message reply = veltor::domain::probe::InfoContext(request, context);
    if (reply.context_info_response().items_size() != state.range(0)) state.SkipWithError("items missing");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeInfoContext)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
