// Request round trips through the control plane, as a shell's request travels: local REQ client ->
// requester -> router front end -> dispatcher -> back end -> responder -> executor -> handler and back.
// All in one process on ipc endpoints, with CURVE on (certificates made here) and off. Reports round
// trips per second and the p50 and p99 latency of one round trip.
//
// And the agent's side of a large context's reset (the hub's copy of a context that ran a while: 120 files,
// 40 MB): the time to its answer, which MoveAsideForRemoval makes a rename, and the removal behind it. The
// re-import that resets the context aims at its log view within 15 s of the operator's YES; the answer must
// take a small part of that whatever the context holds.

#include <benchmark/benchmark.h>
#include <czmq.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "cplane/NodeFramework.h"
#include "cplane/TreeRemoval.h"
#include "cplane/router/RouterExecThread.h"
#include "cplane/thr_cp_hub.h"
#include "idl/ReqClient.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace {

using veltor::bench::Scratch;

void Cert(const std::string& dir, const std::string& name, const std::map<std::string, std::string>& meta,
          bool authorize) {
  zcert_t* cert = zcert_new();
  for (const auto& [k, v] : meta) zcert_set_meta(cert, k.c_str(), "%s", v.c_str());
  const std::string path = dir + "/" + name + ".cert";
  zcert_save(cert, path.c_str());
  if (authorize) zcert_save_public(cert, (dir + "/client_certs/" + name + ".cert").c_str());
  zcert_destroy(&cert);
}

// A running domain of one router and one node "bench0" whose HELLO handler answers at once. Its threads
// serve until the process ends.
struct Domain {
  std::string requestEndpoint;

  explicit Domain(bool curve) {
    const std::string dir = Scratch().path() + (curve ? "/curve" : "/plain");
    std::filesystem::create_directories(dir + "/client_certs");
    const std::string fe = "ipc://" + dir + "/fe", be = "ipc://" + dir + "/be";
    Cert(dir, "domain0", {{"domain-frontend", fe}, {"domain-backend", be}}, false);
    Cert(dir, "router0", {{"node-id", "router0"}}, true);
    Cert(dir, "bench0", {{"node-id", "bench0"}}, true);
    const std::string domainCert = curve ? dir + "/domain0.cert" : "";
    const std::string config = dir + "/domain.xml";
    std::FILE* f = std::fopen(config.c_str(), "w");
    std::fputs("<ZYDASurgeConfig/>\n", f);
    std::fclose(f);
    // The executor starts once the dispatcher is bound, as in the router.
    auto bound = std::make_shared<std::promise<bool>>();
    std::thread(CHubDispatcherThread("router0", fe, be, domainCert, dir + "/client_certs",
                                     [bound](bool ok) { bound->set_value(ok); }))
        .detach();
    if (!bound->get_future().get()) throw std::runtime_error("the bench router did not bind");
    std::thread(CRouterExecThread("router0", be, curve ? dir + "/router0.cert" : "", dir + "/domain0.cert", config,
                                  true))
        .detach();
    NodeFrameworkOptions o;
    o.nodeId = "bench0";
    o.configFile = config;
    o.requestEndpoint = requestEndpoint = "ipc://" + dir + "/lq";
    o.executorEndpoint = "ipc://" + dir + "/lr";
    o.frontendEndpoint = fe;
    o.backendEndpoint = be;
    o.nodeCertFile = curve ? dir + "/bench0.cert" : "";
    o.domainCertFile = dir + "/domain0.cert";
    o.installHandlers = [](DomainHandlerTable& table) {
      table[VRP::Message_Command_HELLO_REQUEST] = [](const VRP::Message&, const task_context_t& c) {
        VRP::Message reply;
        reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
        reply.mutable_hello_response()->set_node_id(c.nodeId);
        return reply;
      };
    };
    std::thread([o]() { RunNodeFramework(o); }).detach();
  }
};

Domain& GetDomain(bool curve) {
  static std::map<bool, std::unique_ptr<Domain>> domains;
  auto& d = domains[curve];
  if (!d) d = std::make_unique<Domain>(curve);
  return *d;
}

void BM_RoundTrip(benchmark::State& state) {
  const bool curve = state.range(0) != 0;
  Domain& domain = GetDomain(curve);
  VRP::CZmqContext context;
  VRP::CReqClient client(context.get(), domain.requestEndpoint, 0);
  VRP::Message request;
  request.set_command(VRP::Message_Command_HELLO_REQUEST);
  request.mutable_hello_request()->set_station_id("bench");
  request.set_destination_node("bench0");
  VRP::Message reply;
  // Until the node has registered, the router answers for it.
  for (int i = 0; i < 200; ++i) {
    client.Exchange(request, reply, 15);
    if (reply.command() == VRP::Message_Command_HELLO_RESPONSE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (reply.command() != VRP::Message_Command_HELLO_RESPONSE) {
    state.SkipWithError("the node never answered");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client.Exchange(request, reply, 15);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_RoundTrip)->ArgName("curve")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_LargeContextReset(benchmark::State& state) {
  namespace fs = std::filesystem;
  const std::string node = Scratch().path() + "/reset/hub0";
  const std::string root = node + "/context_main";
  const std::string block(350 * 1024, 'x');
  std::vector<double> removalMs;
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(root + "/meters");
    for (int i = 0; i < 120; ++i) {
      FILE* f = std::fopen((root + "/meters/slice-" + std::to_string(i) + ".dat").c_str(), "wb");
      if (f == nullptr || std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
        if (f != nullptr) std::fclose(f);
        state.SkipWithError("cannot write the context's files");
        return;
      }
      std::fclose(f);
    }
    state.ResumeTiming();
    // The reset's answer: the tree aside and an empty one in its place.
    const auto remove = veltor::cplane::MoveAsideForRemoval({root}, "[BENCH] ");
    fs::create_directories(root + "/meters");
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    remove();
    const auto left = [&node]() {
      for (const auto& e : fs::directory_iterator(node))
        if (veltor::cplane::IsMovedAsideName(e.path().filename().string())) return true;
      return false;
    };
    while (left()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    removalMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    fs::remove_all(root);
    state.ResumeTiming();
  }
  std::sort(removalMs.begin(), removalMs.end());
  if (!removalMs.empty()) state.counters["removal_p50_ms"] = removalMs[removalMs.size() / 2];
}
BENCHMARK(BM_LargeContextReset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The router logs every message it routes at INFO; measure the messaging, not the log formatting.
  SURGELOG.SetPriorityLevel(VeltLogger::ERROR);
  zsys_handler_set(nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  // The domain's threads serve for the life of the process, so no exit handler may wait for them.
  std::error_code ec;
  std::filesystem::remove_all(Scratch().path(), ec);
  std::_Exit(0);
}
