// The sFlow decoder and meter of libflowdecoders as the host loads them: datagrams written here from the
// published v5 format (and the older v2 and v4 layouts), decoded through the library's exported entry and
// metered into a stats engine that records what it is given.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "plugins/flowdecoders/SFlowDecoder.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/ExportDatagram.h"
#include "plugins/tests/support/PluginHarness.h"
#include "plugins/tests/support/SFlowDatagram.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;

namespace {

using Samples = std::vector<_SFSample>;

// The library's exported decoder entry.
using ParseFn = void (*)(void*, SFlowSampleCallback, const unsigned char*, uint32_t);
// Looks the entry up by name in the library under the build's plugin directory. RTLD_NODELETE
// keeps the library mapped for the life of the process, so the pointer stays valid although the
// handle is dropped. The result is null when the load or the lookup fails, which the first test
// asserts against before it decodes.
ParseFn Parser() {
  void* handle = dlopen(VELTOR_PLUGIN_DIR "/libflowdecoders.so", RTLD_NOW | RTLD_NODELETE);
  return handle ? reinterpret_cast<ParseFn>(dlsym(handle, "parseSFlowCallback")) : nullptr;
}

// Every sample the decoder handed over, decoded from an exact heap copy so that an overread shows.
Samples Decode(const SFBytes& datagram) {
  static const ParseFn parse = Parser();
  Samples samples;
  // Shrinking a vector with resize keeps its allocation, so a datagram cut by Truncated still owns
  // the bytes behind its new end. The copy gets a block of its own size, and a memory checker can
  // then see a read past it.
  std::vector<unsigned char> copy(datagram);
  // The lambda captures nothing, which lets it convert to a plain function pointer; the vector
  // travels through the context argument instead. The sample is copied during the call, so the
  // size of the result is the number of callbacks made.
  parse(&samples, [](void* context, _SFSample* s) {
    static_cast<Samples*>(context)->push_back(*s);
    return 1;
  }, copy.data(), static_cast<uint32_t>(copy.size()));
  return samples;
}

// An unset address, type 0, gives an empty string and any other type that is not IPv4 gives "v6",
// so a check against a dotted address fails readably instead of printing unrelated bytes.
std::string Dotted(const SFLAddress& a) {
  if (a.type != SFLADDRESSTYPE_IP_V4) return a.type ? "v6" : "";
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a.address[0], a.address[1], a.address[2], a.address[3]);
  return text;
}

std::pair<uint32_t, Xdr> HeaderSample(const FrameSpec& f, uint32_t rate = 512, uint32_t frameLength = 1000,
                                      uint32_t sequence = 1) {
  // Input interface 2 and output interface 3 are fixed here, and the meter tests build their
  // interface keys on them. The frame length is what the sample claims, independent of the header
  // bytes carried: the defaults stand for 512 x 1000 = 512000 bytes, the figure the metering tests
  // expect per sample.
  return {SFLFLOW_SAMPLE, FlowSample(sequence, rate, 2, 3, {{1, SampledHeader(EthernetFrame(f), frameLength)}})};
}

SFBytes Truncated(SFBytes b, size_t size) {
  b.resize(size);
  return b;
}

