#include "engine/reassembly/TCPFlow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"

using namespace veltor::flow_test;
using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

constexpr const char* kKey = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";
const timeval kT0{1000, 0};

// A flow after a SYN from 10.0.0.1:40000 (seq 999) and the SYN-ACK (seq 4999): the request stream starts
// at 1000, the response stream at 5000.
std::unique_ptr<CXTCPFlow> Established() {
  auto f = std::make_unique<CXTCPFlow>(kKey, kT0);
  Seg syn;
  syn.seq = 999;
  syn.flags = SYN;
  Packet p(syn);
  f->SetHeaders(p.ip, p.tcp);
  Seg synack = syn.Reply();
  synack.seq = 4999;
  synack.ack = 1000;
  synack.flags = SYN | ACK;
  Packet q(synack);
  f->InitSeqFromSynAck(q.ip, q.tcp);
  return f;
}

Seg Data(uint32_t seq, size_t length, char fill = 'x') {
  Seg s;
  s.seq = seq;
  s.payload = std::string(length, fill);
  return s;
}

void Add(CXTCPFlow& f, const Seg& s) {
  Packet p(s);
  f.AddSegment(p.ip, p.tcp, p.d);
}

void Track(CXTCPFlow& f, const Seg& s) {
  Packet p(s);
  f.TrackSegment(p.ip, p.tcp, p.payload);
}

std::string Contiguous(const CXTCPFlow& f, int dir) {
  std::string out(f.GetContiguousBytes(dir), '\0');
  out.resize(f.CopyContiguous(dir, out.data(), out.size()));
  return out;
}

}  // namespace

TEST(TCPFlow, SynAckSetsStreamsAndReversedHeaders) {
  // A SYN-ACK seen first fills the header copies reversed, so the initiator's bytes are still requests.
  CXTCPFlow f(kKey, kT0);
  Seg synack = Seg().Reply();
  synack.seq = 0xFFFFFFFF;
  synack.ack = 77;
  synack.flags = SYN | ACK;
  Packet p(synack);
  f.InitSeqFromSynAck(p.ip, p.tcp);
  EXPECT_EQ(f.Stream(CXTCPFlow::STREAM_DIR_RESP).seekpos, 0u);  // 0xFFFFFFFF + 1 wraps to 0
  EXPECT_EQ(f.Stream(CXTCPFlow::STREAM_DIR_REQ).startpos, 77u);
  EXPECT_EQ(f.iphdr[9], 6);
  EXPECT_TRUE(f.flags & CXTCPFlow::FLOWF_SEQBASE);
  Packet request(Data(77, 1));
  Packet answer(Seg().Reply());
  EXPECT_EQ(f.DirectionOf(request.ip, request.tcp), CXTCPFlow::STREAM_DIR_REQ);
  EXPECT_EQ(f.DirectionOf(answer.ip, answer.tcp), CXTCPFlow::STREAM_DIR_RESP);
  // A second SYN-ACK changes nothing.
  Seg again = synack;
  again.seq = 5;
  Packet q(again);
  f.InitSeqFromSynAck(q.ip, q.tcp);
  EXPECT_EQ(f.Stream(CXTCPFlow::STREAM_DIR_RESP).seekpos, 0u);
}

TEST(TCPFlow, WindowRetransmissionsAndKeepAlives) {
  auto f = Established();
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  // Segments [1000,1100) [1100,1200) [1200,1300) [1300,1400) [1400,1500): the window keeps the last four.
  for (uint32_t seq = 1000; seq < 1500; seq += 100) Track(*f, Data(seq, 100));
  const auto& s = f->Stream(req);
  EXPECT_EQ(s.highseq, 1500u);
  EXPECT_EQ(s.segcount, 4);
  EXPECT_EQ(s.segstart[0], 1100u);
  EXPECT_EQ(s.fragbytes, 500);
  // A segment not beyond highseq counts its bytes but leaves the window.
  Track(*f, Data(1200, 100));
  EXPECT_EQ(s.highseq, 1500u);
  EXPECT_EQ(s.segstart[0], 1100u);
  EXPECT_EQ(s.fragbytes, 600);
  struct Case {
    uint32_t seq, len;
    bool retransmit;
  } cases[] = {
      {1500, 100, false},  // new data
      {1200, 100, true},   // inside the window
      {1450, 10, true},    // overlaps the last segment
      {1000, 50, true},    // older than the whole window
      {1600, 10, false},   // beyond highseq
  };
  for (const Case& c : cases) EXPECT_EQ(f->IsRetransmit(req, c.seq, c.len), c.retransmit) << c.seq;
  EXPECT_FALSE(f->IsRetransmit(CXTCPFlow::STREAM_DIR_RESP, 10, 10));  // nothing tracked there
  EXPECT_TRUE(f->IsKeepAlive(req, 1499, 0));
  EXPECT_TRUE(f->IsKeepAlive(req, 1499, 1));
  EXPECT_FALSE(f->IsKeepAlive(req, 1499, 2));
  EXPECT_FALSE(f->IsKeepAlive(req, 1500, 0));
  // Across the 32-bit wrap the window still orders by serial arithmetic.
  auto g = Established();
  Track(*g, Data(0xFFFFFF00, 0x80));
  Track(*g, Data(0xFFFFFF80, 0x100));
  EXPECT_EQ(g->Stream(req).highseq, 0x80u);
  EXPECT_TRUE(g->IsRetransmit(req, 0xFFFFFF80, 0x10));
  EXPECT_FALSE(g->IsRetransmit(req, 0x80, 0x10));
}

