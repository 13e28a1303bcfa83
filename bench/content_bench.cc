// The TCP reassembly stage with its HTTP and TLS content handlers: one shard in a packet pipe (capture,
// parse, meter, output, janitor) on a generated capture of HTTP/1.1 exchanges (request headers of 300 to
// 800 bytes, responses with bodies of 1 to 64 KB, five exchanges per connection), with the Direction key
// set (content work on) and, in the same run, absent (no content work). Reports bits/s of captured traffic.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/FlowCapture.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/reassembly/TCPReassStage.h"

namespace {

using namespace veltor::packetpipe;
using veltor::bench::Segment;
using veltor::test::Frame;

// The generated capture is held in memory: 20,000 exchanges keep it near 700 MB.
constexpr int kExchanges = 20000;
constexpr int kPerConnection = 5;
constexpr size_t kMss = 1448;

std::string Request(std::mt19937& rng, int n) {
  std::string r = "GET /item/" + std::to_string(n) + "?q=abc HTTP/1.1\r\nHost: www.example.com\r\n"
                  "User-Agent: bench/1.0\r\nAccept: */*\r\nAccept-Language: en\r\nX-Pad: ";
  const size_t want = std::uniform_int_distribution<size_t>(300, 800)(rng);
  r.append(want > r.size() + 4 ? want - r.size() - 4 : 1, 'a');
  return r + "\r\n\r\n";
}

std::string Response(std::mt19937& rng) {
  const size_t body = std::uniform_int_distribution<size_t>(1024, 65536)(rng);
  return "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body) +
         "\r\n\r\n" + std::string(body, 'b');
}

std::vector<Frame> Exchanges(uint64_t* bytes) {
  std::mt19937 rng(7);
  std::vector<Frame> frames;
  long t = 0;
  *bytes = 0;
  for (int c = 0; c < kExchanges / kPerConnection; ++c) {
    const uint32_t client = 0x0A000000u + static_cast<uint32_t>(c / 50000), server = 0xC0A80001u;
    const uint16_t port = static_cast<uint16_t>(10000 + c % 50000);
    uint32_t cs = 1000, ss = 9000;
    auto add = [&](Frame f) {
      *bytes += f.bytes.size();
      frames.push_back(std::move(f));
      t += 10;
    };
    add(Segment(client, port, server, 80, cs++, 0, 0x02, 0, t));
    add(Segment(server, 80, client, port, ss++, cs, 0x12, 0, t));
    add(Segment(client, port, server, 80, cs, ss, 0x10, 0, t));
    auto send = [&](bool fromClient, const std::string& text) {
      for (size_t at = 0; at < text.size(); at += kMss) {
        const std::string piece = text.substr(at, kMss);
        if (fromClient) {
          add(Segment(client, port, server, 80, cs, ss, 0x18, piece.size(), t, piece));
          cs += static_cast<uint32_t>(piece.size());
        } else {
          add(Segment(server, 80, client, port, ss, cs, 0x18, piece.size(), t, piece));
          ss += static_cast<uint32_t>(piece.size());
        }
      }
    };
    for (int e = 0; e < kPerConnection; ++e) {
      send(true, Request(rng, c * kPerConnection + e));
      send(false, Response(rng));
    }
    add(Segment(client, port, server, 80, cs, ss, 0x11, 0, t));
    add(Segment(server, 80, client, port, ss, cs + 1, 0x11, 0, t));
    add(Segment(client, port, server, 80, cs + 1, ss + 1, 0x10, 0, t));
  }
  return frames;
}

struct Capture {
  uint64_t bytes = 0;
  std::vector<Frame> frames = Exchanges(&bytes);
};

const Capture& Shared() {
  static const Capture c;
  return c;
}

void BM_ContentWork(benchmark::State& state) {
  static veltor::bench::FlowContext on("<Reassembly><TCPReassembly><Direction>IN,OUT</Direction></TCPReassembly>"
                                       "</Reassembly>");
  static veltor::bench::FlowContext off("");
  veltor::bench::FlowContext& c = state.range(0) ? on : off;
  const Capture& capture = Shared();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frontEnd = std::make_unique<CPMSQueueArray>(1);
    auto queues = std::make_unique<CAnalysisQueues>(4, 1 << 22);
    auto replay = std::make_unique<veltor::test::ReplayCapture>(c.manager.get(), &capture.frames, 1, 64, 5,
                                                                frontEnd.get());
    replay->Prepare();
    auto stage = std::make_unique<CFilterTCPReass>(c.config, 0);
    CFilterGPU parse;
    CFilterGCU meter;
    CFilterMsgOutput output(4, queues->Queues(), 1);
    CFilterJanitor janitor;
    veltor::bench::ClearReplayFlags clear;
    newpipe::worker_group group;
    group.add_filter(*replay);
    group.add_filter(clear);
    group.add_filter(*stage);
    for (newpipe::filter* f : std::initializer_list<newpipe::filter*>{&parse, &meter, &output, &janitor})
      group.add_filter(*f);
    state.ResumeTiming();
    group.run(4);
    state.PauseTiming();
    group.finalize();
    bytes += capture.bytes;
    stage.reset();
    replay.reset();
    state.ResumeTiming();
  }
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(bytes) * 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContentWork)->Arg(0)->Arg(1)->ArgName("content")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