// An IPv6 TCP frame behind hop-by-hop and routing headers.
SFBytes IPv6Frame() {
  // The frame is 14 bytes of Ethernet, 40 of IPv6, 8 and 16 of extension headers and 20 of TCP, 98
  // in all. The TCP header therefore starts at byte 78, and its ports come out right only if both
  // extension lengths are honoured.
  SFBytes e = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x86, 0xDD};
  SFBytes ip(40, 0);
  ip[0] = 0x60;
  ip[6] = 0;  // hop-by-hop
  ip[7] = 63;
  ip[8] = 0x20, ip[9] = 0x01, ip[23] = 1;
  ip[24] = 0x20, ip[25] = 0x01, ip[39] = 2;
  e.insert(e.end(), ip.begin(), ip.end());
  // An extension header's length byte counts 8-byte units beyond the first: 0 here means 8 bytes,
  // and the 1 in the routing header below means 16.
  e.insert(e.end(), {43, 0, 0, 0, 0, 0, 0, 0});                        // hop-by-hop: routing next, 8 bytes
  e.insert(e.end(), {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // routing: TCP next, 16 bytes
  SFBytes tcp(20, 0);
  // Ports 0x1F90 = 8080 and 0xC350 = 50000, a data offset of 5 words (20 bytes), and the flags
  // 0x18, PSH with ACK.
  tcp[0] = 0x1F, tcp[1] = 0x90, tcp[2] = 0xC3, tcp[3] = 0x50, tcp[12] = 0x50, tcp[13] = 0x18;
  e.insert(e.end(), tcp.begin(), tcp.end());
  return e;
}

// Versions 2 and 4: a flow sample of a sampled header or a sampled IPv4 record, with extended records.
SFBytes SFlowOld(uint32_t version, uint32_t dataType, uint32_t extendedType = 0) {
  Xdr d;
  d.u32(version).address4("192.0.2.7").u32(9).u32(1000).u32(1).u32(SFLFLOW_SAMPLE);
  // Sampling rate 128, then the pool and the drops, input interface 2, output interface 3 and last
  // the packet data type, which decides how the following words are read.
  d.u32(1).u32(5).u32(128).u32(4096).u32(0).u32(2).u32(3).u32(dataType);
  if (dataType == 1) {
    const SFBytes frame = EthernetFrame(FrameSpec{});
    d.u32(1).u32(800).u32(static_cast<uint32_t>(frame.size())).raw(frame);
  } else {
    // Every data type other than 1 gets this IPv4 record: length 800, protocol 17, the addresses,
    // then ports 5000 and 53. A datagram with data type 4 thus differs from a good one in its type
    // word alone.
    d.u32(800).u32(17).ip4("10.2.0.1").ip4("10.2.0.2").u32(5000).u32(53).u32(0).u32(0);
  }
  // A nonzero type announces one extended record and 0 announces none. Type 3 is the one given a
  // body, so with any other the datagram ends right after the type word.
  if (extendedType) {
    d.u32(1).u32(extendedType);
    // The last 3 is the path length and 7, 8, 9 is the path. The first entry must come back as the
    // destination peer AS and the last as the destination AS.
    if (extendedType == 3) d.u32(65000).u32(65001).u32(65002).u32(3).u32(7).u32(8).u32(9);  // v2: a flat path
  } else {
    d.u32(0);
  }
  return d.b;
}

struct DecodeCase {
  const char* name;
  SFBytes datagram;
  size_t callbacks;
  // Defaults to a check that accepts everything, so a case that expects no callback can stop after
  // its count.
  std::function<void(const Samples&)> check = [](const Samples&) {};
};

TEST(SFlowDecoder, DatagramsDecodeAsTheFormatSays) {
  ASSERT_NE(Parser(), nullptr);
  FrameSpec tagged;
  tagged.vlan = 42;
  FrameSpec snap;
  snap.snap = true;
  snap.protocol = 17;
  snap.srcPort = 5353;
  snap.dstPort = 53;
  FrameSpec fragment;
  // The offset counts 8-byte units, so 185 is byte 1480. A later fragment carries no transport
  // header, hence the expected source port 0 although the bytes there could be read as one.
  fragment.fragmentOffset = 185;
  Xdr userRecord;
  // The 250 bytes are padded to 252 in XDR. The decoder keeps 199 characters but reports 250, and
  // it has to skip the whole padded string to find "bob" behind it.
  userRecord.u32(3).text(std::string(250, 'u')).u32(3).text("bob");
  Xdr unknown6;  // an unknown record of length 6 is skipped by 8
  unknown6.u32(0xAABBCCDD).u32(0x1122);
  Xdr switchRecord;
  // Incoming VLAN 77 with priority 1, then outgoing VLAN 78 with priority 2.
  switchRecord.u32(77).u32(1).u32(78).u32(2);
  const SFBytes frame = EthernetFrame(FrameSpec{});
  Xdr gateway4;  // version 5: next hop, AS numbers, two path segments, communities, local preference
  // The path is a segment of type 2 holding 300 and 301 and a segment of type 1 holding 302. The
  // peer is the first AS of the first segment and the destination the last AS of the last one, so
  // the walk has to cross segments. The preference 150 lies behind the communities and is found
  // only if their count is applied.
  gateway4.address4("10.9.9.9").u32(64512).u32(100).u32(200).u32(2).u32(2).u32(2).u32(300).u32(301).u32(1).u32(1).u32(302)
      .u32(1).u32(0xFFFF0001).u32(150);

  const std::vector<DecodeCase> cases = {
      {"v5 Ethernet header", SFlowV5({HeaderSample(FrameSpec{})}), 1,
       [](const Samples& s) {
         EXPECT_EQ(Dotted(s[0].agent), "192.0.2.1");
         EXPECT_EQ(Dotted(s[0].srcIP), "10.0.0.5");
         EXPECT_EQ(Dotted(s[0].dstIP), "10.0.0.9");
         EXPECT_EQ(s[0].IPProtocol, 6u);
         EXPECT_EQ(s[0].srcPort, 40000u);
         EXPECT_EQ(s[0].dstPort, 443u);
         EXPECT_EQ(s[0].TCPFlags, 0x10u);
         EXPECT_EQ(s[0].meanSkipCount, 512u);
         EXPECT_EQ(s[0].sampledPacketSize, 1000u);
         EXPECT_EQ(s[0].inputPort, 2u);
         EXPECT_EQ(s[0].outputPort, 3u);
         EXPECT_EQ(s[0].ethernet_src[2], 0x21);
         EXPECT_EQ(s[0].ethernet_type, 0x0800u);
         // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP.
         EXPECT_EQ(s[0].payloadOffset, 54u);
       }},
      {"v4 sampled header", SFlowOld(4, 1), 1,
       [](const Samples& s) {
         EXPECT_EQ(Dotted(s[0].srcIP), "10.0.0.5");
         EXPECT_EQ(s[0].meanSkipCount, 128u);
         EXPECT_EQ(s[0].inputPort, 2u);
       }},
      {"v2 sampled IPv4 record and old gateway", SFlowOld(2, 2, 3), 1,
       [](const Samples& s) {
         EXPECT_EQ(Dotted(s[0].srcIP), "10.2.0.1");
         EXPECT_EQ(s[0].dstPort, 53u);
         // The flag is set although no packet header was decoded: the record supplies the IPv4
         // fields itself.
         EXPECT_TRUE(s[0].gotIPV4Struct);
         EXPECT_EQ(s[0].dst_peer_as, 7u);
         EXPECT_EQ(s[0].dst_as, 9u);
       }},
      {"v2 unknown packet data type", SFlowOld(2, 4), 0},
      {"v4 unknown extended type", SFlowOld(4, 1, 6), 0},
      {"version 3", [] { SFBytes b = SFlowOld(4, 1); b[3] = 3; return b; }(), 0},
      {"version 6", [] { SFBytes b = SFlowV5({HeaderSample(FrameSpec{})}); b[3] = 6; return b; }(), 0},
      {"three announced, two held", SFlowV5({HeaderSample(FrameSpec{}), HeaderSample(FrameSpec{})}, "192.0.2.1", 3), 2},
      {"record four bytes longer than its contents",
       SFlowV5({{SFLFLOW_SAMPLE, [&] {
                   Xdr s;
                   // The trailing 4 makes the record announce four bytes more than its contents.
                   // The mismatch drops the whole sample, so the callback does not run even though
                   // the header inside could be decoded.
                   s.u32(1).u32(5).u32(512).u32(0).u32(0).u32(2).u32(3).u32(1).tagged(1, SampledHeader(frame, 1000), 4);
                   return s;
                 }()}}),
       0},
      {"unknown record of length 6 skipped",
       SFlowV5({{SFLFLOW_SAMPLE, [&] {
                   Xdr s;
                   // The contents are 8 bytes and the -2 announces 6. The decoder has to round 6
                   // up to the next multiple of four, or it would look for the next record's tag
                   // two bytes too early and miss the sampled header.
                   s.u32(1).u32(5).u32(512).u32(0).u32(0).u32(2).u32(3).u32(2).tagged(99, unknown6, -2);
                   s.tagged(1, SampledHeader(frame, 1000));
                   return s;
                 }()}}),
       1, [](const Samples& s) { EXPECT_EQ(Dotted(s[0].srcIP), "10.0.0.5"); }},
      {"13-byte Ethernet header", SFlowV5({{SFLFLOW_SAMPLE, FlowSample(1, 8, 2, 3, {{1, SampledHeader(Truncated(frame, 13), 60)}})}}), 1,
       [](const Samples& s) {
         // One byte short of an Ethernet header, so not even the addresses are taken, but the
         // sample itself is still handed over.
         EXPECT_EQ(s[0].ethernet_src[2], 0);
         EXPECT_EQ(s[0].srcIP.type, 0u);
       }},
      {"20-byte Ethernet header", SFlowV5({{SFLFLOW_SAMPLE, FlowSample(1, 8, 2, 3, {{1, SampledHeader(Truncated(frame, 20), 60)}})}}), 1,
       [](const Samples& s) {
         // The Ethernet header is complete here and its addresses are read; the 6 bytes behind it
         // cannot hold an IPv4 header, so the address type stays 0.
         EXPECT_EQ(s[0].ethernet_src[2], 0x21);
         EXPECT_EQ(s[0].srcIP.type, 0u);
       }},
      {"VLAN tag", SFlowV5({HeaderSample(tagged)}), 1,
       [](const Samples& s) {
         EXPECT_EQ(s[0].in_vlan, 42u);
         EXPECT_EQ(Dotted(s[0].srcIP), "10.0.0.5");
       }},
      {"VLAN tag, then the switch record",
       SFlowV5({{SFLFLOW_SAMPLE, FlowSample(1, 8, 2, 3, {{1, SampledHeader(EthernetFrame(tagged), 100)}, {1001, switchRecord}})}}), 1,
       [](const Samples& s) {
         // The record comes after the sampled header and replaces the 42 taken from the frame's
         // tag.
         EXPECT_EQ(s[0].in_vlan, 77u);
         EXPECT_EQ(s[0].out_vlan, 78u);
         // An exact comparison: the switch record sets its flag and nothing else in the sample,
         // the VLAN tag included, adds another.
         EXPECT_EQ(s[0].extendedFlags, unsigned(SASAMPLE_EXTENDED_DATA_SWITCH));
       }},
      {"802.3 with SNAP", SFlowV5({HeaderSample(snap)}), 1,
       [](const Samples& s) {
         // In an 802.3 frame the field after the addresses is a length; the type reported here is
         // the one inside the SNAP header.
         EXPECT_EQ(s[0].ethernet_type, 0x0800u);
         EXPECT_EQ(s[0].IPProtocol, 17u);
         EXPECT_EQ(s[0].dstPort, 53u);
         // The UDP header's length field, 8 for a header with no payload.
         EXPECT_EQ(s[0].UDPBytes, 8u);
       }},
      {"IPv6 behind extension headers", SFlowV5({{SFLFLOW_SAMPLE, FlowSample(1, 8, 2, 3, {{1, SampledHeader(IPv6Frame(), 200)}})}}), 1,
       [](const Samples& s) {
         EXPECT_EQ(s[0].srcIP.type, unsigned(SFLADDRESSTYPE_IP_V6));
         EXPECT_EQ(s[0].srcIP.address[15], 1);
         EXPECT_EQ(s[0].IPProtocol, 6u);
         EXPECT_EQ(s[0].srcPort, 8080u);
         EXPECT_EQ(s[0].TCPFlags, 0x18u);
         // For IPv6 the hop limit is reported in the TTL field.
         EXPECT_EQ(s[0].IPTTL, 63u);
       }},
      {"IPv4 fragment", SFlowV5({HeaderSample(fragment)}), 1,
       [](const Samples& s) {
         EXPECT_EQ(s[0].IPFragmentOffset, 185u);
         EXPECT_EQ(s[0].srcPort, 0u);
       }},
      {"user name of 250 characters", SFlowV5({{SFLFLOW_SAMPLE, FlowSample(1, 8, 2, 3, {{1004, userRecord}})}}), 1,
       [](const Samples& s) {
         EXPECT_EQ(s[0].src_user_len, 250u);
         EXPECT_EQ(std::strlen(s[0].src_user), 199u);
         EXPECT_STREQ(s[0].dst_user, "bob");
       }},
      {"gateway path", SFlowV5({{SFLFLOW_SAMPLE, FlowSample(1, 8, 2, 3, {{1003, gateway4}})}}), 1,
       [](const Samples& s) {
         EXPECT_EQ(s[0].dst_peer_as, 300u);
         EXPECT_EQ(s[0].dst_as, 302u);
         EXPECT_EQ(s[0].localpref, 150u);
       }},
      {"a flow sample, counters, an unknown and an expanded sample: each sample its own fields",
       SFlowV5({HeaderSample(FrameSpec{}), {SFLCOUNTERS_SAMPLE, CountersSample(2, 7)}, {77, Xdr().u32(1).u32(2)},
                {SFLFLOW_SAMPLE_EXPANDED, FlowSample(3, 64, 0x40000001, 9, {{1, SampledHeader(EthernetFrame(snap), 70)}}, true)}}),
       4,
       [](const Samples& s) {
         EXPECT_EQ(s[1].sampleType, unsigned(SFLCOUNTERS_SAMPLE));
         EXPECT_EQ(s[1].ifIndex, 7u);
         EXPECT_EQ(s[1].ifInOctets, 123456u);
         // The flow sample before this one had an IPv4 source. Type 0 shows that decoding starts
         // from cleared fields for the counters sample.
         EXPECT_EQ(s[1].srcIP.type, 0u);
         // A sample of unknown type still reaches the callback with its type set, whereas an
         // unknown record is skipped inside its sample.
         EXPECT_EQ(s[2].sampleType, 77u);
         EXPECT_EQ(s[2].srcPort, 0u);
         // The compact v5 layout reserves the top two bits of an interface word for a format. A
         // value with bit 30 set therefore needs the expanded layout, which keeps the format in a
         // word of its own.
         EXPECT_EQ(s[3].inputPort, 0x40000001u);
         EXPECT_EQ(s[3].meanSkipCount, 64u);
         EXPECT_EQ(s[3].dstPort, 53u);
       }},
      {"counter block longer than its layout",
       [] {
         Xdr block;
         block.u32(1).u32(2).u32(3);
         Xdr s;
         // The block holds three words and the 4 announces one more. As with a flow record, the
         // length mismatch drops the sample.
         s.u32(1).u32(7).u32(1).tagged(1002, block, 4);
         return SFlowV5({{SFLCOUNTERS_SAMPLE, s}});
       }(),
       0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Samples samples = Decode(c.datagram);
    // Has to be an assertion that stops the test: the checks index the samples without testing the
    // size.
    ASSERT_EQ(samples.size(), c.callbacks);
    c.check(samples);
  }
}

// Every read is bounded by the datagram: each shorter copy of a full datagram decodes what it holds.
TEST(SFlowDecoder, EveryPrefixOfADatagramStaysWithinIt) {
  Xdr user;
  user.u32(3).text("alice").u32(3).text("bob");
  const SFBytes whole = SFlowV5({HeaderSample(FrameSpec{}), {SFLCOUNTERS_SAMPLE, CountersSample(2, 7)},
                                 {SFLFLOW_SAMPLE, FlowSample(3, 8, 2, 3, {{1, SampledHeader(IPv6Frame(), 200)}, {1004, user}})}});
  ASSERT_EQ(Decode(whole).size(), 3u);
  // Whatever the cut, the third sample has lost its end, so at most the first two can be handed
  // over. The loop starts at 0 and so covers an empty buffer too. The streamed n names the failing
  // length.
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_LE(Decode(Truncated(whole, n)).size(), 2u) << n;
}

TEST(SFlowDecoder, TextHelpers) {
  void* handle = dlopen(VELTOR_PLUGIN_DIR "/libflowdecoders.so", RTLD_NOW | RTLD_NODELETE);
  ASSERT_TRUE(handle);
  // dlsym returns an untyped pointer, so these hand-written signatures have to match the library's
  // exports; the compiler cannot check them.
  auto urlEncode = reinterpret_cast<const char* (*)(const char*, char*, int)>(dlsym(handle, "URLEncode"));
  auto printHex = reinterpret_cast<int (*)(const unsigned char*, int, char*, int, int, int)>(dlsym(handle, "printHex"));
  auto ipToA = reinterpret_cast<char* (*)(uint32_t, char*)>(dlsym(handle, "IP_to_a"));
  ASSERT_TRUE(urlEncode && printHex && ipToA);
  char buffer[64];
  // Space is judged by the worst case, three characters per input byte and a terminator: 4 x 3 + 1
  // = 13. With 12 the call is refused, although the real result needs just 7.
  EXPECT_STREQ(urlEncode("a /b", buffer, 13), "a+%2Fb");
  EXPECT_STREQ(urlEncode("a /b", buffer, 12), "URLEncode: not enough space");
  const unsigned char bytes[] = {0x01, 0xAB, 0x02, 0x03};
  // The 2 places the marker after the second byte. The returned 15 is the text length without its
  // terminator: 6 for "01-AB-", 4 for "<*>-" and 5 for "02-03".
  EXPECT_EQ(printHex(bytes, 4, buffer, sizeof buffer, 2, 16), 15);
  EXPECT_STREQ(buffer, "01-AB-<*>-02-03");
  const unsigned char address[] = {10, 1, 2, 3};
  uint32_t raw;
  // Copying the bytes keeps them in network order in memory, so the expected text is the same on
  // either host byte order.
  std::memcpy(&raw, address, 4);
  EXPECT_STREQ(ipToA(raw, buffer), "10.1.2.3");
}

// The stats engine with the operations the sFlow meter uses.
class SFlowEngine : public RecordingEngine {
 public:
  // A fixed clock, so that what the meter records does not depend on when the test runs.
  long now = 1700000000;
  int datagrams = 0;
  // The inherited Clear() knows nothing of these lists; a test that reuses the engine has to empty
  // them itself, as SessionKeysFlagsAndSwitches does.
  std::vector<std::string> attributes, tags, edges, posted;

  long GetCurrentTime(long* seconds) override {
    *seconds = now;
    return KOVA_S_OK;
  }
  long NewDatagram() override {
    ++datagrams;
    return KOVA_S_OK;
  }
  long UpdateCounter3(const IID& group, int keyLength, const char* key, int m1, long v1, int m2, long v2, int m3,
                      long v3) override {
    // The key comes with a length and is copied by it, without relying on a terminator. The three
    // meters are stored in one update, so this counts as a single operation.
    updates.push_back({"UpdateCounter3", group, std::string(key, keyLength), {{m1, v1}, {m2, v2}, {m3, v3}}});
    return KOVA_S_OK;
  }
  long AddFlowRecord(const char* key, unsigned long az, unsigned long za, unsigned long paz,
                     unsigned long pza) override {
    // A flow record comes without a group, so it is stored under an all-zero IID, with its four
    // values as meters 0 to 3 in argument order.
    updates.push_back({"AddFlowRecord", IID{}, key,
                       {{0, long(az)}, {1, long(za)}, {2, long(paz)}, {3, long(pza)}}});
    return KOVA_S_OK;
  }
  long TerminateFlow(const IID& group, const char* key) override {
    updates.push_back({"TerminateFlow", group, key, {}});
    return KOVA_S_OK;
  }
  long TagFlow(const IID&, const char* key, const char* tag) override {
    tags.push_back(std::string(key) + " " + tag);
    return KOVA_S_OK;
  }
  long AddEdgeBidirectional(const IID&, const char* key, const IID&, const char* other) override {
    edges.push_back(std::string(key) + "|" + other);
    return KOVA_S_OK;
  }
  long PostMessageBackend(const IID&, int, const void* data, unsigned long length) override {
    posted.emplace_back(static_cast<const char*>(data), length);
    return KOVA_S_OK;
  }
  long SetKeyAttribute(const IID&, const char* key, const char* name, const char* value) override {
    attributes.push_back(std::string(key) + " " + name + "=" + value);
    return KOVA_S_OK;
  }
  int Count(const std::string& op) const {
    int n = 0;
    // Counts by the operation name stored with the update, so the strings used in the overrides
    // above and in the tests have to agree.
    for (const Update& u : updates) n += u.op == op;
    return n;
  }
  std::vector<std::string> Keys(const std::string& op) const {
    std::vector<std::string> keys;
    for (const Update& u : updates)
      if (u.op == op) keys.push_back(u.key);
    return keys;
  }
};

class DataDirSite : public PolicySiteRoot {
 public:
  bool noDataDir = false;
  long GetPluginsDataDirectory(char** path) override {
    // Fails before the output pointer is written, which is how a host without a data directory is
    // played.
    if (noDataDir) return KOVA_E_FAIL;
    *path = veltor::test::FreshText(dataDir);
    return KOVA_S_OK;
  }
};

class SFlowMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    site = new CKovaObject<DataDirSite>();
    // The fixture holds a reference of its own, so the site outlives the plugins attached to it
    // until TearDown gives that reference back.
    site->AddRef();
    site->confDir = dir.path();
    site->homeNetworks = {{0x0A000000, 0xFF000000}};  // 10.0.0.0/8
  }
  void TearDown() override {
    plugin.Reset();
    meter.Reset();
    site->Release();
  }
  bool Attach(const std::string& settings) {
    // The policy is written first because the meter reads it while attaching. A new object is made
    // on every call, so a test can attach repeatedly without settings carrying over. False means
    // that the meter refused the site.
    site->WritePolicy(CLSID_PI_SFLOWMETER, settings);
    CKovaPtr<IKovaUnknown> object = library.Make(CLSID_PI_SFLOWMETER);
    plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    meter = Query<IVeltorSimpleCounter>(object, IID_IVeltorSimpleCounter);
    return plugin->AttachSite(site) == KOVA_S_OK;
  }
  long Count(const SFBytes& payload) {
    ExportDatagram datagram(SFBytes(28, 0), payload, UPID_SFLOW);
    return meter->Count(&engine, &datagram.layer);
  }

  veltor::test::TempDir dir;
  // Declared before the interface pointers and so destroyed after them; the objects' code has to
  // be loaded while they are released.
  PluginLibrary library{"flowdecoders"};
  CKovaObject<DataDirSite>* site = nullptr;
  CKovaPtr<IVeltorPlugin> plugin;
  CKovaPtr<IVeltorSimpleCounter> meter;
  SFlowEngine engine;
};

