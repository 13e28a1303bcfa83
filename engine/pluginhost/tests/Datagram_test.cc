/*
 * Builds datagrams from the frames of a loopback capture, walks them through small protocol tables
 * and checks the layers, flow tuples, flow keys and dump that come out. Walk looks up the handler
 * of the current protocol, lets it set the header length and the next protocol or port values, and
 * finds the next layer through the access points. GetFlowTuple reads the raw frame and needs no
 * walk, while the layer accessors answer from what Walk recorded. Each datagram built over a frame
 * gives up ownership of the bytes before anything else, because they belong to a vector or a test
 * buffer. The last test repeats the calls on truncated and altered frames.
 */
#include "engine/pluginhost/Datagram.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/FlowKeys.h"
#include "engine/pluginhost/tests/support/CaptureFrames.h"
#include "engine/pluginhost/tests/support/TestDecoders.h"
#include "sdk/VeltorIds.h"

namespace {

// In-process test handlers over the shared test decoders.
class TestHandler final : public IVeltorProtHandler {
 public:
  using Fn = std::function<long(const unsigned char*, int, DISPOSITION_CODE_T*, IVeltorParseContext*)>;
  explicit TestHandler(Fn fn) : m_fn(std::move(fn)) {}
  // Handlers here are globals or locals of a test, so the counts are fixed and nothing is freed
  // through them.
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return KOVA_E_NOINTERFACE; }
  long GetProtID(IID*, char**) override { return KOVA_E_NOTIMPL; }
  // Reduces the handler interface to a plain function over the layer's bytes, so a test can pass a
  // lambda. The buffer starts at the current layer, not at the frame.
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override {
    unsigned char* data = nullptr;
    int length = 0;
    layer->GetBuffer(&data, &length);
    return m_fn(data, length, disposition, context);
  }

 private:
  Fn m_fn;
};

using veltor::test::decoders::Be16;

// The tables keep bare pointers to these handlers, so they are globals that outlive every Tables
// object.
TestHandler g_ethernet(veltor::test::decoders::Ethernet);
TestHandler g_ip4(veltor::test::decoders::IPv4);
TestHandler g_ip6(veltor::test::decoders::IPv6);
TestHandler g_tcp(veltor::test::decoders::TCP);
TestHandler g_udp(veltor::test::decoders::UDP);

struct Tables {
  CProtocolTables t;
  Tables() {
    // The slots come first: Handle uses a protocol's slot as its index into the handler array, and
    // Lookup can only find protocols listed here.
    t.slots.Rebuild({UPID_ETHERNET2, UPID_IP, UPID_IPV6, UPID_TCP, UPID_UDP});
    Handle(UPID_ETHERNET2, &g_ethernet);
    Handle(UPID_IP, &g_ip4);
    Handle(UPID_IPV6, &g_ip6);
    Handle(UPID_TCP, &g_tcp);
    Handle(UPID_UDP, &g_udp);
    // The values are what the lower header carries: EtherTypes 0x0800 and 0x86DD under Ethernet,
    // protocol numbers 6 and 17 under either IP version.
    Bind(UPID_ETHERNET2, 0x0800, UPID_IP);
    Bind(UPID_ETHERNET2, 0x86DD, UPID_IPV6);
    for (const IID* host : {&UPID_IP, &UPID_IPV6}) {
      Bind(*host, 6, UPID_TCP);
      Bind(*host, 17, UPID_UDP);
    }
  }
  void Bind(const IID& host, uint32_t value, const IID& client) {
    t.accessPoints.Map().AddHost(host, "test").SetValue(value, client);
  }
  // Replaces whatever handler the slot had, which is how tests swap in a failing or silent one for
  // a single protocol.
  void Handle(const IID& protocol, IVeltorProtHandler* handler) { t.handlers[t.slots.Lookup(protocol)] = handler; }
};

using veltor::test::Frame;
using veltor::test::ReadFrames;
const char* const kCapture = veltor::test::kLoopbackCapture;

// An absent layer gives an empty text, the same as the empty column tshark prints for a field the
// frame does not have.
std::string Field(const CXDatagram& d, const IID& protocol, int (*fn)(const CDProtData&)) {
  for (int i = 0; i < d.LayerCount(); ++i)
    if (IsEqualIID(d.Layer(i).m_protocol, protocol)) return std::to_string(fn(d.Layer(i)));
  return "";
}

}  // namespace

