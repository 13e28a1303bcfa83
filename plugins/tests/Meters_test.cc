// The TCP session meter and the IP host and aggregate counters on frames built here, walked and counted
// through the built libraries.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/PluginHarness.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;
using Bytes = std::vector<unsigned char>;

namespace {

// Bits of the flags byte, at offset 13 of the TCP header.
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04;
// Expected key for both directions of the test connection: 51000 is 0xC738 and 80 is 0x0050, and
// the higher port leads.
const std::string kHttpKey = "06A:0A.00.00.01:p-C738_C0.A8.01.0A:p-0050";

// Gives host order, which suits both Put32, where the high byte is written first, and the home
// networks with their masks.
uint32_t IP4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Writes big-endian, as the headers need: 0x0800 at 12 puts 08 at 12 and 00 at 13. The bytes must
// exist already, since the vector is not grown.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xFF;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}

Bytes EthernetHeader(uint16_t type) {
  // Both MAC addresses are filled with 0x02, and the type then replaces the last two of the 14
  // bytes.
  Bytes b(14, 0x02);
  Put16(b, 12, type);
  return b;
}

// Ethernet, IPv4 and, for TCP, a 20-byte TCP header, then `payload` bytes.
Frame IPv4Frame(const char* source, const char* destination, uint8_t protocol, int payload = 0, uint8_t flags = 0,
                uint16_t sourcePort = 0, uint16_t destinationPort = 0) {
  Bytes b = EthernetHeader(0x0800);
  Bytes ip(20, 0);
  // Version 4 and a header of five 32-bit words, which is the 20 bytes reserved above.
  ip[0] = 0x45;
  ip[8] = 64;
  ip[9] = protocol;
  Put32(ip, 12, IP4(source));
  Put32(ip, 16, IP4(destination));
  Bytes transport;
  // Protocols other than 6 and 1 get no transport header, so the payload follows the IP header
  // directly. For UDP an 8-byte payload stands where the header would be, and both ports read
  // 0x5555.
  if (protocol == 6) {
    transport.assign(20, 0);
    Put16(transport, 0, sourcePort);
    Put16(transport, 2, destinationPort);
    // The high four bits hold the header length in 32-bit words: 5 * 4 = 20 bytes, no options.
    transport[12] = 0x50;
    transport[13] = flags;
  } else if (protocol == 1) {
    // An ICMP echo request, type 8 and code 0, with identifier 1 and sequence number 1.
    transport = {8, 0, 0, 0, 0, 1, 0, 1};
  }
  // The IP total length leaves out the 14 Ethernet bytes. TCP with 100 bytes of payload gives 140
  // here and a frame of 154.
  Put16(ip, 2, static_cast<uint16_t>(20 + transport.size() + payload));
  b.insert(b.end(), ip.begin(), ip.end());
  b.insert(b.end(), transport.begin(), transport.end());
  b.insert(b.end(), payload, 0x55);
  Frame f{};
  // Equal lengths mark the frame as captured whole.
  f.header.caplen = f.header.len = static_cast<bpf_u_int32>(b.size());
  f.bytes = b;
  return f;
}

// Ethernet, IPv6 (with an 8-byte hop-by-hop header when asked), TCP, payload.
Frame IPv6Frame(const char* source, const char* destination, uint16_t sourcePort, uint16_t destinationPort, int payload,
                bool hopByHop) {
  Bytes b = EthernetHeader(0x86DD);
  Bytes ip(40, 0);
  ip[0] = 0x60;
  // Next header 0 announces the hop-by-hop header, whose own first byte then names TCP.
  ip[6] = hopByHop ? 0 : 6;
  ip[7] = 64;
  inet_pton(AF_INET6, source, ip.data() + 8);
  inet_pton(AF_INET6, destination, ip.data() + 24);
  // Next header 6, length 0 for the minimum of 8 bytes, then a padding option with four bytes of
  // data.
  if (hopByHop) ip.insert(ip.end(), {6, 0, 1, 4, 0, 0, 0, 0});
  Bytes tcp(20, 0);
  Put16(tcp, 0, sourcePort);
  Put16(tcp, 2, destinationPort);
  tcp[12] = 0x50;
  tcp[13] = kAck;
  // Counts what follows the fixed 40-byte header, so it is set after the extension has been
  // appended: with it and 30 payload bytes, 8 + 20 + 30 = 58.
  Put16(ip, 4, static_cast<uint16_t>(ip.size() - 40 + 20 + payload));
  b.insert(b.end(), ip.begin(), ip.end());
  b.insert(b.end(), tcp.begin(), tcp.end());
  b.insert(b.end(), payload, 0x66);
  Frame f{};
  f.header.caplen = f.header.len = static_cast<bpf_u_int32>(b.size());
  f.bytes = b;
  return f;
}

// A site with policies and home networks, the three libraries on it, and one engine counting every frame.
struct Metering {
  // Policies and home networks are set before the PluginStack is built, because the counters read
  // their settings on attaching; later changes would come too late.
  explicit Metering(const std::vector<std::pair<IID, std::string>>& policies = {},
                    std::vector<std::pair<uint32_t, uint32_t>> home = {}) {
    for (const auto& [clsid, settings] : policies) site->WritePolicy(clsid, settings);
    site->homeNetworks = std::move(home);
    stack = std::make_unique<PluginStack>(site.get());
  }
  // Sets the engine's wire length for this frame, walks the frame, then has the layers found
  // report to the recording engine. Updates pile up over several calls. A failed ASSERT_EQ leaves
  // this function, not the test that called it.
  void Count(Frame frame) {
    engine.wireLength = frame.header.len;
    WalkedFrame walked(DLT_EN10MB, frame, stack->Tables());
    ASSERT_EQ(walked.result, KOVA_S_OK);
    walked.Datagram().CountLayers(stack->Tables(), &engine);
  }
  // Session-group updates made through one engine call, in the order recorded. The pointers lead
  // into engine.updates, so fetch them again after counting more frames.
  std::vector<const Update*> Sessions(const std::string& op) const {
    std::vector<const Update*> found;
    for (const Update& u : engine.updates)
      if (IsEqualIID(u.group, GUID_GROUP_TCP_SESSIONS) && u.op == op) found.push_back(&u);
    return found;
  }
  std::vector<const Update*> FlowPackets() const {
    std::vector<const Update*> found;
    for (const Update& u : engine.updates)
      if (IsEqualIID(u.group, GUID_GROUP_TCP_SESSIONS) && IsFlowPacketUpdate(u)) found.push_back(&u);
    return found;
  }
  // The flow states in the order they were set, so a test can compare the whole sequence.
  std::vector<int> States() const {
    std::vector<int> states;
    for (const Update* u : Sessions("SetFlowState")) states.push_back(u->state);
    return states;
  }
  // Declared before the stack, which is given a pointer to it, so that it is destroyed after the
  // stack.
  TestSite site;
  std::unique_ptr<PluginStack> stack;
  RecordingEngine engine;
};

using Meters = std::vector<std::pair<int, long>>;

}  // namespace

