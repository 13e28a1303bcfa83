// The application, MAC, layer, ICMP, IPv6, MPLS and cooked-capture counters of libcountgroups on frames
// built here, walked and counted through the built libraries; the label files through the group
// definitions; a capture written from the same frames against tshark's statistics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorHash.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;
using Bytes = std::vector<unsigned char>;
using Meters = std::vector<std::pair<int, long>>;

namespace {

// Bit values for byte 13 of the TCP header, where Transport stores them; or them together for a
// SYN|ACK, 0x12.
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

// Stores v high byte first, as network headers need. It overwrites two bytes in place, so b must
// already reach at + 2: Put16(t, 2, 80) leaves 00 50 at offsets 2 and 3.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xFF;
}

// The text must hold six hexadecimal bytes parted by colons, since the parse is what fills v.
// Letter case does not matter here, while the counter keys the tests expect are upper case.
Bytes Mac(const char* text) {
  unsigned v[6];
  std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  return Bytes(v, v + 6);
}

// Ethernet header, with an 802.1Q tag when `vlan` is not negative.
Bytes Ethernet(const char* destination, const char* source, uint16_t type, int vlan = -1) {
  // The destination comes first on the wire, the reverse of the "source ->destination" order in
  // the pair keys.
  Bytes b = Mac(destination);
  const Bytes s = Mac(source);
  b.insert(b.end(), s.begin(), s.end());
  if (vlan >= 0) {
    // The 0xA0 sets priority bits above the 12-bit VLAN number, so a counter has to mask them off:
    // 100 goes out as A0 64 and is expected under "0064", 0xFFF as AF FF under "0FFF". Pass at
    // most 0xFFF, or the number runs into those bits.
    b.insert(b.end(), {0x81, 0x00, static_cast<unsigned char>(0xA0 | (vlan >> 8)), static_cast<unsigned char>(vlan)});
  }
  // Behind a tag this is the inner ethertype, since the tag's own 0x8100 has taken the usual
  // place.
  b.insert(b.end(), {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type)});
  return b;
}

// Builds a transport header and fills the payload with 0x5A. The checksum fields stay zero, so
// nothing that verifies checksums will accept these segments.
Bytes Transport(uint8_t protocol, uint16_t sourcePort, uint16_t destinationPort, uint8_t flags, int payload) {
  Bytes t;
  if (protocol == 6) {
    t.assign(20, 0);
    // Data offset of 5 words in the high half: a header of 20 bytes without options.
    t[12] = 0x50;
    t[13] = flags;
  } else if (protocol == 17) {
    t.assign(8, 0);
    // The UDP length covers its own 8 bytes as well, so 4 bytes of payload give 12.
    Put16(t, 4, static_cast<uint16_t>(8 + payload));
  } else {  // ICMP and ICMPv6: the ports are type and code
    // Each "port" is cut to its low byte here. The remaining bytes are a zero checksum, identifier
    // 1 and sequence 1.
    t = {static_cast<unsigned char>(sourcePort), static_cast<unsigned char>(destinationPort), 0, 0, 0, 1, 0, 1};
  }
  if (protocol == 6 || protocol == 17) {
    Put16(t, 0, sourcePort);
    Put16(t, 2, destinationPort);
  }
  t.insert(t.end(), payload, 0x5A);
  return t;
}

Bytes IPv4(const char* source, const char* destination, uint8_t protocol, const Bytes& transport) {
  Bytes ip(20, 0);
  // Version 4 and a header of 5 words, which matches the 20 bytes reserved above.
  ip[0] = 0x45;
  ip[8] = 64;
  ip[9] = protocol;
  inet_pton(AF_INET, source, ip.data() + 12);
  inet_pton(AF_INET, destination, ip.data() + 16);
  // Total length includes the IP header. It is taken from the transport bytes handed in, so even a
  // one-byte transport gives a consistent packet.
  Put16(ip, 2, static_cast<uint16_t>(20 + transport.size()));
  ip.insert(ip.end(), transport.begin(), transport.end());
  return ip;
}

Bytes IPv6(const char* source, const char* destination, uint8_t protocol, const Bytes& transport, bool hopByHop) {
  Bytes ip(40, 0);
  ip[0] = 0x60;
  // Next header 0 announces the hop-by-hop header; the real protocol then moves into that header's
  // first byte.
  ip[6] = hopByHop ? 0 : protocol;
  ip[7] = 64;
  inet_pton(AF_INET6, source, ip.data() + 8);
  inet_pton(AF_INET6, destination, ip.data() + 24);
  // The smallest hop-by-hop header: next protocol, length 0 for 8 bytes, then a PadN option (1)
  // with 4 bytes of zeros.
  if (hopByHop) ip.insert(ip.end(), {protocol, 0, 1, 4, 0, 0, 0, 0});
  // The payload length counts the extension header but not the fixed 40 bytes. It must be computed
  // after the extension is added and before the transport is: 8 + transport with hop-by-hop, 0 +
  // transport without.
  Put16(ip, 4, static_cast<uint16_t>(ip.size() - 40 + transport.size()));
  ip.insert(ip.end(), transport.begin(), transport.end());
  return ip;
}

// Joins the link header and the rest into one frame. Captured and wire length are the same, so
// none of these frames looks truncated.
Frame MakeFrame(Bytes link, const Bytes& rest) {
  link.insert(link.end(), rest.begin(), rest.end());
  Frame f{};
  // Has to read the size before link is moved into the frame below.
  f.header.caplen = f.header.len = static_cast<bpf_u_int32>(link.size());
  f.header.ts.tv_sec = 1700000000;
  f.bytes = std::move(link);
  return f;
}

const char* const kHostA = "00:0c:29:00:00:0a";  // a VMware block of the vendor file
const char* const kHostB = "02:00:00:00:00:0b";

// An untagged frame from kHostA to kHostB. With the default empty payload it is 14 + 20 + 20 = 54
// bytes long.
Frame Tcp4(const char* source, const char* destination, uint16_t sp, uint16_t dp, uint8_t flags = kAck,
           int payload = 0) {
  return MakeFrame(Ethernet(kHostB, kHostA, 0x0800),
                   IPv4(source, destination, 6, Transport(6, sp, dp, flags, payload)));
}
// The UDP twin of Tcp4; the default 4 bytes of payload make it 14 + 20 + 8 + 4 = 46 bytes.
Frame Udp4(const char* source, const char* destination, uint16_t sp, uint16_t dp, int payload = 4) {
  return MakeFrame(Ethernet(kHostB, kHostA, 0x0800), IPv4(source, destination, 17, Transport(17, sp, dp, 0, payload)));
}

