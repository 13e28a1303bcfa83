/*
 * Runs the per-flow processors on hand-built packets and checks what they leave behind: records,
 * meter values or flags on the datagram, or new addresses and ports in the packet's own headers. A
 * Packet fixture supplies the IP header, TCP header and datagram that go into Process, while
 * RewriteHeaders gets the IP header alone. Records pile up on the datagram in the order they were
 * made, so the tests compare them by position. Tests that make records end with FreeRecords, after
 * the last read of them.
 */
#include "engine/reassembly/FlowProcs.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"

using namespace veltor::flow_test;

namespace {

// Resources() expects this exact text in the records it reads, so a test that calls it must pass
// kKey to Process and OnFlowEnd.
constexpr const char* kKey = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";

// (uri, label) of each resource record of the datagram, in order.
std::vector<std::pair<std::string, std::string>> Resources(CXDatagram* d) {
  // The cast below fits only a datagram that holds nothing but resource records; a mixed one, as
  // in OneShotRecordsAndNullTexts, has to be read record by record.
  std::vector<std::pair<std::string, std::string>> out;
  for (void* r : d->Records()) {
    const auto* rec = static_cast<const PMS_RESOURCE_GROUP_UPDATE*>(r);
    EXPECT_EQ(rec->head.msgtype, PM_RESOURCE_GROUP_UPDATE);
    EXPECT_STREQ(rec->key, kKey);
    // The texts are copied into strings, so the result stays valid after FreeRecords.
    out.emplace_back(rec->uri, rec->label);
  }
  return out;
}

timeval At(long seconds, long usec) { return timeval{seconds, usec}; }

}  // namespace

// Pairing goes by order of arrival, not by time: the oldest waiting request takes the oldest
// waiting response. GET /a spans 10 s 500 usec to 10 s 700 usec, giving usec:200; GET /b spans 11
// s to 9 s, and the difference stays signed at usec:-2000000.
TEST(FlowProcs, UriLogPairsRequestsWithResponses) {
  Packet p(Seg{});
  CXFlowProcURILog log;
  log.PushRequest(At(10, 500), "GET /a");
  log.PushRequest(At(11, 0), "GET /b");
  log.PushResponse(At(10, 700), "200 OK");
  log.Process(kKey, p.ip, p.tcp, p.d);
  log.PushResponse(At(9, 0), "304");  // earlier than its request
  log.Process(kKey, p.ip, p.tcp, p.d);
  log.PushResponse(At(12, 0), "500");  // nothing to pair with: waits for the end
  // No Process call comes between this push and the end of the flow, and OnFlowEnd does not pair
  // what is waiting. So "500" and GET /c come out as two records instead of one.
  log.PushRequest(At(13, 0), "GET /c");
  log.OnFlowEnd(kKey, p.d);
  log.OnFlowEnd(kKey, p.d);  // both queues ended empty
  using R = std::pair<std::string, std::string>;
  // At the end the waiting responses come first, under "unknown request", then the requests unlabelled.
  EXPECT_EQ(Resources(p.d), (std::vector<R>{{"GET /a", "200 OK usec:200"}, {"GET /b", "304 usec:-2000000"},
                                            {"unknown request", "500"}, {"GET /c", ""}}));
  p.d->FreeRecords();
}

TEST(FlowProcs, UriLogDropsPastItsBoundWithoutShiftingThePairs) {
  // Whichever side runs ahead past the bound, each kept request is paired with its own answer, and the
  // entries whose partner was dropped go too, counted.
  const size_t bound = CXFlowProcURILog::kMaxPending, n = bound + 5;
  for (bool answersFirst : {false, true}) {
    SCOPED_TRACE(answersFirst);
    Packet p(Seg{});
    CXFlowProcURILog log;
    // The index in both texts makes a shift visible: "GET /7" has to come out with "200 7".
    auto requests = [&] {
      for (size_t i = 0; i < n; ++i) log.PushRequest(At(1, 0), "GET /" + std::to_string(i));
    };
    auto answers = [&] {
      for (size_t i = 0; i < n; ++i) log.PushResponse(At(1, 0), "200 " + std::to_string(i));
    };
    // The side pushed first overruns the bound by five, and the last five entries of the other
    // side then belong to dropped partners. No Process call runs in between, so nothing drains the
    // queues early.
    if (answersFirst) answers(), requests(); else requests(), answers();
    log.Process(kKey, p.ip, p.tcp, p.d);
    log.PushRequest(At(1, 0), "GET /last");  // the next pair of the flow is logged again
    log.PushResponse(At(1, 0), "200 last");
    log.Process(kKey, p.ip, p.tcp, p.d);
    log.OnFlowEnd(kKey, p.d);
    const auto records = Resources(p.d);
    // This has to be fatal, because the loop below indexes the vector up to the bound.
    ASSERT_EQ(records.size(), bound + 1);
    for (size_t i = 0; i < bound; ++i)
      EXPECT_EQ(records[i], std::make_pair("GET /" + std::to_string(i), "200 " + std::to_string(i) + " usec:0"));
    EXPECT_EQ(records.back(), std::make_pair(std::string("GET /last"), std::string("200 last usec:0")));
    // Both halves of a lost exchange count: five requests and five answers make 10.
    EXPECT_EQ(log.Dropped(), 2 * (n - bound));
    p.d->FreeRecords();
  }
}

