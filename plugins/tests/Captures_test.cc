// Frames of captures made by real clients (see data/make_captures.sh) through the real libraries: the layer
// walk against tshark's decoding, the session keys against keys built here from tshark's fields, and the
// meters' totals against tshark's endpoint statistics.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;

namespace {

const char* const kCaptures[] = {"ns-traffic.pcap", "vlan.pcap", "pppoe.pcap", "mpls.pcap", "sll.pcap"};

// tshark's protocol name for a layer protocol of ours; null for those the libraries do not decode.
const char* TsharkName(const IID& protocol) {
  static const std::pair<const IID*, const char*> kNames[] = {
      {&UPID_ETHERNET2, "eth"}, {&UPID_LINUX_SLL, "sll"}, {&UPID_PPPoE, "pppoes"}, {&UPID_PPP, "ppp"},
      {&UPID_MPLS, "mpls"},     {&UPID_IP, "ip"},         {&UPID_IPV6, "ipv6"},    {&UPID_TCP, "tcp"},
      {&UPID_UDP, "udp"},       {&UPID_ICMP, "icmp"},
  };
  for (const auto& [id, name] : kNames)
    if (IsEqualIID(*id, protocol)) return name;
  return nullptr;
}

// The layers we expect from tshark's: a VLAN tag belongs to the Ethernet layer, a label stack is one
// layer, the walk ends at the first
// protocol without a handler here (and after ICMP, which takes the rest of the packet).
std::string ExpectedLayers(const TsharkFrame& frame) {
  static const char* const kDecoded[] = {"eth", "sll", "pppoes", "ppp", "mpls", "ip", "ipv6", "tcp", "udp", "icmp"};
  std::vector<TsharkProto> layers;
  for (const TsharkProto& p : frame.layers) {
    // tshark shows a label stack as one protocol per label, and the tag as a layer of its own.
    const bool merged = (p.name == "vlan" && !layers.empty() && layers.back().name == "eth") ||
                        (p.name == "mpls" && !layers.empty() && layers.back().name == "mpls");
    if (merged) {
      layers.back().size += p.size;
      continue;
    }
    bool decoded = false;
    for (const char* name : kDecoded) decoded |= p.name == name;
    if (!decoded) break;
    layers.push_back(p);
    if (p.name == "icmp") break;
  }
  std::ostringstream text;
  for (const TsharkProto& p : layers) text << p.name << "@" << p.pos << "+" << p.size << " ";
  return text.str();
}

std::string OurLayers(CXDatagram& d) {
  std::ostringstream text;
  unsigned char* packet = nullptr;
  unsigned int length = 0;
  d.GetPacket(&packet, &length);
  for (int i = 0; i < d.LayerCount(); ++i) {
    const char* name = TsharkName(d.Layer(i).m_protocol);
    text << (name ? name : "?") << "@" << d.Layer(i).m_data - packet << "+" << d.Layer(i).m_length << " ";
  }
  return text.str();
}

std::vector<std::vector<std::string>> TsharkFields(const std::string& path, const std::string& fields) {
  std::istringstream out(veltor::test::CommandOutput(
      "tshark -r '" + path + "' -T fields -E separator=, -E 'aggregator=;' " + fields + " 2>/dev/null"));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) row.push_back(cell);
    row.resize(11);
    rows.push_back(row);
  }
  return rows;
}

// A session key written from the rule alone: protocol, "A:" or "B:", the higher port's endpoint first for
// TCP and UDP with different ports, else the lower address (the second endpoint on a tie).
std::string KeyFromTshark(int protocol, std::vector<unsigned char> a, int portA, std::vector<unsigned char> b,
                          int portB) {
  bool aFirst = (protocol == 6 || protocol == 17) && portA != portB ? portA > portB : a < b;
  if (!aFirst) {
    std::swap(a, b);
    std::swap(portA, portB);
  }
  auto address = [](const std::vector<unsigned char>& bytes) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
      if (bytes.size() == 4 && i) text += ".";
      text += pair;
    }
    return text;
  };
  char head[8], ports[2][8];
  std::snprintf(head, sizeof head, "%02X%c:", protocol, a.size() == 4 ? 'A' : 'B');
  std::snprintf(ports[0], sizeof ports[0], "%04X", portA);
  std::snprintf(ports[1], sizeof ports[1], "%04X", portB);
  return head + address(a) + ":p-" + ports[0] + "_" + address(b) + ":p-" + ports[1];
}

std::vector<unsigned char> AddressBytes(const std::string& text) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return {bytes, bytes + 4};
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return {bytes, bytes + 16};
  return {};
}

struct Endpoint {
  long packets = 0, bytes = 0, txBytes = 0, rxBytes = 0;
};