uint32_t IP4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// A site with policies and home networks, the three libraries on it, and one engine counting every frame.
struct Metering {
  explicit Metering(const std::vector<std::pair<IID, std::string>>& policies = {},
                    std::vector<std::pair<uint32_t, uint32_t>> home = {}, std::vector<Bytes> home6 = {}) {
    // Policies and home networks go onto the site before the stack is created on it. A policy can
    // decide whether a counter attaches at all, so writing one afterwards would be too late for
    // that.
    for (const auto& [clsid, settings] : policies) site->WritePolicy(clsid, settings);
    site->homeNetworks = std::move(home);
    site->homePrefixes6 = std::move(home6);
    stack = std::make_unique<PluginStack>(site.get());
  }
  // Walks one frame and passes its layers to the engine; updates add up in the engine until Clear.
  // The ASSERT leaves this method only, so the calling test carries on after a failed walk.
  void Count(Frame frame, int linkType = DLT_EN10MB) {
    // The engine holds one wire length at a time, so it must be set for each frame before the
    // layers are counted.
    engine.wireLength = frame.header.len;
    WalkedFrame walked(linkType, frame, stack->Tables());
    ASSERT_EQ(walked.result, KOVA_S_OK);
    walked.Datagram().CountLayers(stack->Tables(), &engine);
  }
  // Lists the keys that have a total on meter 0, in the map's sorted order; expected lists must be
  // written sorted as well.
  std::vector<std::string> Keys(const IID& group) const {
    std::vector<std::string> keys;
    for (const auto& [key, total] : engine.Totals(group, 0)) keys.push_back(key);
    return keys;
  }
  // The declaration order matters: members are destroyed in reverse, so the stack goes before the
  // site it was given a pointer to.
  TestSite site;
  std::unique_ptr<PluginStack> stack;
  RecordingEngine engine;
};

// Returns the single application key, or a text such as "(2 keys)", so that a frame counted under
// no key or under several shows its number in the failed comparison.
std::string AppKey(const Metering& m) {
  const auto keys = m.Keys(GUID_GROUP_APPS);
  return keys.size() == 1 ? keys[0] : "(" + std::to_string(keys.size()) + " keys)";
}

}  // namespace

// The application port of TCP and UDP: the mark, the 1023 rule (TCP only) and the server ports of a subnet.
TEST(AppStats, ApplicationPortRules) {
  // Blanks around the ports are part of the test. The range excludes its upper end: port 8079 is
  // expected as a server port (1F8F), while 8080 falls back to the lower port 2000 (07D0).
  const std::string policy3000 =
      "<AppPolicyItem><ServerPorts> 3000 , 8000~8080 </ServerPorts><Subnets>10.0.0.0/8</Subnets></AppPolicyItem>"
      "<AppPolicyItem><ServerPorts>4000</ServerPorts><Subnets></Subnets></AppPolicyItem>";
  // Keys are the chosen port in four hexadecimal digits: 80 is p-0050, 3000 is p-0BB8, 51000 is
  // p-C738. Where neither mark nor policy decides, the lower port is expected whichever side sent
  // the frame. A server port counts only if the address on that same side lies in the subnet,
  // hence the two 2000/3000 rows with different results.
  struct Case {
    bool tcp;
    const char* source;
    const char* destination;
    uint16_t sp, dp;
    int mark;
    bool policy;
    const char* key;
  } cases[] = {
      {true, "10.0.0.1", "192.168.1.1", 51000, 80, 0, false, "p-0050"},
      {true, "192.168.1.1", "10.0.0.1", 80, 51000, 0, false, "p-0050"},
      {true, "10.0.0.1", "10.0.0.2", 2000, 3000, 0, false, "p-07D0"},
      {true, "192.168.0.1", "10.0.0.2", 2000, 3000, 0, true, "p-0BB8"},
      {true, "10.0.0.1", "192.168.0.2", 2000, 3000, 0, true, "p-07D0"},  // the 3000 side is outside the subnet
      {true, "10.0.0.1", "10.0.0.2", 80, 51000, 2, false, "p-C738"},     // the mark names the higher port
      {true, "10.0.0.1", "10.0.0.2", 2000, 8079, 0, true, "p-1F8F"},
      {true, "10.0.0.1", "10.0.0.2", 2000, 8080, 0, true, "p-07D0"},
      {true, "10.0.0.1", "10.0.0.2", 2000, 4000, 0, true, "p-07D0"},  // the item without a subnet is skipped
      {false, "10.0.0.1", "10.0.0.2", 53, 1024, 0, false, "p-0035"},
      {false, "10.0.0.1", "10.0.0.2", 1500, 2500, 0, false, "p-05DC"},
      {false, "10.0.0.1", "10.0.0.2", 2000, 3000, 0, true, "p-0BB8"},
      {false, "10.0.0.1", "10.0.0.2", 80, 8000, 0, true, "p-1F40"},  // UDP has no 1023 rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tcp ? "tcp " : "udp ") + c.source + ":" + std::to_string(c.sp) + " -> " + c.destination +
                 ":" + std::to_string(c.dp));
    // A new site and engine for each case, so AppKey sees the key of one frame alone. The UDP rows
    // use the same TCP policy as the TCP ones.
    Metering m(c.policy ? std::vector<std::pair<IID, std::string>>{{CLSID_PI_TCPSTATS, policy3000}}
                        : std::vector<std::pair<IID, std::string>>{});
    // The mark belongs to the engine and has to be set before the frame is counted.
    m.engine.mark = c.mark;
    m.Count(c.tcp ? Tcp4(c.source, c.destination, c.sp, c.dp) : Udp4(c.source, c.destination, c.sp, c.dp));
    EXPECT_EQ(AppKey(m), c.key);
    EXPECT_TRUE(m.engine.unexpected.empty());
  }
}

// Over IPv6 the direction comes from the IPv6 home networks and no (IPv4) server port matches.
TEST(AppStats, IPv6ParentsUseTheirOwnAddresses) {
  Metering m({{CLSID_PI_TCPSTATS,
               "<AppPolicyItem><ServerPorts>3000</ServerPorts><Subnets>0.0.0.0/0</Subnets></AppPolicyItem>"}},
             {}, {{0x20, 0x01, 0x0d, 0xb8}});
  Frame f = MakeFrame(Ethernet(kHostB, kHostA, 0x86DD),
                      IPv6("2001:db8::1", "fe80::2", 17, Transport(17, 2000, 3000, 0, 4), false));
  m.Count(f);
  // The sender is a home address and the receiver is not, which puts the bytes on meter 3 beside
  // the total on meter 0; traffic between two home hosts goes on meter 5 in the tests below.
  EXPECT_EQ(m.engine.Of(GUID_GROUP_APPS, "p-07D0").at(0)->meters, (Meters{{0, f.header.len}, {3, f.header.len}}));
  // The flow key starts with the protocol in hexadecimal (11 is 17, UDP) and B for IPv6, where
  // IPv4 flows have A. The end with port 3000 is named first although the frame came from port
  // 2000.
  EXPECT_EQ(m.engine.Total(GUID_GROUP_TCP_SESSIONS,
                           "11B:FE800000000000000000000000000002:p-0BB8_20010DB8000000000000000000000001:p-07D0", 3),
            1);
}