TEST(TCPFlow, ReassemblesOutOfOrderAndOverlappingSegments) {
  auto f = Established();
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  Add(*f, Data(1010, 10, 'b'));
  EXPECT_EQ(f->GetContiguousBytes(req), 0u);  // a gap before it
  Add(*f, Data(1000, 15, 'a'));               // overlaps the second
  Add(*f, Data(1020, 5, 'c'));
  Add(*f, Data(1030, 5, 'd'));  // after a gap
  EXPECT_EQ(f->GetFragmentCount(req), 4u);
  EXPECT_EQ(Contiguous(*f, req), "aaaaaaaaaaaaaaabbbbbccccc");
  EXPECT_EQ(f->GetBufferedBytes(req), 35u);
  f->Consume(req, 20);
  EXPECT_EQ(f->GetConsumedBytes(req), 20);
  EXPECT_EQ(f->GetFragmentCount(req), 2u);
  EXPECT_EQ(Contiguous(*f, req), "ccccc");
  // Already delivered bytes are dropped; a copy stops at the room given.
  Add(*f, Data(1000, 20, 'z'));
  EXPECT_EQ(f->GetFragmentCount(req), 2u);
  char two[2];
  EXPECT_EQ(f->CopyContiguous(req, two, 2), 2u);
  // Coalesce merges the run into one fragment at the next byte to deliver.
  Add(*f, Data(1025, 5, 'e'));
  EXPECT_TRUE(f->Coalesce(req));
  EXPECT_EQ(f->GetFragmentCount(req), 1u);
  EXPECT_EQ(Contiguous(*f, req), "cccccee" "eeedddd" "d");
  EXPECT_EQ(f->GetConsumedBytes(req), 20);
  f->DropBuffers();
  EXPECT_EQ(f->GetBufferedBytes(req), 0u);
  EXPECT_FALSE(f->Coalesce(req));
}

// A retransmission that starts before a held segment and runs past it: once both are delivered, both are
// freed, and so is what comes after them.
TEST(TCPFlow, ConsumeFreesASegmentInsideALongerOne) {
  auto f = Established();
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  Add(*f, Data(1010, 10, 'b'));  // held behind a gap
  Add(*f, Data(1000, 40, 'a'));
  f->Consume(req, 30);  // the held one is delivered, the longer one not yet
  f->Consume(req, 10);
  EXPECT_EQ(f->GetFragmentCount(req), 0u);
  Add(*f, Data(1040, 5, 'c'));
  EXPECT_EQ(Contiguous(*f, req), "ccccc");
  f->Consume(req, 5);
  EXPECT_EQ(f->GetFragmentCount(req), 0u);
  EXPECT_EQ(f->GetBufferedBytes(req), 0u);
}

TEST(TCPFlow, WrapAndFirstFragment) {
  CXTCPFlow f(kKey, kT0);  // no SYN-ACK: the first fragment starts the run wherever it lies
  Add(f, Data(0xFFFFFFF0, 16, 'a'));
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  EXPECT_EQ(f.Stream(req).seekpos, 0xFFFFFFF0u);
  EXPECT_EQ(f.GetContiguousBytes(req), 16u);
  Add(f, Data(0, 4, 'b'));  // more than 0x40000000 below seekpos: a wrap
  EXPECT_EQ(f.Stream(req).wrapcount, 1u);
  EXPECT_EQ(Contiguous(f, req), std::string(16, 'a') + "bbbb");
  EXPECT_EQ(f.iphdr[9], 6);  // copied from the first segment
  EXPECT_FALSE(f.flags & CXTCPFlow::FLOWF_HDRS);
  // Payload longer than the captured bytes is not buffered.
  Seg lying = Data(0x14, 4);
  std::string packet = TcpPacket(lying);
  packet[2] = 0x10;  // total length 4096
  Packet p(packet);
  f.AddSegment(p.ip, p.tcp, p.d);
  EXPECT_EQ(f.GetFragmentCount(req), 2u);
}

