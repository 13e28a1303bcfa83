#pragma once
// sFlow datagrams written from the published v5 format (XDR: big-endian 32-bit words, opaque data padded to
// four bytes), and the sampled Ethernet frames they carry.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltor::plugins::test {

using SFBytes = std::vector<unsigned char>;

class Xdr {
 public:
  Xdr& u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
    return *this;
  }
  Xdr& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  // Opaque bytes without a length, padded.
  Xdr& raw(const SFBytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  Xdr& text(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(SFBytes(s.begin(), s.end())); }
  Xdr& ip4(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    const auto* p = reinterpret_cast<const unsigned char*>(&a.s_addr);
    return raw(SFBytes(p, p + 4));
  }
  Xdr& address4(const char* dotted) { return u32(1).ip4(dotted); }
  // A tag, then the body's length and the body.
  Xdr& tagged(uint32_t tag, const Xdr& body, int lengthDelta = 0) {
    u32(tag).u32(static_cast<uint32_t>(static_cast<int>(body.b.size()) + lengthDelta));
    b.insert(b.end(), body.b.begin(), body.b.end());
    return *this;
  }
  SFBytes b;
};

// An Ethernet frame of IPv4 TCP or UDP: `vlan` above 0 adds an 802.1Q tag; `snap` makes it 802.3 with SNAP.
struct FrameSpec {
  const char* src = "10.0.0.5";
  const char* dst = "10.0.0.9";
  uint8_t protocol = 6;
  uint16_t srcPort = 40000, dstPort = 443;
  uint8_t flags = 0x10;
  int vlan = 0;
  bool snap = false;
  uint16_t fragmentOffset = 0;
  unsigned char srcMac[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  unsigned char dstMac[6] = {0x00, 0x0C, 0x29, 0x01, 0x02, 0x03};
};

inline SFBytes EthernetFrame(const FrameSpec& f) {
  SFBytes e(f.dstMac, f.dstMac + 6);
  e.insert(e.end(), f.srcMac, f.srcMac + 6);
  const bool tcp = f.protocol == 6;
  SFBytes ip(20 + (tcp ? 20 : 8), 0);
  ip[0] = 0x45;
  const uint16_t total = static_cast<uint16_t>(ip.size());
  ip[2] = total >> 8;
  ip[3] = total & 0xFF;
  ip[6] = (f.fragmentOffset >> 8) & 0x1F;
  ip[7] = f.fragmentOffset & 0xFF;
  ip[8] = 64;
  ip[9] = f.protocol;
  inet_pton(AF_INET, f.src, &ip[12]);
  inet_pton(AF_INET, f.dst, &ip[16]);
  ip[20] = f.srcPort >> 8;
  ip[21] = f.srcPort & 0xFF;
  ip[22] = f.dstPort >> 8;
  ip[23] = f.dstPort & 0xFF;
  if (tcp) {
    ip[32] = 0x50;
    ip[33] = f.flags;
  } else {
    ip[25] = 8;
  }
  if (f.vlan > 0) e.insert(e.end(), {0x81, 0x00, static_cast<unsigned char>(f.vlan >> 8), static_cast<unsigned char>(f.vlan)});
  if (f.snap) {
    const uint16_t length = static_cast<uint16_t>(8 + ip.size());
    e.insert(e.end(), {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 0xAA, 0xAA, 0x03,
                       0, 0, 0, 0x08, 0x00});
  } else {
    e.insert(e.end(), {0x08, 0x00});
  }
  e.insert(e.end(), ip.begin(), ip.end());
  return e;
}

// A sampled-header flow record (tag 1) of `header` standing for a frame of `frameLength` bytes.
inline Xdr SampledHeader(const SFBytes& header, uint32_t frameLength, uint32_t protocol = 1) {
  Xdr r;
  r.u32(protocol).u32(frameLength).u32(0).u32(static_cast<uint32_t>(header.size())).raw(header);
  return r;
}

// A v5 flow sample body: compact or expanded, with its records.
inline Xdr FlowSample(uint32_t sequence, uint32_t rate, uint32_t input, uint32_t output, const std::vector<std::pair<uint32_t, Xdr>>& records,
                      bool expanded = false) {
  Xdr s;
  s.u32(sequence);
  if (expanded)
    s.u32(0).u32(input);
  else
    s.u32(input);
  s.u32(rate).u32(rate * sequence).u32(0);
  if (expanded)
    s.u32(0).u32(input).u32(0).u32(output);
  else
    s.u32(input).u32(output);
  s.u32(static_cast<uint32_t>(records.size()));
  for (const auto& [tag, body] : records) s.tagged(tag, body);
  return s;
}

// A v5 counters sample of one generic interface block.
inline Xdr CountersSample(uint32_t sequence, uint32_t ifIndex) {
  Xdr generic;
  generic.u32(ifIndex).u32(6).u64(1000000000).u32(1).u32(3).u64(123456).u32(10).u32(1).u32(1).u32(0).u32(0).u32(0)
      .u64(654321).u32(20).u32(2).u32(2).u32(0).u32(0).u32(0);
  Xdr s;
  s.u32(sequence).u32(ifIndex).u32(1).tagged(1, generic);
  return s;
}

// A v5 datagram of the samples (tag and body); `announced` differs from their count when given.
inline SFBytes SFlowV5(const std::vector<std::pair<uint32_t, Xdr>>& samples, const char* agent = "192.0.2.1",
                       int announced = -1, uint32_t sequence = 1) {
  Xdr d;
  d.u32(5).address4(agent).u32(0).u32(sequence).u32(360000);
  d.u32(static_cast<uint32_t>(announced < 0 ? samples.size() : announced));
  for (const auto& [tag, body] : samples) d.tagged(tag, body);
  return d.b;
}

}  // namespace veltor::plugins::test
