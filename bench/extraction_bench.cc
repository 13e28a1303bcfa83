// The file-extraction stage on generated HTTP traffic: 2,000 connections, each one GET answered with a body of
// 1 MB (every second one gzip-encoded), into a tmpfs directory, in MB/s of decoded body; beside it, in the
// same run, what md5sum and "gzip -dc | md5sum" take for the same bodies, and the stage in hash-only mode.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/FlowCapture.h"
#include "bench/Gzip.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/reassembly/TCPInlineStage.h"

namespace {

using namespace veltor::packetpipe;
using veltor::bench::Segment;

constexpr int kConnections = 2000;
constexpr size_t kBody = 1 << 20;
// The largest TCP payload per frame: 1500 bytes less 20 of IP, 20 of TCP and 12 of TCP options.
constexpr size_t kMss = 1448;

std::string PlainBody() {
  std::string s(kBody, '\0');
  uint32_t x = 0x9E3779B9;
  // A linear congruential generator with a fixed seed, so each run gets the same bytes. The top
  // byte of the state is taken because the low bits of such a generator repeat after short
  // periods; the result is close to incompressible.
  for (char& c : s) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  return s;
}

// Text that compresses about as web pages do.
std::string TextBody() {
  std::string s;
  // The row number is scattered by a prime stride: row 13 gives 102947 % 100003 = 2944. A body
  // holds fewer than 100003 rows, so no number comes twice.
  for (int i = 0; s.size() < kBody; ++i) s += "<li class=\"row\">item " + std::to_string(i * 7919 % 100003) + "</li>\n";
  // Cuts the last row so that the decoded size is exactly kBody, which the byte counts of both
  // benchmarks rely on.
  s.resize(kBody);
  return s;
}

struct Bodies {
  // Members are initialised in order of declaration, so text must stay ahead of packed.
  std::string plain = PlainBody(), text = TextBody(), packed = Gzip(text);
};
const Bodies& TheBodies() {
  // Built once, on the first call. Both benchmarks call this before their timed loop, which keeps
  // generation and compression out of the result.
  static const Bodies b;
  return b;
}

// The frames of one connection from client port 10000: handshake, the GET, the answer, FIN both ways.
std::vector<veltor::test::Frame> Connection(bool gzip) {
  const Bodies& b = TheBodies();
  const std::string& body = gzip ? b.packed : b.plain;
  const std::string request = "GET /file.bin HTTP/1.1\r\nHost: bench.example\r\n\r\n";
  const std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octetstream\r\n") +
                               (gzip ? "Content-Encoding: gzip\r\n" : "") +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const uint32_t client = 0x0A000001, server = 0x0A000002;
  std::vector<veltor::test::Frame> f;
  long t = 0;
  uint32_t cs = 1000, ss = 90000;
  f.push_back(Segment(client, 10000, server, 80, cs, 0, 0x02, 0, t++));
  f.push_back(Segment(server, 80, client, 10000, ss, cs + 1, 0x12, 0, t++));
  // A SYN takes up one sequence number on each side, so data starts at 1001 and 90001.
  ++cs, ++ss;
  f.push_back(Segment(client, 10000, server, 80, cs, ss, 0x10, 0, t++));
  f.push_back(Segment(client, 10000, server, 80, cs, ss, 0x18, request.size(), t++, request));
  cs += static_cast<uint32_t>(request.size());
  for (size_t at = 0; at < response.size(); at += kMss) {
    // The last segment carries the remainder. The plain answer is 83 bytes of header and 1,048,576
    // of body: 724 full segments and one of 307 bytes.
    const size_t n = std::min(kMss, response.size() - at);
    f.push_back(Segment(server, 80, client, 10000, ss, cs, 0x18, n, t++, response.substr(at, n)));
    ss += static_cast<uint32_t>(n);
  }
  f.push_back(Segment(client, 10000, server, 80, cs, ss, 0x11, 0, t++));
  // Acknowledges cs + 1 because the client's FIN also takes up a sequence number.
  f.push_back(Segment(server, 80, client, 10000, ss, cs + 1, 0x11, 0, t++));
  return f;
}

// Accepts every flow and message and does nothing in its callbacks, so the script adds next to no
// work of its own to the measured time.
class BenchScript final : public IFileXScript {
 public:
  explicit BenchScript(bool files) : m_files(files) {}
  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return nullptr; }
  void ProcessAsyncResponse(IVeltorStatsEngine*, IScriptResponse&) override {}
  void FlushShadowMessages() override {}
  bool FilterFlow(IVeltorStatsEngine*, const timeval&, const char*) override { return true; }
  bool Filter(IVeltorStatsEngine*, const timeval&, const char*, const CPicoHTTPHeader&) override { return true; }
  void OnPayloadRaw(IVeltorStatsEngine*, const timeval&, const char*, int, int64_t, const unsigned char*,
                    uint64_t) override {}
  bool OnPayloadHttp(IVeltorStatsEngine*, const timeval&, const char*, const std::string&, CXHTTPUserObject&, int,
                     uint64_t, const unsigned char*, uint64_t) override {
    return true;
  }
  void OnFileHttp(IVeltorStatsEngine*, const timeval&, const char*, const std::string&, CXHTTPUserObject&) override {}
  void OnTerminateFlow(IVeltorStatsEngine*, const timeval&, const char*) override {}
  bool WantsFiles() const override { return m_files; }
  IFileRemover* Remover() override { return nullptr; }

