// The protocol handlers of libprotodecoders, one layer at a time, as loaded from the built library.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;
using Bytes = std::vector<unsigned char>;

namespace {

// Records what a handler reports about one layer.
class RecordingParseContext final : public veltor::sdk::CKovaLent<IVeltorParseContext, 0> {
 public:
  // An empty optional means the handler never made the call, which is different from reporting 0.
  std::optional<int> apValue, headerLength;
  std::optional<std::pair<int, int>> apPair;
  std::optional<IID> next;
  std::optional<unsigned int> trailer;

  long SetAPValue(int value) override { return Set(apValue, value); }
  // The getters answer KOVA_E_NOTIMPL and write nothing, so a handler that relied on reading a
  // value back would get no help here.
  long GetAPValue(int*) override { return KOVA_E_NOTIMPL; }
  long SetAPValuePair(int first, int second) override { return Set(apPair, std::make_pair(first, second)); }
  long GetAPValuePair(int*, int*) override { return KOVA_E_NOTIMPL; }
  long SetNextProtocol(const IID& protocol) override { return Set(next, protocol); }
  long GetNextProtocol(IID*) override { return KOVA_E_NOTIMPL; }
  long SetHeaderLength(int length) override { return Set(headerLength, length); }
  long GetHeaderLength(int*) override { return KOVA_E_NOTIMPL; }
  long SetTrailer(const IID& protocol, unsigned int length) override {
    // Padding is the one trailer accepted. Any other protocol fails the running test, though its
    // length is still recorded.
    EXPECT_TRUE(IsEqualIID(protocol, UPID_ETHERNET_PAD));
    return Set(trailer, length);
  }
  long GetTrailer(int*) override { return KOVA_E_NOTIMPL; }
  long GetTimestamp(long*, long*) override { return KOVA_E_NOTIMPL; }

