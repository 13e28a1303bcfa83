/*
 * Locates the IPv4 and transport headers in a captured frame and keeps in the datagram what
 * several stages need: header offsets, flow key and flow hash. An offset of 0, an empty key or a
 * clear flag means not worked out yet, and the first caller fills it in. FindTCPFrame comes first,
 * since TCPFlowKey reads the frame it found. These stores take no lock, so one thread at a time
 * may work on a datagram.
 */
#include "engine/reassembly/FlowFrames.h"

#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <mutex>
#include <set>
#include <string>

#include "engine/messaging/PMSBuilders.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorHash.h"

namespace veltor::packetpipe {

namespace {
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

bool FindFlowFrame(const CXDatagram& d, uint8_t protocol, uint32_t transportBytes, FlowFrame& out) {
  // With the allowance flag, 60 captured bytes of a 64-byte frame pass; without it they count as
  // cut short.
  if (d.m_captureLength != d.m_wireLength &&
      !((d.Flags() & CXDatagram::kFcsAllowance) && d.m_wireLength == d.m_captureLength + 4))
    return false;
  const unsigned char* f = d.m_packet;
  const uint32_t cap = d.m_captureLength;
  if (f == nullptr) return false;
  uint32_t at;
  const uint16_t link = d.LinkType();
  if (link == 12 || link == 101) {
    at = 0;
  } else if (link == 113) {
    if (cap < 16 || Be16(f + 14) != 0x0800) return false;
    at = 16;
  } else {
    if (cap < 14) return false;
    const uint16_t type = Be16(f + 12);
    if (type == 0x0800) {
      at = 14;
    } else if (type == 0x8100) {
      // Each tag adds 4 bytes: the type moves from 12 to 16 and then 20, the IPv4 header from 14
      // to 18 and then 22.
      if (cap < 18) return false;
      if (Be16(f + 16) == 0x0800) {
        at = 18;
      } else if (Be16(f + 16) == 0x8100 && cap >= 22 && Be16(f + 20) == 0x0800) {
        at = 22;
      } else {
        return false;
      }
    } else if (type == 0x8847) {
      // Zero means no bottom entry found. If the second entry has the bottom bit (byte 20), IPv4
      // starts at 22.
      at = 0;
      for (uint32_t label = 0; label < 4 && 14 + 4 * label + 4 <= cap; ++label)
        if (f[14 + 4 * label + 2] & 0x01) {
          at = 14 + 4 * (label + 1);
          break;
        }
      if (at == 0) return false;
    } else {
      return false;
    }
  }
  if (cap < at + 20) return false;
  const unsigned char* ip = f + at;
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24.
  const uint32_t ihl = (ip[0] & 0x0F) * 4u;
  if (ip[9] != protocol || ihl < 20 || cap < at + ihl + transportBytes) return false;
  out.ip = const_cast<unsigned char*>(ip);
  out.transport = const_cast<unsigned char*>(ip + ihl);
  out.ipLength = Be16(ip + 2);
  return true;
}

bool FindTCPFrame(CXDatagram& d, FlowFrame& out) {
  if (d.m_tcpAt == CXDatagram::kNoTCPFrame) return false;
  // Zero can't be a real TCP offset, because at least 20 bytes of IPv4 header precede it.
  if (d.m_tcpAt != 0) {
    out.ip = d.m_packet + d.m_ipAt;
    out.transport = d.m_packet + d.m_tcpAt;
    out.ipLength = Be16(out.ip + 2);
    return true;
  }
  if (!FindFlowFrame(d, 6, 20, out)) {
    d.m_tcpAt = CXDatagram::kNoTCPFrame;
    return false;
  }
  // Headers that far in (no link header is that long) are found again by each stage.
  if (out.transport - d.m_packet >= CXDatagram::kNoTCPFrame) return true;
  d.m_ipAt = static_cast<uint16_t>(out.ip - d.m_packet);
  d.m_tcpAt = static_cast<uint16_t>(out.transport - d.m_packet);
  return true;
}

// The key is written straight into the datagram's buffer, so the sizes must match.
static_assert(CXDatagram::kFlowKeyBytes == kSessionKeyIP4Size);

const char* TCPFlowKey(CXDatagram& d, const FlowFrame& frame) {
  if (d.m_flowKey[0] == '\0')
    MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(frame.ip),
                                reinterpret_cast<const tcphdr*>(frame.transport), d.m_flowKey);
  return d.m_flowKey;
}

const char* LastingStageName(const char* name) {
  static std::mutex mutex;
  static std::set<std::string>* names = new std::set<std::string>;  // never freed: slabs may look late
  std::lock_guard lock(mutex);
  // Set nodes never move, so the pointer survives later inserts.
  return names->insert(name).first->c_str();
}

timeval DatagramTime(const CXDatagram* d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d->m_seconds);
  tv.tv_usec = static_cast<suseconds_t>(d->m_microseconds);
  return tv;
}

void Append(CXDatagram* d, PMS_BASE* record) {
  if (record != nullptr) d->Records().push_back(record);
}

CXDatagram* EndOfInputCarrier(CPipeContext& slab, uint64_t seconds) {
  if (slab.DatagramCount() != 0) return slab.DatagramAt(slab.DatagramCount() - 1);
  CXDatagram* carrier = slab.NewDatagram();
  if (carrier != nullptr) {
    carrier->m_seconds = seconds;
    slab.PushDatagram(carrier);
  }
  return carrier;
}

uint32_t DatagramFlowHash(CXDatagram& d, const char* key, size_t length) {
  // A flag marks presence because 0 is a possible hash. Once it is set, `key` is ignored.
  if (!(d.Flags() & CXDatagram::kFlowHashPresent)) {
    d.m_flowHash = veltor::MurmurHash2(key, length, veltor::kKeyHashSeed);
    d.SetFlags(static_cast<int>(CXDatagram::kFlowHashPresent));
  }
  return d.m_flowHash;
}

}  // namespace veltor::packetpipe