TEST_F(SFlowMeter, FlowSamplesAreMeteredScaledByTheirRate) {
  ASSERT_TRUE(Attach(""));
  FrameSpec udp;
  udp.protocol = 17;
  udp.src = "10.0.0.5";
  udp.dst = "8.8.8.8";
  udp.srcPort = 2000;
  udp.dstPort = 3000;
  // Two TCP samples of 512 x 1000 bytes and a UDP sample of 100 x 60, with a counters sample
  // between them: 1030000 bytes and 1124 packets in all.
  const SFBytes datagram = SFlowV5({HeaderSample(FrameSpec{}), {SFLCOUNTERS_SAMPLE, CountersSample(2, 2)},
                                    HeaderSample(FrameSpec{}, 512, 1000, 3), HeaderSample(udp, 100, 60, 4)});
  EXPECT_EQ(Count(datagram), KOVA_S_OK);
  EXPECT_EQ(engine.datagrams, 4);  // one per sample
  // The streamed front() is evaluated only when the expectation fails, and then the list is not
  // empty.
  EXPECT_TRUE(engine.unexpected.empty()) << engine.unexpected.front();

  // The counters sample between the flow samples meters nothing again.
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.05", 0), 2 * 512000 + 6000);
  // Host keys are the address bytes in hexadecimal, so 0A.00.00.05 is 10.0.0.5.
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.05", 3), 2 * 512 + 100);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.09", 1), 2 * 512000);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.09", 6), 2 * 512000);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "08.08.08.08", 7), 6000);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 2 * 512000 + 6000);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), 2 * 512 + 100);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "DIR_WITHINHOME", 0), 2 * 512000);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "DIR_OUTOFHOME", 0), 6000);
  // The exporter: the datagram's length once, three samples.
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.00.02.01", 1), long(datagram.size()));
  // Flow samples are counted here, not datagram entries: the counters sample makes the fourth
  // entry but not a fourth count.
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.00.02.01", 2), 3);
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.00.02.01", 8), 3);
  // One entry for three samples: the feed type is not set again with each sample.
  EXPECT_EQ(engine.attributes, std::vector<std::string>{"C0.00.02.01 netflow.feed_type=SFLOW"});
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWINTFS, "C0.00.02.01_00000002", 1), 2 * 512000 + 6000);
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWINTFS, "C0.00.02.01_00000003", 2), 2 * 512000 + 6000);
  // Both ports of the UDP sample, the server port of the TCP ones.
  EXPECT_EQ(engine.Total(GUID_GROUP_APPS, "p-07D0", 0), 6000);
  // Port keys are hexadecimal: 07D0 is 2000, 0BB8 is 3000 and 01BB is 443.
  EXPECT_EQ(engine.Total(GUID_GROUP_APPS, "p-0BB8", 0), 6000);
  EXPECT_EQ(engine.Total(GUID_GROUP_APPS, "p-01BB", 0), 2 * 512000);
  EXPECT_EQ(engine.Total(GUID_GROUP_NETWORK_LAYER, "06", 0), 2 * 512000);
  // The client's port merged into the HTTPS session.
  const std::string https = "06C:0A.00.00.05:p-FFFF_0A.00.00.09:p-01BB_00.00.00.00_00000000_00000000";
  // Both TCP samples fall into one session. The zeros at the end of the key stand where the
  // exporter and its interfaces would be, since sources are merged by default.
  EXPECT_EQ(engine.Total(GUID_GROUP_TCP_SESSIONS, https, 0), 2 * 512000);
  EXPECT_EQ(engine.Total(GUID_GROUP_TCP_SESSIONS, https, 2), 2 * 512);
  // Three records for two sessions: one is added per flow sample.
  EXPECT_EQ(engine.Count("AddFlowRecord"), 3);
  // Without a tag or a switch record both VLANs are 0, and the expected 2060000 is twice the
  // sampled traffic.
  EXPECT_EQ(engine.Total(GUID_GROUP_VLAN, "0000", 0), 2 * (2 * 512000 + 6000));
  EXPECT_EQ(engine.Total(GUID_GROUP_MAC, "00:1B:21:0A:0B:0C", 0), 2 * 512000 + 6000);
  EXPECT_EQ(engine.Total(GUID_GROUP_DIR_MAC, "00:1B:21:0A:0B:0C ->00:0C:29:01:02:03", 0), 2 * 512000 + 6000);
}

