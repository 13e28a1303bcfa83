#include "engine/reassembly/TCPInlineStage.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pcap/pcap.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/reassembly/tests/support/FileXScripts.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "sdk/VeltorHash.h"

using namespace veltor::flow_test;
using veltor::packetpipe::CFilterTCPInline;
using veltor::test::CommandOutput;
using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

using Settings = std::map<std::string, std::string>;

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return MiscUtils::Bin2HexString(std::string(reinterpret_cast<char*>(digest), size));
}

// A scratch directory on the tmpfs at /dev/shm.
class ShmDir {
 public:
  ShmDir() {
    char name[] = "/dev/shm/veltor-filex-XXXXXX";
    if (mkdtemp(name) != nullptr) m_path = name;
  }
  ~ShmDir() {
    if (!m_path.empty()) CommandOutput("rm -rf '" + m_path + "'");
  }
  const std::string& path() const { return m_path; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(m_path.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }

 private:
  std::string m_path;
};

Settings Extraction(const std::string& dir, const Settings& more = {}) {
  Settings s = {{"Reassembly/FileExtraction/Enabled", "true"}, {"Reassembly/FileExtraction/RamfsDir", dir}};
  for (const auto& [k, v] : more) s[k] = v;
  return s;
}

struct Exchange {
  std::string request;
  std::string response;
};

// One connection from `client`: handshake (or only the SYN-ACK onward), each exchange's request and answer in
// segments of at most `mss` bytes, then FIN from both sides. Frames 1 ms apart from `start` seconds.
std::vector<Frame> Connection(Seg client, const std::vector<Exchange>& exchanges, size_t mss = 1400,
                              bool synAckFirst = false, int64_t start = 1000) {
  Seg server = client.Reply();
  std::vector<Frame> out;
  int64_t usec = 0;
  auto add = [&](const Seg& s) {
    Frame f;
    f.bytes = Ethernet(TcpPacket(s));
    f.seconds = start + usec / 1000000;
    f.microseconds = usec % 1000000;
    usec += 1000;
    out.push_back(std::move(f));
  };
  uint32_t cseq = 100, sseq = 500;
  if (!synAckFirst) {
    client.seq = cseq, client.flags = SYN;
    add(client);
  }
  server.seq = sseq, server.ack = cseq + 1, server.flags = SYN | ACK;
  add(server);
  ++cseq, ++sseq;
  client.seq = cseq, client.ack = sseq, client.flags = ACK;
  add(client);
  auto send = [&](Seg& who, uint32_t& seq, uint32_t peer, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += mss) {
      who.seq = seq, who.ack = peer, who.flags = ACK | PSH, who.payload = bytes.substr(at, mss);
      add(who);
      seq += static_cast<uint32_t>(who.payload.size());
    }
  };
  for (const Exchange& e : exchanges) {
    send(client, cseq, sseq, e.request);
    send(server, sseq, cseq, e.response);
  }
  client.payload.clear(), server.payload.clear();
  client.seq = cseq, client.flags = FIN | ACK;
  add(client);
  server.seq = sseq, server.ack = cseq + 1, server.flags = FIN | ACK;
  add(server);
  return out;
}

std::string Get(const std::string& uri) { return "GET " + uri + " HTTP/1.1\r\nHost: files.example\r\n\r\n"; }
std::string Ok(const std::string& body, const std::string& type = "application/octetstream") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
std::string Chunked(const std::vector<std::string>& chunks, const std::string& trailer = "") {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char line[32];
  for (const std::string& c : chunks) {
    std::snprintf(line, sizeof line, "%zx\r\n", c.size());
    out += line + c + "\r\n";
  }
  return out + "0\r\n" + trailer + "\r\n";
}