// Layer stacks, header lengths, ports and tuples of the capture's frames against tshark's decoding of them.
TEST(Datagram, CapturedFramesParseAsTsharkDecodesThem) {
  // One line per frame with seven columns, in the order in which the text for our side is put
  // together below.
  FILE* tshark = popen(
      ("tshark -r " + std::string(kCapture) +
       " -T fields -E separator=, -e ip.src -e tcp.srcport -e tcp.dstport -e udp.srcport -e udp.dstport"
       " -e ip.hdr_len -e tcp.hdr_len 2>/dev/null")
          .c_str(),
      "r");
  ASSERT_NE(tshark, nullptr);
  std::vector<std::string> expected;
  char line[512];
  while (fgets(line, sizeof line, tshark)) expected.emplace_back(line, strcspn(line, "\n"));
  // popen succeeds even without tshark, because it is the shell that starts; only the exit status
  // from pclose tells. It is evaluated first in the condition, so the pipe is closed in every
  // case.
  if (pclose(tshark) != 0 || expected.empty()) GTEST_SKIP() << "tshark is not available";

  Tables tables;
  std::vector<Frame> frames = ReadFrames(kCapture);
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    CXDatagram d(DLT_EN10MB, 0, CXDatagram::kPoolCell, frames[i].header, frames[i].bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    ASSERT_EQ(d.Walk(UPID_ETHERNET2, tables.t), KOVA_S_OK);
    ASSERT_EQ(d.LayerCount(), 3) << "frame " << i + 1;
    // Both transports begin with the source port at byte 0 and the destination port at byte 2. A
    // missing layer gives null data and so an empty column.
    auto port = [&](const IID& p, int at) -> std::string {
      unsigned char* data;
      int n;
      d.GetLayerData(p, &data, &n);
      return data ? std::to_string(Be16(data + at)) : "";
    };
    auto length = [](const CDProtData& l) { return static_cast<int>(l.m_length); };
    uint32_t src, dst;
    uint16_t sport, dport;
    d.GetFlowTuple(&src, &sport, &dst, &dport);
    // The tuple's address has its first octet highest, so 0x7F000001 prints as 127.0.0.1. A source
    // of 0 means the frame is not IPv4, for which tshark leaves ip.src empty.
    const std::string ip = src ? std::to_string(src >> 24) + "." + std::to_string(src >> 16 & 255) + "." +
                                     std::to_string(src >> 8 & 255) + "." + std::to_string(src & 255)
                               : "";
    const std::string ours = ip + "," + port(UPID_TCP, 0) + "," + port(UPID_TCP, 2) + "," + port(UPID_UDP, 0) +
                             "," + port(UPID_UDP, 2) + "," + Field(d, UPID_IP, length) + "," +
                             Field(d, UPID_TCP, length);
    EXPECT_EQ(ours, expected[i]) << "frame " << i + 1;
    // Once parsed, a layer's length is that of its header alone, so payload is not part of the
    // sum.
    EXPECT_EQ(d.GetHeaderBytes(), d.Layer(0).m_length + d.Layer(1).m_length + d.Layer(2).m_length);
    if (src) {
      EXPECT_EQ(std::to_string(sport), port(d.FindLayer(UPID_TCP) ? UPID_TCP : UPID_UDP, 0));
    }
    char key[kSessionKeyIP6Size];
    ASSERT_EQ(d.GetFlowKey(key, sizeof key), KOVA_S_OK);
    // The third character of the key gives the address family: A for IPv4, B for IPv6.
    EXPECT_EQ(key[2], src ? 'A' : 'B');
  }
}