 private:
  bool m_files;
};

class BenchDiscovery final : public IFlowScriptDiscovery {
 public:
  // Read each time a script is made, so it must be set before the first connection reaches the
  // stage.
  bool files = true;
  std::vector<std::unique_ptr<IReassScript>> FindReassScripts(const std::string&, int, IVeltorContainer*) override {
    return {};
  }
  std::vector<std::unique_ptr<IRingScript>> FindRingScripts(const std::string&, int, IVeltorContainer*) override {
    return {};
  }
  std::vector<std::unique_ptr<IFileXScript>> FindFileXScripts(const std::string&, int, IVeltorContainer*) override {
    std::vector<std::unique_ptr<IFileXScript>> out;
    out.push_back(std::make_unique<BenchScript>(files));
    return out;
  }
};

struct Shm {
  std::string path;
  Shm() {
    char name[] = "/dev/shm/veltor-extraction-bench-XXXXXX";
    // On failure path stays empty; the benchmarks test for that and skip, and the destructor then
    // removes nothing.
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~Shm() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};
Shm& TheShm() {
  static Shm s;
  return s;
}

void BM_ExtractionStage(benchmark::State& state) {
  const bool files = state.range(0) != 0;
  if (TheShm().path.empty()) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  // Static, so the second run reuses the context of the first. TheShm() is constructed earlier and
  // therefore destroyed later, which keeps the directory in place as long as the context lives.
  static veltor::bench::FlowContext c("<Reassembly><FileExtraction><Enabled>true</Enabled><RamfsDir>" + TheShm().path +
                                      "</RamfsDir></FileExtraction></Reassembly>");
  BenchDiscovery discovery;
  discovery.files = files;
  SetFlowScriptDiscovery(&discovery);
  std::vector<veltor::test::Frame> templates[2] = {Connection(false), Connection(true)};
  CPMSQueueArray frontEnd(1);
  CPipeContext slab(c.manager.get(), 64, 0, 0, "bench", &frontEnd);
  uint64_t decoded = 0;
  for (auto _ : state) {
    // A new stage for each iteration starts without flows from the one before; its destruction
    // falls inside the timed loop.
    CFilterTCPInline stage(c.config, 0);
    for (int i = 0; i < kConnections; ++i) {
      auto& frames = templates[i % 2];
      const uint16_t port = static_cast<uint16_t>(10000 + i);
      // Frames go through in batches of 64, the size the slab was made with. The 731 frames of a
      // plain connection make 11 full batches and one of 27.
      for (size_t at = 0; at < frames.size(); at += 64) {
        slab.BeginSlab();
        for (size_t k = at; k < std::min(frames.size(), at + 64); ++k) {
          veltor::test::Frame& f = frames[k];
          unsigned char* tcp = f.bytes.data() + 34;
          // Rewrites the client port in place, so that two templates serve 2,000 connections. A
          // frame whose source port is 80 comes from the server and has the client port at offset
          // 2, otherwise it is at offset 0. Ports run from 10000 to 11999, so a rewritten client
          // port is not mistaken for 80 when the template is used again.
          veltor::bench::Put16(tcp + (tcp[0] == 0 && tcp[1] == 80 ? 2 : 0), port);
          auto* d = new (slab.NextSlab())
              CXDatagram(1, 0, CPipeContext::kInBlock, f.header, f.bytes.data(), &slab.ActiveGuids());
          d->ClearFlags(static_cast<int>(CXDatagram::kOwnsPacket));  // the template keeps its bytes
          slab.PushDatagram(d);
        }
        stage(&slab);
        slab.ClearSlab();
      }
      // Counts decoded bytes, so a gzip connection adds as much as a plain one although fewer
      // bytes were on the wire.
      decoded += kBody;
    }
  }
  // The discovery object lives on this function's stack, so the registered pointer must be cleared
  // before it returns.
  SetFlowScriptDiscovery(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(decoded));
}
BENCHMARK(BM_ExtractionStage)->Arg(1)->Arg(0)->ArgName("files")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer pipeline on the same bodies: md5sum over the plain ones, gzip -dc | md5sum over the encoded ones.
void BM_Md5sumAndGzip(benchmark::State& state) {
  if (TheShm().path.empty()) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  const std::string plain = TheShm().path + "/plain.bin", packed = TheShm().path + "/text.gz";
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the shell command reads it.
  std::ofstream(plain, std::ios::binary) << TheBodies().plain;
  std::ofstream(packed, std::ios::binary) << TheBodies().packed;
  std::string plainList, packedList;
  // One file of each kind is named 1,000 times. That makes a command of about 102 KB, which the
  // shell receives as a single argument; Linux limits one argument to 128 KB, so kConnections
  // cannot grow much here.
  for (int i = 0; i < kConnections / 2; ++i) plainList += " '" + plain + "'", packedList += " '" + packed + "'";
  const std::string command = "md5sum" + plainList + " >/dev/null && gzip -dc" + packedList + " | md5sum >/dev/null";
  uint64_t decoded = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("md5sum or gzip failed");
      return;
    }
    decoded += static_cast<uint64_t>(kConnections) * kBody;
  }
  state.SetBytesProcessed(static_cast<int64_t>(decoded));
}
// The work runs in child processes, whose CPU time is not the benchmark's own, so the rate has to
// come from wall-clock time.
BENCHMARK(BM_Md5sumAndGzip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