// Follows one TCP handshake, then a UDP exchange in both directions, and then repeats part of it
// under the short-updates policy.
TEST(AppStats, SynCountsAndUdpSessions) {
  Metering m({}, {{IP4("10.0.0.0"), 0xFF000000}});
  m.Count(Tcp4("10.0.0.1", "10.0.0.2", 51000, 80, kSyn));
  m.Count(Tcp4("10.0.0.2", "10.0.0.1", 80, 51000, kSyn | kAck));
  m.Count(Tcp4("10.0.0.1", "10.0.0.2", 51000, 80, kAck));
  const RecordingEngine& e = m.engine;
  // The client ends with one on meter 8 and nothing on 9 or 10, the server with one on each of 9
  // and 10. The bare ACK of the third frame must not raise any of these figures.
  EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 8), 1);
  EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "0A.00.00.02", 9), 1);
  EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "0A.00.00.02", 10), 1);
  EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 10) + e.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 9), 0);
  EXPECT_EQ(e.Total(GUID_GROUP_APPS, "p-0050", 5), e.Total(GUID_GROUP_APPS, "p-0050", 0));  // internal

  // Drops the TCP updates so that the counts below are those of UDP alone. The reference e still
  // sees the same engine.
  m.engine.Clear();
  m.Count(Udp4("10.0.0.9", "10.0.0.1", 5000, 53));
  m.Count(Udp4("10.0.0.1", "10.0.0.9", 53, 5000));
  // Port 5000 is 1388 and port 53 is 0035 in hexadecimal. Both directions share this one key.
  const std::string key = "11A:0A.00.00.09:p-1388_0A.00.00.01:p-0035";
  // Must stop the test on a mismatch, because the next two lines index both updates.
  ASSERT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, key).size(), 2u);
  EXPECT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, key)[0]->meters[0].first, 0);
  EXPECT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, key)[1]->meters[0].first, 1);

  Metering shortUpdates({{CLSID_PI_TCPSTATS, "<ShortUpdates>true</ShortUpdates>"}});
  shortUpdates.Count(Tcp4("10.0.0.1", "10.0.0.2", 51000, 80, kSyn));
  shortUpdates.Count(Udp4("10.0.0.9", "10.0.0.1", 5000, 53));
  const RecordingEngine& s = shortUpdates.engine;
  // No home network is set on this site, so the second meter is 6 instead of the 5 of internal
  // traffic. The at(0) throws if no update was recorded, which fails the test cleanly.
  EXPECT_EQ(s.Of(GUID_GROUP_APPS, "p-0050").at(0)->meters[1].first, 6);
  // With short updates the SYN leaves nothing on host meter 8, which had the client's count above.
  EXPECT_EQ(s.Totals(GUID_GROUP_HOSTS, 8).size(), 0u);
  // Flow keys begin with the protocol number in hexadecimal, so a leading '1' picks the UDP flows
  // (11) and passes over TCP (06).
  for (const Update& u : s.updates)
    if (IsEqualIID(u.group, GUID_GROUP_TCP_SESSIONS) && u.key[0] == '1') {
      EXPECT_EQ(u.op, "UpdateFlowMX");
    }
}

// Policies that cannot work refuse the counter at attach with an ERROR line; the others attach.
TEST(CountGroupsPolicies, BadPoliciesRefuseTheAttach) {
  // Each row has one setting that cannot work. A prefix of 33 is longer than an IPv4 address, and
  // 3, 0 and -2 are not powers of two. 2147483648 is 2 to the 31st but does not fit a signed
  // 32-bit number, and it is refused with the same message.
  struct Case {
    IID clsid;
    const char* settings;
    const char* line;
  } cases[] = {
      {CLSID_PI_TCPSTATS, "<AppPolicyItem><ServerPorts>80</ServerPorts><Subnets>10.0.0.0/33</Subnets></AppPolicyItem>",
       "Unable to load wellknown port information "},
      {CLSID_PI_UDPSTATS, "<SampleRate>3</SampleRate>", "is not a power of two"},
      {CLSID_PI_MACSTATS, "<SampleRate>0</SampleRate>", "is not a power of two"},
      {CLSID_PI_IP6STATS, "<ExtraCountersSampleRate>-2</ExtraCountersSampleRate>", "is not a power of two"},
      {CLSID_PI_IP6STATS, "<SampleRate>2147483648</SampleRate>", "is not a power of two"},
  };
  PluginLibrary library("countgroups");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // A new site for each case, so a line logged for an earlier case cannot satisfy the checks of
    // this one.
    TestSite site;
    // The UDP counter reads the TCP counter's file.
    site->WritePolicy(IsEqualIID(c.clsid, CLSID_PI_UDPSTATS) ? CLSID_PI_TCPSTATS : c.clsid, c.settings);
    auto plugin = Query<IVeltorPlugin>(library.Make(c.clsid), IID_IVeltorPlugin);
    EXPECT_EQ(plugin->AttachSite(site.get()), KOVA_E_FAIL);
    EXPECT_TRUE(site->Logged(std::string("4 [COUNTGROUPS] ")));
    EXPECT_TRUE(site->Logged(c.line));
    // Detaching is called after a refused attach as well, so the plugin has to cope with that
    // order.
    plugin->DetachSite();
  }
}

TEST(MacStats, FramesIntoMacVlanLinkLayerAndLayer2Totals) {
  Metering m;
  const Bytes arp(28, 0);
  // The last column is the meter of "TOTALBW" that must take the frame: 3 for broadcast, 4 for
  // multicast, 5 for the rest. The address ff:ff:ff:ff:00:01 is expected on 5, so four leading FF
  // bytes are not enough for broadcast.
  struct Case {
    Frame frame;
    const char* destination;
    const char* vlan;
    const char* ethertype;
    int layer2;
  } cases[] = {
      {MakeFrame(Ethernet("ff:ff:ff:ff:ff:ff", kHostA, 0x0806), arp), "FF:FF:FF:FF:FF:FF", "UNTG", "0806", 3},
      {MakeFrame(Ethernet("ff:ff:ff:ff:00:01", kHostA, 0x0806), arp), "FF:FF:FF:FF:00:01", "UNTG", "0806", 5},
      {MakeFrame(Ethernet("33:33:00:00:00:01", kHostA, 0x86DD),
                 IPv6("fe80::1", "ff02::1", 58, Transport(58, 135, 0, 0, 16), false)),
       "33:33:00:00:00:01", "UNTG", "86DD", 4},
      {MakeFrame(Ethernet(kHostB, kHostA, 0x0800, 100), IPv4("10.0.0.1", "10.0.0.2", 17, Transport(17, 1, 2, 0, 4))),
       "02:00:00:00:00:0B", "0064", "0800", 5},
      {MakeFrame(Ethernet("01:00:5e:00:00:fb", kHostA, 0x0800, 0xFFF),
                 IPv4("10.0.0.1", "224.0.0.251", 17, Transport(17, 5353, 5353, 0, 4))),
       "01:00:5E:00:00:FB", "0FFF", "0800", 4},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // One Metering serves all rows; without this the VLAN list and the totals would still hold the
    // frames before.
    m.engine.Clear();
    const long w = c.frame.header.len;
    m.Count(c.frame);
    const RecordingEngine& e = m.engine;
    EXPECT_EQ(e.Total(GUID_GROUP_MAC, c.destination, 1), w);
    EXPECT_EQ(e.Total(GUID_GROUP_MAC, "00:0C:29:00:00:0A", 0), w);
    // The pair key has a space before the arrow and none after it.
    EXPECT_EQ(e.Total(GUID_GROUP_DIR_MAC, std::string("00:0C:29:00:00:0A ->") + c.destination, 0), w);
    // Comparing the whole key list also proves that a tagged frame is not counted under "UNTG"
    // too.
    EXPECT_EQ(m.Keys(GUID_GROUP_VLAN), std::vector<std::string>{c.vlan});
    EXPECT_EQ(e.Of(GUID_GROUP_LINK_LAYER, c.ethertype).at(0)->meters, (Meters{{0, w}, {1, 1}}));
    // Checks the two other meters for zero, so a frame counted in two classes fails.
    for (int meter : {3, 4, 5})
      EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "TOTALBW", meter), meter == c.layer2 ? w : 0) << meter;
    EXPECT_TRUE(e.unexpected.empty());
  }

  m.engine.Clear();
  // 0x0026 is 38, the length of the body: a type field this small is an 802.3 length, not an
  // ethertype.
  m.Count(MakeFrame(Ethernet("01:80:c2:00:00:00", kHostA, 0x0026), Bytes(38, 0)));
  ASSERT_EQ(m.engine.Of(GUID_GROUP_APPS, "SpanTree").size(), 1u);
  // The update must carry the hash word of the prepared key constant, not just the same text.
  EXPECT_EQ(m.engine.Of(GUID_GROUP_APPS, "SpanTree")[0]->hashWord, kKeySpanTree.hashWord);
}