TEST_F(SFlowMeter, SessionKeysFlagsAndSwitches) {
  struct Case {
    const char* name;
    std::string settings;
    FrameSpec frame;
    std::function<void(const SFlowEngine&)> check;
  };
  FrameSpec fromServer;
  fromServer.src = "10.0.0.9";
  fromServer.srcPort = 80;
  fromServer.dst = "10.0.0.5";
  fromServer.dstPort = 40000;
  FrameSpec synAck = fromServer;
  // 0x12 is SYN with ACK, 0x11 below is FIN with ACK and 0x04 is RST.
  synAck.flags = 0x12;
  FrameSpec finAck = fromServer;
  finAck.flags = 0x11;
  FrameSpec rst = fromServer;
  rst.flags = 0x04;
  FrameSpec transit;
  transit.src = "8.8.4.4";
  transit.dst = "1.1.1.1";
  transit.srcPort = 40000;
  transit.dstPort = 1234;
  const std::vector<Case> cases = {
      {"bidirectional, merged HTTP, output before input", "<MergeMultipleSources>false</MergeMultipleSources>", fromServer,
       [](const SFlowEngine& e) {
         // The client stands first although the server sent the packet. The interfaces are turned
         // with the ends, output 3 before input 2, and the traffic is expected in meters 1 and 3
         // instead of 0 and 2.
         const std::string key = "06C:0A.00.00.05:p-FFFF_0A.00.00.09:p-0050_C0.00.02.01_00000003_00000002";
         EXPECT_EQ(e.Total(GUID_GROUP_TCP_SESSIONS, key, 1), 512000);
         EXPECT_EQ(e.Total(GUID_GROUP_TCP_SESSIONS, key, 3), 512);
         EXPECT_EQ(e.Count("TerminateFlow"), 0);
       }},
      {"one-way key", "<MatchBiDirectionalFlows>false</MatchBiDirectionalFlows><MergeHTTP>false</MergeHTTP>", fromServer,
       [](const SFlowEngine& e) {
         const std::string key = "06C:0A.00.00.09:p-0050_0A.00.00.05:p-9C40_00.00.00.00_00000000_00000000";
         EXPECT_EQ(e.Total(GUID_GROUP_TCP_SESSIONS, key, 0), 512000);
       }},
      {"SYN-ACK counts connections and does not end the flow",
       "<MeterTCPConnections>true</MeterTCPConnections><MeterAppConnections>true</MeterAppConnections>", synAck,
       [](const SFlowEngine& e) {
         // A connection counts as 1 and is not multiplied by the sampling rate of 512.
         EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "0A.00.00.09", 10), 1);
         EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "0A.00.00.05", 10), 1);
         EXPECT_EQ(e.Total(GUID_GROUP_APPS, "p-0050", 4), 1);
         EXPECT_EQ(e.Count("TerminateFlow"), 0);
       }},
      {"FIN ends the flow", "", finAck, [](const SFlowEngine& e) { EXPECT_EQ(e.Count("TerminateFlow"), 1); }},
      {"RST ends the flow", "", rst, [](const SFlowEngine& e) { EXPECT_EQ(e.Count("TerminateFlow"), 1); }},
      {"transit, one port", "<MeterBothPorts>false</MeterBothPorts>", transit,
       [](const SFlowEngine& e) {
         EXPECT_EQ(e.Total(GUID_GROUP_AGGREGATES, "DIR_TRANSIT", 0), 512000);
         EXPECT_EQ(e.Total(GUID_GROUP_HOSTS, "08.08.04.04", 7), 512000);
         EXPECT_EQ(e.Total(GUID_GROUP_APPS, "p-04D2", 6), 512000);
         EXPECT_EQ(e.Total(GUID_GROUP_APPS, "p-9C40", 0), 0);
       }},
      {"VLAN and MAC off; 'yes' is not true", "<MeterVLAN>yes</MeterVLAN><MeterMAC>false</MeterMAC>", FrameSpec{},
       [](const SFlowEngine& e) {
         // VLAN metering is on by default, as the first metering test shows, so the value "yes"
         // switches it off.
         EXPECT_TRUE(e.Of(GUID_GROUP_VLAN, "0000").empty());
         EXPECT_TRUE(e.Of(GUID_GROUP_MAC, "00:1B:21:0A:0B:0C").empty());
       }},
      {"edges and MAC tags for the home ends", "<AddEdges>TRUE</AddEdges><CollectIPDRMAC>true</CollectIPDRMAC>", FrameSpec{},
       [](const SFlowEngine& e) {
         EXPECT_EQ(e.edges, (std::vector<std::string>{"00:1B:21:0A:0B:0C|0A.00.00.05", "00:0C:29:01:02:03|0A.00.00.09"}));
         EXPECT_EQ(e.posted, (std::vector<std::string>{"00:1B:21:0A:0B:0C => 0A.00.00.05", "00:0C:29:01:02:03 => 0A.00.00.09"}));
         ASSERT_EQ(e.tags.size(), 1u);
         EXPECT_NE(e.tags[0].find(" [mac]00:1B:21:0A:0B:0C"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by the cases while the meter is made anew for each, so what the
    // previous case recorded has to go first.
    engine.Clear();
    engine.edges.clear();
    engine.posted.clear();
    engine.tags.clear();
    ASSERT_TRUE(Attach(c.settings));
    Count(SFlowV5({HeaderSample(c.frame)}));
    c.check(engine);
  }
}

TEST_F(SFlowMeter, FiltersStopASampleAfterItsExporterIsCounted) {
  ASSERT_TRUE(Attach("<FilterHostsExclude>10.1.1.1,10.1.1.2,bogus</FilterHostsExclude>"));
  EXPECT_TRUE(site->Logged("FilterHostsExclude : not an IPv4 or IPv6 address, ignored: bogus"));
  FrameSpec out, inside;
  out.src = inside.src = "10.1.1.1";
  out.dst = "8.8.8.8";
  inside.dst = "10.1.1.2";
  Count(SFlowV5({HeaderSample(out), HeaderSample(inside)}));
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.00.02.01", 2), 2);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 512000);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.01.01.02", 0), 0);

  // The meter meters IPv4 samples alone: a list of IPv6 hosts, or of no address, includes none of them.
  for (const char* list : {"fd00::1", "bogus"}) {
    engine.Clear();
    ASSERT_TRUE(Attach(std::string("<FilterHostsInclude>") + list + "</FilterHostsInclude>"));
    Count(SFlowV5({HeaderSample(out), HeaderSample(inside)}));
    EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.00.02.01", 2), 2) << list;
    EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 0) << list;
  }

  engine.Clear();
  // An interface filter names exporter and index. The sample uses interfaces 2 and 3, so index 9
  // lets nothing through.
  ASSERT_TRUE(Attach("<FilterInterfacesInclude>C0.00.02.01_00000009</FilterInterfacesInclude>"));
  Count(SFlowV5({HeaderSample(out)}));
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.00.02.01", 2), 1);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 0);
}

