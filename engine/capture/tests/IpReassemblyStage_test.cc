/*
 * Drives the IP reassembly stage over hand-built IPv4 fragments and checks what it leaves in the
 * slab, its statistics page, its fragment table and the slab's stats engine. Frame() makes the
 * bytes, and Slab turns them into datagrams of a real pipeline slab that a test passes straight to
 * Process(). RecordingEngine replaces the slab's stats engine through the process-wide factories,
 * so metering calls can be read back. The last test instead runs two slabs on two workers, to show
 * that the table sees them in input order.
 */
#include "engine/capture/IpReassemblyStage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/tests/support/CaptureFixtures.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/tests/support/TestStatsEngine.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "engine/pluginhost/PlugInManager.h"

using veltor::packetpipe::CFilterIPReass;
using veltor::packetpipe::CPipeContext;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using namespace veltor::capture_test;

namespace {

// An Ethernet frame with an IPv4 header (UDP) of `payload` bytes at `offset`.
std::string Frame(uint32_t offset, bool more, uint32_t payload, uint8_t id = 9) {
  // Twelve filler address bytes and the two type bytes make a 14-byte Ethernet header; with the
  // 20-byte IP header that gives the 34 in the expected lengths below.
  std::string f(12, '\x33');
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal.
  f += std::string("\x08\x00", 2);
  const uint32_t total = 20 + payload;
  // The IP header holds the offset in units of 8 bytes, so `offset` must be a multiple of 8.
  // Offset 1480 with more to follow gives 185 | 0x2000 = 0x20B9.
  const uint16_t word = static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8);
  const unsigned char ip[20] = {0x45, 0, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total), 0, id,
                                static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word), 64, 17, 0, 0,
                                10, 0, 0, 1, 10, 0, 0, 2};
  f.append(reinterpret_cast<const char*>(ip), 20);
  return f + std::string(payload, 'p');
}

// A slab of its own holding the frames as captured datagrams.
struct Slab {
  // `slab` takes pointers to `manager` and `frontEnd`, so both must stay declared before it:
  // members are built in that order and destroyed in reverse.
  explicit Slab(const ImportContext& context, const std::vector<std::string>& frames)
      : manager(context.configPath(), -1), frontEnd(1), slab(&manager, 16, 0, 0, "reass", &frontEnd) {
    slab.BeginSlab();
    for (const std::string& f : frames) {
      auto* bytes = static_cast<unsigned char*>(scalable_malloc(f.size()));
      memcpy(bytes, f.data(), f.size());
      pcap_pkthdr h{};
      h.ts.tv_sec = 1000;
      h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
      // The datagram is constructed in place in storage the slab supplies, then pushed. Link type
      // 1, adapter 3 and second 1000 are what the reassembled datagram is later expected to carry.
      slab.PushDatagram(new (slab.NextSlab()) CXDatagram(1, 3, CPipeContext::kInBlock, h, bytes, &slab.ActiveGuids()));
    }
  }
  ~Slab() { slab.ClearSlab(); }
  uint64_t Page(CFilterIPReass::Field f) { return slab.GetFilterStats(CFilterIPReass::kPage, CFilterIPReass::kFields)[f]; }
  CXPlugInManager manager;
  CPMSQueueArray frontEnd;
  CPipeContext slab;
};

}  // namespace

TEST(IpReassemblyStage, ReadsItsSettings) {
  TempDir dir;
  LogCapture log(dir / "log");
  using Mode = CFilterIPReass::Mode;
  struct Case {
    const char* enabled;
    const char* hi;
    Mode mode;
    const char* line;
  } cases[] = {
      {"TRUE", "10", Mode::kReassemble, nullptr},
      {"tRuE", "10", Mode::kReassemble, nullptr},
      {"False", "10", Mode::kDisabled, nullptr},
      {"MetricsOnly", "10", Mode::kMetricsOnly, nullptr},
      {"", "10", Mode::kDisabled, "Expect True,False,MetricsOnly val="},
      {"Yes", "10", Mode::kDisabled, "Expect True,False,MetricsOnly val=yes"},
      {"true", "5", Mode::kDisabled, "IPReassl Config Error : Lowater cant be greater than Hiwater"},
  };
  // One log serves all cases, so each line is looked for right after its own stage is built. The
  // empty value's text is also a prefix of the "Yes" line and would match that one if checked
  // later.
  for (const Case& c : cases) {
    ImportContext context({{"Reassembly/IPDefrag/Enabled", c.enabled}, {"Reassembly/IPDefrag/HiWater", c.hi}});
    CFilterIPReass stage(context.configPath());
    EXPECT_EQ(stage.GetMode(), c.mode) << c.enabled << " " << c.hi;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Has(c.line)) << c.line;
    }
  }
}