TEST(MacStats, PolicySwitches) {
  const Frame f = MakeFrame(Ethernet("ff:ff:ff:ff:ff:ff", kHostA, 0x0806), Bytes(28, 0));
  const long w = f.header.len;
  // Switches off the pair keys, the broadcast meter and the vendor labels; the three checks below
  // take them in turn.
  Metering off({{CLSID_PI_MACSTATS,
                 "<MeterMACPairs>false</MeterMACPairs><MeterBroadcast>false</MeterBroadcast>"
                 "<LookupOUI>false</LookupOUI>"}});
  off.Count(f);
  EXPECT_TRUE(off.engine.Totals(GUID_GROUP_DIR_MAC, 0).empty());
  EXPECT_EQ(off.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 3), 0);
  EXPECT_TRUE(off.engine.keyInfos.empty());

  // At rate 2, four frames give two updates.
  Metering sampled({{CLSID_PI_MACSTATS, "<SampleRate>2</SampleRate>"}});
  for (int i = 0; i < 4; ++i) sampled.Count(f);
  // Two updates, each scaled by the rate of 2, bring the bytes back to those of four frames, 4 *
  // w. The frame meter checked next is not scaled and stays at 2.
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_MAC, "FF:FF:FF:FF:FF:FF", 1), 2 * 2 * w);
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_LINK_LAYER, "0806", 1), 2);
  // The pair and layer-2 meters take the frame's own length.
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_DIR_MAC, "00:0C:29:00:00:0A ->FF:FF:FF:FF:FF:FF", 0), 2 * w);
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 3), 2 * w);
}

// The meter keeps the texts and hash words of recent addresses and pairs: frames that meet again, swap
// ends, or evict one another's cached texts (addresses alike in their last bytes, a pair and its reverse)
// must each give their own keys, with the hash words of those keys.
TEST(MacStats, RecentAddressesAndPairsKeepTheirOwnKeys) {
  Metering m;
  // Several of these share their last byte, or that byte's low digit, but differ elsewhere, so a
  // cached text returned on a partial match would give a wrong key.
  const char* addresses[] = {"02:00:00:00:00:0b", "02:00:00:00:01:1b", "04:00:00:00:00:0b", "02:00:00:00:00:1b",
                             "02:00:00:00:00:4b", "06:00:00:00:10:1b", "02:00:00:00:00:0a"};
  std::vector<std::pair<const char*, const char*>> frames;
  // Seven addresses give 49 ordered pairs, among them each address sending to itself; the second
  // round meets them again after the cache has been used by the others.
  for (int round = 0; round < 2; ++round)
    for (const char* a : addresses)
      for (const char* b : addresses) frames.emplace_back(a, b);
  auto upper = [](std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  for (const auto& [destination, source] : frames) {
    SCOPED_TRACE(std::string(source) + " to " + destination);
    m.engine.Clear();
    const Frame frame = MakeFrame(Ethernet(destination, source, 0x0806), Bytes(28, 0));
    m.Count(frame);
    const long w = frame.header.len;
    const std::string from = upper(source), to = upper(destination);
    // Compares whole maps rather than one key, so a stale text from another address shows up as a
    // wrong or extra entry.
    EXPECT_EQ(m.engine.Totals(GUID_GROUP_MAC, 0), (std::map<std::string, long>{{from, w}}));
    EXPECT_EQ(m.engine.Totals(GUID_GROUP_MAC, 1), (std::map<std::string, long>{{to, w}}));
    EXPECT_EQ(m.engine.Totals(GUID_GROUP_DIR_MAC, 0), (std::map<std::string, long>{{from + " ->" + to, w}}));
    // Updates with a hash word of 0 are passed over; those with a hash must match one computed
    // afresh from the key they carry.
    for (const Update& u : m.engine.updates)
      if (u.hashWord != 0) {
        EXPECT_EQ(u.hashWord, veltor::KeyHashWord(u.key.data(), u.key.size())) << u.key;
      }
  }
}

TEST(MacStats, LabelsOnceAndAgainAfterTheCacheEmpties) {
  Metering m;
  std::map<std::string, std::string> labels;
  auto send = [&](const char* destination) { m.Count(MakeFrame(Ethernet(destination, kHostA, 0x0806), Bytes(28, 0))); };
  // The first address comes again at the end and kHostA sends all six frames, so repeated labels
  // would be caught by the emplace below.
  for (const char* d : {"01:00:5e:00:00:fb", "00:00:0c:07:ac:0a", "00:00:0c:9f:f1:02", "00:00:5e:00:01:05",
                        "02:00:00:00:00:0b", "01:00:5e:00:00:fb"})
    send(d);
  for (const auto& k : m.engine.keyInfos) {
    EXPECT_TRUE(IsEqualIID(k.group, GUID_GROUP_MAC));
    EXPECT_TRUE(labels.emplace(k.key, k.label).second) << "labelled twice: " << k.key;
  }
  // The group numbers come from the address bytes: AC:0A gives group 10, F1:02 gives 0x102 = 258
  // because the F belongs to the prefix, and 01:05 gives VRID 5. A vendor label is the name
  // followed by the last three bytes. kHostB gets no label.
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"01:00:5E:00:00:FB", "IPMulticast_0.0.251"},
                                                        {"00:00:0C:07:AC:0A", "HSRP-v1-Group-10"},
                                                        {"00:00:0C:9F:F1:02", "HSRP-v2-Group-258"},
                                                        {"00:00:5E:00:01:05", "VRRP-VRID-5"},
                                                        {"00:0C:29:00:00:0A", "VMware:00:00:0A"}}));
  // Past 256 cached vendors both tables are emptied and labels go out again.
  char mac[24];
  // The first two bytes vary, from 10:00 to 11:2b, which makes 300 different vendor prefixes and
  // so more than the cache holds.
  for (int i = 0; i < 300; ++i) {
    std::snprintf(mac, sizeof mac, "%02x:%02x:00:00:00:01", 0x10 + i / 256, i % 256);
    send(mac);
  }
  EXPECT_TRUE(m.site->Logged("MAC : OUI Lookup cache > MAX(512), clearing it and recaching"));
  int vmware = 0;
  for (const auto& k : m.engine.keyInfos) vmware += k.key == "00:0C:29:00:00:0A";
  // Exactly two: one label at the first frame and one after the tables were emptied. kHostA sends
  // each of the 300 frames, so a label per frame would show here.
  EXPECT_EQ(vmware, 2);
}