std::string Body(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

struct Resource {
  std::string text;
  std::string label;
};

std::vector<Resource> Resources(const std::vector<Seen>& seen) {
  std::vector<Resource> out;
  for (const Seen& s : seen)
    for (const auto& r : s.records) {
      if (RecordType(r) != PM_RESOURCE_GROUP_UPDATE) continue;
      const char* data = reinterpret_cast<const char*>(r.data()) + offsetof(PMS_RESOURCE_GROUP_UPDATE, data);
      out.push_back({data, data + std::strlen(data) + 1});
    }
  return out;
}

std::multiset<std::string> Labels(const std::vector<Seen>& seen) {
  std::multiset<std::string> out;
  for (const Resource& r : Resources(seen)) out.insert(r.label);
  return out;
}

std::multiset<std::string> Md5s(const std::vector<std::string>& bodies) {
  std::multiset<std::string> out;
  for (const std::string& b : bodies) out.insert(Md5Hex(b));
  return out;
}

std::multiset<std::string> Decoded(const FileXRecord& rec) {
  std::multiset<std::string> out;
  for (const auto& [object, bytes] : rec.decoded) out.insert(Md5Hex(bytes));
  for (const std::string& bytes : rec.finished) out.insert(Md5Hex(bytes));
  return out;
}

class TCPInlineStage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shm.path().empty() || veltor::packetpipe::IsTmpfsDirectory(shm.path()) != 1)
      GTEST_SKIP() << "needs the tmpfs at /dev/shm";
  }
  ShmDir shm;
};