// One connection seen from both sides. Meters 0, 2 and 4 take bytes, packets and payload of the
// endpoint that leads in the key, and 1, 3 and 5 those of the other.
TEST(TCPSessMeter, HandshakeDirectionsAndStates) {
  Metering m;
  m.Count(IPv4Frame("10.0.0.1", "192.168.1.10", 6, 0, kSyn, 51000, 80));
  m.Count(IPv4Frame("192.168.1.10", "10.0.0.1", 6, 0, kSyn | kAck, 80, 51000));
  m.Count(IPv4Frame("10.0.0.1", "192.168.1.10", 6, 100, kAck, 51000, 80));
  m.Count(IPv4Frame("192.168.1.10", "10.0.0.1", 6, 0, kRst | kAck, 80, 51000));
  m.Count(IPv4Frame("10.0.0.1", "192.168.1.10", 6, 0, kFin | kRst, 51000, 80));
  m.Count(IPv4Frame("192.168.1.10", "10.0.0.1", 6, 0, kFin | kAck, 80, 51000));
  const auto packets = m.FlowPackets();
  ASSERT_EQ(packets.size(), 6u);
  for (const Update* u : packets) EXPECT_EQ(u->key, kHttpKey);
  // 14 Ethernet, 20 IP and 20 TCP bytes make 54; the third frame adds 100 of payload.
  const long syn = 54, data = 154;
  // Without payload there is no entry for meter 4, rather than one with zero.
  EXPECT_EQ(packets[0]->meters, (Meters{{0, syn}, {2, 1}}));
  EXPECT_EQ(packets[1]->meters, (Meters{{1, syn}, {3, 1}}));
  EXPECT_EQ(packets[2]->meters, (Meters{{0, data}, {2, 1}, {4, 100}}));
  EXPECT_TRUE(m.Sessions("UpdateFlow").empty());
  // Six frames give five states: the plain ACK with data adds none. Order counts in this
  // comparison.
  EXPECT_EQ(m.States(), (std::vector<int>{0x22, 0x24, 0x2000, 0x80, 0x1000}));
}