// A sequence number far from the stream is a wrap only when the wrapped position lies within a window of
// the stream; anything else that far out is dropped (kSegmentFarOut) and moves nothing.
TEST(TCPFlow, FarSegmentsAreWrapsOnlyWithinTheWindow) {
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  const struct {
    const char* name;
    uint32_t start;  // the stream's first sequence number, 16 bytes 'a' held from there
    uint32_t seq;
    CXTCPFlow::SegmentFate fate;
    uint64_t wrapcount;
    std::string contiguous;
  } cases[] = {
      {"0x50000000 behind", 0x90000000, 0x90000010u - 0x50000000u, CXTCPFlow::kSegmentFarOut, 0, std::string(16, 'a')},
      {"1.5 GiB ahead", 0x10000000, 0x10000010 + 0x60000000, CXTCPFlow::kSegmentFarOut, 0, std::string(16, 'a')},
      {"2.5 GiB ahead, 0x60000000 behind once wrapped", 0x10000000, 0x10000010u - 0x60000000u, CXTCPFlow::kSegmentFarOut,
       0, std::string(16, 'a')},
      {"a wrap", 0xFFFFFFF0, 0, CXTCPFlow::kSegmentPlaced, 1, std::string(16, 'a') + "bbbb"},
      {"next in line", 0x90000000, 0x90000010, CXTCPFlow::kSegmentPlaced, 0, std::string(16, 'a') + "bbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CXTCPFlow f(kKey, kT0);
    Add(f, Data(c.start, 16, 'a'));
    Packet p(Data(c.seq, 4, 'b'));
    EXPECT_EQ(f.AddSegment(p.ip, p.tcp, p.d), c.fate);
    EXPECT_EQ(f.Stream(req).wrapcount, c.wrapcount);
    EXPECT_EQ(Contiguous(f, req), c.contiguous);
    EXPECT_EQ(f.GetFragmentCount(req), c.fate == CXTCPFlow::kSegmentPlaced ? 2u : 1u);
  }
  // After a wrap, a late segment from before it is placed where it was sent, not 4 GiB on.
  CXTCPFlow f(kKey, kT0);
  Add(f, Data(0xFFFFFFF0, 16, 'a'));
  Add(f, Data(0, 4, 'b'));
  f.Consume(req, 20);
  Packet late(Data(0xFFFFFFF8, 8, 'a'));
  EXPECT_EQ(f.AddSegment(late.ip, late.tcp, late.d), CXTCPFlow::kSegmentIgnored) << "delivered already";
  Packet next(Data(4, 4, 'c'));
  EXPECT_EQ(f.AddSegment(next.ip, next.tcp, next.d), CXTCPFlow::kSegmentPlaced);
  EXPECT_EQ(f.Stream(req).wrapcount, 1u);
  EXPECT_EQ(Contiguous(f, req), "cccc");
}

TEST(TCPFlow, SkipResynchronisesOnTheTarget) {
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  auto f = Established();
  EXPECT_EQ(f->Skip(req, 10000), -1);  // nothing buffered: nothing armed
  EXPECT_EQ(f->Stream(req).skippos, 0u);
  Add(*f, Data(1000, 100));
  EXPECT_EQ(f->Skip(req, 3000), -1);  // the rest lies within 3000 bytes of the buffer
  EXPECT_EQ(f->Stream(req).skippos, 0u);
  f->Skip(req, 10000);
  EXPECT_EQ(f->Stream(req).skippos, 11000u);
  EXPECT_EQ(f->GetFragmentCount(req), 0u);
  Add(*f, Data(7000, 999));  // ends 3001 bytes before the target: dropped
  EXPECT_EQ(f->GetFragmentCount(req), 0u);
  Add(*f, Data(7000, 1000));  // ends 3000 before it: kept and resynchronises there
  EXPECT_EQ(f->GetFragmentCount(req), 1u);
  EXPECT_EQ(f->Stream(req).skippos, 0u);
  EXPECT_EQ(f->Stream(req).seekpos, 7000u);
  EXPECT_EQ(f->GetContiguousBytes(req), 1000u);
}

TEST(TCPFlow, BytesHeldAlreadyAreNotStoredAgain) {
  // A stream waiting at 1000 for bytes that never come, so that everything stays buffered.
  const int req = CXTCPFlow::STREAM_DIR_REQ;
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, size_t>> segments;  // (sequence number, length) in arrival order
    uint64_t fragments;
    uint64_t buffered;
  } cases[] = {
      {"one segment 1000 times", std::vector<std::pair<uint32_t, size_t>>(1000, {2000, 100}), 1, 100},
      {"inside one held", {{2000, 100}, {2010, 50}}, 1, 100},
      {"across two that overlap", {{2000, 100}, {2080, 100}, {2050, 100}}, 2, 200},
      {"reaching past what is held", {{2000, 100}, {2050, 100}}, 2, 200},
      {"before what is held", {{2000, 100}, {1990, 20}}, 2, 120},
  };
  for (const Case& c : cases) {
    auto f = Established();
    for (const auto& [seq, length] : c.segments) Add(*f, Data(seq, length));
    EXPECT_EQ(f->GetFragmentCount(req), c.fragments) << c.what;
    EXPECT_EQ(f->GetBufferedBytes(req), c.buffered) << c.what;
  }
}

