// The TCP reassembly stage with its HTTP and TLS content handlers: one shard in a packet pipe (capture,
// parse, meter, output, janitor) on a generated capture of 200,000 HTTP/1.1 exchanges (request headers of
// 300 to 800 bytes, responses with bodies of 1 to 64 KB, five exchanges per connection), with the Direction
// key set (content work on) and, in the same run, absent (no content work). Reports bits/s of captured
// traffic. The capture (about 7 GB) is made and replayed in pieces of whole connections, untimed between
// pieces, so it is never held whole. Likewise `BM_TlsContentWork` on 20,000 TLS connections (about 1.5 GB):
// TLS 1.2 handshakes whose Certificate record (server, intermediate and root, about 7 KB, one of 16 chains)
// arrives in segments, or TLS 1.3 ones (ServerHello, change cipher spec, encrypted records), each followed
// by 64 KB of application data in records of 16 KB.
//
// `content_bench --write-pcap FILE` (FILE "-": standard output) writes the same capture as a pcap file
// instead, for tools to read the same traffic: `content_bench --write-pcap - | tshark -r - ...`;
// `--write-tls-pcap FILE 12|13` a TLS one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

// One connection of the generated captures, from its handshake to its close: connection `c` of a capture
// talks from its own client address and port to the server's `port`, each segment 10 us after the one before.
class Connection {
 public:
  Connection(int c, uint16_t serverPort, long& usec, std::vector<Frame>& frames, uint64_t* bytes)
      : m_client(0x0A000000u + static_cast<uint32_t>(c / 50000)),
        m_port(static_cast<uint16_t>(10000 + c % 50000)),
        m_serverPort(serverPort),
        m_usec(usec),
        m_frames(frames),
        m_bytes(bytes) {
    Add(true, m_cs++, 0, 0x02);
    Add(false, m_ss++, m_cs, 0x12);
    Add(true, m_cs, m_ss, 0x10);
  }
  // `text` in segments of at most kMss.
  void Send(bool fromClient, const std::string& text) {
    for (size_t at = 0; at < text.size(); at += kMss) {
      const std::string piece = text.substr(at, kMss);
      uint32_t& seq = fromClient ? m_cs : m_ss;
      Add(fromClient, seq, fromClient ? m_ss : m_cs, 0x18, piece);
      seq += static_cast<uint32_t>(piece.size());
    }
  }
  void Close() {
    Add(true, m_cs, m_ss, 0x11);
    Add(false, m_ss, m_cs + 1, 0x11);
    Add(true, m_cs + 1, m_ss + 1, 0x10);
  }

 private:
  static constexpr uint32_t kServer = 0xC0A80001u;
  void Add(bool fromClient, uint32_t seq, uint32_t ack, uint8_t flags, const std::string& payload = {}) {
    Frame f = fromClient ? veltor::bench::Segment(m_client, m_port, kServer, m_serverPort, seq, ack, flags,
                                                  payload.size(), m_usec, payload)
                         : veltor::bench::Segment(kServer, m_serverPort, m_client, m_port, seq, ack, flags,
                                                  payload.size(), m_usec, payload);
    // A whole packet: no identification, no fragment flags or offset.
    std::memset(f.bytes.data() + 18, 0, 4);
    *m_bytes += f.bytes.size();
    m_frames.push_back(std::move(f));
    m_usec += 10;
  }
  uint32_t m_client;
  uint16_t m_port, m_serverPort;
  uint32_t m_cs = 1000, m_ss = 9000;
  long& m_usec;
  std::vector<Frame>& m_frames;
  uint64_t* m_bytes;
};

// The capture, piece by piece, the same on every pass.
class Exchanges {
 public:
  // The next piece of whole connections into `frames` (cleared first); false after the last.
  bool Next(std::vector<Frame>& frames, uint64_t* bytes) {
    frames.clear();
    const int connections = kExchanges / kPerConnection;
    if (m_connection >= connections) return false;
    for (int end = std::min(connections, m_connection + kConnectionsPerPiece); m_connection < end; ++m_connection)
      Exchange(m_connection, frames, bytes);
    return true;
  }

 private:
  void Exchange(int c, std::vector<Frame>& frames, uint64_t* bytes) {
    Connection connection(c, 80, m_usec, frames, bytes);
    for (int e = 0; e < kPerConnection; ++e) {
      connection.Send(true, Request(m_rng, c * kPerConnection + e));
      connection.Send(false, Response(m_rng));
    }
    connection.Close();
  }

  std::mt19937 m_rng{7};
  int m_connection = 0;
  long m_usec = 0;
};

