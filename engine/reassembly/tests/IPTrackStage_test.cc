#include "engine/reassembly/IPTrackStage.h"

#include <gtest/gtest.h>

#include "common/tests/support/TestSupport.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "engine/reassembly/tests/support/RecordingScripts.h"

using namespace veltor::flow_test;
using veltor::packetpipe::CFilterIPTrack;
using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

constexpr uint32_t kSizeBits = 0x1E0000;

// A UDP datagram of `ipLength` bytes in all from 10.0.0.1:5353 (or back), at `seconds`.
Frame Datagram(size_t ipLength, int64_t seconds, bool reply = false, uint16_t port = 5353) {
  Frame f;
  const std::string payload(ipLength - 28, 'u');
  f.bytes = Ethernet(reply ? UdpPacket(0x0A000002, 53, 0x0A000001, port, payload)
                           : UdpPacket(0x0A000001, port, 0x0A000002, 53, payload));
  f.seconds = seconds;
  return f;
}

}  // namespace

TEST(IPTrackStage, SwitchesItselfOffWithoutScripts) {
  TempDir dir;
  LogCapture log(dir / "log");
  FlowSlab slab;
  CFilterIPTrack stage(slab.ConfigPath(), 0);
  EXPECT_STREQ(stage.name(), "IPTrack-00-00");
  std::vector<Frame> frames(40, Datagram(2000, 1000));
  const auto seen = slab.Run({&stage}, frames, 20);
  EXPECT_FALSE(stage.Enabled());
  for (const Seen& s : seen) EXPECT_EQ(s.flags & (kSizeBits | CXDatagram::kFlowHashPresent), 0u);
  EXPECT_TRUE(log.Has("FIPTRACK No LUA functionality attached to IPTRACK, disabling "));
  EXPECT_TRUE(log.Has("Lua Ring Disposition script count = 0"));
}

TEST(IPTrackStage, ConfigurationSwitches) {
  TempDir dir;
  LogCapture log(dir / "log");
  {
    FlowSlab slab({{"Reassembly/UDPFlowTrack/HiWater", "10"}, {"Reassembly/UDPFlowTrack/LoWater", "10"}});
    EXPECT_FALSE(CFilterIPTrack(slab.ConfigPath(), 0).Enabled());
    EXPECT_TRUE(log.Has("Error in config file UDPFlowTrack : Lowater cant be greater than Hiwater"));
    EXPECT_TRUE(log.Has("UDP Flow Tracking is : FALSE"));
  }
  const std::string xml = dir / "mode.xml";
  for (auto [mode, enabled] : {std::pair{"NETFLOW_TAP", false}, std::pair{"netflow_tap", true}}) {
    veltor::test::WriteFile(xml, std::string("<?xml version=\"1.0\"?>\n<ZYDASurgeConfig><App><VeltorMode>") + mode +
                                     "</VeltorMode></App></ZYDASurgeConfig>\n");
    EXPECT_EQ(CFilterIPTrack(xml, 0).Enabled(), enabled) << mode;
  }
  EXPECT_TRUE(log.Has("Mode is NETFLOW_TAP , all UDP TRACK options are disabled "));
}

TEST(IPTrackStage, MarksSizesAndVerdictsOnEveryLaterDatagram) {
  struct Case {
    int payloadVerdict;
    uint32_t mark;
  } cases[] = {{0x408, 0x408}, {-1, 0x402}};
  for (const Case& c : cases) {
    FlowSlab slab;
    RecordingDiscovery scripts({}, {{"R", true, 0x402, c.payloadVerdict}});
    CFilterIPTrack stage(slab.ConfigPath(), 0);
    // 10 datagrams of 1024 bytes reach exactly 10,240 (no mark), the 11th passes it; then the flow's
    // totals pass 102,400 and 1,048,576 as well. TCP and answers on the other side belong to other flows.
    std::vector<Frame> frames(10, Datagram(1024, 1000));
    frames.push_back(Datagram(1024, 1000, true, 5353));  // the answer: the same flow
    for (int i = 0; i < 90; ++i) frames.push_back(Datagram(1024, 1001));
    for (int i = 0; i < 923; ++i) frames.push_back(Datagram(1024, 1002));
    frames.push_back(Datagram(28, 1003));
    const auto seen = slab.Run({&stage}, frames, 64);
    ASSERT_EQ(seen.size(), frames.size());
    EXPECT_EQ(stage.FlowCount(), 1u);
    for (const Seen& s : seen) EXPECT_EQ(s.flags & 0x6FEu, c.mark & 0x6FEu);  // 0x100 is every datagram's
    EXPECT_EQ(seen[9].flags & kSizeBits, 0u);                       // 10,240
    EXPECT_EQ(seen[10].flags & kSizeBits, 0x20000u);                // 11,264
    EXPECT_EQ(seen[100].flags & kSizeBits, 0x60000u);               // 103,424
    EXPECT_EQ(seen[1024].flags & kSizeBits, 0xE0000u);              // 1,049,600
    EXPECT_EQ(seen[1023].flags & kSizeBits, 0x60000u);              // 1,048,576
    // The payload verdict is asked once, on the flow's first datagram, from the sender's side.
    EXPECT_EQ(scripts.calls, (std::vector<std::string>{"ring-filter:R", "ring-udp:R:dir=1:len=996"}));
    const auto page = slab.Page(stage.name(), CFilterIPTrack::kFields);
    EXPECT_EQ(page.at("total"), 1u);
    EXPECT_EQ(page.at("marked-10K"), 90u);
    EXPECT_EQ(page.at("marked-100K"), 924u);
    EXPECT_EQ(page.at("marked-1M"), 1u);
  }
}