TEST(TCPSessMeter, SubnetFilter) {
  struct Case {
    const char* subnet;
    bool inside, outside, toSeven;
    bool error;
  } cases[] = {
      {"192.168.1.0/24", true, false, true, false}, {"192.168.1.5/24", false, false, false, false},
      {"0.0.0.0/0", true, true, true, false},       {"192.168.1.7/32", false, false, true, false},
      {"192.168.1.0", true, true, true, true},      {"192.168.1.300/24", true, true, true, true},
      {"10.0.0.0/33", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    Metering m({{CLSID_PI_TCPSESSMETER, std::string("<SubnetOnly>") + c.subnet + "</SubnetOnly>"}});
    EXPECT_EQ(m.site->Logged("Invalid SubnetOnly parameter. Single subnet in 10.0.0.0/8 format "), c.error);
    EXPECT_EQ(m.site->Logged("TCPSess : Only for subnet "), !c.error);
    m.Count(IPv4Frame("192.168.1.10", "10.0.0.1", 6, 0, kAck, 80, 51000));
    // The count is cumulative, so the differences between these snapshots tell what each single
    // frame added.
    const size_t afterInside = m.FlowPackets().size();
    m.Count(IPv4Frame("10.0.0.1", "10.0.0.2", 6, 0, kAck, 80, 51000));
    const size_t afterOutside = m.FlowPackets().size();
    m.Count(IPv4Frame("10.0.0.1", "192.168.1.7", 6, 0, kAck, 80, 51000));
    EXPECT_EQ(afterInside, c.inside ? 1u : 0u);
    EXPECT_EQ(afterOutside - afterInside, c.outside ? 1u : 0u);
    EXPECT_EQ(m.FlowPackets().size() - afterOutside, c.toSeven ? 1u : 0u);
  }
  Metering logged({{CLSID_PI_TCPSESSMETER, "<SubnetOnly>192.168.1.0/24</SubnetOnly>"}});
  EXPECT_TRUE(logged.site->Logged("7 [SESSIONMETER] TCPSess : Only for subnet C0A80100/FFFFFF00"));
}

// The first frame, 204 bytes with its 150 of payload, gives a state but no byte update. The
// second, with 201 of payload, is large enough for one.
TEST(TCPSessMeter, ShortUpdatesMeterOnlyLargePacketsAndStates) {
  Metering m({{CLSID_PI_TCPSESSMETER, "<ShortUpdates>true</ShortUpdates>"}});
  EXPECT_TRUE(m.site->Logged("SHORT_UPDATE: Session Metering will use short updates "));
  m.Count(IPv4Frame("10.0.0.1", "192.168.1.10", 6, 150, kSyn, 51000, 80));
  m.Count(IPv4Frame("192.168.1.10", "10.0.0.1", 6, 201, kAck, 80, 51000));
  EXPECT_TRUE(m.FlowPackets().empty());
  EXPECT_TRUE(m.Sessions("UpdateFlow").empty());
  const auto mx = m.Sessions("UpdateFlowMX");
  ASSERT_EQ(mx.size(), 1u);
  // The whole frame of 255 bytes is metered, not just its payload, and in meter 1 because the
  // sender comes second in the key.
  EXPECT_EQ(mx[0]->meters, (Meters{{1, 54 + 201}}));
  EXPECT_EQ(m.States(), std::vector<int>{0x22});
}

// IPv6 sessions are keyed with the transport the walk found, also behind extension headers, so that both
// directions order their endpoints by port and meet in one key.
TEST(TCPSessMeter, IPv6KeysNameTheTransport) {
  Metering m;
  m.Count(IPv6Frame("2001:db8::1", "fe80::1", 51000, 443, 10, false));
  // The reply carries a hop-by-hop header, so the IPv6 header's next-header field is 0 here. A key
  // built from that field would not match the first frame's.
  m.Count(IPv6Frame("fe80::1", "2001:db8::1", 443, 51000, 30, true));
  const auto packets = m.FlowPackets();
  ASSERT_EQ(packets.size(), 2u);
  const std::string key = "06B:20010DB8000000000000000000000001:p-C738_FE800000000000000000000000000001:p-01BB";
  EXPECT_EQ(packets[0]->key, key);
  EXPECT_EQ(packets[1]->key, key);
  // The size checks guard the indexes used below.
  ASSERT_EQ(packets[0]->meters.size(), 3u);
  ASSERT_EQ(packets[1]->meters.size(), 3u);
  EXPECT_EQ(packets[0]->meters[0].first, 0);
  EXPECT_EQ(packets[1]->meters[0].first, 1);
  EXPECT_EQ(packets[0]->meters[2], (std::pair<int, long>{4, 10}));
  // Payload is what follows the TCP header: 30, without the 8 bytes of the extension header.
  EXPECT_EQ(packets[1]->meters[2], (std::pair<int, long>{5, 30}));
}

TEST(IPStats, IcmpFromOutsideIntoHome) {
  Metering m({}, {{IP4("10.0.0.0"), 0xFF000000}});
  Frame icmp = IPv4Frame("8.8.8.8", "10.0.0.5", 1, 20);
  const long w = icmp.header.len;
  m.Count(icmp);
  const RecordingEngine& e = m.engine;
  EXPECT_EQ(e.Of(GUID_GROUP_APPS, "icmp").at(0)->meters, (Meters{{0, w}, {2, w}}));
  EXPECT_EQ(e.Of(GUID_GROUP_NETWORK_LAYER, "01").at(0)->meters, (Meters{{0, w}, {1, 1}}));
  // Without ports, the key marks the source with icmp00 and the destination with icmp01; the lower
  // address leads.
  const std::string flow = "01A:08.08.08.08:icmp00_0A.00.00.05:icmp01";
  EXPECT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, flow).at(0)->meters, (Meters{{0, w}, {2, 1}}));
  // Both hosts get the frame in meter 0 and one packet in meter 3. Meter 2 takes the bytes for the
  // sender, and meter 1 for the receiver.
  EXPECT_EQ(e.Of(GUID_GROUP_HOSTS, "08.08.08.08").at(0)->meters, (Meters{{0, w}, {2, w}, {7, w}, {3, 1}}));
  EXPECT_EQ(e.Of(GUID_GROUP_HOSTS, "0A.00.00.05").at(0)->meters, (Meters{{0, w}, {1, w}, {6, w}, {3, 1}}));
  EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8), w);
  EXPECT_EQ(e.Of(GUID_GROUP_AGGREGATES, "DIR_INTOHOME").at(0)->meters, (Meters{{0, w}}));
  EXPECT_EQ(e.Of(GUID_GROUP_AGGREGATES, "DIR_INTOHOME").at(0)->hashWord, kKeyIntoHome.hashWord);
  // The aggregate counter of the Ethernet layer: the frame into "TOTALBW" with its hash word.
  for (const Update* u : e.Of(GUID_GROUP_AGGREGATES, "TOTALBW")) EXPECT_EQ(u->hashWord, kKeyTotalBW.hashWord);
  EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), w);
  EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), 1);
  EXPECT_TRUE(e.unexpected.empty());
}