TEST(FlowProcs, CounterDirectionFilterAndEquality) {
  const GUID group = {0x11, 0, 0, {}};
  Seg down;  // 10.0.0.2 -> 10.0.0.1
  down.src = 0x0A000002;
  down.dst = 0x0A000001;
  down.payload = "abcd";
  CActiveGuidTable table;
  // The group needs its slot in the table before a packet uses the table, since the meter block is
  // looked up by that slot.
  table.AddGuids({group}, 0);
  struct Case {
    int direction;
    bool counts;
  } cases[] = {{0, true}, {1, false}, {2, true}, {7, true}};
  for (const Case& c : cases) {
    Packet p(TcpPacket(down), 1000, 0, &table);
    CXFlowProcCounter counter("host-a", group, 3, c.direction);
    counter.Process(kKey, p.ip, p.tcp, p.d);
    const CMeterAccumulator& m = p.d->Meters();
    const uint16_t block = m.BlockOfSlot(table.Lookup(group));
    EXPECT_EQ(block != CMeterAccumulator::kNone, c.counts) << c.direction;
    if (block != CMeterAccumulator::kNone) {
      const auto& r = m.KeyAt(block, 0);
      // Meter 3 sets bit 3 alone, so the mask is 8, and its amount sits at index 3 of the values.
      EXPECT_EQ(r.mask, 1u << 3);
      EXPECT_EQ(r.values[3], static_cast<int64_t>(p.d->m_wireLength));
    }
  }
  // The direction takes no part in equality: a has 1 and b has 2, yet they are equal. A different
  // meter, a different key or another processor type makes them unequal.
  CXFlowProcCounter a("k", group, 1, 1);
  const CXFlowProcCounter b("k", group, 1, 2), otherMeter("k", group, 2, 1), otherKey("kk", group, 1, 1);
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(&otherMeter));
  EXPECT_FALSE(a.Equals(&otherKey));
  CXFlowProcRingMark mark(0x401);
  EXPECT_FALSE(a.Equals(&mark));
}