TEST(MacStats, VendorFileLinesAndAMissingFile) {
  TestSite site;
  veltor::test::TempDir data;
  // Copies the real data files first, so that the vendor file is the one thing that differs from a
  // normal directory.
  veltor::test::CommandOutput("cp '" VELTOR_PLUGIN_DIR "/data/'* '" + data.path() + "'");
  site->dataDir = data.path();
  // Prefixes are decimal: 3113 is 0x000C29, the start of kHostA. The other lines must be survived:
  // a comment containing a bar, a word for a number, a number too large to hold, 16777216, which
  // is one past the largest 24-bit prefix, a repeated prefix and an empty name.
  veltor::test::WriteFile(data.path() + "/oui-database.txt",
                          "# comment|with a bar\n3113|VMware, Inc. long name\nabc|Stray\n99999999999999999999|Huge\n"
                          "16777216|Too wide\n3113|Second\n12||\n");
  PluginLibrary library("countgroups");
  auto plugin = Query<IVeltorPlugin>(library.Make(CLSID_PI_MACSTATS), IID_IVeltorPlugin);
  ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  EXPECT_FALSE(site->Logged("OUI datafile not found"));
  plugin->DetachSite();

  Metering m;
  m.site->dataDir = data.path();
  // The constructor has already built a stack on the default data directory, so a new one is
  // needed for the changed directory to take effect.
  m.stack = std::make_unique<PluginStack>(m.site.get());
  m.Count(MakeFrame(Ethernet(kHostB, kHostA, 0x0806), Bytes(28, 0)));
  // One label for kHostA and none for kHostB, whose prefix is not in this file.
  ASSERT_EQ(m.engine.keyInfos.size(), 1u);
  EXPECT_EQ(m.engine.keyInfos[0].label, "VMware, Inc.:00:00:0A");  // 12 characters of the first entry

  TestSite none;
  veltor::test::TempDir empty;
  none->dataDir = empty.path();
  auto refused = Query<IVeltorPlugin>(library.Make(CLSID_PI_MACSTATS), IID_IVeltorPlugin);
  none->WritePolicy(CLSID_PI_MACSTATS, "");
  // A missing vendor file does not refuse the attach as a bad policy does; it logs at level 5 and
  // the counter runs without labels.
  EXPECT_EQ(refused->AttachSite(none.get()), KOVA_S_OK);
  EXPECT_TRUE(none->Logged("5 [COUNTGROUPS] MACSTATS : OUI datafile not found, disabling lookup"));
  refused->DetachSite();
}

// The label files of the Apps, link-layer and network-layer groups and the ICMP presets, written through
// the container by LoadInitialData.
TEST(GroupLabels, LabelFilesAndTheirBadLines) {
  veltor::test::TempDir data;
  // Numbers are hexadecimal with or without 0x, so "abc" becomes 0ABC and "10000" is 65536, one
  // past the limit. Blanks around the fields are trimmed. Lines with two or four fields, with
  // empty fields, or starting with # after a blank yield no label.
  veltor::test::WriteFile(data.path() + "/std-ethertypes.txt",
                          "# comment\n0800 | IPv4 | Internet Protocol version 4\n0x86dd|IPv6|six\n10000|Big|x\n"
                          "abc|ABC|hex\n0806|two\n0806|a|b|c\n0800 | |\n #x|y|z\n");
  // Unlike the ethertypes, the base follows the prefix: 17, 0x11 and 021 are the same protocol,
  // key 11. The repeats are written three times rather than merged, and the carriage return after
  // "six" must not reach the description.
  veltor::test::WriteFile(data.path() + "/std-ip-protocols.txt",
                          "17|UDP|decimal\n0x11|UDP|hex\n021|UDP|octal\n256|Big|x\nabc|No|number\n58|ICMPv6|six\r\n");
  // Here a line with two fields or with an empty label is dropped without a key of its own.
  veltor::test::WriteFile(data.path() + "/port-keys.txt",
                          "p-0050|web|Web traffic\n#p-0051|no|comment\np-0052|two\np-0053||x\n");
  struct Case {
    IID clsid;
    long result;
    std::vector<std::string> labels;  // key=label=description
    std::vector<std::string> lines;
  } cases[] = {
      {CLSID_PI_CGLINKLAYER,
       KOVA_S_OK,
       {"0800=IPv4=Internet Protocol version 4", "86DD=IPv6=six", "0ABC=ABC=hex"},
       {"7 [COUNTGROUPS] Loading default ethertypes ",
        "4 [COUNTGROUPS] Create Key : Expecting protocol number < 65536"}},
      {CLSID_PI_CGNETWORKLAYER,
       KOVA_S_OK,
       {"11=UDP=decimal", "11=UDP=hex", "11=UDP=octal", "3A=ICMPv6=six"},
       {"Create Key : Expecting protocol number < 256",
        "4 [COUNTGROUPS] Create Key : Expecting a number for protocol"}},
      {CLSID_PI_CGAPP, KOVA_S_OK, {"p-0050=web=Web traffic"}, {"7 [COUNTGROUPS] Loading default port based app keys"}},
  };
  PluginLibrary library("countgroups");
  for (const Case& c : cases) {
    TestSite site;
    site->dataDir = data.path();
    auto group = Query<IVeltorCounterGroupHost>(library.Make(c.clsid), IID_IVeltorCounterGroupHost);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->LoadInitialData(site.get()), c.result);
    std::vector<std::string> labels;
    for (const auto& l : site->labels) labels.push_back(l.key + "=" + l.label + "=" + l.description);
    // Compares as a list, so the order of the file and its duplicates must be kept.
    EXPECT_EQ(labels, c.labels);
    for (const std::string& line : c.lines) EXPECT_TRUE(site->Logged(line)) << line;
    // A missing file fails the load with the group's message.
    TestSite bare;
    veltor::test::TempDir empty;
    bare->dataDir = empty.path();
    // The same group object that has just loaded well must report failure for a site without the
    // file.
    EXPECT_EQ(group->LoadInitialData(bare.get()), KOVA_E_FAIL);
    EXPECT_TRUE(bare->Logged("4 [COUNTGROUPS] Error loading"));
  }

  TestSite site;
  auto icmp = Query<IVeltorCounterGroupHost>(library.Make(CLSID_PI_ICMPSTATS), IID_IVeltorCounterGroupHost);
  EXPECT_EQ(icmp->LoadInitialData(site.get()), KOVA_S_OK);
  ASSERT_EQ(site->labels.size(), 34u);
  // The key is type then code, two hexadecimal digits each: 0800 is type 8 code 0, and 0304 below
  // is type 3 code 4. The fixed positions tie the test to the order in which the presets are
  // written.
  EXPECT_EQ(site->labels[26].key + "=" + site->labels[26].label, "0800=Echo");
  EXPECT_EQ(site->labels[7].key + "=" + site->labels[7].label, "0304=Fragmentation Needed DF set");
}

