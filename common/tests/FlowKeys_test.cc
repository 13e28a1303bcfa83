/*
 * Checks how the two endpoints of a packet become one session key text, and how such a text is
 * split back into its parts. Keys are built from captured frames, from written-out endpoints and
 * from random ones, then compared with expected texts or with the compact key ends that must agree
 * with them. The parser tests go the other way: they parse sample keys of seven forms, read the
 * parts raw and readable, and rebuild the text. Parts point into the parser's own buffer, so
 * copies, repeated parsing, overlong texts and small output buffers are covered too.
 */
#include "common/FlowKeys.h"

#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <pcap/pcap.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Headers of one captured packet, as the capture file holds them (no alignment guaranteed).
struct Packet {
  int version = 0;
  uint8_t protocol = 0;
  // Both pointers lead into frame bytes that the packet does not own, so they hold only while
  // those bytes stay in place.
  const unsigned char* ip = nullptr;
  const unsigned char* transport = nullptr;
  uint16_t sport = 0, dport = 0;
};

// Every TCP or UDP packet of an Ethernet capture, its bytes kept in `storage`.
std::vector<Packet> ReadCapture(const std::string& path, std::vector<std::vector<unsigned char>>& storage) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(path.c_str(), err);
  if (pcap == nullptr) throw std::runtime_error(err);
  if (pcap_datalink(pcap) != DLT_EN10MB) throw std::runtime_error("not an Ethernet capture");
  std::vector<Packet> packets;
  struct pcap_pkthdr* h;
  // libpcap owns the bytes behind data and may reuse them on the next read, so the loop copies
  // them out. It copies caplen bytes, the part that is really in the file, not the length the
  // packet had on the wire.
  const u_char* data;
  while (pcap_next_ex(pcap, &h, &data) == 1) storage.emplace_back(data, data + h->caplen);
  pcap_close(pcap);
  // Pointers into the frames are taken only after storage has stopped growing. The caller must
  // keep storage alive and unchanged for as long as it uses the packets.
  for (const auto& frame : storage) {
    // 58 bytes cover the Ethernet header, a fixed IPv6 header and the two port numbers; shorter
    // frames are left out.
    if (frame.size() < 14 + 40 + 4) continue;
    // The EtherType is big-endian on the wire: bytes 08 00 give 0x0800 whatever the byte order of
    // the host.
    const uint16_t type = frame[12] << 8 | frame[13];
    Packet p;
    p.ip = frame.data() + 14;
    if (type == 0x0800) {
      p.version = 4;
      p.protocol = p.ip[9];
      // The low four bits of the first byte count the header in 32-bit words, so 5 means 20 bytes
      // and options move the transport header further on.
      p.transport = p.ip + (p.ip[0] & 0xF) * 4;
    } else if (type == 0x86DD) {
      p.version = 6;
      // Extension headers are not followed. A packet that has one carries that header's number
      // here and drops out at the TCP/UDP test below, so the fixed offset of 40 holds for the
      // packets that are kept.
      p.protocol = p.ip[6];
      p.transport = p.ip + 40;
    } else {
      continue;
    }
    if (p.protocol != IPPROTO_TCP && p.protocol != IPPROTO_UDP) continue;
    // TCP and UDP both begin with source port and destination port, big-endian, so one read serves
    // both: DD 36 gives 56630.
    p.sport = p.transport[0] << 8 | p.transport[1];
    p.dport = p.transport[2] << 8 | p.transport[3];
    packets.push_back(p);
  }
  return packets;
}