// A flow's first datagram in one slab, its answer and more in the next, on two workers with the next slab let
// through first: the flow must still be judged from its first datagram, and its byte total pass 10,240 on the
// last datagram, as in capture order.
TEST(IPTrackStage, SlabsFromSeveralWorkersAreTakenInInputOrder) {
  FlowSlab slab;
  RecordingDiscovery scripts({}, {{"R", true, 0x402, -1}});
  LastSlabFirst gate;
  CFilterIPTrack stage(slab.ConfigPath(), 0);
  std::vector<Frame> rest(9, Datagram(1024, 1000));
  rest.insert(rest.begin(), Datagram(500, 1000, true));
  const auto seen = slab.RunOnWorkers({&gate, &stage}, {{Datagram(1024, 1000)}, rest}, 2);
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(scripts.calls, (std::vector<std::string>{"ring-filter:R", "ring-udp:R:dir=1:len=996"}));
  EXPECT_EQ(seen.front().flags & kSizeBits, 0u);       // 1,024
  EXPECT_EQ(seen.back().flags & kSizeBits, 0x20000u);  // 10,740
}

TEST(IPTrackStage, ASendingFlowStaysOneFlow) {
  // A datagram every 20 s for two minutes: never idle for 30 s, so never expired and judged again.
  FlowSlab slab;
  RecordingDiscovery scripts({}, {{"R", true, 0x401, -1}});
  CFilterIPTrack stage(slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  for (int i = 0; i <= 6; ++i) {
    frames.push_back(Datagram(100, 1000 + 20 * i));
    frames.push_back(Datagram(100, 1000 + 20 * i, false, static_cast<uint16_t>(6000 + i)));  // a new flow each time
  }
  slab.Run({&stage}, frames, 1);
  const auto page = slab.Page(stage.name(), CFilterIPTrack::kFields);
  EXPECT_EQ(page.at("total"), 8u);
  EXPECT_NE(stage.FindFlow("11A:0A.00.00.01:p-14E9_0A.00.00.02:p-0035"), nullptr);
  EXPECT_GE(page.at("expired"), 1u);  // the one-datagram flows do go
}

TEST(IPTrackStage, PrunesDownToTheLowWater) {
  TempDir dir;
  LogCapture log(dir / "log");
  FlowSlab slab({{"Reassembly/UDPFlowTrack/HiWater", "10"}, {"Reassembly/UDPFlowTrack/LoWater", "8"}});
  RecordingDiscovery scripts({}, {{"R", true, -1, -1}});
  CFilterIPTrack stage(slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  for (uint16_t port = 7000; port < 7011; ++port) frames.push_back(Datagram(100, 1000, false, port));
  Seg tcp;
  tcp.flags = SYN;
  Frame other;
  other.bytes = Ethernet(TcpPacket(tcp));
  frames.push_back(other);
  slab.Run({&stage}, frames);
  EXPECT_EQ(stage.FlowCount(), 8u);
  EXPECT_TRUE(log.Has("UDP Reass : Pruned down to 8 from 10"));
  const auto page = slab.Page(stage.name(), CFilterIPTrack::kFields);
  EXPECT_EQ(page.at("prunes"), 1u);
  EXPECT_EQ(page.at("pruneactive"), 3u);
  EXPECT_EQ(page.at("total"), 11u);
}