TEST(ICMPStats, TypeAndCodeKeysOfFourDigits) {
  Metering m;
  const Frame echo =
      MakeFrame(Ethernet(kHostB, kHostA, 0x0800), IPv4("10.0.0.1", "10.0.0.2", 1, Transport(1, 8, 0, 0, 56)));
  m.Count(echo);
  // Type 42 is 2A in hexadecimal and code 7 is 07, hence "2A07". There is no payload, so type and
  // code alone are enough for a key.
  m.Count(MakeFrame(Ethernet(kHostB, kHostA, 0x0800), IPv4("10.0.0.2", "10.0.0.1", 1, Transport(1, 42, 7, 0, 0))));
  EXPECT_EQ(m.engine.Total(GUID_GROUP_ICMP_TYPES, "0800", 0), static_cast<long>(echo.header.len));
  EXPECT_EQ(m.engine.Total(GUID_GROUP_ICMP_TYPES, "0800", 1), 1);
  EXPECT_EQ(m.Keys(GUID_GROUP_ICMP_TYPES), (std::vector<std::string>{"0800", "2A07"}));
  // One byte of ICMP: no key.
  m.engine.Clear();
  // The type byte is there but the code is not, so no key can be formed.
  m.Count(MakeFrame(Ethernet(kHostB, kHostA, 0x0800), IPv4("10.0.0.1", "10.0.0.2", 1, Bytes{3})));
  EXPECT_TRUE(m.engine.Totals(GUID_GROUP_ICMP_TYPES, 0).empty());
}

TEST(IP6Stats, IcmpV6BehindHopByHopBetweenHomeHosts) {
  Metering m({}, {}, {{0x20, 0x01, 0x0d, 0xb8}});
  // An echo request (type 128) from ::2 to ::1, 14 + 40 + 8 + 8 + 32 = 102 bytes with the
  // hop-by-hop header.
  const Frame f = MakeFrame(Ethernet(kHostB, kHostA, 0x86DD),
                            IPv6("2001:db8::2", "2001:db8::1", 58, Transport(58, 128, 0, 0, 32), true));
  const long w = f.header.len;
  m.Count(f);
  const RecordingEngine& e = m.engine;
  // Both ends are in the home prefix, so the bytes are on meter 5 as well as on the total.
  EXPECT_EQ(e.Of(GUID_GROUP_APPS, "icmpv6").at(0)->meters, (Meters{{0, w}, {5, w}}));
  // 3A is 58, taken from behind the hop-by-hop header; the 0 of the fixed header must not appear
  // as a key.
  EXPECT_EQ(m.Keys(GUID_GROUP_NETWORK_LAYER), std::vector<std::string>{"3A"});
  const std::string flow = "3AB:20010DB8000000000000000000000001:icmp01_20010DB8000000000000000000000002:icmp00";
  EXPECT_EQ(e.Of(GUID_GROUP_TCP_SESSIONS, flow).at(0)->meters, (Meters{{1, w}, {3, 1}}));
  EXPECT_EQ(e.Of(GUID_GROUP_HOSTS_IPV6, "20010DB8000000000000000000000002").at(0)->meters,
            (Meters{{0, w}, {2, w}, {6, w}, {3, 1}}));
  EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "DIR_WITHINHOME", 0), w);
  EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8), w);

  // A finer aggregate rate than the sample rate: each update stands for the sample rate's packets.
  Metering sampled(
      {{CLSID_PI_IP6STATS, "<SampleRate>4</SampleRate><ExtraCountersSampleRate>2</ExtraCountersSampleRate>"}});
  const Frame multicast = MakeFrame(Ethernet("33:33:00:00:00:01", kHostA, 0x86DD),
                                    IPv6("fe80::1", "ff02::1", 17, Transport(17, 1, 2, 0, 4), false));
  for (int i = 0; i < 8; ++i) sampled.Count(multicast);
  // Of eight frames, rate 4 lets two through, and each counts for 4 packets, 8 in all. The finer
  // rate of 2 adds no further updates, since it acts on frames that were already sampled. The
  // network-layer frame meter below stays unscaled at 2.
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 7), 2 * 4 * static_cast<long>(multicast.header.len));
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_HOSTS_IPV6, "FE800000000000000000000000000001", 3), 2 * 4);
  EXPECT_EQ(sampled.engine.Total(GUID_GROUP_NETWORK_LAYER, "11", 1), 2);
}

namespace {

// tshark's per-address rows of -z endpoints,<kind>: address -> packets, bytes, sent bytes, received bytes.
std::map<std::string, std::vector<long>> Endpoints(const std::string& path, const std::string& kind) {
  std::istringstream out(
      veltor::test::CommandOutput("tshark -n -r '" + path + "' -q -z endpoints," + kind + " 2>/dev/null"));
  std::map<std::string, std::vector<long>> rows;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    std::string address;
    long packets, bytes, txPackets, txBytes, rxPackets, rxBytes;
    // Titles and headings fail to parse as an address with six numbers, and the colon test drops
    // what is left. It also means this helper suits Ethernet and IPv6 addresses but not IPv4.
    if (row >> address >> packets >> bytes >> txPackets >> txBytes >> rxPackets >> rxBytes &&
        address.find(':') != std::string::npos)
      rows[address] = {packets, bytes, txBytes, rxBytes};
  }
  return rows;
}

// Per value of a tshark field (the last of several, or the first), the frames' bytes and count.
std::map<std::string, std::pair<long, long>> ByField(const std::string& path, const std::string& field,
                                                     const std::string& filter, bool last = true) {
  std::istringstream out(veltor::test::CommandOutput("tshark -n -r '" + path + "' -Y '" + filter +
                                                     "' -T fields -E 'aggregator=;' -e frame.len -e " + field +
                                                     " 2>/dev/null"));
  std::map<std::string, std::pair<long, long>> sums;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    long length = 0;
    std::string value;
    // A frame without the field has no second word on its line and is left out of the sums.
    if (!(row >> length >> value)) continue;
    // A field that occurs several times in a frame arrives as "100;200": the last is 200, the
    // first 100. Without a ';' both forms return the whole text, as rfind gives npos and npos + 1
    // wraps to 0.
    value = last ? value.substr(value.rfind(';') + 1) : value.substr(0, value.find(';'));
    sums[value].first += length;
    sums[value].second += 1;
  }
  return sums;
}

