// Rates of the hub link: FLUSHER messages per second through the multi-homed socket to two hubs on ipc, and
// through a hub's buffer file (append, and replay to a hub).

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zmq.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/FlushBuffer.h"
#include "engine/hublink/MultiHomedSocket.h"
#include "idl/FlusherFraming.h"
#include "idl/ZmqSocket.h"

namespace {

// The multi-homed socket reads its settings and buffer file directory from the context's file: one in
// the scratch directory, holding only that directory.
const std::string& Dir() {
  static const std::string dir = [] {
    const std::string path = veltor::bench::Scratch().path();
    g_strConfigFile = path + "/veltorProbeConfig.xml";
    g_strProbeID = "probe-01";
    std::ofstream(g_strConfigFile) << "<ZYDASurgeConfig><App><RunStateDirectory>" << path
                                   << "</RunStateDirectory></App></ZYDASurgeConfig>\n";
    return path;
  }();
  return dir;
}

// A counter group's traffic batch of about `bytes` serialized bytes: one IPv4 key's closed bucket with
// byte counters in the thousands to millions, packet and flow counters smaller.
FLUSHER::Message CounterBatch(size_t bytes) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::CG_FLUSH);
  m.set_probe_id("probe-01");
  FLUSHER::CGFlush* r = m.mutable_cg_flush();
  r->set_timestamp(1700000000);
  r->set_key("0A.00.01.07");
  for (int v = 0; m.ByteSizeLong() < bytes; ++v) r->add_values(v % 3 == 0 ? 1500LL * (v % 977 + 1) : v % 3 == 1 ? v % 113 : 1);
  return m;
}

// A hub's PULL side that only counts what it receives.
class CountingHub {
 public:
  explicit CountingHub(const std::string& endpoint) : m_socket(m_context.get(), ZMQ_PULL) {
    m_socket.SetOption(ZMQ_LINGER, 0);
    m_socket.SetOption(ZMQ_RCVHWM, 100000);
    m_socket.Bind(endpoint.c_str());
    m_thread = std::thread([this] {
      std::vector<char> buf(FLUSHER::kMaxMessageBytes);
      while (zmq_recv(m_socket.get(), buf.data(), buf.size(), 0) >= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_count >= m_target) m_reached.notify_one();
      }
    });
  }
  ~CountingHub() {
    zmq_ctx_shutdown(m_context.get());
    m_thread.join();
    m_socket.Close();
  }
  // Blocks until `n` messages have come in all.
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_target = n;
    m_reached.wait(lock, [&] { return m_count >= n; });
  }

 private:
  VRP::CZmqContext m_context;
  VRP::CZmqSocket m_socket;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_reached;
  int64_t m_count = 0;
  int64_t m_target = 0;
};

void BM_MultiHomedToTwoHubs(benchmark::State& state) {
  const std::string dir = Dir();
  CountingHub hub0("ipc://" + dir + "/bench-hub0"), hub1("ipc://" + dir + "/bench-hub1");
  CMultiHomedSocket socket("0", "ipc://" + dir + "/bench-stsck.0",
                           {"ipc://" + dir + "/bench-hub0", "ipc://" + dir + "/bench-hub1"});
  std::thread thread(socket);
  std::unique_ptr<VRP::CZmqContext> context = std::make_unique<VRP::CZmqContext>();
  VRP::CZmqSocket engine(context->get(), ZMQ_PUSH);
  engine.Connect(("ipc://" + dir + "/bench-stsck.0").c_str());
  const FLUSHER::Message record = CounterBatch(static_cast<size_t>(state.range(0)));
  const int batch = 1000;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) FLUSHER::Send(engine.get(), record);
    sent += batch;
    hub0.WaitFor(sent);
    hub1.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(record.ByteSizeLong()));
  engine.Close();
  context.reset();
  socket.Stop();
  thread.join();
}
BENCHMARK(BM_MultiHomedToTwoHubs)->Arg(100)->Arg(16384)->UseRealTime();

void BM_BufferAppend(benchmark::State& state) {
  const std::string path = Dir() + "/bench-append.dat";
  const std::string payload = CounterBatch(static_cast<size_t>(state.range(0))).SerializePartialAsString();
  CFlushBufferWriter writer;
  unlink(path.c_str());
  writer.Open(path);
  int64_t n = 0;
  for (auto _ : state) {
    if (!writer.Append(payload)) state.SkipWithError("append failed");
    if (++n % 1000000 == 0) {  // keep the file from filling the disk
      state.PauseTiming();
      writer.Close();
      unlink(path.c_str());
      writer.Open(path);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<int64_t>(payload.size() + kFlushBufferHeaderBytes));
  writer.Close();
  unlink(path.c_str());
}
BENCHMARK(BM_BufferAppend)->Arg(100)->Arg(16384);

void BM_BufferReplay(benchmark::State& state) {
  const std::string dir = Dir();
  const std::string path = dir + "/bench-replay.dat";
  const int records = 10000;
  const std::string payload = CounterBatch(static_cast<size_t>(state.range(0))).SerializePartialAsString();
  CountingHub hub("ipc://" + dir + "/bench-replay-hub");
  VRP::CZmqContext context;
  VRP::CZmqSocket push(context.get(), ZMQ_PUSH);
  push.SetOption(ZMQ_IMMEDIATE, 1);
  push.SetOption(ZMQ_LINGER, 0);
  push.SetOption(ZMQ_SNDHWM, 100000);
  push.Connect(("ipc://" + dir + "/bench-replay-hub").c_str());
  int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      CFlushBufferWriter writer;
      writer.Open(path);
      for (int i = 0; i < records; ++i) writer.Append(payload);
    }
    state.ResumeTiming();
    {
      CFlushBufferPump pump;
      pump.SetParameters(1000, 10000);
      if (!pump.Pump(path, push.get())) state.SkipWithError("replay failed");
    }
    sent += records;
    hub.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_BufferReplay)->Arg(100)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