 private:
  template <class T, class V>
  static long Set(std::optional<T>& slot, V value) {
    // The last call wins; a handler that sets a value twice is not noticed.
    slot = value;
    return KOVA_S_OK;
  }
};

// The outcome of one GenerateParse call. If no component has the requested class, these defaults
// come back unchanged.
struct Parsed {
  long result = 0;
  int disposition = -1;
  RecordingParseContext context;
  Bytes after;  // the layer's bytes after the call
};

// The handlers of the library, attached to one site.
class Handlers {
 public:
  // Policies go to the site before any component is attached, because a component reads its policy
  // file during AttachSite. With no policies given, the components run on the installed templates.
  explicit Handlers(const std::vector<std::pair<IID, std::string>>& policies = {}) {
    for (const auto& [clsid, settings] : policies) site->WritePolicy(clsid, settings);
    for (const IID& clsid : library.Components()) {
      CKovaPtr<IKovaUnknown> object = library.Make(clsid);
      Query<IVeltorPlugin>(object, IID_IVeltorPlugin)->AttachSite(site.get());
      objects.emplace_back(clsid, object);
    }
  }
  // The destructor body runs while all members still exist, so each component is detached before
  // the site, the library or the object itself goes away.
  ~Handlers() {
    for (auto& [clsid, object] : objects) Query<IVeltorPlugin>(object, IID_IVeltorPlugin)->DetachSite();
  }
  Parsed Parse(const IID& clsid, const Bytes& bytes) {
    Parsed parsed;
    for (auto& [id, object] : objects) {
      if (!IsEqualIID(id, clsid)) continue;
      veltor::test::LentLayer layer(bytes, IID{});
      // Starts at -1, so a handler that returns without choosing a disposition remains visible in
      // the result.
      DISPOSITION_CODE_T disposition = static_cast<DISPOSITION_CODE_T>(-1);
      parsed.result = Query<IVeltorProtHandler>(object, IID_IVeltorProtHandler)
                          ->GenerateParse(&layer, &disposition, &parsed.context);
      parsed.disposition = disposition;
      unsigned char* data;
      int length;
      // Reads the bytes back from the layer, the buffer the handler worked on, so that a test can
      // detect a handler that writes into the packet.
      layer.GetBuffer(&data, &length);
      parsed.after.assign(data, data + length);
    }
    return parsed;
  }
  // The member order matters. All three exist before the constructor body uses them, and they are
  // destroyed in reverse: the objects first, then the library they came from, then the site.
  TestSite site;
  PluginLibrary library{"protodecoders"};
  std::vector<std::pair<IID, CKovaPtr<IKovaUnknown>>> objects;
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Twelve filler bytes for the two addresses, then the type in network order, so 0x86DD becomes
// 0x86, 0xDD. The header is 14 bytes and rest starts right after it.
Bytes Ethernet(uint16_t type, Bytes rest = {}) {
  Bytes frame(12, 0xAA);
  frame.push_back(type >> 8);
  frame.push_back(type & 0xFF);
  frame.insert(frame.end(), rest.begin(), rest.end());
  return frame;
}

// An IPv4 header (with `options` 4-byte words of options) and a UDP header to `port`, then `payload` bytes.
Bytes IPv4UDP(uint16_t port, int payload, int options = 0) {
  // The low nibble of the first byte counts 4-byte words: 10 option words give 0x4F, a header of
  // 15 words or 60 bytes. More than 10 would spill into the version nibble.
  Bytes p = {static_cast<unsigned char>(0x45 + options), 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  p.insert(p.end(), 4 * options, 1);
  // Header, 8 bytes of UDP and payload: with no options and 13 payload bytes the total is 20 + 8 +
  // 13 = 41.
  const uint16_t total = static_cast<uint16_t>(p.size() + 8 + payload);
  p[2] = total >> 8;
  p[3] = total & 0xFF;
  // The source port is fixed at 0x0868, which is 2152; only the destination port varies. UDP
  // length and checksum stay 0.
  Bytes udp = {0x08, 0x68, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 0, 0, 0, 0};
  p.insert(p.end(), udp.begin(), udp.end());
  p.insert(p.end(), payload, 0x33);
  return p;
}

Bytes IPv4(uint8_t protocol, int total, uint16_t fragment = 0, uint8_t versionIhl = 0x45) {
  Bytes p = {versionIhl,
             0,
             static_cast<unsigned char>(total >> 8),
             static_cast<unsigned char>(total),
             0,
             0,
             static_cast<unsigned char>(fragment >> 8),
             static_cast<unsigned char>(fragment),
             64,
             protocol,
             0,
             0,
             10,
             0,
             0,
             1,
             10,
             0,
             0,
             2};
  // Zero-fills the packet up to its stated total length but never cuts into the 20 header bytes.
  // With versionIhl 0x46 the sixth header word comes out of this fill.
  p.resize(std::max<size_t>(p.size(), static_cast<size_t>(total)), 0);
  return p;
}

// The payload length field stays 0, so only the size of the buffer tells how much follows. Callers
// chain the extensions themselves: next names the first one, and each names its successor.
Bytes IPv6(uint8_t next, Bytes extensions = {}, int payload = 20) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  p.insert(p.end(), extensions.begin(), extensions.end());
  p.insert(p.end(), payload, 0x44);
  return p;
}

Bytes Ports(uint16_t a, uint16_t b, size_t size, uint8_t offsetByte = 0x50) {
  Bytes p(size, 0);
  p[0] = a >> 8;
  p[1] = a & 0xFF;
  p[2] = b >> 8;
  p[3] = b & 0xFF;
  // Byte 12 is the TCP data offset, with the header's word count in the high nibble: 0x50 means 20
  // bytes and 0x80 means 32. The guard keeps an 8-byte UDP header from being written past its end.
  if (size > 12) p[12] = offsetByte;
  return p;
}

void ExpectNext(const Parsed& p, const IID& protocol, int headerLength) {
  EXPECT_EQ(p.result, KOVA_S_OK);
  EXPECT_EQ(p.disposition, DC_NEXT_PROTOCOL);
  // Has to be fatal, because the next line dereferences the optional. It leaves only this helper,
  // not the calling test.
  ASSERT_TRUE(p.context.next);
  EXPECT_TRUE(IsEqualIID(*p.context.next, protocol));
  EXPECT_EQ(p.context.headerLength, headerLength);
}

void ExpectValue(const Parsed& p, int value, int headerLength) {
  EXPECT_EQ(p.result, KOVA_S_OK);
  EXPECT_EQ(p.disposition, DC_LOOKUP_AP);
  // An unset optional is unequal to every number, so a handler that never reported the value fails
  // here as well.
  EXPECT_EQ(p.context.apValue, value);
  EXPECT_EQ(p.context.headerLength, headerLength);
}

}  // namespace

TEST(LinkHandlers, Ethernet) {
  Handlers h;
  EXPECT_EQ(h.Parse(CLSID_PI_ETHERNET, Bytes(13, 0)).result, KOVA_E_FAIL);
  // IPv4 is named as the next protocol outright, while IPv6 goes out as a value for the access
  // point lookup.
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0800)), UPID_IP, 14);
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x86DD)), 0x86DD, 14);
  // One tag adds 4 bytes, 14 + 4 = 18, and the value is the type that follows the tag, not 0x8100.
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8100, {0, 100, 0x86, 0xDD})), 0x86DD, 18);
  // Two tags (802.1Q in 802.1Q, or under an 802.1ad provider tag) are the layer's; a third is handed on.
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8100, {0, 100, 0x81, 0x00, 0, 200, 0x08, 0x00})), 0x0800, 22);
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x88A8, {0, 100, 0x81, 0x00, 0, 200, 0x86, 0xDD})), 0x86DD, 22);
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x88A8, {0, 100, 0x08, 0x00})), 0x0800, 18);
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8100, {0, 1, 0x81, 0x00, 0, 2, 0x81, 0x00, 0, 3, 0x08, 0x00})),
              0x8100, 22);
  EXPECT_EQ(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8100, {0, 100, 0x86})).result, KOVA_E_FAIL);  // 17 bytes
  // This frame has 20 bytes, but a second tag with its inner type needs 22.
  EXPECT_EQ(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8100, {0, 100, 0x81, 0x00, 0, 1})).result, KOVA_E_FAIL);
  EXPECT_EQ(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x88A8)).result, KOVA_E_FAIL);
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8847)), UPID_MPLS, 14);
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8848)), UPID_MPLS, 14);
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x05DC)), UPID_LLC, 14);
  // 0x0600 is the last value treated as LLC; 0x0601 is the first one looked up as a type.
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0600)), UPID_LLC, 14);
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0601)), 0x0601, 14);
  // The switch is off by default: GTP-U stays plain IPv4.
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0800, IPv4UDP(2152, 20))), UPID_IP, 14);
}