// No home networks are set, so traffic here counts as transit.
TEST(IPStats, FlowAppsAndLayer3Classes) {
  Metering m;
  m.Count(IPv4Frame("10.0.0.1", "10.0.0.2", 6, 0, kAck, 80, 5000));
  m.Count(IPv4Frame("10.0.0.1", "10.0.0.2", 41, 40));
  m.Count(IPv4Frame("10.0.0.9", "10.0.0.2", 51, 40));
  m.Count(IPv4Frame("10.0.0.3", "10.0.0.3", 1, 4));
  const RecordingEngine& e = m.engine;
  EXPECT_TRUE(e.Of(GUID_GROUP_APPS, "icmp").size() == 1 && e.Of(GUID_GROUP_APPS, "ipsec0").size() == 1);
  EXPECT_EQ(e.Of(GUID_GROUP_APPS, "ipsec0").at(0)->meters[1].first, 6);  // transit
  // Network-layer keys are the protocol number in two hex digits: 6, 41, 51 and 1.
  for (const char* key : {"06", "29", "33", "01"}) EXPECT_EQ(e.Total(GUID_GROUP_NETWORK_LAYER, key, 1), 1) << key;
  // TCP and protocol 41 make no flow update here (the TCP one is the session meter's).
  std::vector<std::string> flows;
  // Just the TCP keys are dropped, so a flow made for protocol 41 would turn up as an extra "29A"
  // key and fail the comparison.
  for (const Update* u : m.Sessions("UpdateFlowBytes"))
    if (u->key.rfind("06A", 0) != 0) flows.push_back(u->key);
  EXPECT_EQ(flows, (std::vector<std::string>{"33A:0A.00.00.02:ah0001_0A.00.00.09:ah0000",
                                             "01A:0A.00.00.03:icmp01_0A.00.00.03:icmp00"}));
  EXPECT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, flows[0]).at(0)->meters[0].first, 1);  // source above destination
  EXPECT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, flows[1]).at(0)->meters[0].first, 1);  // equal: destination first

  struct Case {
    const char* destination;
    int meter;
  } classes[] = {{"10.1.2.255", 6}, {"255.255.255.255", 6}, {"224.0.0.5", 7}, {"240.1.1.1", 7}, {"10.1.2.3", 8}};
  for (const Case& c : classes) {
    // A new set-up per address, so that the totals come from one frame.
    Metering one;
    Frame f = IPv4Frame("10.0.0.1", c.destination, 17, 8);
    one.Count(f);
    // The other two meters must stay at zero: a frame belongs to one class.
    for (int meter : {6, 7, 8})
      EXPECT_EQ(one.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", meter), meter == c.meter ? f.header.len : 0)
          << c.destination;
    EXPECT_EQ(one.engine.Total(GUID_GROUP_AGGREGATES, "DIR_TRANSIT", 0), f.header.len);
  }
}