// The rewritten datagrams go to a capture file through libpcap's writer and tshark reads them back: the
// addresses and ports as rewritten, the checksums as they were.
TEST(FlowProcs, RewritesKeepChecksums) {
  // With "|| true" the shell command succeeds even without tshark, so empty output is the sign
  // that it is missing.
  if (veltor::test::CommandOutput("tshark -v 2>/dev/null || true").empty()) GTEST_SKIP() << "tshark is not available";
  struct Case {
    const char* what;
    uint32_t src;
    uint16_t sport;
    uint32_t dst;
    uint16_t dport;
    const char* want;  // ip.src,tcp.srcport,ip.dst,tcp.dstport as tshark prints them
  } cases[] = {
      {"ftp data port is the source", 0x0A000001, 50000, 0x0A000002, 34567, "10.0.0.1,50000,10.0.0.2,20"},
      {"ftp data port is the destination", 0x0A000002, 34567, 0x0A000001, 50000, "10.0.0.2,20,10.0.0.1,50000"},
      {"xff source", 0xC0A80001, 1, 0x0A000009, 2, "1.2.3.4,1,10.0.0.9,2"},
      {"xff destination", 0x0A000009, 1, 0xC0A80001, 2, "10.0.0.9,1,1.2.3.4,2"},
      {"xff both: only the source", 0xC0A80001, 1, 0xC0A80001, 2, "1.2.3.4,1,192.168.0.1,2"},
  };
  veltor::test::TempDir dir;
  const std::string file = dir / "rewritten.pcap";
  // A dead handle captures nothing; it only carries the link type and snapshot length that the
  // dumper writes into the file header.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Case& c : cases) {
    Seg s;
    s.src = c.src, s.sport = c.sport, s.dst = c.dst, s.dport = c.dport;
    Packet p(s);
    if (std::string(c.what).rfind("ftp", 0) == 0) {
      // The side on port 50000 keeps its port and the opposite one becomes 20, so 34567 turns into
      // 20 whether it is source or destination.
      CXFlowProcFTP ftp(50000);
      ftp.RewriteHeaders(p.ip);
      std::unique_ptr<CXFlowProc> clone(ftp.Clone());
      EXPECT_EQ(static_cast<CXFlowProcFTP*>(clone.get())->DataPort(), 50000);
    } else {
      // The processor takes its addresses in network byte order, unlike the Seg fields, which hold
      // plain host-order numbers.
      CXFlowProcXFF(htonl(0xC0A80001), htonl(0x01020304)).RewriteHeaders(p.ip);
    }
    // The 40 bytes are an IP and a TCP header of 20 bytes each, without options or payload.
    const std::string frame = Ethernet(std::string(reinterpret_cast<const char*>(p.ip), 40));
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    // pcap_dump has the signature of a pcap_loop callback, which is why the dumper is passed as a
    // u_char pointer.
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, reinterpret_cast<const u_char*>(frame.data()));
  }
  // Closing flushes the buffered frames; tshark could otherwise read a cut file.
  pcap_dump_close(dumper);
  pcap_close(dead);
  std::istringstream rows(veltor::test::CommandOutput(
      "tshark -r '" + file + "' -T fields -E separator=, -e ip.src -e tcp.srcport -e ip.dst -e tcp.dstport "
      "-e ip.checksum -e tcp.checksum 2>/dev/null"));
  // tshark prints one row per frame in file order, so walking the same cases again matches rows to
  // cases.
  for (const Case& c : cases) {
    std::string row;
    ASSERT_TRUE(std::getline(rows, row)) << c.what;
    EXPECT_EQ(row, std::string(c.want) + ",0xbeef,0xcafe") << c.what;
  }
}

TEST(FlowProcs, OneShotRecordsAndNullTexts) {
  const GUID fts = {0x22, 0, 0, {}};
  Packet p(Seg{});
  // Both processors are temporaries, gone before the records are read, so a record must not point
  // back into its processor.
  CXFlowProcFTS(fts, "title", "body", 4).Process(kKey, p.ip, p.tcp, p.d);
  CXFlowProcCertLog("CN=x", "O=y").Process(kKey, p.ip, p.tcp, p.d);
  ASSERT_EQ(p.d->Records().size(), 2u);
  const auto* doc = static_cast<const PMS_FTS_UPDATE*>(p.d->Records()[0]);
  EXPECT_EQ(doc->head.msgtype, PM_FTS_UPDATE);
  EXPECT_STREQ(doc->text1, "title");
  EXPECT_STREQ(doc->text2, "body");
  const auto* cert = static_cast<const PMS_RESOURCE_GROUP_UPDATE*>(p.d->Records()[1]);
  EXPECT_EQ(std::memcmp(&cert->head.guid, &CXFlowProcCertLog::kGroup, sizeof(GUID)), 0);
  EXPECT_STREQ(cert->uri, "CN=x");
  EXPECT_THROW(CXFlowProcFTS(fts, nullptr, "b", 1), std::logic_error);
  EXPECT_THROW(CXFlowProcFTS(fts, "a", nullptr, 3), std::logic_error);
  EXPECT_THROW(CXFlowProcFTS(fts, std::string("a"), nullptr, 3), std::logic_error);
  // The last argument decides whether a null second text is accepted: with 3 it throws, with 0 it
  // passes.
  EXPECT_NO_THROW(CXFlowProcFTS(fts, "a", nullptr, 0));
  CXFlowProcRingMark(0x404).Process(kKey, p.ip, p.tcp, p.d);
  // The mark has two bits and both must be set; masking leaves other flags out of the comparison.
  EXPECT_EQ(p.d->Flags() & 0x404u, 0x404u);
  p.d->FreeRecords();
}