TEST(LinkHandlers, GtpuDivertReadsOnlyWhatTheLayerHolds) {
  Handlers h({{CLSID_PI_ETHERNET, "<TunnelPolicy><Detunnel3GPPGTPU>True</Detunnel3GPPGTPU></TunnelPolicy>"}});
  EXPECT_TRUE(h.site->Logged("Network Layer will DETUNNEL GTP_U packets Detunnel3GPPGTPU=true"));
  // 14 + 20 + 8 + 13 = 55 bytes is the smallest untagged frame that is diverted; one byte less
  // stays plain IPv4.
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0800, IPv4UDP(2152, 13))), UPID_IPGTPU, 14);  // 55 bytes
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0800, IPv4UDP(2152, 12))), UPID_IP, 14);      // 54 bytes
  // The source port is still 2152 here, so the divert has to go by the destination port.
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x0800, IPv4UDP(2153, 20))), UPID_IP, 14);
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, Ethernet(0x8100, Cat({0, 7, 0x08, 0x00}, IPv4UDP(2152, 20)))), UPID_IPGTPU, 18);
  // Options push the port past the captured bytes: nothing past the layer is read, and it stays IPv4.
  Bytes longHeader = Ethernet(0x0800, IPv4UDP(2152, 0, 10));
  // Cuts the frame right after the 60-byte IPv4 header. Its 74 bytes pass the 55-byte minimum, yet
  // the UDP ports would start at byte 74, just past the end.
  longHeader.resize(14 + 60);
  ExpectNext(h.Parse(CLSID_PI_ETHERNET, longHeader), UPID_IP, 14);
  Bytes tagged = Ethernet(0x8100, Cat({0, 7, 0x08, 0x00}, IPv4UDP(2152, 0, 10)));
  tagged.resize(18 + 60);
  ExpectValue(h.Parse(CLSID_PI_ETHERNET, tagged), 0x0800, 18);
}