TEST(IPStats, PolicySwitches) {
  const Frame f = IPv4Frame("10.0.0.1", "10.0.0.2", 17, 8);
  const long w = f.header.len;
  {
    Metering m({{CLSID_PI_IPSTATS, "<ExternalIPOnly>TRUE</ExternalIPOnly>"}}, {{IP4("10.0.0.0"), 0xFF000000}});
    EXPECT_TRUE(m.site->Logged("PIIPSTATS mode [ExternalIPOnly]  enabled "));
    m.Count(f);
    // Both ends are home hosts, so neither is counted, while the direction aggregate still takes
    // the frame.
    EXPECT_TRUE(m.engine.Totals(GUID_GROUP_HOSTS, 0).empty());
    EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "DIR_WITHINHOME", 0), w);
  }
  {
    Metering m({{CLSID_PI_IPSTATS, "<ShortUpdates>true</ShortUpdates>"}});
    EXPECT_TRUE(m.site->Logged("PIIPSTATS mode [ShortUpdates  ]  enabled "));
    m.Count(f);
    // Short updates drop the class and direction aggregates; the host counters go on.
    EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8), 0);
    EXPECT_TRUE(m.engine.Of(GUID_GROUP_AGGREGATES, "DIR_TRANSIT").empty());
    EXPECT_EQ(m.engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), w);
  }
  {  // 1 in 4: packets 3, 7, 11 with four times their bytes
    Metering m({{CLSID_PI_IPSTATS, "<SampleRate>4</SampleRate>"}});
    for (int i = 0; i < 12; ++i) m.Count(f);
    // 12 frames give 3 samples, each standing for four: 3 * 4 * 42 = 504 bytes, the same as
    // counting them all.
    EXPECT_EQ(m.engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 3 * 4 * w);
    EXPECT_EQ(m.engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 3), 3 * 4);
    // The network-layer packet count is not scaled up: it shows the 3 samples themselves.
    EXPECT_EQ(m.engine.Total(GUID_GROUP_NETWORK_LAYER, "11", 1), 3);
    EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8), 3 * 4 * w);
  }
  {  // aggregates 1 in 2 of every packet: twice the bytes of every second one
    Metering m({{CLSID_PI_IPSTATS, "<ExtraCountersSampleRate>2</ExtraCountersSampleRate>"}});
    for (int i = 0; i < 4; ++i) m.Count(f);
    // The hosts are not sampled by this rate. With equal frames both totals come to 168, 4 * 42
    // here and 2 * 2 * 42 for the aggregate.
    EXPECT_EQ(m.engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 4 * w);
    EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8), 2 * 2 * w);
  }
  {  // a finer aggregate rate than the sample rate: each sampled packet stands for its sample rate
    Metering m({{CLSID_PI_IPSTATS, "<SampleRate>4</SampleRate><ExtraCountersSampleRate>2</ExtraCountersSampleRate>"}});
    for (int i = 0; i < 8; ++i) m.Count(f);
    // Of 8 frames 2 are sampled, and both reach the aggregate: 2 * 4 * 42 = 336. The rate of 2
    // neither thins them out further nor multiplies them again.
    EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8), 2 * 4 * w);
  }
}