uint32_t Ip(const char* dotted) {
  unsigned a, b, c, d;
  sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

std::string KeyIP4(uint8_t protocol, const char* a1, uint16_t p1, const char* a2, uint16_t p2) {
  char out[kSessionKeyIP4Size];
  // The filler keeps a missing terminator from being hidden by a zero that happened to be in the
  // buffer: strlen would then not come out as 41.
  memset(out, 'x', sizeof out);
  MakeSessionKeyIP4(protocol, Ip(a1), p1, Ip(a2), p2, out);
  // Four characters of protocol, form and colon, then two sides of 18 characters (11 of address, a
  // colon, 6 of port) and the underscore between them: 4 + 18 + 1 + 18 = 41.
  EXPECT_EQ(strlen(out), 41u);
  return out;
}

// Takes the method as a member pointer, so one helper serves all the readable getters. The result
// is copied into a string before buf goes out of scope, and comparisons then look at text, not at
// pointers.
std::string Readable(const CSessKeyParser& k, const char* (CSessKeyParser::*part)(char*, size_t) const) {
  char buf[128];
  return (k.*part)(buf, sizeof buf);
}

// The first two digits are the protocol in hex and the letter after them is the form. Numbers in
// the parts are hex as well: p-9C40 is port 40000 and p-0050 is port 80.
const char kA[] = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";
const char kB[] = "11B:20010DB8000000000000000000000001:p-0035_20010DB8000000000000000000000002:p-C350";
const char kC[] = "06C:0A.00.00.01:p-9C40_0A.00.00.02:p-0050_C0.A8.01.01_0000000A_00000014";
// The second number after the router has ten digits here, against eight in kC. The split test
// expects both interface indexes of this form to read as empty, while the rebuilt text still holds
// them.
const char kD[] =
    "11D:20010DB8000000000000000000000001:p-0035_20010DB8000000000000000000000002:p-C350"
    "_C0.A8.01.01_0000000A_0000000014";
const char kE[] = "06E:0A.00.00.01:p-9C40_0A.00.00.02:p-0050_C0.A8.01.01_C6.33.64.07:p-1F90";
const char kG[] = "11G:0A.00.00.01:p-9C40_0A.00.00.02:p-0050_C0.A8.01.01";
const char kH[] = "3AH:20010DB8000000000000000000000001:p-0000_20010DB8000000000000000000000002:p-0000_C0.A8.01.01";

}  // namespace

// The fixture holds a curl request to an HTTP server on 127.0.0.1:18080 and on [::1]:18081 and a dig query to
// a DNS responder on 127.0.0.1:15353, recorded with tcpdump on lo.
TEST(FlowKeys, BothDirectionsOfCapturedConversationsGiveOneKey) {
  // Declared outside the loop because the packets point into it until the last key is made.
  std::vector<std::vector<unsigned char>> storage;
  const std::vector<Packet> packets = ReadCapture(VELTOR_TEST_DATA "/loopback-http-dns.pcap", storage);
  ASSERT_EQ(packets.size(), 27u);

  // A key built from both directions of a conversation collects two source ports; a key that
  // depended on direction would show up as an extra entry with one port.
  std::map<std::string, std::set<uint16_t>> sourcePortsByKey;
  for (const Packet& p : packets) {
    // Sized for the longer IPv6 key, so the same buffer does for both families.
    char key[kSessionKeyIP6Size];
    // The type of the transport pointer selects the TCP or the UDP overload. The second branch can
    // take UDP for granted because ReadCapture keeps no other protocol. The IPv6 function is given
    // protocol and ports as arguments instead.
    if (p.version == 4 && p.protocol == IPPROTO_TCP)
      MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(p.ip), reinterpret_cast<const tcphdr*>(p.transport),
                                  key);
    else if (p.version == 4)
      MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(p.ip), reinterpret_cast<const udphdr*>(p.transport),
                                  key);
    else
      MakeSessionKeyIP6(reinterpret_cast<const ip6_hdr*>(p.ip), p.protocol, p.sport, p.dport, key);
    sourcePortsByKey[key].insert(p.sport);
  }
  const std::string loop6 = "00000000000000000000000000000001";
  const std::map<std::string, std::set<uint16_t>> expected = {
      {"06A:7F.00.00.01:p-DD36_7F.00.00.01:p-46A0", {56630, 18080}},
      {"06B:" + loop6 + ":p-A9F0_" + loop6 + ":p-46A1", {43504, 18081}},
      {"11A:7F.00.00.01:p-9A24_7F.00.00.01:p-3BF9", {39460, 15353}},
  };
  EXPECT_EQ(sourcePortsByKey, expected);

  struct Parts {
    const char* key;
    const char *ipa, *porta, *ipz, *portz, *protocol, *lower;
  };
  // Parts stores bare pointers, so this string needs a name and must outlive the table; a
  // temporary would leave the pointer dangling.
  const std::string key6 = "06B:" + loop6 + ":p-A9F0_" + loop6 + ":p-46A1";
  const std::vector<Parts> parts = {
      {"06A:7F.00.00.01:p-DD36_7F.00.00.01:p-46A0", "127.0.0.1", "56630", "127.0.0.1", "18080", "TCP", "p-46A0"},
      {key6.c_str(), "::1", "43504", "::1", "18081", "TCP", "p-46A1"},
      {"11A:7F.00.00.01:p-9A24_7F.00.00.01:p-3BF9", "127.0.0.1", "39460", "127.0.0.1", "15353", "UDP", "p-3BF9"},
  };
  for (const Parts& e : parts) {
    CSessKeyParser k;
    ASSERT_TRUE(k.Parse(e.key)) << e.key;
    EXPECT_EQ(Readable(k, &CSessKeyParser::IPAReadable), e.ipa);
    EXPECT_EQ(Readable(k, &CSessKeyParser::PortAReadable), e.porta);
    EXPECT_EQ(Readable(k, &CSessKeyParser::IPZReadable), e.ipz);
    EXPECT_EQ(Readable(k, &CSessKeyParser::PortZReadable), e.portz);
    EXPECT_STREQ(k.ProtocolReadable(), e.protocol);
    // The lower port is returned as the raw key part, in hex with its prefix: of 56630 and 18080
    // the second is lower, hence p-46A0.
    EXPECT_STREQ(k.LowerPortText(), e.lower);
  }
}