TEST(LinkHandlers, CookedPppPppoeMpls) {
  Handlers h;
  Bytes sll(16, 0);
  sll[14] = 0x86;
  sll[15] = 0xDD;
  ExpectValue(h.Parse(CLSID_PI_LINUXSLL, sll), 0x86DD, 16);
  EXPECT_EQ(h.Parse(CLSID_PI_LINUXSLL, Bytes(15, 0)).result, KOVA_E_FAIL);

  // FF 03 in front adds two bytes to the header. Without it, an odd first byte such as 0x21 is a
  // one-byte protocol, while an even one such as 0x00 or 0xC0 starts a two-byte protocol, hence
  // the lengths 4, 2, 2 and 1.
  ExpectValue(h.Parse(CLSID_PI_PPP, {0xFF, 0x03, 0x00, 0x21}), 0x0021, 4);
  ExpectValue(h.Parse(CLSID_PI_PPP, {0x00, 0x57, 0, 0}), 0x0057, 2);
  ExpectValue(h.Parse(CLSID_PI_PPP, {0xC0, 0x21, 0, 0}), 0xC021, 2);
  ExpectValue(h.Parse(CLSID_PI_PPP, {0x21, 0, 0, 0}), 0x0021, 1);
  EXPECT_EQ(h.Parse(CLSID_PI_PPP, {0xFF, 0x03, 0x00}).result, KOVA_E_FAIL);

  Parsed discovery = h.Parse(CLSID_PI_PPPoE, {0x11, 0x09, 0, 0, 0, 12, 1, 2, 3, 4});
  EXPECT_EQ(discovery.result, KOVA_S_OK);
  EXPECT_EQ(discovery.disposition, DC_LAST_LAYER);
  // 6 header bytes plus the stated length of 12 give 18, although only 10 bytes were passed in:
  // the length comes from the field and is not limited to the layer.
  EXPECT_EQ(discovery.context.headerLength, 18);
  ExpectNext(h.Parse(CLSID_PI_PPPoE, {0x11, 0, 0x12, 0x34, 0, 2, 0, 0x21}), UPID_PPP, 6);
  EXPECT_EQ(h.Parse(CLSID_PI_PPPoE, Bytes(5, 0)).result, KOVA_E_INVALIDARG);

  // Bit 0 of each entry's third byte marks the bottom of the stack. 0x10 and 0x20 have it clear
  // and 0x31 has it set, so three entries of 4 bytes make 12, and 0x45 begins the IPv4 header.
  ExpectNext(h.Parse(CLSID_PI_MPLS, {0, 0, 0x10, 64, 0, 0, 0x20, 64, 0, 0, 0x31, 64, 0x45, 0}), UPID_IP, 12);
  // The only entry does not mark the bottom and nothing follows it. That ends the walk without
  // being an error.
  Parsed open = h.Parse(CLSID_PI_MPLS, {0, 0, 0x10, 64});
  EXPECT_EQ(open.result, KOVA_S_OK);
  EXPECT_EQ(open.disposition, DC_LAST_LAYER);
  EXPECT_EQ(h.Parse(CLSID_PI_MPLS, {0, 0, 0x11}).result, KOVA_E_FAIL);
}

TEST(NetworkHandlers, IPv4) {
  Handlers h;
  ExpectValue(h.Parse(CLSID_PI_IP, IPv4(1, 28)), 1, 20);
  ExpectNext(h.Parse(CLSID_PI_IP, IPv4(6, 40)), UPID_TCP, 20);
  ExpectNext(h.Parse(CLSID_PI_IP, IPv4(17, 28)), UPID_UDP, 20);
  for (uint8_t protocol : {1, 6}) {
    // 185 is a fragment offset in units of 8 bytes, so this piece starts at byte 1480 and carries
    // no transport header. With 0x2000 below, the offset is 0 and the transport header is there to
    // be parsed.
    Parsed fragment = h.Parse(CLSID_PI_IP, IPv4(protocol, 40, 185));
    EXPECT_EQ(fragment.disposition, DC_LAST_LAYER);
  }
  EXPECT_EQ(h.Parse(CLSID_PI_IP, IPv4(6, 40, 0x2000)).disposition, DC_NEXT_PROTOCOL);  // more fragments, first
  // 0x46 gives 6 words, a header of 24 bytes.
  ExpectValue(h.Parse(CLSID_PI_IP, IPv4(47, 40, 0, 0x46)), 47, 24);
  // Captured 60 bytes of a 46-byte packet: a 14-byte trailer.
  Bytes padded = IPv4(6, 46);
  padded.resize(60, 0);
  EXPECT_EQ(h.Parse(CLSID_PI_IP, padded).context.trailer, 14u);
  EXPECT_FALSE(h.Parse(CLSID_PI_IP, IPv4(6, 46)).context.trailer);
  // A header-length nibble below 5 is a malformed layer.
  for (uint8_t versionIhl : {0x44, 0x40, 0x60})
    EXPECT_EQ(h.Parse(CLSID_PI_IP, IPv4(6, 40, 0, versionIhl)).result, KOVA_E_FAIL);
  // The header-length nibble is a valid 5, so the size alone causes the refusal.
  EXPECT_EQ(h.Parse(CLSID_PI_IP, Bytes(19, 0x45)).result, KOVA_E_FAIL);
}