// tshark -q -z endpoints,<kind>[,filter]: address -> packets, bytes, sent and received bytes.
std::map<std::string, Endpoint> TsharkEndpoints(const std::string& path, const std::string& statistic) {
  std::istringstream out(veltor::test::CommandOutput("tshark -r '" + path + "' -q -z " + statistic + " 2>/dev/null"));
  std::map<std::string, Endpoint> endpoints;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    std::string address;
    Endpoint e;
    long txPackets = 0, rxPackets = 0;
    if (row >> address >> e.packets >> e.bytes >> txPackets >> e.txBytes >> rxPackets >> e.rxBytes &&
        !AddressBytes(address).empty())
      endpoints[address] = e;
  }
  return endpoints;
}

// Host key of an IPv4 address text: "0A.00.00.01".
std::string HostKey(const std::string& address) {
  const std::vector<unsigned char> b = AddressBytes(address);
  char key[16];
  std::snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", b[0], b[1], b[2], b[3]);
  return key;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (veltor::test::CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  }
};

}  // namespace

TEST_F(CaptureTest, LayersAreTsharksLayers) {
  TestSite site;
  PluginStack stack(site.get(), false);
  for (const char* name : kCaptures) {
    SCOPED_TRACE(name);
    Capture capture = ReadCapture(CapturePath(name));
    const std::vector<TsharkFrame> tshark = TsharkDecode(CapturePath(name));
    ASSERT_EQ(tshark.size(), capture.frames.size());
    for (size_t i = 0; i < capture.frames.size(); ++i) {
      WalkedFrame walked(capture.linkType, capture.frames[i], stack.Tables());
      ASSERT_EQ(walked.result, KOVA_S_OK);
      EXPECT_EQ(OurLayers(walked.Datagram()), ExpectedLayers(tshark[i]))
          << "frame " << i + 1 << ": " << tshark[i].protocols;
    }
  }
}

// The session meter's keys for TCP frames, the UDP counter's for UDP and the host counter's flow keys for ICMP,
// against keys built
// from tshark's addresses and ports.
TEST_F(CaptureTest, SessionKeysAreBuiltFromTheFrameEndpoints) {
  for (const char* name : kCaptures) {
    SCOPED_TRACE(name);
    TestSite site;
    PluginStack stack(site.get());
    Capture capture = ReadCapture(CapturePath(name));
    const auto fields = TsharkFields(CapturePath(name),
                                     "-e ip.src -e ip.dst -e ipv6.src -e ipv6.dst -e tcp.srcport -e tcp.dstport "
                                     "-e ip.proto -e icmp.type -e udp.srcport -e udp.dstport -e ipv6.nxt");
    ASSERT_EQ(fields.size(), capture.frames.size());
    int tcpFrames = 0;
    for (size_t i = 0; i < capture.frames.size(); ++i) {
      RecordingEngine engine;
      engine.wireLength = capture.frames[i].header.len;
      WalkedFrame walked(capture.linkType, capture.frames[i], stack.Tables());
      walked.Datagram().CountLayers(stack.Tables(), &engine);
      // The first of several values (an ICMP error quotes the packet it answers).
      auto first = [&](int column) { return fields[i][column].substr(0, fields[i][column].find(';')); };
      const bool ip4 = !first(0).empty();
      const std::string source = ip4 ? first(0) : first(2), destination = ip4 ? first(1) : first(3);
      std::vector<std::string> keys;
      for (const Update& u : engine.updates)
        if (IsEqualIID(u.group, GUID_GROUP_TCP_SESSIONS) && IsFlowPacketUpdate(u)) keys.push_back(u.key);
      if (!first(4).empty()) {
        ++tcpFrames;
        const std::string expected =
            KeyFromTshark(6, AddressBytes(source), std::stoi(first(4)), AddressBytes(destination), std::stoi(first(5)));
        EXPECT_EQ(keys, std::vector<std::string>{expected}) << "frame " << i + 1;
      } else if (ip4 && first(6) == "1") {
        std::string expected = KeyFromTshark(1, AddressBytes(source), 0, AddressBytes(destination), 0);
        const bool sourceFirst = AddressBytes(source) < AddressBytes(destination);
        expected.replace(expected.find(":p-0000"), 7, sourceFirst ? ":icmp00" : ":icmp01");
        expected.replace(expected.find(":p-0000"), 7, sourceFirst ? ":icmp01" : ":icmp00");
        EXPECT_EQ(keys, std::vector<std::string>{expected}) << "frame " << i + 1;
      } else if (!first(8).empty()) {
        const std::string expected = KeyFromTshark(17, AddressBytes(source), std::stoi(first(8)),
                                                   AddressBytes(destination), std::stoi(first(9)));
        EXPECT_EQ(keys, std::vector<std::string>{expected}) << "frame " << i + 1;
      } else if (!ip4 && first(10) == "58") {
        // ICMPv6 flows carry ICMP's tags.
        ASSERT_EQ(keys.size(), 1u) << "frame " << i + 1;
        EXPECT_EQ(keys[0].substr(0, 4), "3AB:");
      } else {
        EXPECT_TRUE(keys.empty()) << "frame " << i + 1 << ": " << keys.front();
      }
      EXPECT_TRUE(engine.unexpected.empty()) << engine.unexpected.front();
    }
    EXPECT_GT(tcpFrames, 10);
  }
}