TEST_F(TCPInlineStage, BodiesOfEveryFramingReachScriptsRecordsAndFiles) {
  const std::string b1 = Body(3000, 1), b2 = Body(600000, 2), b3 = Body(26, 3), b4 = Body(1 << 20, 4),
                    b5 = Body(700, 5);
  struct Case {
    const char* what;
    std::vector<Exchange> exchanges;
    std::vector<std::string> bodies;  // the decoded bodies the records and scripts must show
    std::vector<uint64_t> raw;        // onpayload_raw lengths of the answers' bodies (empty: not looked at)
    size_t mss = 1400;
  } cases[] = {
      {"Content-Length", {{Get("/a.bin"), Ok(b1)}}, {b1}, {}},
      {"Content-Length of 600000 in two pieces", {{Get("/b"), Ok(b2)}}, {b2}, {524288, 75712}},
      {"chunk line with an extension",
       {{Get("/c"), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\n" + b3 + "\r\n0\r\n\r\n"}},
       {b3}, {26}},
      {"a large chunk in pieces, then a trailer and a second answer",
       {{Get("/d"), Chunked({b4}, "X-Trailer: 1\r\n")}, {Get("/e"), Ok(b5)}}, {b4, b5}, {524288, 524288, 700}},
      {"304 and 204 carry no body", {{Get("/f"), "HTTP/1.1 304 Not Modified\r\n\r\n"},
                                     {Get("/g"), "HTTP/1.1 204 No Content\r\n\r\n"}, {Get("/h"), Ok(b5)}},
       {b5}, {}},
      {"an empty 200 before a second answer", {{Get("/i"), Ok("")}, {Get("/j"), Ok(b1)}}, {b1}, {}},
      {"200 without a length runs to the end of the flow",
       {{Get("/k"), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b1}}, {b1}, {}},
      {"pipelined requests", {{Get("/l") + Get("/m"), Ok(b1) + Ok(b5)}}, {b1, b5}, {}},
      {"every byte in a segment of its own",
       {{Get("/n"), Chunked({b3, b3.substr(0, 5)}, "X-Trailer: 1\r\n")}, {Get("/o"), Ok(b3)}},
       {b3 + b3.substr(0, 5), b3}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileXDiscovery scripts({FileXSpec{}});
    FlowSlab slab(Extraction(shm.path()));
    const std::vector<Seen> seen = [&] {
      CFilterTCPInline stage(slab.ConfigPath(), 0);
      return slab.Run({&stage}, Connection(Seg{}, c.exchanges, c.mss), 32, true);
    }();
    const FileXRecord& rec = scripts.record["A"];
    EXPECT_EQ(Labels(seen), Md5s(c.bodies));
    EXPECT_EQ(Decoded(rec), Md5s(c.bodies));
    std::multiset<std::string> fileMd5;
    for (const auto& [path, content] : rec.files)
      if (!content.empty() && content != "<missing>") fileMd5.insert(Md5Hex(content));
    EXPECT_EQ(fileMd5, Md5s(c.bodies));
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "onterminateflow"), 1);
    for (const std::string& call : rec.calls) EXPECT_EQ(call.find("offset-gap"), std::string::npos) << call;
    if (!c.raw.empty()) {
      EXPECT_EQ(rec.rawSizes, c.raw);
    }
    EXPECT_TRUE(shm.Entries().empty());  // AutoDelete, no remover: deleted at once
  }
}

TEST_F(TCPInlineStage, LargeBodiesRollIntoChunkFilesAndHashOnlyWritesNothing) {
  const std::string body = Body(6000000, 7);
  for (bool wantsFiles : {true, false}) {
    SCOPED_TRACE(wantsFiles);
    FileXSpec spec;
    spec.wantsFiles = wantsFiles;
    spec.removerCapacity = 1;  // the second deletion finds the queue full and is done by the stage
    FileXDiscovery scripts({spec});
    FlowSlab slab(Extraction(shm.path()));
    std::vector<Seen> seen;
    {
      CFilterTCPInline stage(slab.ConfigPath(), 0);
      seen = slab.Run({&stage}, Connection(Seg{}, {{Get("/big.bin"), Ok(body)}}, 9000), 64, true);
      EXPECT_EQ(stage.HashOnly(), !wantsFiles);
    }
    FileXRecord& rec = scripts.record["A"];
    EXPECT_EQ(Labels(seen), Md5s({body}));
    EXPECT_EQ(Decoded(rec), Md5s({body}));
    const std::vector<Resource> resources = Resources(seen);
    ASSERT_EQ(resources.size(), 1u);
    if (wantsFiles) {
      ASSERT_EQ(rec.fileOrder.size(), 2u);  // two chunk files of the answer; the request has no body
      const std::string first = rec.fileOrder[0], second = rec.fileOrder[1];
      EXPECT_EQ(first.substr(first.size() - 7), ".0.part") << first;
      EXPECT_EQ(second.substr(second.size() - 13), ".5767168.part") << second;
      EXPECT_EQ(rec.files[first].size(), 5767168u);
      EXPECT_EQ(rec.files[second].size(), 232832u);
      EXPECT_EQ(rec.files[first] + rec.files[second], body);
      const std::string base = second.substr(second.rfind('/') + 1);
      EXPECT_EQ(resources[0].text, base + " From files.example/big.bin\n type application/octetstream\n length 232832");
      EXPECT_EQ(rec.queued.size(), 1u);
      scripts.Drain();
    } else {
      const std::string tail = "_files.example__big.bin From files.example/big.bin\n type application/octetstream\n"
                               " length 6000000";
      ASSERT_GT(resources[0].text.size(), tail.size());
      EXPECT_EQ(resources[0].text.substr(resources[0].text.size() - tail.size()), tail);
      for (const auto& [path, content] : rec.files) EXPECT_EQ(content, "<missing>") << path;
      EXPECT_TRUE(rec.queued.empty());
    }
    EXPECT_TRUE(shm.Entries().empty());
  }
}

TEST_F(TCPInlineStage, FlowTableRules) {
  TempDir logs;
  LogCapture log(logs / "log");
  const std::string body = Body(2000, 9);
  std::vector<Frame> ackFirst = Connection(Seg{}, {{Get("/x"), Ok(body)}});
  ackFirst.erase(ackFirst.begin(), ackFirst.begin() + 2);  // no SYN, no SYN-ACK
  // 301 segments of the answer ahead of a missing first one.
  std::vector<Frame> holes = Connection(Seg{}, {{Get("/y"), Ok(Body(302 * 10, 1))}}, 10);
  holes.erase(holes.begin() + 3 + static_cast<long>((Get("/y").size() + 9) / 10));
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    uint64_t flows;
    size_t records;
  } cases[] = {
      {"a plain ACK first is never tracked", ackFirst, 0, 0},
      {"a SYN-ACK first is", Connection(Seg{}, {{Get("/x"), Ok(body)}}, 1400, true), 1, 1},
      {"too many fragments out of order", holes, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileXDiscovery scripts({FileXSpec{}});
    FlowSlab slab(Extraction(shm.path()));
    CFilterTCPInline stage(slab.ConfigPath(), 0);
    const auto seen = slab.Run({&stage}, c.frames);
    EXPECT_EQ(slab.Page(stage.name(), CFilterTCPInline::kFields)["total"], c.flows);
    EXPECT_EQ(Resources(seen).size(), c.records);
  }
  EXPECT_TRUE(log.Has("FSTREAMER Out of order threshold 300 skipping "));
}

TEST_F(TCPInlineStage, EndOfInputDispatchesEveryObjectWithABody) {
  const std::string b1 = Body(5000, 1), b2 = Body(100, 2);
  FileXDiscovery scripts({FileXSpec{}});
  FlowSlab slab(Extraction(shm.path()));
  CFilterTCPInline stage(slab.ConfigPath(), 0);
  // Two open connections (no FIN): one answer without a length, one POST whose answer never came.
  std::vector<Frame> a = Connection(Seg{}, {{Get("/open"), "HTTP/1.0 200 OK\r\n\r\n" + b1}});
  a.resize(a.size() - 2);
  Seg other;
  other.sport = 40001;
  const std::string post = "POST /up HTTP/1.1\r\nHost: files.example\r\nContent-Length: 100\r\n\r\n" + b2;
  std::vector<Frame> b = Connection(other, {{post, ""}});
  b.resize(b.size() - 2);
  a.insert(a.end(), b.begin(), b.end());
  auto seen = slab.Run({&stage}, a);
  EXPECT_TRUE(Resources(seen).empty());
  EXPECT_EQ(stage.FlowCount(), 2u);
  seen = slab.Run({&stage}, {}, 32, true);  // an empty last slab: the records get a datagram of their own
  EXPECT_EQ(Labels(seen), Md5s({b1, b2}));
  EXPECT_EQ(stage.FlowCount(), 0u);
  EXPECT_TRUE(shm.Entries().empty());
  for (const Resource& r : Resources(seen))
    if (r.label == Md5Hex(b2)) {
      EXPECT_NE(r.text.find("_POST__up From files.example/up"), std::string::npos) << r.text;
    }
}

// Two uploads that nginx answers before their bodies are all there, over two slabs of a pipeline with two
// workers: the first slab ends with the first upload's answer; the second holds the rest of that body, the
// connection's end and the whole second upload. The second slab reaching the stage first must not cost the
// first upload its body.
TEST_F(TCPInlineStage, SlabsFromSeveralWorkersAreTakenInInputOrder) {
  const std::string body = Body(20000, 6), answer = "stored\n";
  auto upload = [&](uint16_t port, int64_t start) {
    Seg client;
    client.sport = port;
    const std::string header = "POST /upload HTTP/1.1\r\nHost: files.example\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
    return Connection(client,
                      {{header + body.substr(0, 10000), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n" + answer},
                       {body.substr(10000), ""}},
                      1400, false, start);
  };
  std::vector<Frame> first = upload(40000, 1000), second = upload(40001, 1001);
  // The answer is the first frame from the server with a payload after the handshake.
  size_t cut = 0;
  while (cut < first.size() && first[cut].bytes.find("HTTP/1.1 200 OK") == std::string::npos) ++cut;
  ASSERT_LT(cut, first.size());
  std::vector<Frame> rest(first.begin() + static_cast<std::ptrdiff_t>(cut) + 1, first.end());
  first.resize(cut + 1);
  rest.insert(rest.end(), second.begin(), second.end());

  FileXDiscovery scripts({FileXSpec{}});
  FlowSlab slab(Extraction(shm.path()));
  LastSlabFirst gate;
  CFilterTCPInline stage(slab.ConfigPath(), 0);
  const std::vector<Seen> seen = slab.RunOnWorkers({&gate, &stage}, {first, rest}, 2);
  EXPECT_EQ(Labels(seen), Md5s({body, body, answer, answer}));
  EXPECT_EQ(Decoded(scripts.record["A"]), Md5s({body, body, answer, answer}));
  EXPECT_EQ(stage.FlowCount(), 0u);
  EXPECT_TRUE(shm.Entries().empty());
}

TEST_F(TCPInlineStage, FlowsAreFoundByHashAndKey) {
  // Two client ports whose flow keys hash alike.
  std::map<uint32_t, uint16_t> seenHashes;
  uint16_t p1 = 0, p2 = 0;
  uint32_t src = 0x0A000001;
  for (uint32_t s = 0; s < 16 && p1 == 0; ++s)
    for (uint32_t port = 1024; port < 65535; ++port) {
      Seg seg;
      seg.src = 0x0A000001 + (s << 8);
      seg.sport = static_cast<uint16_t>(port);
      Frame f;
      f.bytes = TcpPacket(seg);
      char key[128];
      MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(f.bytes.data()),
                                  reinterpret_cast<const tcphdr*>(f.bytes.data() + 20), key);
      const uint32_t h = veltor::MurmurHash2(key, SessKeyLength(key), veltor::kKeyHashSeed);
      const uint32_t slot = h ^ s;  // same source address only
      if (auto it = seenHashes.find(slot); it != seenHashes.end()) {
        p1 = it->second, p2 = static_cast<uint16_t>(port), src = seg.src;
        break;
      }
      seenHashes[slot] = static_cast<uint16_t>(port);
    }
  ASSERT_NE(p1, 0) << "no colliding pair";
  const std::string b1 = Body(4000, 1), b2 = Body(4000, 2);
  Seg c1, c2;
  c1.src = c2.src = src;
  c1.sport = p1, c2.sport = p2;
  std::vector<Frame> frames = Connection(c1, {{Get("/one"), Ok(b1)}});
  const std::vector<Frame> second = Connection(c2, {{Get("/two"), Ok(b2)}});
  frames.insert(frames.begin() + 3, second.begin(), second.end());  // the second inside the first
  FileXDiscovery scripts({FileXSpec{}});
  FlowSlab slab(Extraction(shm.path()));
  CFilterTCPInline stage(slab.ConfigPath(), 0);
  const auto seen = slab.Run({&stage}, frames);
  EXPECT_EQ(slab.Page(stage.name(), CFilterTCPInline::kFields)["total"], 2u);
  EXPECT_EQ(Labels(seen), Md5s({b1, b2}));
}

TEST_F(TCPInlineStage, ScriptsChooseFlowsAndObjects) {
  const std::string body = Body(3000, 3);
  struct Case {
    FileXSpec spec;
    size_t records;
    const char* counter;
  } cases[] = {
      {{"A", true, false}, 0, "luaskipflow"},
      {{"A", true, true, false}, 0, "luaskipobject"},
      {{"A", true, true, true, true}, 0, "uopops"},  // aborted on its first piece: dispatched without record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    FileXDiscovery scripts({c.spec});
    FlowSlab slab(Extraction(shm.path()));
    CFilterTCPInline stage(slab.ConfigPath(), 0);
    const auto seen = slab.Run({&stage}, Connection(Seg{}, {{Get("/x"), Ok(body)}}));
    EXPECT_EQ(Resources(seen).size(), c.records);
    EXPECT_GE(slab.Page(stage.name(), CFilterTCPInline::kFields)[c.counter], 1u);
    EXPECT_TRUE(shm.Entries().empty());
  }
}

TEST_F(TCPInlineStage, FlowsLeftAtDestructionDropTheirRecords) {
  TempDir logs;
  LogCapture log(logs / "log");
  FileXDiscovery scripts({FileXSpec{}});
  FlowSlab slab(Extraction(shm.path()));
  auto frames = Connection(Seg{}, {{Get("/open"), "HTTP/1.0 200 OK\r\n\r\n" + Body(3000, 1)}});
  frames.resize(frames.size() - 2);
  {
    CFilterTCPInline stage(slab.ConfigPath(), 0);
    slab.Run({&stage}, frames);
    EXPECT_EQ(stage.FlowCount(), 1u);
  }
  EXPECT_TRUE(log.Has("no datagram to carry the extracted-file record of "));
  EXPECT_EQ(std::count(scripts.record["A"].calls.begin(), scripts.record["A"].calls.end(), "onfile_http"), 1);
  EXPECT_TRUE(shm.Entries().empty());
}

std::vector<Frame> ReadCapture(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (p == nullptr) throw std::runtime_error(error);
  std::vector<Frame> out;
  pcap_pkthdr* h;
  const u_char* bytes;
  while (pcap_next_ex(p, &h, &bytes) == 1) {
    Frame f;
    f.bytes.assign(reinterpret_cast<const char*>(bytes), h->caplen);
    f.seconds = h->ts.tv_sec;
    f.microseconds = h->ts.tv_usec;
    f.linkType = pcap_datalink(p);
    f.wireExtra = h->len - h->caplen;
    out.push_back(std::move(f));
  }
  pcap_close(p);
  return out;
}

bool Tool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0; }

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(TCPInlineStage, CurlAgainstNginxBetweenTwoNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  for (const char* tool : {"nginx", "tcpdump", "tshark", "curl", "ip"})
    if (!Tool(tool)) GTEST_SKIP() << "needs " << tool;
  TempDir dir;
  const std::string www = dir / "www", pcap = dir / "http.pcap";
  CommandOutput("mkdir -p '" + www + "' && cd '" + dir.path() + "' && head -c 50000 /dev/urandom >www/plain.bin && "
                "head -c 6000000 /dev/urandom >www/big.bin && head -c 20000 /dev/urandom >upload.bin && "
                "seq -f 'line %g of a page that compresses well' 4000 >www/page.html && "
                "seq -f 'sub line %g' 3000 >www/sub.txt");
  const std::string plain = veltor::test::ReadFile(www + "/plain.bin");
  const std::string big = veltor::test::ReadFile(www + "/big.bin");
  const std::vector<std::string> served = {plain, plain.substr(0, 1000), big, veltor::test::ReadFile(www + "/page.html"),
                                           veltor::test::ReadFile(www + "/sub.txt"),
                                           veltor::test::ReadFile(dir / "upload.bin"), "stored\n"};
  // The bodies as tshark exports them from the recording: the reference, recorded again while a loaded
  // machine keeps segments from tcpdump.
  auto exportedBodies = [&] {
    CommandOutput("rm -rf '" + dir.path() + "/tshark' && mkdir '" + dir.path() + "/tshark' && tshark -r '" + pcap +
                  "' --export-objects 'http," + dir.path() + "/tshark' >/dev/null");
    std::multiset<std::string> md5s;
    const std::string text = CommandOutput("cd '" + dir.path() + "/tshark' && md5sum *");
    for (size_t at = 0; at < text.size();) {
      const size_t nl = std::min(text.find('\n', at), text.size());
      if (nl - at >= 32) {
        std::string md5 = text.substr(at, 32);
        for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        md5s.insert(md5);
      }
      at = nl + 1;
    }
    return md5s;
  };
  const std::multiset<std::string> wanted = Md5s(served);
  auto found = [&](const std::multiset<std::string>& md5s) {
    uint64_t n = 0;
    for (const std::string& md5 : std::set<std::string>(wanted.begin(), wanted.end()))
      n += std::min(md5s.count(md5), wanted.count(md5));
    return n;
  };
  veltor::test::ReferenceTries tries;
  std::multiset<std::string> exported;
  do {
    if (std::system(("sh '" VELTOR_TEST_DATA "/record_http_files.sh' '" + dir.path() + "' '" + pcap + "'").c_str()) != 0)
      FAIL() << "recording failed: " << CommandOutput("cat '" + dir.path() + "'/tcpdump.err '" + dir.path() +
                                                      "'/nginx-error.log 2>/dev/null; true");
    exported = exportedBodies();
  } while (tries.Again("tshark's export of the bodies in " + pcap, found(exported), wanted.size(),
                       CommandOutput("cat '" + dir.path() + "/tcpdump.err'")));
  ASSERT_EQ(exported, wanted) << "the reference stayed incomplete, not the stage: "
                              << CommandOutput("cat '" + dir.path() + "/tcpdump.err'");

  const std::vector<Frame> frames = ReadCapture(pcap);
  for (bool wantsFiles : {true, false}) {
    SCOPED_TRACE(wantsFiles);
    FileXSpec spec;
    spec.wantsFiles = wantsFiles;
    FileXDiscovery scripts({spec});
    FlowSlab slab(Extraction(shm.path()));
    std::vector<Seen> seen;
    {
      CFilterTCPInline stage(slab.ConfigPath(), 0);
      seen = slab.Run({&stage}, frames, 64, true);
    }
    FileXRecord& rec = scripts.record["A"];
    EXPECT_EQ(Labels(seen), exported);
    EXPECT_EQ(Decoded(rec), exported);
    EXPECT_TRUE(shm.Entries().empty());
    std::map<std::string, std::string> byTail;  // file name tails -> content
    for (const std::string& path : rec.fileOrder) byTail[Base(path)] = rec.files[path];
    auto named = [&](const std::string& tail) -> std::string {
      for (const auto& [name, content] : byTail)
        if (EndsWith(name, tail)) return content;
      ADD_FAILURE() << "no file ending in " << tail;
      return "";
    };
    if (!wantsFiles) {
      for (const auto& [name, content] : byTail) EXPECT_EQ(content, "<missing>") << name;
      continue;
    }
    EXPECT_EQ(named("_10.77.0.1__plain.bin"), plain);
    EXPECT_EQ(named("_10.77.0.1__page.html"), served[3]);
    EXPECT_EQ(named("_10.77.0.1__sub.txt"), served[4]);
    EXPECT_EQ(named("_10.77.0.1__plain.bin.50000.part"), served[1]);
    EXPECT_EQ(named("_10.77.0.1__big.bin.0.part"), big.substr(0, 5767168));
    EXPECT_EQ(named("_10.77.0.1__big.bin.5767168.part"), big.substr(5767168));
    EXPECT_EQ(named("_10.77.0.1_POST__upload.bin"), served[5]);
    for (const auto& [name, content] : byTail)
      if (EndsWith(name, ".50000.part")) {
        EXPECT_EQ(name[0], '_') << name;  // the quoted ETag leads
      }
    size_t described = 0;
    for (const Resource& r : Resources(seen))
      if (EndsWith(r.text, " From 10.77.0.1/plain.bin\n type application/octetstream\n length 50000")) {
        ++described;
        EXPECT_TRUE(byTail.count(r.text.substr(0, r.text.find(" From "))) == 1) << r.text;
      }
    EXPECT_EQ(described, 1u);
  }
}