TEST(NetworkHandlers, IPv6WalksExtensionsWithoutWritingThePacket) {
  Handlers h;
  // TCP over IPv6 is handed on as a value to look up, whereas the IPv4 handler names it directly.
  ExpectValue(h.Parse(CLSID_PI_IP6, IPv6(6)), 6, 40);
  // An extension's second byte counts the 8-byte units after the first, so 0 means 8 bytes and the
  // header ends at 40 + 8 = 48.
  ExpectValue(h.Parse(CLSID_PI_IP6, IPv6(0, {17, 0, 0, 0, 0, 0, 0, 0})), 17, 48);
  ExpectValue(
      h.Parse(CLSID_PI_IP6, IPv6(60, {43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0})), 6,
      64);  // destination options of 16 bytes, then routing of 8
  // A fragment header whose reserved byte is not 0 still counts 8 bytes, and the packet is left as it was.
  const Bytes fragmented = IPv6(44, {6, 0x5A, 0, 1, 0, 0, 0, 7});
  Parsed fragment = h.Parse(CLSID_PI_IP6, fragmented);
  ExpectValue(fragment, 6, 48);
  EXPECT_EQ(fragment.after, fragmented);
  const Bytes none = IPv6(59);
  // 59 means that nothing follows, so the header takes in the 20 payload bytes too: 60 in all.
  ExpectValue(h.Parse(CLSID_PI_IP6, none), 59, static_cast<int>(none.size()));
  // A chain that runs past the layer takes the whole layer.
  const Bytes runaway = IPv6(0, {60, 200, 0, 0, 0, 0, 0, 0}, 0);
  ExpectValue(h.Parse(CLSID_PI_IP6, runaway), 59, static_cast<int>(runaway.size()));
  EXPECT_EQ(h.Parse(CLSID_PI_IP6, Bytes(39, 0x60)).result, KOVA_E_FAIL);
}

TEST(NetworkHandlers, IcmpTcpUdp) {
  Handlers h;
  Parsed icmp = h.Parse(CLSID_PI_ICMP, Bytes(8, 0));
  EXPECT_EQ(icmp.disposition, DC_LAST_LAYER);
  EXPECT_EQ(icmp.context.headerLength, 8);
  EXPECT_EQ(h.Parse(CLSID_PI_ICMP, Bytes(3, 0)).result, KOVA_E_FAIL);

  Parsed tcp = h.Parse(CLSID_PI_TCP, Ports(51000, 443, 32, 0x80));
  EXPECT_EQ(tcp.disposition, DC_LOOKUP_AP_PAIR);
  // The smaller port comes first whichever side sent it: 51000 to 443 becomes (443, 51000), and 53
  // to 40000 below keeps its order.
  EXPECT_EQ(tcp.context.apPair, std::make_pair(443, 51000));
  EXPECT_EQ(tcp.context.headerLength, 32);
  EXPECT_EQ(h.Parse(CLSID_PI_TCP, Bytes(19, 0)).result, KOVA_E_INVALIDARG);

  Parsed udp = h.Parse(CLSID_PI_UDP, Ports(53, 40000, 8));
  EXPECT_EQ(udp.disposition, DC_LOOKUP_AP_PAIR);
  EXPECT_EQ(udp.context.apPair, std::make_pair(53, 40000));
  EXPECT_EQ(udp.context.headerLength, 8);
  EXPECT_EQ(h.Parse(CLSID_PI_UDP, Bytes(7, 0)).result, KOVA_E_INVALIDARG);
}

