#pragma once
// Generated TCP captures for the flow-stage benchmarks: Ethernet/IPv4/TCP frames built field by field, a
// probe context with extra settings, and a stage that clears the flags the replay capture leaves.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "engine/pipeline/tests/support/TestProtocols.h"

namespace veltor::bench {

inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void Put32(unsigned char* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// The Ethernet type and the IPv4 header's version, length, TTL, protocol and addresses of frame `b` (the other
// header bytes stay as the caller filled them: zero in a BlankFrame); the transport header's place.
inline unsigned char* PutIPv4(unsigned char* b, uint8_t protocol, size_t ipLength, uint32_t src, uint32_t dst) {
  Put16(b + 12, 0x0800);
  unsigned char* ip = b + 14;
  ip[0] = 0x45, ip[1] = 0;
  Put16(ip + 2, static_cast<uint16_t>(ipLength));
  ip[8] = 64, ip[9] = protocol;
  Put32(ip + 12, src);
  Put32(ip + 16, dst);
  return ip + 20;
}

// A frame of `headers` bytes of headers (zero: two stations' MAC addresses, an unfragmented IPv4 header
// without options) and `payload` bytes of `fill`, stamped `usec` into the capture.
inline veltor::test::Frame BlankFrame(size_t headers, size_t payload, unsigned char fill, long usec) {
  veltor::test::Frame f;
  f.bytes.assign(headers + payload, fill);
  std::fill(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(headers), 0);
  f.bytes[5] = 1, f.bytes[11] = 2;
  f.header.ts.tv_sec = 1700000000 + usec / 1000000;
  f.header.ts.tv_usec = usec % 1000000;
  f.header.caplen = f.header.len = static_cast<bpf_u_int32>(f.bytes.size());
  return f;
}

// `payload` bytes of `content` (cycled; 'p' when empty).
inline veltor::test::Frame Segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq,
                                   uint32_t ack, uint8_t flags, size_t payload, long usec,
                                   const std::string& content = std::string()) {
  veltor::test::Frame f = BlankFrame(14 + 40, payload, 'p', usec);
  unsigned char* b = f.bytes.data();
  if (!content.empty())
    for (size_t i = 0; i < payload; ++i) b[54 + i] = static_cast<unsigned char>(content[i % content.size()]);
  unsigned char* tcp = PutIPv4(b, 6, 40 + payload, src, dst);
  Put16(tcp, sport);
  Put16(tcp + 2, dport);
  Put32(tcp + 4, seq);
  Put32(tcp + 8, ack);
  tcp[12] = 0x50, tcp[13] = flags;
  return f;
}

// A UDP datagram from src:sport to dst:dport with `payload` bytes of 'd'.
inline veltor::test::Frame UdpDatagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, size_t payload,
                                       long usec) {
  veltor::test::Frame f = BlankFrame(14 + 28, payload, 'd', usec);
  unsigned char* udp = PutIPv4(f.bytes.data(), 17, 28 + payload, src, dst);
  Put16(udp, sport);
  Put16(udp + 2, dport);
  Put16(udp + 4, static_cast<uint16_t>(8 + payload));
  return f;
}

// A probe context whose configuration carries `extra` inside its root element.
struct FlowContext {
  ScratchDir dir;
  std::string config;
  std::unique_ptr<CXPlugInManager> manager;
  explicit FlowContext(const std::string& extra) {
    config = WriteProbeContext(dir.path());
    std::ifstream in(config);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xml.insert(xml.rfind("</ZYDASurgeConfig>"), extra);
    std::ofstream(config) << xml;
    manager = std::make_unique<CXPlugInManager>(config, -1);
  }
};

// The replay capture numbers its datagrams through their capture flags, which land in the flags word (a
// held fragment from number 65,536 on): this stage clears them, as a real capture never sets them.
class ClearReplayFlags final : public veltor::packetpipe::CPacketFilter {
 public:
  ClearReplayFlags() : CPacketFilter(parallel) {}
  const char* name() const override { return "CLEAR"; }
  veltor::packetpipe::CPipeContext* Process(veltor::packetpipe::CPipeContext& slab) override {
    for (size_t i = 0; i < slab.DatagramCount(); ++i) slab.DatagramAt(i)->ClearFlags(0x00FFFE00);
    return &slab;
  }
};

}  // namespace veltor::bench
