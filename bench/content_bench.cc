// The TCP reassembly stage with its HTTP and TLS content handlers: one shard in a packet pipe (capture,
// parse, meter, output, janitor) on a generated capture of 200,000 HTTP/1.1 exchanges (request headers of
// 300 to 800 bytes, responses with bodies of 1 to 64 KB, five exchanges per connection), with the Direction
// key set (content work on) and, in the same run, absent (no content work). Reports bits/s of captured
// traffic. The capture (about 7 GB) is made and replayed in pieces of whole connections, untimed between
// pieces, so it is never held whole.
//
// `content_bench --write-pcap FILE` (FILE "-": standard output) writes the same capture as a pcap file
// instead, for tools to read the same traffic: `content_bench --write-pcap - | tshark -r - ...`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "bench/FlowCapture.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/reassembly/TCPReassStage.h"

namespace {

using namespace veltor::packetpipe;
using veltor::test::Frame;

constexpr int kExchanges = 200000;
constexpr int kPerConnection = 5;
constexpr int kConnectionsPerPiece = 2000;  // about 350 MB of frames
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

// The capture, piece by piece, the same on every pass.
class Exchanges {
 public:
  // The next piece of whole connections into `frames` (cleared first); false after the last.
  bool Next(std::vector<Frame>& frames, uint64_t* bytes) {
    frames.clear();
    const int connections = kExchanges / kPerConnection;
    if (m_connection >= connections) return false;
    for (int end = std::min(connections, m_connection + kConnectionsPerPiece); m_connection < end; ++m_connection)
      Connection(m_connection, frames, bytes);
    return true;
  }

 private:
  void Connection(int c, std::vector<Frame>& frames, uint64_t* bytes) {
    const uint32_t client = 0x0A000000u + static_cast<uint32_t>(c / 50000), server = 0xC0A80001u;
    const uint16_t port = static_cast<uint16_t>(10000 + c % 50000);
    uint32_t cs = 1000, ss = 9000;
    auto add = [&](Frame f) {
      // A whole packet: no identification, no fragment flags or offset.
      std::memset(f.bytes.data() + 18, 0, 4);
      *bytes += f.bytes.size();
      frames.push_back(std::move(f));
      m_usec += 10;
    };
    using veltor::bench::Segment;
    add(Segment(client, port, server, 80, cs++, 0, 0x02, 0, m_usec));
    add(Segment(server, 80, client, port, ss++, cs, 0x12, 0, m_usec));
    add(Segment(client, port, server, 80, cs, ss, 0x10, 0, m_usec));
    auto send = [&](bool fromClient, const std::string& text) {
      for (size_t at = 0; at < text.size(); at += kMss) {
        const std::string piece = text.substr(at, kMss);
        if (fromClient) {
          add(Segment(client, port, server, 80, cs, ss, 0x18, piece.size(), m_usec, piece));
          cs += static_cast<uint32_t>(piece.size());
        } else {
          add(Segment(server, 80, client, port, ss, cs, 0x18, piece.size(), m_usec, piece));
          ss += static_cast<uint32_t>(piece.size());
        }
      }
    };
    for (int e = 0; e < kPerConnection; ++e) {
      send(true, Request(m_rng, c * kPerConnection + e));
      send(false, Response(m_rng));
    }
    add(Segment(client, port, server, 80, cs, ss, 0x11, 0, m_usec));
    add(Segment(server, 80, client, port, ss, cs + 1, 0x11, 0, m_usec));
    add(Segment(client, port, server, 80, cs + 1, ss + 1, 0x10, 0, m_usec));
  }

  std::mt19937 m_rng{7};
  int m_connection = 0;
  long m_usec = 0;
};

void BM_ContentWork(benchmark::State& state) {
  static veltor::bench::FlowContext on("<Reassembly><TCPReassembly><Direction>IN,OUT</Direction></TCPReassembly>"
                                       "</Reassembly>");
  static veltor::bench::FlowContext off("");
  veltor::bench::FlowContext& c = state.range(0) ? on : off;
  uint64_t bytes = 0;
  std::vector<Frame> frames;
  for (auto _ : state) {
    state.PauseTiming();
    Exchanges capture;
    while (capture.Next(frames, &bytes)) {
      auto frontEnd = std::make_unique<CPMSQueueArray>(1);
      auto queues = std::make_unique<CAnalysisQueues>(4, 1 << 22);
      auto replay = std::make_unique<veltor::test::ReplayCapture>(c.manager.get(), &frames, 1, 64, 5, frontEnd.get());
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
      stage.reset();
      replay.reset();
    }
    state.ResumeTiming();
  }
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(bytes) * 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContentWork)->Arg(0)->Arg(1)->ArgName("content")->UseRealTime()->Unit(benchmark::kMillisecond);

// The capture as a pcap file (microsecond time stamps, Ethernet).
int WritePcap(const char* path) {
  FILE* out = std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  const uint32_t head[6] = {0xA1B2C3D4u, 2u | (4u << 16), 0, 0, 65535, 1};
  bool ok = std::fwrite(head, sizeof head, 1, out) == 1;
  Exchanges capture;
  std::vector<Frame> frames;
  uint64_t bytes = 0;
  while (ok && capture.Next(frames, &bytes)) {
    for (const Frame& f : frames) {
      const uint32_t record[4] = {static_cast<uint32_t>(f.header.ts.tv_sec), static_cast<uint32_t>(f.header.ts.tv_usec),
                                  f.header.caplen, f.header.len};
      ok = ok && std::fwrite(record, sizeof record, 1, out) == 1 &&
           std::fwrite(f.bytes.data(), f.bytes.size(), 1, out) == 1;
    }
  }
  ok = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0 && ok;
  if (!ok) std::perror(path);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-pcap") == 0) return WritePcap(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