TEST(NetworkHandlers, PortHandOffSwitchedOff) {
  Handlers h({{CLSID_PI_TCP, "<EnableAccessPoints>false</EnableAccessPoints>"},
              {CLSID_PI_UDP, "<EnableAccessPoints>FALSE</EnableAccessPoints>"}});
  EXPECT_TRUE(h.site->Logged("TCP Protocol Handler EnableAccessPoints=false "));
  EXPECT_TRUE(h.site->Logged("UDP Protocol Handler EnableAccessPoints=false "));
  EXPECT_EQ(h.Parse(CLSID_PI_TCP, Ports(51000, 443, 20)).disposition, DC_LAST_LAYER);
  // Even with the hand-off disabled, UDP still names the next protocol for ports 53 and 2123;
  // other ports end the walk here, as TCP does.
  ExpectNext(h.Parse(CLSID_PI_UDP, Ports(53, 40000, 8)), UPID_DNS, 8);
  ExpectNext(h.Parse(CLSID_PI_UDP, Ports(2123, 2123, 8)), UPID_GTPC, 8);
  EXPECT_EQ(h.Parse(CLSID_PI_UDP, Ports(5353, 40000, 8)).disposition, DC_LAST_LAYER);
}

// The strip reads the GTP-U flags: 8 bytes, 4 more with E, S or PN, and the extension headers E chains on.
TEST(NetworkHandlers, GtpuHeaderByItsFlags) {
  Handlers h;
  // Builds outer IPv4, UDP, the given GTP-U header and a 40-byte inner IPv4 packet. The outer
  // total length covers only the IP and UDP headers, whatever is appended.
  auto gtpu = [](Bytes header, int outerOptions = 0) {
    Bytes packet = IPv4UDP(2152, 0, outerOptions);
    packet = Cat(packet, header);
    return Cat(packet, IPv4(6, 40));
  };
  // 20 + 8 + 8 = 36 with no flags set. S or PN adds the 4 optional bytes, giving 40.
  ExpectNext(h.Parse(CLSID_PI_IPGTPU, gtpu({0x30, 0xFF, 0, 48, 0, 0, 0, 1})), UPID_IP, 36);
  ExpectNext(h.Parse(CLSID_PI_IPGTPU, gtpu({0x32, 0xFF, 0, 52, 0, 0, 0, 1, 0, 9, 0, 0})), UPID_IP, 40);
  ExpectNext(h.Parse(CLSID_PI_IPGTPU, gtpu({0x31, 0xFF, 0, 52, 0, 0, 0, 1, 0, 0, 0, 0})), UPID_IP, 40);
  // E chains on an extension whose first byte is its length in 4-byte units: 20 + 8 + 12 + 4 = 44.
  // Its last byte is 0, which ends the chain.
  ExpectNext(h.Parse(CLSID_PI_IPGTPU, gtpu({0x34, 0xFF, 0, 56, 0, 0, 0, 1, 0, 0, 0, 0x85, 1, 0, 0x09, 0})), UPID_IP,
             44);
  ExpectNext(h.Parse(CLSID_PI_IPGTPU, gtpu({0x30, 0xFF, 0, 48, 0, 0, 0, 1}, 2)), UPID_IP, 44);
  // Headers that run past the layer, a zero extension length and a short outer header are refused.
  Bytes cut = IPv4UDP(2152, 0);
  // The extension claims 9 * 4 = 36 bytes where only 4 are left.
  cut = Cat(cut, {0x34, 0xFF, 0, 56, 0, 0, 0, 1, 0, 0, 0, 0x85, 9, 0, 0, 0});
  EXPECT_EQ(h.Parse(CLSID_PI_IPGTPU, cut).result, KOVA_E_FAIL);
  // A length of 0 would not move the walk forward, so it has to be refused rather than followed.
  EXPECT_EQ(h.Parse(CLSID_PI_IPGTPU, gtpu({0x34, 0xFF, 0, 56, 0, 0, 0, 1, 0, 0, 0, 0x85, 0, 0, 0, 0})).result,
            KOVA_E_FAIL);
  Bytes shortOuter = gtpu({0x30, 0xFF, 0, 48, 0, 0, 0, 1});
  // A nibble of 4 would make the outer header 16 bytes, below the 20-byte minimum of IPv4.
  shortOuter[0] = 0x44;
  EXPECT_EQ(h.Parse(CLSID_PI_IPGTPU, shortOuter).result, KOVA_E_FAIL);
  EXPECT_EQ(h.Parse(CLSID_PI_IPGTPU, Bytes(39, 0x45)).result, KOVA_E_FAIL);
}