// Rates the mask cannot sample 1 in N refuse the counter at attach.
TEST(IPStats, SampleRatesThatAreNotPowersOfTwoAreRefused) {
  // A mask of N - 1 picks one in N just for powers of two. For 4 the mask is 3 and matches packets
  // 3, 7 and 11; for 3 it would be 2, which matches two of every four.
  for (const char* settings : {"<SampleRate>3</SampleRate>", "<SampleRate>0</SampleRate>",
                               "<SampleRate>-4</SampleRate>", "<ExtraCountersSampleRate>6</ExtraCountersSampleRate>"}) {
    SCOPED_TRACE(settings);
    // Set up by hand instead of through Metering, because the result of AttachSite itself is under
    // test.
    TestSite site;
    site->WritePolicy(CLSID_PI_IPSTATS, settings);
    // Declared before the plug-in, so that the plug-in's reference is released while the library
    // object still exists.
    PluginLibrary library("countgroups");
    auto plugin = Query<IVeltorPlugin>(library.Make(CLSID_PI_IPSTATS), IID_IVeltorPlugin);
    EXPECT_EQ(plugin->AttachSite(site.get()), KOVA_E_FAIL);
    EXPECT_TRUE(site->Logged("4 [COUNTGROUPS] "));
    // The message names the policy file, so that the bad setting can be found from the log.
    EXPECT_TRUE(site->Logged(site->PolicyPath(CLSID_PI_IPSTATS)));
    EXPECT_TRUE(site->Logged("is not a power of two"));
    // Detaching is done after a refused attach too, so DetachSite has to cope with a counter that
    // never started.
    plugin->DetachSite();
  }
}