// Per-host bytes and packets of the Hosts group against tshark's IPv4 endpoints; per-address session bytes
// of IPv6 TCP against its IPv6 endpoints; "TOTALBW" against the capture's totals.
TEST_F(CaptureTest, MetersAddUpToTsharksEndpoints) {
  for (const char* name : {"ns-traffic.pcap", "vlan.pcap", "sll.pcap"}) {
    SCOPED_TRACE(name);
    TestSite site;
    site->homeNetworks = {{0x0A000001, 0xFFFFFFFF}};  // 10.0.0.1 is at home
    PluginStack stack(site.get());
    Capture capture = ReadCapture(CapturePath(name));
    RecordingEngine engine;
    long wire = 0;
    for (Frame& frame : capture.frames) {
      engine.wireLength = frame.header.len;
      wire += frame.header.len;
      WalkedFrame walked(capture.linkType, frame, stack.Tables());
      walked.Datagram().CountLayers(stack.Tables(), &engine);
    }
    EXPECT_TRUE(engine.unexpected.empty());

    const auto ip4 = TsharkEndpoints(CapturePath(name), "endpoints,ip");
    ASSERT_EQ(ip4.size(), 2u);
    EXPECT_EQ(engine.Totals(GUID_GROUP_HOSTS, 0).size(), ip4.size());
    for (const auto& [address, e] : ip4) {
      const std::string key = HostKey(address);
      EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, key, 0), e.bytes) << address;
      EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, key, 3), e.packets) << address;
      EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, key, 2), e.txBytes) << address;
      EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, key, 1), e.rxBytes) << address;
      // 10.0.0.1 is home, so all its bytes are "Homenet" and all of its peer's "External".
      EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, key, address == "10.0.0.1" ? 6 : 7), e.bytes) << address;
    }

    const auto ip6 = TsharkEndpoints(CapturePath(name), "endpoints,ipv6,tcp");
    if (std::string(name) != "vlan.pcap") {
      ASSERT_EQ(ip6.size(), 2u);
      for (const auto& [address, e] : ip6) {
        const std::vector<unsigned char> bytes = AddressBytes(address);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
        long sessionBytes = 0, sessionPackets = 0;
        for (const Update& u : engine.updates) {
          if (!IsFlowPacketUpdate(u) || u.key.rfind("06B", 0) != 0 || u.key.find(hex) == std::string::npos) continue;
          sessionBytes += u.meters[0].second;
          sessionPackets += u.meters[1].second;
        }
        EXPECT_EQ(sessionBytes, e.bytes) << address;
        EXPECT_EQ(sessionPackets, e.packets) << address;
      }
    }

    if (capture.linkType == DLT_EN10MB) {
      EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), wire);
      EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), static_cast<long>(capture.frames.size()));
      long ip4Bytes = 0;
      for (const auto& [address, e] : ip4) ip4Bytes += e.txBytes;
      long ip6Bytes = 0;
      for (const auto& [address, e] : TsharkEndpoints(CapturePath(name), "endpoints,ipv6")) ip6Bytes += e.txBytes;
      // Every IPv4 packet here is unicast between the two hosts, half of it into the home network; IPv6
      // adds its layer-3 classes to the same key.
      EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 7) + engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 8),
                ip4Bytes + ip6Bytes);
      EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "DIR_INTOHOME", 0) +
                    engine.Total(GUID_GROUP_AGGREGATES, "DIR_OUTOFHOME", 0),
                ip4Bytes);
      EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "DIR_INTOHOME", 0), ip4.at("10.0.0.1").rxBytes);
    }
  }
}

// A frame too short for its link layer is still a frame: it counts into "TOTALBW" with its length, once, as
// a frame whose link layer the walk decoded does through the link layer's meter.
TEST(FrameTotals, AFrameTooShortToDecodeIsStillAFrame) {
  TestSite site;
  PluginStack stack(site.get());
  const struct {
    int linkType;
    uint32_t length;
  } cases[] = {{DLT_EN10MB, 3}, {DLT_EN10MB, 13}, {DLT_LINUX_SLL, 1}, {DLT_LINUX_SLL, 15}, {DLT_EN10MB, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.linkType) + ": " + std::to_string(c.length) + " bytes");
    Frame frame{{}, std::vector<unsigned char>(c.length, 0)};
    frame.header.caplen = frame.header.len = c.length;
    RecordingEngine engine;
    engine.wireLength = c.length;
    WalkedFrame walked(c.linkType, frame, stack.Tables());
    EXPECT_EQ(walked.Datagram().LayerCount() > 0, c.length == 60);
    walked.Datagram().CountLayers(stack.Tables(), &engine);
    EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), c.length);
    EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), 1);
  }
}
