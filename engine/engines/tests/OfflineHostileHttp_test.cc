// Hostile HTTP through the built engine in the run mode "offline": a capture the test writes, of one
// connection whose pipelined requests each name a Host of their own, beside a connection of one host. What
// the hub gets of the HTTP Hosts group (its meter made a plain sum) is compared with the frames written.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"

namespace {

constexpr const char* kHttpHostsGroup = "{D2AAD7C6-E129-4366-A2AD-A8CB9AA4C2F4}";
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

// Ethernet frames of IPv4 TCP segments into a capture file, 1 ms apart.
class CaptureWriter {
 public:
  explicit CaptureWriter(const std::string& path) : m_dead(pcap_open_dead(DLT_EN10MB, 65535)) {
    m_out = pcap_dump_open(m_dead, path.c_str());
  }
  ~CaptureWriter() { Close(); }
  bool ok() const { return m_out != nullptr; }
  void Close() {
    if (m_out != nullptr) pcap_dump_close(m_out);
    if (m_dead != nullptr) pcap_close(m_dead);
    m_out = nullptr, m_dead = nullptr;
  }
  // The frame's length.
  long Add(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
           const std::string& payload = "") {
    std::string f(54, '\0');
    f[12] = 0x08;
    unsigned char* ip = reinterpret_cast<unsigned char*>(f.data()) + 14;
    ip[0] = 0x45, ip[8] = 64, ip[9] = 6;
    const uint16_t total = htons(static_cast<uint16_t>(40 + payload.size()));
    std::memcpy(ip + 2, &total, 2);
    const uint32_t s = htonl(src), d = htonl(dst), sq = htonl(seq), ak = htonl(ack);
    const uint16_t sp = htons(sport), dp = htons(dport), window = htons(65535);
    std::memcpy(ip + 12, &s, 4), std::memcpy(ip + 16, &d, 4);
    unsigned char* tcp = ip + 20;
    std::memcpy(tcp, &sp, 2), std::memcpy(tcp + 2, &dp, 2), std::memcpy(tcp + 4, &sq, 4), std::memcpy(tcp + 8, &ak, 4);
    tcp[12] = 0x50, tcp[13] = flags;
    std::memcpy(tcp + 14, &window, 2);
    f += payload;
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000 + m_usec / 1000000;
    h.ts.tv_usec = m_usec % 1000000;
    m_usec += 1000;
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(m_out), &h, reinterpret_cast<const u_char*>(f.data()));
    return static_cast<long>(f.size());
  }

 private:
  pcap_t* m_dead;
  pcap_dumper_t* m_out = nullptr;
  int64_t m_usec = 0;
};

std::string Request(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: y\r\nAccept: */*\r\nAccept-Language: en\r\n\r\n";
}

// A connection from 10.0.0.1:`port` to 10.0.0.2:80: the handshake, a request per host in a segment of its
// own, `answers` server segments, both FINs and the last ACK. Per host, the bytes of its flow from its request
// to the second FIN for the first `held`, only its own segment for the others.
std::map<std::string, long> Connection(CaptureWriter& w, uint16_t port, const std::vector<std::string>& hosts,
                                       int answers, size_t held) {
  const uint32_t client = 0x0A000001, server = 0x0A000002;
  uint32_t cseq = 1000, sseq = 5000;
  std::vector<long> lengths;
  w.Add(client, port, server, 80, cseq++, 0, kSyn);
  w.Add(server, 80, client, port, sseq++, cseq, kSyn | kAck);
  w.Add(client, port, server, 80, cseq, sseq, kAck);
  for (const std::string& host : hosts) {
    const std::string bytes = Request(host);
    lengths.push_back(w.Add(client, port, server, 80, cseq, sseq, kAck | kPsh, bytes));
    cseq += static_cast<uint32_t>(bytes.size());
  }
  for (int i = 0; i < answers; ++i) {
    const std::string bytes = i == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" : std::string(1000, 'r');
    lengths.push_back(w.Add(server, 80, client, port, sseq, cseq, kAck | kPsh, bytes));
    sseq += static_cast<uint32_t>(bytes.size());
  }
  lengths.push_back(w.Add(client, port, server, 80, cseq++, sseq, kFin | kAck));
  lengths.push_back(w.Add(server, 80, client, port, sseq++, cseq, kFin | kAck));
  w.Add(client, port, server, 80, cseq, sseq, kAck);  // after both FINs the flow is gone
  std::map<std::string, long> expected;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const size_t to = i < held ? lengths.size() : i + 1;
    for (size_t f = i; f < to; ++f) expected[hosts[i]] += lengths[f];
  }
  return expected;
}

}  // namespace

TEST(OfflineHostileHttp, ANewHostOnEveryRequestIsMeteredOnceAndTheFlowHoldsFewCounters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: hands the tree to the run-as user";
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  tree.Set("Reassembly/TCPReassembly/Direction", "IN,OUT");
  veltor::test::RunSqlite(tree.configDB, std::string("UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='") +
                                             kHttpHostsGroup + "' AND SubItem=0");
  const std::string pcap = tree.Path("hosts.pcap");
  std::map<std::string, long> expected;
  {
    CaptureWriter w(pcap);
    ASSERT_TRUE(w.ok());
    std::vector<std::string> hosts;
    for (int i = 0; i < 60; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
    // The engine holds three flow counters of a group per flow.
    expected = Connection(w, 41000, hosts, 5, 3);
    for (const auto& [host, bytes] : Connection(w, 41001, {"good.example"}, 2, 3)) expected[host] = bytes;
  }
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const veltor::test::RunResult run = veltor::test::ImportOffline(tree, pcap, hub);
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  const auto messages = veltor::test::UntilClosed(hub);
  EXPECT_EQ(veltor::test::FlushedGroupMeter(messages, kHttpHostsGroup, 0), expected) << tree.Log();
}