// TLS connections to port 443 of one version (12 or 13), made as `Exchanges` makes its HTTP ones.
class Handshakes {
 public:
  explicit Handshakes(int version) : m_version(version) {
    // Random bytes stand for the certificates: the handler's work on them (digest, base64, cache, texts) is
    // the same, and the decoder's, once per chain, is not what this measures.
    for (auto& chain : m_chains)
      for (size_t size : {5000u, 1200u, 900u}) {
        std::string der(size, '\0');
        for (char& c : der) c = static_cast<char>(m_rng());
        chain.push_back(std::move(der));
      }
  }
  bool Next(std::vector<Frame>& frames, uint64_t* bytes) {
    frames.clear();
    if (m_connection >= kConnections) return false;
    for (int end = std::min(kConnections, m_connection + kConnectionsPerPiece); m_connection < end; ++m_connection)
      Handshake(m_connection, frames, bytes);
    return true;
  }

 private:
  static constexpr int kConnections = 20000;
  static std::string Be(size_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  }
  static std::string Record(int type, const std::string& body) {
    return std::string{static_cast<char>(type), 3, 3} + Be(body.size(), 2) + body;
  }
  static std::string Message(int type, const std::string& body) {
    return static_cast<char>(type) + Be(body.size(), 3) + body;
  }
  std::string Random(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(m_rng());
    return out;
  }
  std::string Hello(int type) {
    // Version, random, a 32-byte session identifier, then a cipher suite (and for the client's, more).
    return Message(type, std::string{3, 3} + Random(32) + static_cast<char>(32) + Random(32) + "\xC0\x2F" +
                             (type == 1 ? Random(150) : std::string(1, '\0')));
  }

  void Handshake(int c, std::vector<Frame>& frames, uint64_t* bytes) {
    Connection connection(c, 443, m_usec, frames, bytes);
    auto send = [&](bool fromClient, const std::string& text) { connection.Send(fromClient, text); };
    send(true, Record(22, Hello(1)));
    const std::string changeCipher = Record(20, "\x01");
    if (m_version == 12) {
      std::string list;
      for (const std::string& der : m_chains[static_cast<size_t>(c) % m_chains.size()])
        list += Be(der.size(), 3) + der;
      send(false, Record(22, Hello(2) + Message(11, Be(list.size(), 3) + list) + Message(14, "")));
      send(true, Record(22, Message(16, Random(66))) + changeCipher + Record(22, Random(40)));
      send(false, changeCipher + Record(22, Random(40)));
    } else {
      send(false, Record(22, Hello(2)) + changeCipher + Record(23, Random(7000)) + Record(23, Random(300)));
      send(true, changeCipher + Record(23, Random(60)));
    }
    send(true, Record(23, Random(500)));
    const std::string data = Random(16384);
    send(false, Record(23, data) + Record(23, data) + Record(23, data) + Record(23, data));
    connection.Close();
  }

  int m_version;
  std::mt19937 m_rng{11};
  std::vector<std::vector<std::string>> m_chains = std::vector<std::vector<std::string>>(16);
  int m_connection = 0;
  long m_usec = 0;
};

template <class Capture, class... Arguments>
void ContentWork(benchmark::State& state, Arguments... arguments) {
  static veltor::bench::FlowContext on("<Reassembly><TCPReassembly><Direction>IN,OUT</Direction></TCPReassembly>"
                                       "</Reassembly>");
  static veltor::bench::FlowContext off("");
  veltor::bench::FlowContext& c = state.range(0) ? on : off;
  uint64_t bytes = 0;
  std::vector<Frame> frames;
  for (auto _ : state) {
    state.PauseTiming();
    Capture capture(arguments...);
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

void BM_ContentWork(benchmark::State& state) { ContentWork<Exchanges>(state); }
BENCHMARK(BM_ContentWork)->Arg(0)->Arg(1)->ArgName("content")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TlsContentWork(benchmark::State& state) { ContentWork<Handshakes>(state, static_cast<int>(state.range(1))); }
BENCHMARK(BM_TlsContentWork)
    ->ArgsProduct({{0, 1}, {12, 13}})
    ->ArgNames({"content", "version"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The capture as a pcap file (microsecond time stamps, Ethernet).
template <class Capture, class... Arguments>
int WritePcap(const char* path, Arguments... arguments) {
  FILE* out = std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  const uint32_t head[6] = {0xA1B2C3D4u, 2u | (4u << 16), 0, 0, 65535, 1};
  bool ok = std::fwrite(head, sizeof head, 1, out) == 1;
  Capture capture(arguments...);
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
  if (argc == 3 && std::strcmp(argv[1], "--write-pcap") == 0) return WritePcap<Exchanges>(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--write-tls-pcap") == 0)
    return WritePcap<Handshakes>(argv[2], std::atoi(argv[3]) == 13 ? 13 : 12);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