// Upper-cases first, which is why the prefix is compared as "0X": "0x800" with width 4 becomes
// "0800". Longer text is not cut, and width 0 adds nothing.
std::string Upper(std::string text, size_t width) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text.rfind("0X", 0) == 0) text = text.substr(2);
  return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

// A decimal field as upper-case hexadecimal digits.
std::string Hex(const std::string& decimal, int width) {
  char text[16];
  // The width is passed as an argument, so Hex("100", 4) is "0064". A text that does not start
  // with a number makes stol throw.
  std::snprintf(text, sizeof text, "%0*lX", width, std::stol(decimal));
  return text;
}

void WriteCapture(const std::string& path, const std::vector<Frame>& frames) {
  // A handle without a device, needed just to give the file its link type and snapshot length.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_TRUE(out);
  for (const Frame& f : frames) pcap_dump(reinterpret_cast<u_char*>(out), &f.header, f.bytes.data());
  // Closing flushes the file, so it must happen before tshark reads it, and before the handle it
  // was opened from is closed.
  pcap_dump_close(out);
  pcap_close(dead);
}

}  // namespace

// A capture of untagged, tagged and MPLS frames among a few MAC addresses (IPv4 TCP, UDP and ICMP of several
// types, IPv6 TCP, UDP and ICMPv6, ARP, spanning tree) and the committed captures: per key bytes and
// packets of each group against tshark's.
TEST(CountGroupsCaptures, GroupsAddUpToTsharksFigures) {
  if (veltor::test::CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  const char* const macs[] = {kHostA, kHostB, "00:00:0c:07:ac:01", "52:54:00:12:34:56"};
  std::vector<Frame> frames;
  for (int i = 0; i < 48; ++i) {
    const char* source = macs[i % 4];
    // Moves on by one address for each group of four frames; in each fourth group, i = 12 to 15
    // for example, a frame goes to its own sender.
    const char* destination = macs[(i / 4 + 1 + i % 4) % 4];
    // The VLAN choice repeats after 3 frames and the kind of packet after 8, so the kinds meet the
    // different taggings.
    const int vlan = i % 3 == 0 ? -1 : (i % 3 == 1 ? 100 : 4000);
    // Sizes differ from frame to frame, 10 to 339 bytes, so bytes booked under a wrong key change
    // the sums.
    const int payload = 10 + 7 * i;
    Bytes l3;
    uint16_t type = 0x0800;
    switch (i % 8) {
      case 0:
        l3 = IPv4("10.0.0.1", "10.0.0.2", 6, Transport(6, 51000 + i, 80, kAck, payload));
        break;
      case 1:
        l3 = IPv4("10.0.0.2", "192.168.7.9", 17, Transport(17, 5353, 53, 0, payload));
        break;
      case 2:
        // Alternates an echo request (8/0) with destination unreachable, port unreachable (3/3).
        l3 = IPv4("10.0.0.1", "10.0.0.3", 1, Transport(1, i % 16 < 8 ? 8 : 3, i % 16 < 8 ? 0 : 3, 0, payload));
        break;
      case 3:
        type = 0x86DD;
        l3 = IPv6("2001:db8::1", "2001:db8::2", 6, Transport(6, 443, 40000, kAck, payload), false);
        break;
      case 4:
        type = 0x86DD;
        l3 = IPv6("2001:db8::2", "fe80::1", 17, Transport(17, 123, 123, 0, payload), false);
        break;
      case 5:
        type = 0x86DD;
        // Half of these carry the hop-by-hop header, so both ways of finding the protocol are
        // compared with tshark.
        l3 = IPv6("fe80::1", "2001:db8::1", 58, Transport(58, 135, 0, 0, payload), i % 16 == 5);
        break;
      case 6:
        type = 0x0806;
        l3 = Bytes(28, 1);
        break;
      case 7:
        type = 0x8847;
        // A label entry is a 20-bit label, 3 bits of class, the bottom-of-stack bit and the TTL.
        // 00 01 40 is label 20 with more to follow, 00 01 41 the same label as the last one.
        l3 = {0x00, 0x01, static_cast<unsigned char>(i % 16 == 7 ? 0x40 : 0x41), 64};
        // The second entry, 01 2C 01, is label 0x012C0 at the bottom of the stack. It is there to
        // show that the outer label is the one counted.
        if (i % 16 == 7) l3.insert(l3.end(), {0x01, 0x2C, 0x01, 64});
        {
          const Bytes inner = IPv4("10.9.0.1", "10.9.0.2", 17, Transport(17, 1000, 2000, 0, payload));
          l3.insert(l3.end(), inner.begin(), inner.end());
        }
        break;
    }
    frames.push_back(MakeFrame(Ethernet(destination, source, type, type == 0x8847 ? -1 : vlan), l3));
  }
  Bytes bpdu(38, 0);
  bpdu[0] = bpdu[1] = 0x42;  // LLC to the spanning-tree protocol
  bpdu[2] = 0x03;
  frames.push_back(MakeFrame(Ethernet("01:80:c2:00:00:00", kHostA, 0x0026), bpdu));
  veltor::test::TempDir dir;
  const std::string generated = dir.path() + "/generated.pcap";
  WriteCapture(generated, frames);

  for (const std::string& path :
       {generated, CapturePath("ns-traffic.pcap"), CapturePath("vlan.pcap"), CapturePath("mpls.pcap")}) {
    SCOPED_TRACE(path);
    Metering m;
    Capture capture = ReadCapture(path);
    long wire = 0;
    for (Frame& f : capture.frames) {
      // Sums the length on the wire, which may exceed the captured bytes and is what tshark's
      // frame.len reports.
      wire += f.header.len;
      m.Count(f, capture.linkType);
    }
    const RecordingEngine& e = m.engine;
    EXPECT_TRUE(e.unexpected.empty());

    const auto eth = Endpoints(path, "eth");
    ASSERT_FALSE(eth.empty());
    std::map<std::string, long> tx, rx;
    for (const auto& [address, row] : eth) {
      const std::string key = Upper(address, 0);
      // Columns 2 and 3 of an Endpoints row are the bytes sent and received.
      tx[key] = row[2];
      rx[key] = row[3];
    }
    std::map<std::string, long> ourTx = e.Totals(GUID_GROUP_MAC, 0), ourRx = e.Totals(GUID_GROUP_MAC, 1);
    // tshark lists an address that only received with 0 bytes sent, whereas the counter has no
    // such key; zero entries are removed before comparing.
    for (auto* sums : {&ourTx, &ourRx, &tx, &rx})
      for (auto it = sums->begin(); it != sums->end();) it = it->second ? std::next(it) : sums->erase(it);
    EXPECT_EQ(ourTx, tx);
    EXPECT_EQ(ourRx, rx);

    std::map<std::string, long> pairs;
    // The pairs are summed straight from the frames: bytes 6 to 11 are the source, printed first,
    // and bytes 0 to 5 the destination.
    for (const Frame& f : capture.frames) {
      char key[40];
      std::snprintf(key, sizeof key, "%02X:%02X:%02X:%02X:%02X:%02X ->%02X:%02X:%02X:%02X:%02X:%02X", f.bytes[6],
                    f.bytes[7], f.bytes[8], f.bytes[9], f.bytes[10], f.bytes[11], f.bytes[0], f.bytes[1], f.bytes[2],
                    f.bytes[3], f.bytes[4], f.bytes[5]);
      pairs[key] += f.header.len;
    }
    EXPECT_EQ(e.Totals(GUID_GROUP_DIR_MAC, 0), pairs);

    std::map<std::string, long> vlans, vlanBytes = e.Totals(GUID_GROUP_VLAN, 0);
    long tagged = 0;
    // With stacked tags ByField takes the last one, so the innermost VLAN number is the expected
    // key.
    for (const auto& [id, sums] : ByField(path, "vlan.id", "vlan")) {
      vlans[Hex(id, 4)] = sums.first;
      tagged += sums.first;
    }
    // The key is added only when untagged bytes exist, as an entry of 0 would not match the
    // counter's map.
    if (wire > tagged) vlans["UNTG"] = wire - tagged;
    EXPECT_EQ(vlanBytes, vlans);

    std::map<std::string, long> types, packets;
    for (const auto& [type, sums] : ByField(path, "eth.type", "eth")) {
      types[Upper(type, 4)] += sums.first;
      packets[Upper(type, 4)] += sums.second;
    }
    // An 802.3 frame's type field is its length.
    for (const auto& [length, sums] : ByField(path, "eth.len", "eth.len")) {
      types[Hex(length, 4)] += sums.first;
      packets[Hex(length, 4)] += sums.second;
    }
    // Behind a tag the inner ethertype counts.
    for (const auto& [type, sums] : ByField(path, "vlan.etype", "vlan")) {
      // eth.type booked tagged frames under 8100. They are moved to the inner type here, and the
      // 8100 entry that reaches zero is erased below.
      types["8100"] -= sums.first;
      packets["8100"] -= sums.second;
      types[Upper(type, 4)] += sums.first;
      packets[Upper(type, 4)] += sums.second;
    }
    for (auto* sums : {&types, &packets})
      for (auto it = sums->begin(); it != sums->end();) it = it->second ? std::next(it) : sums->erase(it);
    EXPECT_EQ(e.Totals(GUID_GROUP_LINK_LAYER, 0), types);
    EXPECT_EQ(e.Totals(GUID_GROUP_LINK_LAYER, 1), packets);

    std::map<std::string, long> protocols;
    // Takes the first value because an ICMP error quotes another IP header: "1;17" is an ICMP
    // packet about UDP and must count as 01.
    for (const auto& [protocol, sums] : ByField(path, "ip.proto", "ip", false))
      protocols[Hex(protocol, 2)] += sums.second;
    // Packets with a hop-by-hop header are left to the next loop, since their fixed header holds 0
    // instead of the protocol.
    for (const auto& [protocol, sums] : ByField(path, "ipv6.nxt", "ipv6 && !ipv6.hopopts"))
      protocols[Hex(protocol, 2)] += sums.second;
    for (const auto& [protocol, sums] : ByField(path, "ipv6.hopopts.nxt", "ipv6.hopopts"))
      protocols[Hex(protocol, 2)] += sums.second;
    EXPECT_EQ(e.Totals(GUID_GROUP_NETWORK_LAYER, 1), protocols);

    std::map<std::string, long> hosts6;
    // Turns tshark's shortened address text into the 32 digits of the key by way of its 16 bytes.
    // Column 1 is the total of both directions, as on meter 0.
    for (const auto& [address, row] : Endpoints(path, "ipv6")) {
      unsigned char bytes[16];
      inet_pton(AF_INET6, address.c_str(), bytes);
      char hex[33];
      // Each call writes two digits and a terminator that the next one overwrites; the last
      // terminator is byte 33.
      for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
      hosts6[hex] = row[1];
    }
    EXPECT_EQ(e.Totals(GUID_GROUP_HOSTS_IPV6, 0), hosts6);

    std::map<std::string, long> icmp;
    std::istringstream rows(veltor::test::CommandOutput("tshark -n -r '" + path +
                                                        "' -Y icmp -T fields -e frame.len -e icmp.type -e icmp.code "
                                                        "-E 'aggregator=;' 2>/dev/null"));
    for (std::string line; std::getline(rows, line);) {
      std::istringstream row(line);
      long length;
      std::string type, code;
      row >> length >> type >> code;
      char key[8];
      // The fields are decimal, the key hexadecimal. For a quoted ICMP header the text is like
      // "3;8", and stoi stops at the ';', which leaves the outer type and code.
      std::snprintf(key, sizeof key, "%02X%02X", std::stoi(type), std::stoi(code));
      icmp[key] += length;
    }
    EXPECT_EQ(e.Totals(GUID_GROUP_ICMP_TYPES, 0), icmp);

    std::map<std::string, long> labels;
    std::istringstream mpls(veltor::test::CommandOutput("tshark -n -r '" + path +
                                                        "' -Y mpls -T fields -e frame.len -e mpls.label "
                                                        "-E 'aggregator=;' 2>/dev/null"));
    for (std::string line; std::getline(mpls, line);) {
      std::istringstream row(line);
      long length;
      std::string top;
      row >> length >> top;
      char key[8];
      // Keeps the outermost label of the stack and writes it in five digits, the full 20 bits:
      // label 20 is "00014".
      std::snprintf(key, sizeof key, "%05X", std::stoi(top.substr(0, top.find(';'))));
      labels[key] += length;
    }
    EXPECT_EQ(e.Totals(GUID_GROUP_MPLS, 0), labels);

    // The whole-link key and the spanning-tree key (frames to 01:80:C2).
    EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), wire);
    long stp = 0;
    for (const Frame& f : capture.frames)
      if (f.bytes[0] == 0x01 && f.bytes[1] == 0x80 && f.bytes[2] == 0xC2) stp += f.header.len;
    EXPECT_EQ(e.Total(GUID_GROUP_APPS, "SpanTree", 0), stp);
  }
}

// A cooked capture's frames reach "TOTALBW" through the cooked-capture counter.
TEST(CountGroupsCaptures, CookedCaptureTotals) {
  Metering m;
  Capture capture = ReadCapture(CapturePath("sll.pcap"));
  long wire = 0;
  for (Frame& f : capture.frames) {
    wire += f.header.len;
    // The capture's link type must be passed on, because Count would otherwise walk the cooked
    // header as Ethernet.
    m.Count(f, capture.linkType);
  }
  EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), wire);
  // Meter 1 counts frames, so a frame counted twice or not at all shows here even if its bytes
  // were lost among the others.
  EXPECT_EQ(m.engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), static_cast<long>(capture.frames.size()));
  EXPECT_TRUE(m.engine.unexpected.empty());
}
