// Request rate of the query daemon's request path: HELLO round trips through the load balancer to its
// request workers, with 64 clients on REQ sockets over ipc, as the daemon runs them (front end, back end,
// workers and proxy in this process). Logging is held at WARN, so the figure is the proxy's and the
// workers', not the log file's.

#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "hub/vrpd/QueryTable.h"
#include "hub/vrpd/RequestPath.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace {

using veltor::bench::Scratch;

constexpr int kClients = 64;
constexpr int kRoundTripsPerClient = 200;

void HelloRoundTrips(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const int workers = static_cast<int>(state.range(0));
  const std::string config = Scratch().path() + "/vrpd-bench.xml";
  std::ofstream(config) << "<ZYDASurgeConfig><Server><ParallelQueries>false</ParallelQueries></Server>"
                           "</ZYDASurgeConfig>\n";
  const std::string endpoint = "ipc://" + Scratch().path() + "/vrpd-bench-" + std::to_string(workers);
  const CQueryTable table;

  VRP::CZmqContext ctx;
  CRequestPath path(ctx.get());
  if (!path.Bind(endpoint)) return state.SkipWithError("bind failed");
  path.StartWorkers(workers, config, 1, table);
  const int stop = eventfd(0, EFD_CLOEXEC);
  std::thread proxy([&] { path.Run(stop); });

  std::vector<VRP::CZmqSocket> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(ctx.get(), ZMQ_REQ);
    clients.back().SetOption(ZMQ_LINGER, 0);
    clients.back().Connect(endpoint.c_str());
  }
  VRP::Message hello;
  hello.set_command(VRP::Message::HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("bench");

  for (auto _ : state) {
    std::vector<std::thread> running;
    for (int c = 0; c < kClients; ++c) {
      running.emplace_back([&, c] {
        VRP::Message reply;
        for (int i = 0; i < kRoundTripsPerClient; ++i) {
          VRP::Send(clients[c].get(), hello);
          VRP::Recv(clients[c].get(), reply);
        }
      });
    }
    for (std::thread& t : running) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kClients * kRoundTripsPerClient);

  const uint64_t one = 1;
  if (write(stop, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) state.SkipWithError("stop failed");
  proxy.join();
  clients.clear();
  path.Stop();
  close(stop);
}
BENCHMARK(HelloRoundTrips)->ArgName("workers")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
