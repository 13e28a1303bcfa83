#pragma once
// The decoded v9 record and the sampling-rate table of the NetFlow meter, and their diagnosis prints to a
// stream (standard output in the meter).

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "plugins/flowdecoders/FlowHelpers.h"

namespace veltor::plugins {

// One decoded v9 or IPFIX data record; host order, zeroed before each record.
struct nf9_record {
  uint32_t exporter, srcaddr, dstaddr;
  uint16_t srcport, dstport;
  uint32_t input, output;
  uint64_t inPackets, outPackets, inBytes, outBytes;
  uint32_t first, last;
  uint64_t startMs, endMs;
  uint8_t tcpFlags, protocol, tos, direction;
  uint32_t srcAS, dstAS;
  unsigned char srcIPv6[16], dstIPv6[16];
  uint8_t ipVersion, srcMask, dstMask;
  uint32_t nextHop, bgpNextHop, enterprise;
  char appId[32], userName[64];
  unsigned char srcMAC[6], dstMAC[6];
  char ifName[128], ifDesc[128];
  uint32_t postNatSrc, postNatDst;
  uint16_t postNatSrcPort, postNatDstPort;
  uint8_t natEvent, endReason;
  uint16_t portRangeStart, portRangeCount, portRangeStep;
  uint32_t dstPrefix, srcPrefix;
  char httpHost[256];
  uint8_t present;
};
// Presence flags of `nf9_record::present`.
enum : uint8_t {
  kHasSrc = 1, kHasDst = 2, kHasSrcPort = 4, kHasDstPort = 8, kHasInput = 16, kHasOutput = 32, kHasIPv6 = 64
};

struct SamplingRate {
  int rate = 0;
  std::set<uint32_t> interfaces;
  long lastAttribute = 0;
  bool overrideNetflow = false;
};

// One line of right-aligned columns: exporter, protocol, direction, source address and port, destination
// address and port, input and output interface, input bytes and packets.
inline void PrintV9Record(FILE* out, const nf9_record& r) {
  // An IPv6 record is one whose ends came as IPv6 addresses only, as the meter decides it.
  const bool v6 = r.srcaddr == 0 && r.dstaddr == 0 && (r.present & kHasIPv6);
  char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
  if (v6) {
    inet_ntop(AF_INET6, r.srcIPv6, src, sizeof src);
    inet_ntop(AF_INET6, r.dstIPv6, dst, sizeof dst);
  } else {
    std::snprintf(src, sizeof src, "%s", DottedText(r.srcaddr).c_str());
    std::snprintf(dst, sizeof dst, "%s", DottedText(r.dstaddr).c_str());
  }
  const int width = v6 ? 40 : 18;
  std::fprintf(out, "%18s%4u%4u%*s%6u%*s%6u%12u%12u%14llu%14llu\n", DottedText(r.exporter).c_str(), r.protocol,
               r.direction, width, src, r.srcport, width, dst, r.dstport, r.input, r.output,
               static_cast<unsigned long long>(r.inBytes), static_cast<unsigned long long>(r.inPackets));
  std::fflush(out);
}

// The exporter as the table keys it, as an unsigned number, and its rate.
inline void PrintSamplingRates(FILE* out, const std::map<uint32_t, SamplingRate>& rates) {
  std::fprintf(out, "---- Sampling Rates -----\n");
  for (const auto& [exporter, entry] : rates)
    std::fprintf(out, " Router  %u   SamplingRate   %d\n", exporter, entry.rate);
  std::fflush(out);
}

}  // namespace veltor::plugins