TEST(TCPFlow, StateMachine) {
  struct Case {
    std::vector<uint8_t> flags;
    uint32_t state;
  } cases[] = {
      {{SYN, SYN | ACK, ACK}, CXTCPFlow::TS_ESTABLISHED},
      {{SYN, SYN | ACK, ACK, FIN, FIN, ACK}, CXTCPFlow::TS_CLOSED},
      {{SYN, RST}, CXTCPFlow::TS_RESET},
      {{SYN, RST, RST}, CXTCPFlow::TS_CLOSED},
      {{SYN, RST, FIN}, CXTCPFlow::TS_FIN1},
      {{SYN, SYN, ACK, RST, RST, SYN, RST}, CXTCPFlow::TS_CLOSED},  // closed stays closed
      {{ACK}, CXTCPFlow::TS_NEW},
  };
  for (const Case& c : cases) {
    CXTCPFlow f(kKey, kT0);
    for (uint8_t b : c.flags) f.UpdateTCPState(b);
    EXPECT_EQ(f.tcpstate, c.state);
  }
}

TEST(TCPFlow, ProcessorSlots) {
  TempDir dir;
  LogCapture log(dir / "log");
  const GUID g1 = {1, 0, 0, {}}, g2 = {2, 0, 0, {}};
  CXTCPFlow f(kKey, kT0);
  // Through AttachFlowProc a counter of the same group replaces the first; through AttachFlowProcCounter it
  // is added unless key, group and meter all match.
  f.AttachFlowProc(CXFlowProc::FP_COUNTER, new CXFlowProcCounter("k", g1, 0, 0));
  f.AttachFlowProc(CXFlowProc::FP_COUNTER, new CXFlowProcCounter("other", g1, 1, 0));
  EXPECT_EQ(f.CounterCount(), 1u);
  f.AttachFlowProcCounter(CXFlowProc::FP_COUNTER, new CXFlowProcCounter("k", g1, 0, 0));
  EXPECT_EQ(f.CounterCount(), 2u);
  f.AttachFlowProcCounter(CXFlowProc::FP_COUNTER, new CXFlowProcCounter("k", g1, 0, 2));  // equal: freed
  f.AttachFlowProcCounter(CXFlowProc::FP_COUNTER, new CXFlowProcCounter("k", g2, 0, 0));
  EXPECT_EQ(f.CounterCount(), 3u);
  f.DetachFlowProc(CXFlowProc::FP_COUNTER, g1);
  EXPECT_EQ(f.CounterCount(), 2u);
  auto* kept = new CXFlowProcRingMark(1);
  f.AttachFlowProc(4, kept);  // an unknown type stays with the caller
  delete kept;
  // A one-shot processor attached while another waits replaces it unrun.
  f.AttachFlowProc(CXFlowProc::FP_FTS, new CXFlowProcFTS(g1, "first", "a", 1));
  f.AttachFlowProc(CXFlowProc::FP_FTS, new CXFlowProcFTS(g1, "second", "b", 1));
  Packet p(Data(1, 1));
  f.RunFlowProcs(p.ip, p.tcp, p.d);
  ASSERT_EQ(p.d->Records().size(), 1u);
  EXPECT_EQ(f.Slot(CXFlowProc::FP_FTS), nullptr);
  EXPECT_STREQ(static_cast<PMS_FTS_UPDATE*>(p.d->Records()[0])->text1, "second");
  // Only the URI log takes requests.
  f.PushRequest(CXFlowProc::FP_COUNTER, kT0, "GET /");
  f.PushResponse(CXFlowProc::FP_XFF, kT0, "200");
  EXPECT_EQ(f.Slot(CXFlowProc::FP_URILOG), nullptr);
  EXPECT_TRUE(log.Has("PushRequest of type 7 not supported"));
  EXPECT_TRUE(log.Has("PushResponse of type 5 not supported"));
  f.PushRequest(CXFlowProc::FP_URILOG, kT0, "GET /");
  EXPECT_NE(f.Slot(CXFlowProc::FP_URILOG), nullptr);
  p.d->FreeRecords();
}