TEST(FlowKeys, IP4SideRule) {
  struct Case {
    uint8_t protocol;
    const char* a1;
    uint16_t p1;
    const char* a2;
    uint16_t p2;
    const char* key;
  };
  const std::vector<Case> cases = {
      // TCP and UDP: the higher port is the A side.
      {6, "10.0.0.1", 40000, "10.0.0.2", 80, "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050"},
      {6, "10.0.0.2", 80, "10.0.0.1", 40000, "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050"},
      {17, "192.168.1.10", 53, "10.0.0.9", 5353, "11A:0A.00.00.09:p-14E9_C0.A8.01.0A:p-0035"},
      // Equal ports or another protocol: the lower address, compared as a number.
      {6, "10.0.0.2", 443, "9.255.255.255", 443, "06A:09.FF.FF.FF:p-01BB_0A.00.00.02:p-01BB"},
      {1, "10.0.0.2", 0, "10.0.0.1", 0, "01A:0A.00.00.01:p-0000_0A.00.00.02:p-0000"},
      {1, "10.0.0.1", 0, "10.0.0.2", 0, "01A:0A.00.00.01:p-0000_0A.00.00.02:p-0000"},
      {47, "200.0.0.1", 9, "10.0.0.1", 1, "2FA:0A.00.00.01:p-0001_C8.00.00.01:p-0009"},
      // Equal addresses too: the second endpoint.
      {17, "127.0.0.1", 7, "127.0.0.1", 7, "11A:7F.00.00.01:p-0007_7F.00.00.01:p-0007"},
      {1, "127.0.0.1", 5, "127.0.0.1", 6, "01A:7F.00.00.01:p-0006_7F.00.00.01:p-0005"},
      {255, "255.255.255.255", 65535, "0.0.0.0", 0, "FFA:00.00.00.00:p-0000_FF.FF.FF.FF:p-FFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyIP4(c.protocol, c.a1, c.p1, c.a2, c.p2), c.key);
    // The key ends are the key's sides in its order, and the other direction has equal ones exactly when
    // it has the same key.
    const IP4KeyEnds ends = IP4KeyEndsOf(c.protocol, Ip(c.a1), c.p1, Ip(c.a2), c.p2);
    char side[kSessionKeyIP4Size];
    // Ports 2 and 1 are chosen for their order alone: with TCP the higher port is the A side, so
    // addressA is sure to be written first and addressZ second.
    MakeSessionKeyIP4(6, ends.addressA, 2, ends.addressZ, 1, side);
    // In a 41-character key the addresses take 11 characters each, from offset 4 and from offset
    // 23. Comparing only these leaves out the made-up protocol and ports.
    EXPECT_EQ(std::string(side).substr(4, 11) + std::string(side).substr(23, 11),
              std::string(c.key).substr(4, 11) + std::string(c.key).substr(23, 11));
    EXPECT_EQ(ends == IP4KeyEndsOf(c.protocol, Ip(c.a2), c.p2, Ip(c.a1), c.p1),
              KeyIP4(c.protocol, c.a2, c.p2, c.a1, c.p1) == c.key);
  }
}

// Flow tables compare key ends instead of key texts: over endpoints drawn from a few values (equal ports and
// addresses are common), equal ends and equal keys go together.
TEST(FlowKeys, EqualKeyEndsMeanEqualKeys) {
  // The fixed seed makes a failure repeat when the same build is run again.
  std::mt19937 random(7);
  // Three addresses and three ports make nine endpoints, so 81 ordered pairs. Two independent
  // pairs match exactly about 2000 / 81, or 25, times per protocol, which gives the equal case
  // real coverage.
  auto endpoint = [&] { return std::pair<uint32_t, uint16_t>(0x0A000000u + random() % 3, 80 + random() % 3); };
  for (const uint8_t protocol : {6, 17, 1}) {
    for (int i = 0; i < 2000; ++i) {
      const auto [a1, p1] = endpoint();
      const auto [a2, p2] = endpoint();
      const auto [b1, q1] = endpoint();
      const auto [b2, q2] = endpoint();
      char k1[kSessionKeyIP4Size], k2[kSessionKeyIP4Size];
      MakeSessionKeyIP4(protocol, a1, p1, a2, p2, k1);
      MakeSessionKeyIP4(protocol, b1, q1, b2, q2, k2);
      // Comparing the two truth values checks both directions: ends that merge different keys
      // fail, and so do ends that tell equal keys apart.
      EXPECT_EQ(IP4KeyEndsOf(protocol, a1, p1, a2, p2) == IP4KeyEndsOf(protocol, b1, q1, b2, q2), strcmp(k1, k2) == 0)
          << k1 << " " << k2;
    }
  }
}

TEST(FlowKeys, IP6SideRule) {
  // Only the addresses are filled in. Source starts at byte 8 and destination at byte 24, and + 15
  // reaches the last byte of each. The next-header byte stays 0 while the keys begin with 06, so
  // the protocol must come from the argument.
  unsigned char header[40] = {};
  header[8 + 15] = 1;   // source ...01
  header[24 + 15] = 2;  // destination ...02
  const std::string s(31, '0'), a = s + "1", b = s + "2";
  struct Case {
    uint16_t sport, dport;
    std::string key;
  };
  // The last case is where the families part: the higher address ...02 comes first because it is
  // the destination, while the IPv4 rule for equal ports would put the lower address first.
  const std::vector<Case> cases = {
      {40000, 443, "06B:" + a + ":p-9C40_" + b + ":p-01BB"},  // destination port lower: the source is A
      {443, 40000, "06B:" + b + ":p-9C40_" + a + ":p-01BB"},
      {0, 0, "06B:" + b + ":p-0000_" + a + ":p-0000"},  // equal ports: the destination, so one key per direction
  };
  for (const Case& c : cases) {
    char out[kSessionKeyIP6Size];
    MakeSessionKeyIP6(reinterpret_cast<const ip6_hdr*>(header), 6, c.sport, c.dport, out);
    EXPECT_EQ(out, c.key);
  }
}

TEST(CSessKeyParser, EveryFormSplitsAndRejoins) {
  struct Case {
    const char* text;
    char form;
    const char *ipa, *porta, *ipz, *portz, *router, *ifin, *ifout, *natip, *natport;
  };
  // An empty string stands for a part that is expected to read as empty in that form. Interface
  // indexes are hex in the key and decimal when readable: 0000000A gives 10 and 00000014 gives 20.
  const std::vector<Case> cases = {
      {kA, 'A', "10.0.0.1", "40000", "10.0.0.2", "80", "", "", "", "", ""},
      {kB, 'B', "2001:db8::1", "53", "2001:db8::2", "50000", "", "", "", "", ""},
      {kC, 'C', "10.0.0.1", "40000", "10.0.0.2", "80", "192.168.1.1", "10", "20", "", ""},
      {kD, 'D', "2001:db8::1", "53", "2001:db8::2", "50000", "192.168.1.1", "", "", "", ""},
      {kE, 'E', "10.0.0.1", "40000", "10.0.0.2", "80", "192.168.1.1", "", "", "198.51.100.7", "8080"},
      {kG, 'G', "10.0.0.1", "40000", "10.0.0.2", "80", "192.168.1.1", "", "", "", ""},
      {kH, 'H', "2001:db8::1", "0", "2001:db8::2", "0", "192.168.1.1", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CSessKeyParser k;
    ASSERT_TRUE(k.Parse(c.text));
    EXPECT_EQ(k.form, c.form);
    EXPECT_EQ(std::string(k.protocol), std::string(c.text, 2));
    EXPECT_EQ(Readable(k, &CSessKeyParser::IPAReadable), c.ipa);
    EXPECT_EQ(Readable(k, &CSessKeyParser::PortAReadable), c.porta);
    EXPECT_EQ(Readable(k, &CSessKeyParser::IPZReadable), c.ipz);
    EXPECT_EQ(Readable(k, &CSessKeyParser::PortZReadable), c.portz);
    EXPECT_EQ(Readable(k, &CSessKeyParser::NetflowRouterReadable), c.router);
    EXPECT_EQ(Readable(k, &CSessKeyParser::IfIndexInReadable), c.ifin);
    EXPECT_EQ(Readable(k, &CSessKeyParser::IfIndexOutReadable), c.ifout);
    EXPECT_EQ(Readable(k, &CSessKeyParser::NatIPReadable), c.natip);
    EXPECT_EQ(Readable(k, &CSessKeyParser::NatPortReadable), c.natport);
    char out[128];
    EXPECT_STREQ(k.KeyText(out, sizeof out), c.text);
    // The answer is the whole text or nothing. Even the 41 characters of kA are refused at a size
    // of 127, so callers must offer the full 128 bytes.
    EXPECT_STREQ(k.KeyText(out, 127), "");
    // A copy reads its own buffer.
    CSessKeyParser copy = k;
    // Clearing the source first means that a copy still pointing into k's buffer could not give
    // the right text.
    k.Reset();
    EXPECT_STREQ(copy.KeyText(out, sizeof out), c.text);
    // The part pointers have to be moved to the copy's own key array; copying them member by
    // member would leave them pointing into the source object.
    EXPECT_GE(copy.ipa, copy.key);
    EXPECT_LT(copy.ipa, copy.key + sizeof copy.key);
  }
}

TEST(CSessKeyParser, RawPartsAndHelpers) {
  CSessKeyParser k;
  ASSERT_TRUE(k.Parse(kC));
  EXPECT_STREQ(k.ipa, "0A.00.00.01");
  EXPECT_STREQ(k.porta, "p-9C40");
  EXPECT_STREQ(k.ipz, "0A.00.00.02");
  EXPECT_STREQ(k.portz, "p-0050");
  EXPECT_STREQ(k.router, "C0.A8.01.01");
  EXPECT_STREQ(k.ifin, "0000000A");
  EXPECT_STREQ(k.ifout, "00000014");
  EXPECT_STREQ(k.natip, "");
  char buf[64];
  EXPECT_STREQ(k.RouterIfIndexInKey(buf, sizeof buf), "C0.A8.01.01_0000000A");
  EXPECT_STREQ(k.RouterIfIndexOutKey(buf, sizeof buf), "C0.A8.01.01_00000014");
  // A size of 5 leaves room for four characters and the terminator.
  EXPECT_STREQ(k.RouterIfIndexInKey(buf, 5), "C0.A");

  struct Protocol {
    const char* key;
    const char* name;
  };
  for (const Protocol& p : std::vector<Protocol>{{"3D", "ANYHOS"}, {"FF", "FF"}, {"11", "UDP"}, {"00", "HOPOPT"},
                                                  {"88", "UDPLite"}, {"3a", "3a"}}) {
    // kA + 2 steps over the digits 06, so the new protocol digits take their place in an otherwise
    // unchanged key. FF and lower-case 3a are expected back as their own digits rather than as a
    // name.
    ASSERT_TRUE(k.Parse((std::string(p.key) + (kA + 2)).c_str()));
    EXPECT_STREQ(k.ProtocolReadable(), p.name);
  }
  ASSERT_TRUE(k.Parse("06A:0A.00.00.01:p-0050_0A.00.00.02:p-0050"));
  // This compares pointers on purpose. Both ports read p-0050, so a text comparison could not show
  // that a tie goes to the Z side.
  EXPECT_EQ(k.LowerPortText(), k.portz);

  // Parsing only splits the text, so bad hex digits pass here and are reported when the part is
  // converted.
  ASSERT_TRUE(k.Parse("06C:0A.00.00.01:p-9C40_0A.00.00.02:p-0050_C0.A8.01.01_zz00000A_00000014"));
  EXPECT_THROW(k.IfIndexInReadable(buf, sizeof buf), std::invalid_argument);
}

TEST(CSessKeyParser, OutsideTextsAreBounded) {
  CSessKeyParser k;
  const std::string longText = std::string(kA) + std::string(200, 'A');
  EXPECT_FALSE(k.Parse(longText.c_str()));
  // An overlong text leaves the parser empty, unlike an unknown form letter further down, where
  // the text stays in key and only the parts are empty.
  EXPECT_EQ(k.form, 0);
  EXPECT_STREQ(k.key, "");
  EXPECT_FALSE(k.Parse(std::string(kA).append(128 - 41, 'B').c_str()));  // 128 characters
  EXPECT_TRUE(k.Parse(std::string(kA).append(127 - 41, 'B').c_str()));   // 127 fit
  EXPECT_FALSE(k.Parse(nullptr));

  // A letter of no layout, and a text shorter than its form: no part reads stale or foreign bytes.
  ASSERT_TRUE(k.Parse(kE));
  EXPECT_FALSE(k.Parse("06F:0A.00.00.01"));
  EXPECT_STREQ(k.key, "06F:0A.00.00.01");
  EXPECT_STREQ(k.ipa, "");
  EXPECT_STREQ(k.natport, "");
  // Parsing a full form first fills the later parts, so leftovers from it would show after the
  // short text.
  ASSERT_TRUE(k.Parse(kE));
  // A truncated text still counts as parsed; callers have to look for empty parts themselves.
  EXPECT_TRUE(k.Parse("06A:0A.00.00.01"));
  EXPECT_STREQ(k.ipa, "0A.00.00.01");
  EXPECT_STREQ(k.porta, "");
  EXPECT_STREQ(k.portz, "");
  EXPECT_STREQ(k.router, "");

  // Small buffers are cut, never overrun.
  ASSERT_TRUE(k.Parse(kB));
  char small[8];
  k.IPAReadable(small, sizeof small);
  // Only termination within the buffer is required here: 2001:db8::1 needs 12 bytes and cannot fit
  // in 8, and the content is left open.
  EXPECT_LT(strnlen(small, sizeof small), sizeof small);
  ASSERT_TRUE(k.Parse(kA));
  EXPECT_STREQ(k.IPAReadable(small, sizeof small), "10.0.0.");
  EXPECT_STREQ(k.PortAReadable(small, 3), "40");
  // A size of 0 has no room even for a terminator, so the method has to return an empty string
  // without writing to small.
  EXPECT_STREQ(k.IPAReadable(small, 0), "");

  // A port part longer than a port key reads as empty; a part of no port form comes back as it is.
  char buf[64];
  EXPECT_STREQ(k.PortReadable("p-9C40x", buf, sizeof buf), "");
  EXPECT_STREQ(k.PortReadable("hello", buf, sizeof buf), "hello");
}