TEST_F(SFlowMeter, PolicyConflictsRefuseTheSiteAndTheOUITableLabelsMACs) {
  EXPECT_FALSE(Attach("<FilterHostsInclude>10.0.0.1</FilterHostsInclude><FilterHostsExclude>10.0.0.2</FilterHostsExclude>"));
  EXPECT_TRUE(site->Logged("Cant have both include and exclude hosts  filter in netflow config"));
  EXPECT_TRUE(site->Logged("Unable to load sflow  policy information from configuration"));
  EXPECT_FALSE(Attach("<FilterInterfacesInclude>a</FilterInterfacesInclude><FilterInterfacesExclude>b</FilterInterfacesExclude>"));

  // No vendor file: the lookup is turned off, the site kept.
  site->dataDir = dir.path() + "/data";
  ASSERT_EQ(mkdir(site->dataDir.c_str(), 0755), 0);
  // A directory without the vendor file costs only the lookup; a host that cannot name its data
  // directory, tried next, is refused.
  EXPECT_TRUE(Attach("<LookupMACOUI>true</LookupMACOUI>"));
  EXPECT_TRUE(site->Logged("SFLOW : OUI datafile not found, disabling lookup"));
  site->noDataDir = true;
  EXPECT_FALSE(Attach("<LookupMACOUI>true</LookupMACOUI>"));
  EXPECT_TRUE(site->Logged("SFLOW: Error getting plugin data path PIMACSTATS, quit"));
  site->noDataDir = false;

  // 00:1B:21 is 6945, 00:0C:29 is 3113.
  veltor::test::WriteFile(site->dataDir + "/oui-database.txt",
                          "6945|Intel Corporate Twenty\nnotanumber|Bad\n3113|a|b\n6945|Second\n");
  ASSERT_TRUE(Attach("<LookupMACOUI>true</LookupMACOUI>"));
  FrameSpec broadcast;
  std::memset(broadcast.dstMac, 0xFF, 6);
  Count(SFlowV5({HeaderSample(FrameSpec{}), HeaderSample(broadcast)}));
  // One label per sample, both for the source address. The line for 3113 has a field too many and
  // gives its address no label, and the broadcast destination gets none either.
  ASSERT_EQ(engine.keyInfos.size(), 2u);
  for (const auto& info : engine.keyInfos) {
    EXPECT_EQ(info.key, "00:1B:21:0A:0B:0C");
    // The vendor name is cut to 12 characters and followed by the last three address bytes. The
    // first line for 6945 wins over the later "Second".
    EXPECT_EQ(info.label, "Intel Corpor:0A:0B:0C");
  }
}

TEST_F(SFlowMeter, FaultyDatagramsAreLoggedRateLimitedAndMeterWhatCameBefore) {
  ASSERT_TRUE(Attach(""));
  const SFBytes frame = EthernetFrame(FrameSpec{});
  Xdr bad;
  bad.u32(1).u32(5).u32(512).u32(0).u32(0).u32(2).u32(3).u32(1).tagged(1, SampledHeader(frame, 1000), 4);
  // The sound sample comes first, so its 512000 bytes are metered before the decoder reaches the
  // fault, and Count still reports success.
  const SFBytes datagram = SFlowV5({HeaderSample(FrameSpec{}), {SFLFLOW_SAMPLE, bad}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Count(datagram), KOVA_S_OK);
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 3 * 512000);
  int lines = 0;
  for (const std::string& line : site->logs) lines += line.find("SFLOW: flow_sample_element length error (expected") != std::string::npos;
  // Three faulty datagrams in quick succession leave a single line in the log.
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(Count(SFBytes(24, 0)), KOVA_S_OK);  // version 0: refused quietly
}

}  // namespace