// Reassembly flags the fragments and appends the datagram they make; metrics-only counts without taking.
TEST(IpReassemblyStage, ReassemblesOrOnlyCounts) {
  TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context;
  // Fragments 0, 1 and 3 form one datagram, with the middle piece arriving first; index 2 is a
  // complete datagram with the same id, and it must stay out of the reassembly.
  const std::vector<std::string> frames = {Frame(1480, true, 1480), Frame(0, true, 1480), Frame(0, false, 100),
                                           Frame(2960, false, 40)};
  {
    Slab s(context, frames);
    CFilterIPReass stage(context.configPath(), CFilterIPReass::Mode::kReassemble, 10, 5);
    ASSERT_EQ(stage.Process(s.slab), &s.slab);
    // Four captured datagrams plus the built one; this is an ASSERT because index 4 is read below.
    ASSERT_EQ(s.slab.DatagramCount(), 5u);
    for (size_t i : {0u, 1u, 3u}) EXPECT_TRUE(s.slab.DatagramAt(i)->Flags() & CXDatagram::kSkipMeters) << i;
    EXPECT_FALSE(s.slab.DatagramAt(2)->Flags() & CXDatagram::kSkipMeters);
    const CXDatagram& whole = *s.slab.DatagramAt(4);
    // The payloads add up to 1480 + 1480 + 40 = 3000, behind a single 34-byte header.
    EXPECT_EQ(whole.m_captureLength, 34u + 3000);
    EXPECT_EQ(whole.m_wireLength, 34u + 3000);
    EXPECT_EQ(whole.LinkType(), 1);
    EXPECT_EQ(whole.m_adapterIndex, 3);
    EXPECT_EQ(whole.m_seconds, 1000u);
    EXPECT_TRUE(whole.Flags() & CFilterIPReass::kBuiltByReassembly);
    EXPECT_FALSE(whole.Flags() & CPipeContext::kInBlock);
    EXPECT_EQ(s.Page(CFilterIPReass::kTotal), 4u);
    EXPECT_EQ(s.Page(CFilterIPReass::kFragmented), 3u);
    EXPECT_EQ(s.Page(CFilterIPReass::kReassembled), 1u);
    // The finished datagram's entry has left the table.
    EXPECT_EQ(s.Page(CFilterIPReass::kTableSize), 0u);
  }
  {
    Slab s(context, frames);
    CFilterIPReass stage(context.configPath(), CFilterIPReass::Mode::kMetricsOnly, 10, 5);
    stage.Process(s.slab);
    EXPECT_EQ(s.slab.DatagramCount(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(s.slab.DatagramAt(i)->Flags() & CXDatagram::kSkipMeters);
    EXPECT_EQ(s.Page(CFilterIPReass::kTotal), 4u);
    // Stays 0 although three fragments passed: in this mode they never enter the table, and the
    // page does not count them.
    EXPECT_EQ(s.Page(CFilterIPReass::kFragmented), 0u);
    EXPECT_EQ(stage.Table().Size(), 0u);
  }
}

// What the slabs' stats engines were asked: the datagram bound when UpdateCounter3 came, and its arguments.
struct MeterCall {
  CXDatagram* datagram;
  IID group;
  std::string key;
  int meters[3];
  long values[3];
};

// Remembers the last datagram bound and stores it with each UpdateCounter3 call, which shows which
// datagram the metering went through. The call list belongs to the test and must outlive the
// engine.
class RecordingEngine : public veltor::test::TestStatsEngine {
 public:
  explicit RecordingEngine(std::vector<MeterCall>* calls) : m_calls(calls) {}
  void SetDatagram(CXDatagram* d) override { m_bound = d; }
  long UpdateCounter3(const IID& g, int n, const char* k, int m1, long v1, int m2, long v2, int m3, long v3) override {
    // The key is copied by its given length, so it need not be null-terminated.
    m_calls->push_back({m_bound, g, std::string(k, static_cast<size_t>(n)), {m1, m2, m3}, {v1, v2, v3}});
    return 0;
  }

 private:
  std::vector<MeterCall>* m_calls;
  CXDatagram* m_bound = nullptr;
};

// The slab's bytes, packets and fragments go to the aggregate group under "ipfrag", through the slab's first
// datagram; a slab without datagrams meters nothing.
TEST(IpReassemblyStage, MetersTheSlabUnderIpfrag) {
  TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context;
  std::vector<MeterCall> calls;
  const veltor::packetpipe::SlabStatsEngineFactories saved = veltor::packetpipe::GetSlabStatsEngineFactories();
  // Installed before the slabs below are made, so that they get the recording engine. The lambda
  // refers to the local `calls`.
  veltor::packetpipe::SetSlabStatsEngineFactories(
      {[&](CPipeContext&, CPMSQueueArray*) {
         return std::unique_ptr<veltor::packetpipe::ISlabStatsEngine>(new RecordingEngine(&calls));
       },
       nullptr});
  CFilterIPReass stage(context.configPath(), CFilterIPReass::Mode::kMetricsOnly, 10, 5);
  {
    Slab s(context, {Frame(0, true, 1480), Frame(0, false, 100), Frame(1480, false, 40)});
    stage.Process(s.slab);
    ASSERT_EQ(calls.size(), 1u);
    const MeterCall& c = calls[0];
    EXPECT_EQ(c.datagram, s.slab.DatagramAt(0));
    EXPECT_TRUE(IsEqualIID(c.group, CFilterIPReass::kAggregateGroup));
    EXPECT_EQ(c.key, "ipfrag");
    EXPECT_EQ(c.meters[0], 0);
    // Whole frames are counted, headers included: 3 * 34 + (1480 + 100 + 40) = 1722 bytes.
    EXPECT_EQ(c.values[0], 3 * 34 + 1620);
    EXPECT_EQ(c.meters[1], 1);
    EXPECT_EQ(c.values[1], 3);
    EXPECT_EQ(c.meters[2], 9);
    // The 100-byte datagram has offset 0 and nothing to follow, so only the other two count as
    // fragments, even in metrics-only mode.
    EXPECT_EQ(c.values[2], 2);
  }
  {
    Slab empty(context, {});
    stage.Process(empty.slab);
    // Still the one call from the block above.
    EXPECT_EQ(calls.size(), 1u);
  }
  veltor::packetpipe::SetSlabStatsEngineFactories(saved);
}

// A datagram's first fragment ends one slab; its last fragment opens the next, before the first fragments of
// four other datagrams. On two workers with the next slab let through first, that last fragment would be the
// table's oldest entry when the fifth datagram prunes it, and the datagram would never complete.
TEST(IpReassemblyStage, SlabsFromSeveralWorkersAreTakenInInputOrder) {
  auto captured = [](uint8_t id, uint32_t offset, bool more, uint32_t payload) {
    veltor::flow_test::Frame f;
    f.bytes = Frame(offset, more, payload, id);
    return f;
  };
  std::vector<veltor::flow_test::Frame> next = {captured(1, 1480, false, 100)};
  // Each of these stays incomplete and keeps a table entry; 8 bytes is the smallest payload a
  // non-final fragment can carry.
  for (uint8_t id = 2; id <= 5; ++id) next.push_back(captured(id, 0, true, 8));
  veltor::flow_test::FlowSlab slab;
  veltor::flow_test::LastSlabFirst gate;
  CFilterIPReass stage(slab.ConfigPath(), CFilterIPReass::Mode::kReassemble, 3, 1);
  // The gate stands before the stage and needs the second worker, since one slab has to overtake
  // the other.
  const auto seen = slab.RunOnWorkers({&gate, &stage}, {{captured(1, 0, true, 1480)}, next}, 2);
  std::vector<size_t> built;
  for (const auto& s : seen)
    if (s.flags & CFilterIPReass::kBuiltByReassembly) built.push_back(s.bytes.size());
  // Exactly one datagram is built, of 34 + 1480 + 100 = 1614 bytes.
  EXPECT_EQ(built, std::vector<size_t>{34 + 1580});
  // Ids 2 to 5 remain. Datagram 1 was completed before they arrived, so its entry no longer added
  // to the count that triggers pruning.
  EXPECT_EQ(stage.Table().Size(), 4u);
}
