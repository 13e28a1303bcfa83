// Frames of a tcpdump capture through the plug-in context of the "decoders" test plug-in: its handlers walk
// each frame by the access points the context built and seeded, and its meters count every layer into the
// datagram's meter accumulator. The totals agree with tshark's decoding of the same frames.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/tests/support/AccumulatingStatsEngine.h"
#include "engine/pluginhost/tests/support/CaptureFrames.h"
#include "engine/pluginhost/tests/support/HostTree.h"
#include "sdk/VeltorIds.h"

using veltor::test::CommandOutput;
using veltor::test::HostTree;
using veltor::test::LogCapture;

namespace {

// The test plug-in's counter group of its layer meters.
const GUID kLayers = {0x7E570005, 0x0005, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xA0}};

// Protocol name -> (bytes, packets).
using Totals = std::map<std::string, std::pair<int64_t, int64_t>>;

Totals CountFrames(CXPlugInContext& context, const CActiveGuidTable& slabGroups, int* dropped) {
  Totals totals;
  veltor::test::AccumulatingStatsEngine engine;
  for (veltor::test::Frame& f : veltor::test::ReadFrames(veltor::test::kLoopbackCapture)) {
    auto d = std::make_unique<CXDatagram>(DLT_EN10MB, 0, 0, f.header, f.bytes.data(), &slabGroups);
    d->ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    EXPECT_EQ(d->Parse(&context), KOVA_S_OK);
    engine.datagram = d.get();
    EXPECT_EQ(d->Count(&context, &engine), KOVA_S_OK);
    d->Meters().ForEach([&](const CMeterAccumulator::Record& r, int slot) {
      EXPECT_TRUE(IsEqualIID(slabGroups.At(slot), kLayers));
      EXPECT_EQ(r.mask, 3u);
      totals[r.key].first += r.values[0];
      totals[r.key].second += r.values[1];
    });
    *dropped += static_cast<int>(d->Meters().Dropped());
  }
  return totals;
}

// The same totals from tshark's decoding; UDP datagrams on `dnsPort` count as DNS too.
Totals Expected(int dnsPort) {
  std::istringstream lines(CommandOutput(std::string("tshark -r ") + veltor::test::kLoopbackCapture +
                                         " -T fields -E separator=, -e frame.len -e ip.src -e ipv6.src"
                                         " -e tcp.srcport -e udp.srcport -e udp.dstport 2>/dev/null"));
  Totals totals;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    f.resize(6);
    auto add = [&](const char* name) {
      totals[name].first += std::stoll(f[0]);
      totals[name].second += 1;
    };
    if (!f[1].empty()) add("IP");
    if (!f[2].empty()) add("IPV6");
    if (!f[3].empty()) add("TCP");
    if (!f[4].empty()) add("UDP");
    if (!f[4].empty() && (std::stoi(f[4]) == dnsPort || std::stoi(f[5]) == dnsPort)) add("DNS");
  }
  return totals;
}

bool HaveTshark() {
  try {
    Expected(53);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(MeterRun, CapturedFramesAreWalkedAndCountedThroughThePlugInContext) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not available";
  HostTree tree({"decoders"});
  LogCapture log(tree.root + "/log");
  CXPlugInManager manager(tree.config, -1);
  auto context = std::make_unique<CXPlugInContext>(&manager, 7);
  // The flow meter is passed over silently; the meter of a protocol nobody handles with a warning.
  EXPECT_TRUE(log.Has("Counter attached to disabled or missing protid, ignoring  " + GUIDToString(UPID_HTTP)));
  EXPECT_FALSE(log.Has("Unable to build access point table"));
  // The plug-ins' bindings, seeded: Ethernet 2, IPv4 2, IPv6 2, and DNS on UDP port 53.
  EXPECT_EQ(tree.Sql("SELECT Name, Value, ProtID FROM VELTOR_ACCESS_POINTS WHERE Type = 'FIXED' ORDER BY id"),
            "IP|6|" + GUIDToString(UPID_TCP) + "\nIP|17|" + GUIDToString(UPID_UDP) + "\nUDP|53|" +
                GUIDToString(UPID_DNS) + "\nIPV6|6|" + GUIDToString(UPID_TCP) + "\nIPV6|17|" +
                GUIDToString(UPID_UDP) + "\nETHERNET|2048|" + GUIDToString(UPID_IP) + "\nETHERNET|34525|" +
                GUIDToString(UPID_IPV6) + "\n");

  CActiveGuidTable slabGroups;
  slabGroups.Rebuild({kLayers});
  int dropped = 0;
  EXPECT_EQ(CountFrames(*context, slabGroups, &dropped), Expected(53));
  EXPECT_EQ(dropped, 0);

  // The capture's DNS server listens on port 15353, so nothing was DNS so far. An operator runs the DNS
  // decoder on that port: the next context follows the row, and its start changes no row.
  EXPECT_EQ(Expected(53).count("DNS"), 0u);
  tree.Sql("INSERT INTO VELTOR_ACCESS_POINTS (HostID, Name, Value, ProtID, Type, FreePriority) VALUES ('" +
           GUIDToString(UPID_UDP) + "', 'UDP', 15353, '" + GUIDToString(UPID_DNS) + "', 'FIXED', 0)");
  const std::string before = tree.Dump();
  context = std::make_unique<CXPlugInContext>(&manager, 8);
  EXPECT_EQ(tree.Dump(), before);
  const Totals remapped = CountFrames(*context, slabGroups, &dropped);
  EXPECT_EQ(remapped, Expected(15353));
  EXPECT_EQ(remapped.at("DNS").second, 2);

  // A slab whose table lacks the group drops every update and counts it.
  CActiveGuidTable otherGroups;
  otherGroups.Rebuild({UPID_HTTP});
  dropped = 0;
  EXPECT_TRUE(CountFrames(*context, otherGroups, &dropped).empty());
  EXPECT_GT(dropped, 0);
}

// In flow-counter mode only the flow meter (of the IPv4 layers) is attached.
TEST(MeterRun, FlowCounterModeAttachesOnlyFlowMeters) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not available";
  HostTree tree({"decoders"});
  CommandOutput("sed -i 's|<VeltorMode>standard|<VeltorMode>SFLOW_TAP|' '" + tree.config + "'");
  CXPlugInManager manager(tree.config, -1);
  ASSERT_TRUE(manager.NetflowTap());
  CXPlugInContext context(&manager, 9);
  CActiveGuidTable slabGroups;
  slabGroups.Rebuild({kLayers});
  int dropped = 0;
  EXPECT_EQ(CountFrames(context, slabGroups, &dropped), (Totals{{"FLOW", Expected(53).at("IP")}}));
}

}  // namespace
