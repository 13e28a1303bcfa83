// Messaging rates of the framing: FLUSHER records pushed engine-to-hub over PUSH/PULL (ipc and tcp
// loopback) at the sizes a counter-group flush produces, and VRP request/reply round trips over ipc.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <filesystem>
#include <string>
#include <thread>

#include "idl/FlusherFraming.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace {

// A scratch directory for ipc endpoints, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/veltor-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

const ScratchDir& Scratch() {
  static ScratchDir dir;
  return dir;
}

std::string Endpoint(bool tcp, const char* name) {
  return tcp ? std::string("tcp://127.0.0.1:*") : "ipc://" + Scratch().path() + "/" + name;
}

// One closed bucket of one IPv4 key with `meters` values, as a counter group's traffic batch sends it:
// byte counters in the thousands to millions, packet and flow counters smaller.
FLUSHER::Message CounterRecord(int meters, int i) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::CG_FLUSH);
  m.set_probe_id("probe-01");
  FLUSHER::CGFlush* r = m.mutable_cg_flush();
  r->set_timestamp(1700000000 + 60 * (i % 5));
  char key[16];
  snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", 10, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  r->set_key(key);
  for (int v = 0; v < meters; ++v) r->add_values(v % 3 == 0 ? 1500LL * (i % 977 + 1) : v % 3 == 1 ? i % 113 : 1);
  return m;
}

// Records pushed per second with a receiver that parses each one, as the flush daemon does. Arguments:
// transport (0 ipc, 1 tcp), meters per record.
void BM_FlusherPush(benchmark::State& state) {
  const bool tcp = state.range(0) == 1;
  const int meters = static_cast<int>(state.range(1));
  VRP::CZmqContext ctx;
  VRP::CZmqSocket pull(ctx.get(), ZMQ_PULL);
  pull.Bind(Endpoint(tcp, "flush").c_str());
  VRP::CZmqSocket push(ctx.get(), ZMQ_PUSH);
  push.Connect(pull.LastEndpoint().c_str());

  std::thread receiver([&] {
    FLUSHER::Message m;
    for (;;) {
      FLUSHER::Recv(pull.get(), m);
      if (m.command() == FLUSHER::Message::NOOP) return;
    }
  });

  std::vector<FLUSHER::Message> records;
  for (int i = 0; i < 256; ++i) records.push_back(CounterRecord(meters, i));
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const FLUSHER::Message& r = records[i++ & 255];
    FLUSHER::Send(push.get(), r);
    bytes += r.GetCachedSize();
  }
  FLUSHER::Message stop;
  stop.set_command(FLUSHER::Message::NOOP);
  stop.set_probe_id("probe-01");
  FLUSHER::Send(push.get(), stop);
  receiver.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["record_bytes"] = static_cast<double>(records[0].ByteSizeLong());
}
BENCHMARK(BM_FlusherPush)->ArgNames({"tcp", "meters"})->ArgsProduct({{0, 1}, {4, 16, 32}})->UseRealTime();

// Request/reply round trips per second between a REQ client and a ROUTER server thread over ipc: labels
// split off and put back, hello request and response parsed and serialized at both ends.
void BM_VrpRoundTrip(benchmark::State& state) {
  VRP::CZmqContext ctx;
  VRP::CZmqSocket router(ctx.get(), ZMQ_ROUTER);
  router.Bind(Endpoint(false, "vrp").c_str());
  VRP::CZmqSocket req(ctx.get(), ZMQ_REQ);
  req.Connect(router.LastEndpoint().c_str());

  std::thread server([&] {
    VRP::Message request;
    VRP::Message reply;
    reply.set_command(VRP::Message::HELLO_RESPONSE);
    reply.mutable_hello_response()->set_node_id("hub0");
    std::vector<std::string> labels;
    for (;;) {
      labels.clear();
      VRP::RecvWithLabel(router.get(), request, labels);
      reply.mutable_hello_response()->set_station_id(request.hello_request().station_id());
      VRP::SendWithLabel(router.get(), reply, labels);
      if (request.hello_request().station_id() == "stop") return;
    }
  });

  VRP::Message hello;
  hello.set_command(VRP::Message::HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("commandline tool");
  VRP::Message reply;
  for (auto _ : state) {
    VRP::Send(req.get(), hello);
    VRP::RecvWithTimeout(req.get(), reply, 10);
  }
  hello.mutable_hello_request()->set_station_id("stop");
  VRP::Send(req.get(), hello);
  VRP::Recv(req.get(), reply);
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VrpRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