TEST(Datagram, WalkEndsAsTheHandlersSay) {
  Tables tables;
  std::vector<Frame> frames = ReadFrames(kCapture);
  ASSERT_FALSE(frames.empty());
  Frame& f = frames[0];

  {  // capture length 0
    pcap_pkthdr h = f.header;
    h.caplen = 0;
    CXDatagram d(DLT_EN10MB, 0, 0, h, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    // Nothing to parse is a success with no layers, whereas a missing base protocol is a failure.
    EXPECT_EQ(d.Walk(UPID_ETHERNET2, tables.t), KOVA_S_OK);
    EXPECT_EQ(d.LayerCount(), 0);
  }
  {  // no base protocol
    CXDatagram d(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    EXPECT_EQ(d.Walk(GUID_NULL, tables.t), KOVA_E_FAIL);
    EXPECT_EQ(d.LayerCount(), 0);
  }
  {  // no handler for TCP: the walk ends after IP
    Tables t2;
    t2.t.handlers[t2.t.slots.Lookup(UPID_TCP)] = nullptr;
    CXDatagram d(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    EXPECT_EQ(d.Walk(UPID_ETHERNET2, t2.t), KOVA_S_OK);
    EXPECT_EQ(d.LayerCount(), 2);
  }
  {  // a failing first handler
    TestHandler fail([](const unsigned char*, int, DISPOSITION_CODE_T*, IVeltorParseContext*) { return KOVA_E_FAIL; });
    Tables t2;
    t2.Handle(UPID_ETHERNET2, &fail);
    CXDatagram d(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    // The walk itself still succeeds when a handler fails; the layer that handler was given is not
    // kept.
    EXPECT_EQ(d.Walk(UPID_ETHERNET2, t2.t), KOVA_S_OK);
    EXPECT_EQ(d.LayerCount(), 0);
  }
  {  // a handler that sets no disposition ends the walk at its own layer
    TestHandler silent([](const unsigned char*, int, DISPOSITION_CODE_T*, IVeltorParseContext* c) {
      // 14 is the length of an Ethernet header. Since the handler succeeded its layer is kept,
      // unlike in the failing case.
      c->SetHeaderLength(14);
      return KOVA_S_OK;
    });
    Tables t2;
    t2.Handle(UPID_ETHERNET2, &silent);
    CXDatagram d(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    EXPECT_EQ(d.Walk(UPID_ETHERNET2, t2.t), KOVA_S_OK);
    EXPECT_EQ(d.LayerCount(), 1);
  }
  {  // seven nested layers of a zero-length header: six stay, the seventh is refused
    // Names its own protocol as the next one without setting a header length, so each layer starts
    // at the same byte and covers the whole capture. The walk would not end without the limit on
    // layers.
    TestHandler loop([](const unsigned char*, int, DISPOSITION_CODE_T* disp, IVeltorParseContext* c) {
      c->SetNextProtocol(UPID_ETHERNET2);
      *disp = DC_NEXT_PROTOCOL;
      return KOVA_S_OK;
    });
    Tables t2;
    t2.Handle(UPID_ETHERNET2, &loop);
    CXDatagram d(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    // Going over the limit is reported as a failure, but the six layers already recorded remain
    // readable.
    EXPECT_EQ(d.Walk(UPID_ETHERNET2, t2.t), KOVA_E_FAIL);
    EXPECT_EQ(d.LayerCount(), 6);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(d.Layer(i).m_data, f.bytes.data());
      EXPECT_EQ(d.Layer(i).m_length, f.header.caplen);
    }
  }
  {  // the pair's second value alone is bound (a frame with payload after TCP)
    Frame& f = frames[3];
    Tables t2;
    // Neither of the frame's ports is bound in the default tables. With 56630 bound, the walk has
    // to go on to the second value after the first finds no client.
    t2.Bind(UPID_TCP, 56630, UPID_UDP);
    TestHandler last([](const unsigned char*, int, DISPOSITION_CODE_T* disp, IVeltorParseContext*) {
      *disp = DC_LAST_LAYER;
      return KOVA_S_OK;
    });
    // UDP only serves as some protocol to bind. Its usual decoder would read the TCP payload as a
    // UDP header, so it is replaced by one that just ends the walk.
    t2.Handle(UPID_UDP, &last);
    CXDatagram d(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    EXPECT_EQ(d.Walk(UPID_ETHERNET2, t2.t), KOVA_S_OK);
    ASSERT_EQ(d.LayerCount(), 4);
    EXPECT_TRUE(IsEqualIID(d.Layer(3).m_protocol, UPID_UDP));
  }
}

TEST(Datagram, AccessorsAnswerWithinTheFrame) {
  Tables tables;
  std::vector<Frame> frames = ReadFrames(kCapture);
  ASSERT_FALSE(frames.empty());
  Frame& f = frames[0];
  pcap_pkthdr h = f.header;
  h.len = h.caplen + 6;  // as if the capture had left the padding out
  CXDatagram d(DLT_EN10MB, 3, 0, h, f.bytes.data());
  d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
  ASSERT_EQ(d.Walk(UPID_ETHERNET2, tables.t), KOVA_S_OK);
  IVeltorProtData* layer = nullptr;
  // The layers are 0 to 2, so 3 is the first index past the end.
  EXPECT_EQ(d.GetLayerAt(3, &layer), KOVA_E_FAIL);
  EXPECT_EQ(d.GetLayerAt(-1, &layer), KOVA_E_FAIL);
  // Asking for a protocol the frame lacks succeeds with a null layer, so callers must check the
  // pointer, not just the result.
  EXPECT_EQ(d.GetLayer(UPID_UDP, &layer), KOVA_S_OK);
  EXPECT_EQ(layer, nullptr);
  ASSERT_EQ(d.GetLayerAt(2, &layer), KOVA_S_OK);
  int trailing = 0;
  layer->GetTrailingBytes(&trailing);
  // Trailing bytes are counted up to the length on the wire, hence the 6 that were not captured.
  EXPECT_EQ(trailing, static_cast<int>(h.caplen - d.GetHeaderBytes()) + 6);
  EXPECT_EQ(layer->GetProtocolID(nullptr), KOVA_E_POINTER);
  unsigned char* data;
  int n;
  ASSERT_EQ(d.GetLayerAt(0, &layer), KOVA_S_OK);
  layer->GetParentBuffer(&data, &n);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(n, 0);
  // An IPv4 key has 41 characters and needs 42 bytes with its terminator, so this buffer is one
  // too short.
  char small[41];
  EXPECT_EQ(d.GetFlowKey(small, sizeof small), KOVA_E_INVALIDARG);
  testing::internal::CaptureStdout();
  d.DumpPacket();
  const std::string dump = testing::internal::GetCapturedStdout();
  // The line starts with the offset, then the two all-zero loopback MAC addresses, the EtherType
  // 08 00 and the first two bytes of the IP header.
  EXPECT_EQ(dump.rfind("00000000   00 00 00 00 00 00 00 00 00 00 00 00 08 00 45 00 ", 0), 0u) << dump;
  // One line for every 16 captured bytes or part of them, and one more newline: 74 bytes would
  // give 5 + 1 = 6.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), static_cast<long>((h.caplen + 15) / 16 + 1));
  // The refused key was cleared, not left half written; the array had no initial value.
  EXPECT_EQ(small[0], 0);

  // An IPv4 frame whose IP layer has no transport under it: ports 0. With no IP layer: the all-zero key.
  Tables ipOnly;
  ipOnly.t.handlers[ipOnly.t.slots.Lookup(UPID_TCP)] = nullptr;
  CXDatagram e(DLT_EN10MB, 0, 0, f.header, f.bytes.data());
  e.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
  e.Walk(UPID_ETHERNET2, ipOnly.t);
  char key[kSessionKeyIP6Size];
  EXPECT_EQ(e.GetFlowKey(key, sizeof key), KOVA_S_OK);
  // The protocol 06 is there although no TCP layer was parsed, since the IP header names it; only
  // the ports need the transport layer.
  EXPECT_STREQ(key, "06A:7F.00.00.01:p-0000_7F.00.00.01:p-0000");
  CXDatagram empty;
  // Unlike the short buffer, this failure still fills in a complete key.
  EXPECT_EQ(empty.GetFlowKey(key, sizeof key), KOVA_E_FAIL);
  EXPECT_STREQ(key, "00A:00.00.00.00:p-0000_00.00.00.00:p-0000");
  EXPECT_EQ(empty.Flags(), 0x10004101u);
}

TEST(Datagram, FlowTupleFindsTaggedHeadersAndRefusesOthers) {
  std::vector<Frame> frames = ReadFrames(kCapture);
  ASSERT_FALSE(frames.empty());
  const std::vector<unsigned char>& eth = frames[0].bytes;
  // Inserts tags after the 12 address bytes, four bytes each: the tag type, then 0, 1. The
  // original EtherType moves behind them, so one 0x8100 gives 81 00 00 01 08 00.
  auto tagged = [&](std::vector<uint16_t> tags) {
    std::vector<unsigned char> out(eth.begin(), eth.begin() + 12);
    for (uint16_t t : tags) out.insert(out.end(), {static_cast<unsigned char>(t >> 8), static_cast<unsigned char>(t), 0, 1});
    out.insert(out.end(), eth.begin() + 12, eth.end());
    return out;
  };
  struct Case {
    std::vector<unsigned char> bytes;
    bool found;
  };
  // Up to two tags are stepped over, of either type; a third makes the frame count as not found.
  std::vector<Case> cases = {{tagged({}), true},
                             {tagged({0x8100}), true},
                             {tagged({0x8100, 0x8100}), true},
                             {tagged({0x8100, 0x8100, 0x8100}), false},
                             {tagged({0x88A8}), true},
                             {tagged({0x88A8, 0x8100}), true}};
  std::vector<unsigned char> icmp = eth;
  // Byte 9 of the IPv4 header, behind 14 bytes of Ethernet, is the protocol, and 1 is ICMP. It has
  // no ports, so the whole tuple is 0, addresses included.
  icmp[14 + 9] = 1;
  cases.push_back({icmp, false});
  for (Case& c : cases) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<uint32_t>(c.bytes.size());
    CXDatagram d(DLT_EN10MB, 0, 0, h, c.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    uint32_t src, dst;
    uint16_t sport, dport;
    d.GetFlowTuple(&src, &sport, &dst, &dport);
    EXPECT_EQ(src, c.found ? 0x7F000001u : 0u);
    EXPECT_EQ(sport, c.found ? 56630 : 0);
    EXPECT_EQ(dport, c.found ? 18080 : 0);
  }
}

// Raw IP as Linux numbers it (12) and as files store it (101), and BSD loopback (0) with its family in either
// byte order: the tuple is read from the IP header wherever the link type puts it.
TEST(Datagram, FlowTupleOfLinksWithoutEthernet) {
  std::vector<Frame> frames = ReadFrames(kCapture);
  ASSERT_FALSE(frames.empty());
  const std::vector<unsigned char> ip(frames[0].bytes.begin() + 14, frames[0].bytes.end());
  // Puts the four-byte family field of a BSD loopback link in front of the IP packet.
  auto behind = [&](std::vector<unsigned char> link) {
    link.insert(link.end(), ip.begin(), ip.end());
    return link;
  };
  struct Case {
    int linkType;
    std::vector<unsigned char> bytes;
    bool found;
  } cases[] = {
      {12, ip, true},
      {101, ip, true},
      {0, behind({2, 0, 0, 0}), true},
      {0, behind({0, 0, 0, 2}), true},
      {0, behind({30, 0, 0, 0}), false},  // IPv6
      {0, ip, false},
  };
  for (Case& c : cases) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<uint32_t>(c.bytes.size());
    CXDatagram d(c.linkType, 0, 0, h, c.bytes.data());
    d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    uint32_t src, dst;
    uint16_t sport, dport;
    // No walk came before: the link type alone decides where the header is looked for. Behind
    // family 30 the bytes are still IPv4, so the refusal comes from the family value.
    d.GetFlowTuple(&src, &sport, &dst, &dport);
    EXPECT_EQ(src, c.found ? 0x7F000001u : 0u) << c.linkType;
    EXPECT_EQ(dport, c.found ? 18080 : 0) << c.linkType;
  }
}

// Random bytes and every truncation of the captured frames: the walk and every accessor stay inside the
// captured bytes (the sanitizer build checks the reads).
TEST(Datagram, RandomAndTruncatedFramesStayInBounds) {
  Tables tables;
  std::vector<Frame> frames = ReadFrames(kCapture);
  ASSERT_FALSE(frames.empty());
  // A fixed seed gives the same inputs in every run, so a failure can be repeated.
  std::mt19937 random(18);
  std::vector<std::vector<unsigned char>> inputs;
  for (const Frame& f : frames)
    for (size_t n = 0; n <= f.bytes.size(); ++n) inputs.emplace_back(f.bytes.begin(), f.bytes.begin() + n);
  for (int i = 0; i < 3000; ++i) {
    std::vector<unsigned char> bytes = frames[i % frames.size()].bytes;
    // The + 1 lets the new size be anything from empty to the full frame.
    bytes.resize(random() % (bytes.size() + 1));
    for (int flips = random() % 8; flips > 0 && !bytes.empty(); --flips) bytes[random() % bytes.size()] = random();
    inputs.push_back(std::move(bytes));
  }
  for (const std::vector<unsigned char>& input : inputs) {
    // A heap copy of exactly the captured bytes, so that any read past them is caught.
    std::unique_ptr<unsigned char[]> owner(new unsigned char[input.size()]);
    unsigned char* copy = owner.get();
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!input.empty()) std::memcpy(copy, input.data(), input.size());
    pcap_pkthdr h{};
    h.caplen = static_cast<uint32_t>(input.size());
    h.len = h.caplen;
    for (int link : {DLT_EN10MB, DLT_RAW, DLT_LINUX_SLL, 0}) {
      CXDatagram d(link, 0, 0, h, copy);
      d.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
      // Links other than Ethernet start at IP, and type 0 skips its four-byte family field. The
      // bytes are still Ethernet frames, so those walks read headers that make no sense, which is
      // wanted here.
      d.Walk(link == DLT_EN10MB ? UPID_ETHERNET2 : UPID_IP, tables.t, link == 0 ? 4 : 0);
      for (int i = 0; i < d.LayerCount(); ++i)
        ASSERT_LE(d.Layer(i).m_data + d.Layer(i).m_length, copy + h.caplen);
      char key[kSessionKeyIP6Size];
      // The result is not checked because many inputs have no key. Whatever it is, the buffer must
      // hold a terminated text.
      d.GetFlowKey(key, sizeof key);
      ASSERT_LT(strlen(key), sizeof key);
      uint32_t src, dst;
      uint16_t sport, dport;
      d.GetFlowTuple(&src, &sport, &dst, &dport);
    }
  }
}