TEST(TCPInlineConfig, SettingsItCannotRunWith) {
  TempDir dir;
  LogCapture log(dir / "log");
  ShmDir shm;
  const std::string plain = dir.path();
  struct Case {
    Settings settings;
    const char* error;  // null: no exception
    bool enabled;
    const char* line;
  } cases[] = {
      {{{"Reassembly/TCPFlowTrack/HiWater", "500"}, {"Reassembly/TCPFlowTrack/LoWater", "500"},
        {"Reassembly/FileExtraction/Enabled", "true"}},
       nullptr, false, "Error in config file TCPFlowTrack : Lowater cant be greater than Hiwater"},
      {Extraction(""), "Bad configuration : FileExtraction>RamfsDir ", false,
       "Missing config FileExtraction>RamfsDir - need a tmpfs partition "},
      {Extraction(plain + "/missing"), "Missing tmpfs partition (needed for file extraction) ", false,
       "Need a tmpfs partition mounted at "},
      {Extraction(plain), "Missing tmpfs file system needed for File Extraction.", false,
       "FilterTCPInline : Wrong file system type for "},
      {{{"Reassembly/FileExtraction/Enabled", "false"}, {"Reassembly/FileExtraction/RamfsDir", plain}}, nullptr,
       false, "FilterTCPInline : Disabled "},
      {Extraction(shm.path()), nullptr, true, "File extract contents in tmpfs mounted on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FlowSlab slab(c.settings);
    try {
      CFilterTCPInline stage(slab.ConfigPath(), 0);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(stage.Enabled(), c.enabled);
      // No script: the first slab switches the stage off.
      slab.Run({&stage}, {});
      EXPECT_FALSE(stage.Enabled());
    } catch (const std::domain_error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()).find(c.error), 0u) << e.what();
    }
    EXPECT_TRUE(log.Has(c.line));
  }
  EXPECT_TRUE(log.Has("No File Extraction scripts found. Disabling feature "));
}

}  // namespace

namespace {

// `plain` as a gzip stream (the writer's default level); `zeros` more zero bytes after it.
std::string Gzip(const std::string& plain, size_t zeros = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  unsigned char buffer[65536];
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_in > 0 || z.avail_out == 0);
  };
  feed(plain, Z_NO_FLUSH);
  const std::string block(1 << 20, '\0');
  for (size_t left = zeros; left > 0;) {
    const size_t n = std::min(left, block.size());
    feed(block.substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  feed("", Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Text that gzip takes to about a fifth of its size.
std::string Lines(size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919u % 100003u) + " of the body\n";
  s.resize(n);
  return s;
}

std::string Counter(const std::map<std::string, uint64_t>& page, const char* name) {
  auto it = page.find(name);
  return it == page.end() ? "<none>" : std::to_string(it->second);
}

}  // namespace

TEST_F(TCPInlineStage, RepeatedAndOutOfOrderBytesStayWithinTheFlowsBound) {
  // A request header waits for its end while its first segment comes 3000 times; an answer's first
  // segment is held back while 400 copies of its second come; and a flow sends 1.2 MB ahead of a missing
  // first segment. Repeated bytes are kept once, so the first two are extracted whole; the third passes the
  // direction's bound and is given up. A connection beside them is extracted whole.
  const std::string body = Body(30000, 11);
  const std::string padded =
      "GET /dup HTTP/1.1\r\nHost: files.example\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
  std::vector<Frame> repeated = Connection(Seg{}, {{padded, Ok(body)}});
  repeated.insert(repeated.begin() + 4, 2999, repeated[3]);  // frame 3: the header's first 1400 bytes

  Seg second;
  second.sport = 40001;
  std::vector<Frame> ahead = Connection(second, {{Get("/ahead"), Ok(body)}});
  // Frames: 3 handshake, 1 request, then the answer's segments; hold its first back behind 400 copies of the next.
  const Frame first = ahead[4];
  ahead.erase(ahead.begin() + 4);
  ahead.insert(ahead.begin() + 5, 399, ahead[4]);
  ahead.insert(ahead.begin() + 4 + 400, first);

  Seg third;
  third.sport = 40002;
  std::vector<Frame> flood = Connection(third, {{Get("/flood"), Ok(Body(1200000, 12))}}, 9000);
  flood.erase(flood.begin() + 4);  // the answer's first segment never comes

  Seg fourth;
  fourth.sport = 40003;
  const std::string good = Body(5000, 13);
  std::vector<Frame> frames = Connection(fourth, {{Get("/good"), Ok(good)}});
  for (const auto* part : {&repeated, &ahead, &flood}) frames.insert(frames.end(), part->begin(), part->end());

  FileXDiscovery scripts({FileXSpec{}});
  FlowSlab slab(Extraction(shm.path()));
  CFilterTCPInline stage(slab.ConfigPath(), 0);
  const auto seen = slab.Run({&stage}, frames, 64, true);
  EXPECT_EQ(Labels(seen), Md5s({good, body, body}));
  const auto page = slab.Page(stage.name(), CFilterTCPInline::kFields);
  EXPECT_EQ(Counter(page, "overbuffered"), "1");
  EXPECT_TRUE(shm.Entries().empty());
}

TEST_F(TCPInlineStage, ChunksRollInEveryBodyStateAndInflationIsBounded) {
  // With ChunkSizeMB 1: a body to the end of the flow, a chunked one, and a gzip one that inflates to 3 MB
  // are each handed over in chunk files of about a MiB; a gzip body of 120 MB from 120 kB is given up early,
  // and the answer after it on the same connection is extracted whole.
  const std::string plain = Body(3 << 20, 21), text = Lines(3 << 20), after = Body(4000, 22);
  const std::string gzipped = Gzip(text), bomb = Gzip("", 120u << 20);
  ASSERT_LT(bomb.size(), 200000u);
  auto gzipOk = [](const std::string& z) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z;
  };
  std::vector<std::string> pieces;
  for (size_t at = 0; at < plain.size(); at += 300000) pieces.push_back(plain.substr(at, 300000));
  struct Case {
    const char* what;
    std::vector<Exchange> exchanges;
    std::string rolled;                // the body the chunk files hold, in order
    std::vector<std::string> records;  // the bodies reported
    uint64_t bounded;
  } cases[] = {
      {"to the end of the flow", {{Get("/eof"), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + plain}}, plain,
       {plain}, 0},
      {"chunked", {{Get("/chunked"), Chunked(pieces)}}, plain, {plain}, 0},
      {"gzip", {{Get("/gzip"), gzipOk(gzipped)}}, text, {text}, 0},
      {"gzip bomb", {{Get("/bomb"), gzipOk(bomb)}, {Get("/after"), Ok(after)}}, "", {after}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileXDiscovery scripts({FileXSpec{}});
    FlowSlab slab(Extraction(shm.path(), {{"Reassembly/FileExtraction/ChunkSizeMB", "1"}}));
    std::vector<Seen> seen;
    std::map<std::string, uint64_t> page;
    {
      CFilterTCPInline stage(slab.ConfigPath(), 0);
      seen = slab.Run({&stage}, Connection(Seg{}, c.exchanges, 9000), 64, true);
      page = slab.Page(stage.name(), CFilterTCPInline::kFields);
    }
    const FileXRecord& rec = scripts.record["A"];
    EXPECT_EQ(Labels(seen), Md5s(c.records));
    EXPECT_EQ(Counter(page, "inflatebound"), std::to_string(c.bounded));
    // Each file once, in the order handed over (the last chunk comes again at the dispatch).
    std::string files;
    size_t parts = 0;
    std::set<std::string> taken;
    for (const std::string& path : rec.fileOrder) {
      const std::string& content = rec.files.at(path);
      if (!taken.insert(path).second || content == "<missing>") continue;
      ++parts;
      EXPECT_LE(content.size(), (1u << 20) + CFilterTCPInline::kMaxPiece) << path;
      files += content;
    }
    if (!c.rolled.empty()) {
      EXPECT_GE(parts, 2u);
      EXPECT_EQ(Md5Hex(files), Md5Hex(c.rolled));
    } else {
      size_t decoded = 0;
      for (const auto& [object, bytes] : rec.decoded) decoded += bytes.size();
      for (const std::string& bytes : rec.finished) decoded += bytes.size();
      EXPECT_LT(decoded, 32u << 20);
    }
    EXPECT_TRUE(shm.Entries().empty());
  }
}
