/*
 * Holds one captured frame together with the protocol layers found in it. Parse picks the base
 * protocol from the link type, Walk lets each protocol's handler measure its header and select the
 * next protocol, and CountLayers feeds the resulting layers to the meters. The layers point into
 * the packet buffer, owned or borrowed, so they are usable only until it is released or replaced.
 * GetFlowTuple reads the raw bytes and needs no Parse, whereas GetFlowKey works from the layers.
 */
#include "engine/pluginhost/Datagram.h"

#include <byteswap.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/FlowKeys.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/ScalableMemory.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/RingStatus.h"
#include "sdk/VeltorIds.h"

namespace {

constexpr char kZeroKey[] = "00A:00.00.00.00:p-0000_00.00.00.00:p-0000";
// {393B5EBC-AB41-4387-8F31-8077DB917336}: the aggregate group of raw-IP links.
constexpr GUID kTotalsGroup = {0x393B5EBC, 0xAB41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};

// Combines network byte order by hand, so neither alignment nor the machine's own order matters:
// bytes 08 00 give 0x0800.
uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would
// overflow when moved up by 24.
uint32_t Read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Raw IP: DLT_RAW as Linux numbers it, and LINKTYPE_RAW as capture files store it.
bool IsRawIP(uint16_t linkType) { return linkType == 12 || linkType == 101; }

// BSD loopback: a 4-byte address family in the writer's byte order, then the IP packet.
constexpr uint16_t kLinkNull = 0;
constexpr uint32_t kLoopbackHeader = 4;
constexpr uint32_t kFamilyIPv4 = 2;

// The loopback header's family (2, or 24, 28 or 30 for IPv6 as the BSDs number it); 0 for none of them.
uint32_t LoopbackFamily(const unsigned char* p, uint32_t n) {
  if (p == nullptr || n < kLoopbackHeader) return 0;
  uint32_t family;
  std::memcpy(&family, p, sizeof family);
  // The known families all fit in one byte, so a larger number means the writer had the other byte
  // order: 2 read as 0x02000000 swaps back to 2.
  if (family > 0xFF) family = bswap_32(family);
  return family == kFamilyIPv4 || family == 24 || family == 28 || family == 30 ? family : 0;
}

}  // namespace

long CDProtData::QueryInterface(const IID&, void** out) {
  if (!out) return KOVA_E_POINTER;
  *out = static_cast<IVeltorProtData*>(this);
  return KOVA_S_OK;
}

long CDProtData::GetBuffer(unsigned char** data, int* length) {
  if (!data || !length) return KOVA_E_POINTER;
  *data = m_data;
  *length = static_cast<int>(m_length);
  return KOVA_S_OK;
}

// Layers lie side by side in the datagram's array, so the parent is the element just before this
// one. The first layer has none and yields a null buffer of length 0, still with success.
long CDProtData::GetParentBuffer(unsigned char** data, int* length) {
  if (!data || !length) return KOVA_E_POINTER;
  *data = nullptr;
  *length = 0;
  if (!m_datagram || this == &m_datagram->Layer(0)) return KOVA_S_OK;
  const CDProtData& parent = this[-1];
  *data = parent.m_data;
  *length = static_cast<int>(parent.m_length);
  return KOVA_S_OK;
}

long CDProtData::GetDatagram(IVeltorDatagram** datagram) {
  if (!datagram) return KOVA_E_POINTER;
  *datagram = nullptr;
  if (!m_datagram) return KOVA_E_FAIL;
  return m_datagram->QueryInterface(IID_IVeltorDatagram, reinterpret_cast<void**>(datagram));
}

// Counted from the start of the packet: an IPv4 layer behind a 14-byte Ethernet header reports 14.
// Without a datagram or data it reports 0.
long CDProtData::GetOffset(int* offset) {
  if (!offset) return KOVA_E_POINTER;
  *offset = m_datagram && m_data ? static_cast<int>(m_data - m_datagram->m_packet) : 0;
  return KOVA_S_OK;
}

long CDProtData::GetWireLength(int* length) {
  if (!length) return KOVA_E_POINTER;
  *length = m_datagram ? static_cast<int>(m_datagram->m_wireLength) : 0;
  return KOVA_S_OK;
}

long CDProtData::GetProtocolID(IID* protocol) {
  if (!protocol) return KOVA_E_POINTER;
  *protocol = m_protocol;
  return KOVA_S_OK;
}

// Works from the wire length, so bytes cut off by the capture are included: a 1514-byte frame with
// a 20-byte layer at offset 14 has 1480 left.
long CDProtData::GetTrailingBytes(int* count) {
  if (!count) return KOVA_E_POINTER;
  int offset = 0;
  GetOffset(&offset);
  // Signed 64-bit arithmetic lets a layer that ends past the wire length come out negative, to be
  // clamped to 0, instead of wrapping.
  const int64_t rest = static_cast<int64_t>(m_datagram ? m_datagram->m_wireLength : 0) - m_length - offset;
  *count = static_cast<int>(std::max<int64_t>(rest, 0));
  return KOVA_S_OK;
}

// A null packet forces the capture length to 0, whatever the header says. Link type and adapter
// index keep only their low byte: adapter 257 is stored as 1.
CXDatagram::CXDatagram(int linkType, int adapterIndex, uint32_t captureFlags, const pcap_pkthdr& header,
                       unsigned char* packet, const CActiveGuidTable* activeGuids)
    : m_seconds(static_cast<uint64_t>(header.ts.tv_sec)),
      m_microseconds(static_cast<uint64_t>(header.ts.tv_usec)),
      m_captureLength(packet ? header.caplen : 0),
      m_wireLength(header.len),
      m_linkType(static_cast<uint16_t>(linkType & 0xFF)),
      m_adapterIndex(static_cast<uint16_t>(adapterIndex & 0xFF)),
      m_captureFlags(captureFlags),
      m_packet(packet),
      m_flags(captureFlags | 0x10000101),
      m_meters(activeGuids) {}

// Only addresses inside the block are formed, so it can still be raw memory. The layer array
// between head and tail is left out, as Walk constructs a slot only on reaching it.
void CXDatagram::PrefetchConstruction(const unsigned char* block) {
  // The accumulator's counts and its slot map of the blocks taken, which its constructor fills.
  constexpr size_t kAccumulatorHead = 192;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr size_t kHeadEnd = offsetof(CXDatagram, m_layers);
  // Rounded down to a multiple of 64, the stride of the loops: an offset of 1000 starts at 960.
  constexpr size_t kTailBegin = offsetof(CXDatagram, m_layerCount) & ~size_t{63};
  constexpr size_t kTailEnd = offsetof(CXDatagram, m_meters) + kAccumulatorHead;
#pragma GCC diagnostic pop
  for (size_t at = 0; at < kHeadEnd; at += 64) __builtin_prefetch(block + at, 1, 3);
  for (size_t at = kTailBegin; at < kTailEnd; at += 64) __builtin_prefetch(block + at, 1, 3);
}

CXDatagram::CXDatagram(const CActiveGuidTable* activeGuids) : m_flags(0x10004101), m_meters(activeGuids) {}

CXDatagram::~CXDatagram() { ReleaseResources(); }

// May run more than once: the pointers are cleared after release and the record list is emptied,
// so the destructor has nothing left to release after an explicit call.
void CXDatagram::ReleaseResources() {
  if (m_flags & kOwnsPacket) {
    scalable_free(m_packet);
    m_packet = nullptr;
  }
  if (m_ringFrame) {
    // The kernel refills the slot once it reads the release value: every use of the slot's packets, on
    // whichever worker, comes before the store.
    if (veltor::packetpipe::LoadStatus(m_ringFrame) != m_ringRelease)
      veltor::packetpipe::StoreStatus(m_ringFrame, m_ringRelease);
    m_ringFrame = nullptr;
  }
  FreeRecords();
}

// The packet lies in the ring slot, so ownership is dropped to keep scalable_free away from it.
// ReleaseResources later stores releaseValue, which must follow the last read of the packet.
void CXDatagram::BorrowRingFrame(volatile uint32_t* status, uint32_t releaseValue) {
  m_flags &= ~kOwnsPacket;
  m_ringFrame = status;
  m_ringRelease = releaseValue;
}

// Emptying the list after the loop matters because both SetPacket and ReleaseResources come here,
// and a record may be freed only once.
void CXDatagram::FreeRecords() {
  // Records come from the pipeline-record builders, whose memory only FreePMS may release.
  for (void* record : m_records) FreePMS(static_cast<PMS_BASE*>(record));
  m_records.clear();
}

void CXDatagram::DumpPacket() const {
  if (m_packet) HexDump(m_packet, m_captureLength);
}

long CXDatagram::QueryInterface(const IID&, void** out) {
  if (!out) return KOVA_E_POINTER;
  *out = static_cast<IVeltorDatagram*>(this);
  return KOVA_S_OK;
}

long CXDatagram::GetTimestamp(unsigned int* seconds, unsigned int* microseconds) {
  if (!seconds || !microseconds) return KOVA_E_POINTER;
  *seconds = static_cast<unsigned int>(m_seconds);
  *microseconds = static_cast<unsigned int>(m_microseconds);
  return KOVA_S_OK;
}

long CXDatagram::GetPacket(unsigned char** data, unsigned int* captureLength) {
  if (!data || !captureLength) return KOVA_E_POINTER;
  *data = m_packet;
  *captureLength = m_captureLength;
  return KOVA_S_OK;
}

long CXDatagram::GetWireLength(unsigned int* length) {
  if (!length) return KOVA_E_POINTER;
  *length = m_wireLength;
  return KOVA_S_OK;
}

long CXDatagram::GetCaptureLength(unsigned int* length) {
  if (!length) return KOVA_E_POINTER;
  *length = m_captureLength;
  return KOVA_S_OK;
}

long CXDatagram::GetLayerCount(unsigned short* count) {
  if (!count) return KOVA_E_POINTER;
  *count = static_cast<unsigned short>(m_layerCount);
  return KOVA_S_OK;
}

// Searches from the outermost layer, so with IP inside IP the outer header is found. The Data1
// test spares the full comparison for layers that differ there.
CDProtData* CXDatagram::FindLayer(const IID& protocol) {
  for (int i = 0; i < m_layerCount; ++i)
    if (m_layers[i].m_protocol.Data1 == protocol.Data1 && IsEqualIID(m_layers[i].m_protocol, protocol))
      return &m_layers[i];
  return nullptr;
}

// An absent protocol is no error: the result is success with a null layer, so the caller must test
// the pointer.
long CXDatagram::GetLayer(const IID& protocol, IVeltorProtData** layer) {
  if (!layer) return KOVA_E_POINTER;
  *layer = nullptr;
  if (CDProtData* found = FindLayer(protocol))
    found->QueryInterface(IID_IVeltorProtData, reinterpret_cast<void**>(layer));
  return KOVA_S_OK;
}

long CXDatagram::GetAdapterIndex(unsigned int* index) {
  if (!index) return KOVA_E_POINTER;
  *index = m_adapterIndex;
  return KOVA_S_OK;
}

long CXDatagram::GetLayerAt(int index, IVeltorProtData** layer) {
  if (!layer) return KOVA_E_POINTER;
  *layer = nullptr;
  if (index < 0 || index >= m_layerCount) return KOVA_E_FAIL;
  return m_layers[index].QueryInterface(IID_IVeltorProtData, reinterpret_cast<void**>(layer));
}

// After a walk the length is the header length the layer's handler reported, cut to the captured
// bytes, or everything from there on if it reported none.
long CXDatagram::GetLayerData(const IID& protocol, unsigned char** data, int* length) {
  if (!data || !length) return KOVA_E_POINTER;
  *data = nullptr;
  *length = 0;
  if (const CDProtData* found = FindLayer(protocol)) {
    *data = found->m_data;
    *length = static_cast<int>(found->m_length);
  }
  return KOVA_S_OK;
}

long CXDatagram::SetTimestamp(unsigned int seconds, unsigned int microseconds) {
  m_seconds = seconds;
  m_microseconds = microseconds;
  return KOVA_S_OK;
}

long CXDatagram::SetFlags(int bits) {
  m_flags |= static_cast<uint32_t>(bits);
  return KOVA_S_OK;
}

long CXDatagram::ClearFlags(int bits) {
  m_flags &= ~static_cast<uint32_t>(bits);
  return KOVA_S_OK;
}

// Everything that can fail comes before the first change, so an error leaves the datagram as it
// was. The layers are not rebuilt here; it takes a new Parse to point them into the copy.
long CXDatagram::SetPacket(const unsigned char* data, unsigned int length) {
  if (!data && length) return KOVA_E_POINTER;
  // An empty packet still gets one byte, so that null means only that the allocation failed.
  unsigned char* copy = static_cast<unsigned char*>(scalable_malloc(length ? length : 1));
  if (!copy) return KOVA_E_FAIL;
  if (length) std::memcpy(copy, data, length);
  // The old buffer goes after the copy is made, which allows `data` to point into the current
  // packet.
  if (m_flags & kOwnsPacket) scalable_free(m_packet);
  FreeRecords();
  m_packet = copy;
  m_captureLength = m_wireLength = length;
  ForgetFlowFrame();
  m_flags |= kOwnsPacket;
  return KOVA_S_OK;
}

long CXDatagram::SetLinkType(unsigned short type) {
  m_linkType = type;
  ForgetFlowFrame();
  return KOVA_S_OK;
}

long CXDatagram::SetAdapterIndex(unsigned short index) {
  m_adapterIndex = index;
  return KOVA_S_OK;
}

long CXDatagram::SetWireLength(unsigned int length) {
  m_wireLength = length;
  ForgetFlowFrame();
  return KOVA_S_OK;
}

// Loopback frames carry their protocol family in the frame itself, so the base protocol is chosen
// here; for other link types the context supplies it.
long CXDatagram::Parse(CXPlugInContext* context) {
  if (!context) return KOVA_E_POINTER;
  if (m_linkType == kLinkNull) {
    // A frame of an unknown family gets no layers, as one too short for its header.
    const uint32_t family = LoopbackFamily(m_packet, m_captureLength);
    // With no known family the whole capture is passed as link header, so Walk has nothing to
    // parse: 60 captured bytes minus 60 gives success without layers.
    return Walk(family == kFamilyIPv4 ? UPID_IP : UPID_IPV6, context->m_protocolTables,
                family != 0 ? kLoopbackHeader : m_captureLength);
  }
  return Walk(context->GetBaseProtocol(m_linkType), context->m_protocolTables);
}

// Each round builds a layer over all remaining bytes, lets the handler read it, then cuts it to
// the reported header and moves on. A layer counts only once m_layerCount is raised, so one whose
// handler fails or gives an unknown disposition is not part of the result. Running out of bytes or
// handlers is a normal end.
long CXDatagram::Walk(const IID& baseProtocol, CProtocolTables& tables, uint32_t linkHeader) {
  CVeltorParseContextImpl& parse = tables.parseContext;
  parse.Reset(this);
  m_layerCount = 0;
  if (IsEqualIID(baseProtocol, GUID_NULL)) {
    VELTLOG(ERROR) << "[DATAGRAM] Cannot figure out base protocol for selected adapter";
    return KOVA_E_FAIL;
  }
  IID protocol = baseProtocol;
  unsigned char* position = m_packet ? m_packet + std::min(linkHeader, m_captureLength) : nullptr;
  uint32_t remaining = m_packet ? m_captureLength - std::min(linkHeader, m_captureLength) : 0;
  if (remaining == 0) return KOVA_S_OK;
  for (;;) {
    IVeltorProtHandler* handler = tables.HandlerOf(protocol);
    if (!handler) return KOVA_S_OK;
    // This also ends chains that use up no bytes, since a handler may report a header of 0 and
    // still select a next protocol.
    if (m_layerCount >= kMaxLayers) {
      VELTLOG(ERROR) << "[DATAGRAM] Protocol nested too deep";
      return KOVA_E_FAIL;
    }
    CDProtData& layer = *new (&m_layers[m_layerCount]) CDProtData;
    layer.m_protocol = protocol;
    layer.m_datagram = this;
    layer.m_length = remaining;
    layer.m_data = position;
    // A handler that returns success without a disposition ends the walk at its layer.
    DISPOSITION_CODE_T disposition = DC_LAST_LAYER;
    if (handler->GenerateParse(&layer, &disposition, &parse) != KOVA_S_OK) return KOVA_S_OK;
    const IID* next = nullptr;
    IID named{};
    switch (disposition) {
      case DC_NEXT_PROTOCOL:
        if (parse.GetNextProtocol(&named) == KOVA_S_OK) next = &named;
        break;
      case DC_LOOKUP_AP: {
        int value = 0;
        if (parse.GetAPValue(&value) == KOVA_S_OK)
          next = tables.accessPoints.Lookup(protocol, static_cast<uint32_t>(value));
        break;
      }
      case DC_LOOKUP_AP_PAIR: {
        int first = 0, second = 0;
        // The second value is tried only if the first selects no client: for the pair 50000 and 80
        // with only 80 bound, the second decides.
        if (parse.GetAPValuePair(&first, &second) == KOVA_S_OK) {
          next = tables.accessPoints.Lookup(protocol, static_cast<uint32_t>(first));
          if (!next) next = tables.accessPoints.Lookup(protocol, static_cast<uint32_t>(second));
        }
        break;
      }
      case DC_LAST_LAYER:
        break;
      default:
        return KOVA_S_OK;
    }
    // A header length beyond the captured bytes takes the rest and ends the walk there; a negative one is
    // taken as none.
    const int told = parse.HeaderLength();
    // With 1514 bytes left and a header of 14, the next layer starts 14 bytes on with 1500; with
    // 20 left, a reported 40 becomes 20 and the walk ends.
    const uint32_t header = told > 0 ? std::min(static_cast<uint32_t>(told), remaining) : 0;
    if (header) layer.m_length = header;
    ++m_layerCount;
    position += header;
    remaining -= header;
    if (remaining == 0 || !next) return KOVA_S_OK;
    // Copies the GUID, since `next` may point at `named`, which ends with this round.
    protocol = *next;
  }
}

long CXDatagram::Count(CXPlugInContext* context, IVeltorStatsEngine* engine) {
  if (!context) return KOVA_E_POINTER;
  return CountLayers(context->m_protocolTables, engine);
}

// Reads the layers the last walk left, outermost first, and passes over a protocol that has no
// meters.
long CXDatagram::CountLayers(const CProtocolTables& tables, IVeltorStatsEngine* engine) {
  if (!engine) return KOVA_E_POINTER;
  // Without a link layer no link-layer meter counts the frame into the totals, nor when its link layer could
  // not be decoded (a frame shorter than its header): a frame that cannot be decoded is still a frame. A
  // datagram a meter started (one per flow-export record) holds no frame: its meter counts the record's
  // packets itself.
  if ((IsRawIP(m_linkType) || m_linkType == kLinkNull || m_layerCount == 0) && m_wireLength > 0) {
    engine->UpdateCounterBytes(kTotalsGroup, "TOTALBW", 0);
    engine->UpdateCounter(kTotalsGroup, "TOTALBW", 1, 1);
  }
  for (int i = 0; i < m_layerCount; ++i) {
    const std::vector<IVeltorSimpleCounter*>* meters = tables.MetersOf(m_layers[i].m_protocol);
    if (!meters) continue;
    for (IVeltorSimpleCounter* meter : *meters) meter->Count(engine, &m_layers[i]);
  }
  return KOVA_S_OK;
}

// Ethernet 14, IPv4 20 and TCP 20 give 54. A layer whose handler reported no header length adds
// all the bytes it covers.
uint32_t CXDatagram::GetHeaderBytes() const {
  uint32_t sum = 0;
  for (int i = 0; i < m_layerCount; ++i) sum += m_layers[i].m_length;
  return sum;
}

// The buffer must have room for an IPv6 key even if the packet turns out to be IPv4; a smaller one
// gets an empty text, if it has any room, and KOVA_E_INVALIDARG. IPv4 is tried first, and an IPv6
// key needs a TCP or UDP layer.
long CXDatagram::GetFlowKey(char* key, int size) {
  if (!key) return KOVA_E_POINTER;
  if (size < static_cast<int>(kSessionKeyIP6Size)) {
    if (size > 0) key[0] = 0;
    return KOVA_E_INVALIDARG;
  }
  key[0] = 0;
  // A layer too short for the fields a builder reads is taken as absent.
  auto usable = [this](const IID& protocol, uint32_t need) -> CDProtData* {
    CDProtData* layer = FindLayer(protocol);
    return layer && layer->m_length >= need ? layer : nullptr;
  };
  CDProtData* ip = usable(UPID_IP, sizeof(iphdr));
  // Four bytes cover the source and destination ports, the first fields of both TCP and UDP
  // headers.
  CDProtData* tcp = usable(UPID_TCP, 4);
  CDProtData* udp = usable(UPID_UDP, 4);
  if (ip) {
    const auto* header = reinterpret_cast<const iphdr*>(ip->m_data);
    if (tcp) {
      MakeSessionKeyFromIP4Header(header, reinterpret_cast<const tcphdr*>(tcp->m_data), key);
    } else if (udp) {
      MakeSessionKeyFromIP4Header(header, reinterpret_cast<const udphdr*>(udp->m_data), key);
    } else {
      // Without a usable TCP or UDP layer the key is built from the protocol number (byte 9) and
      // the addresses (bytes 12 and 16), with 0 for both ports.
      MakeSessionKeyIP4(ip->m_data[9], Read32(ip->m_data + 12), 0, Read32(ip->m_data + 16), 0, key);
    }
    return KOVA_S_OK;
  }
  CDProtData* ip6 = usable(UPID_IPV6, sizeof(ip6_hdr));
  CDProtData* transport = udp ? udp : tcp;
  if (ip6 && transport) {
    MakeSessionKeyIP6(reinterpret_cast<const ip6_hdr*>(ip6->m_data), udp ? 17 : 6, Read16(transport->m_data),
                      Read16(transport->m_data + 2), key);
    return KOVA_S_OK;
  }
  // sizeof counts the terminating zero, so the key is a complete text even though the call fails.
  std::memcpy(key, kZeroKey, sizeof(kZeroKey));
  return KOVA_E_FAIL;
}

// The outputs are zeroed first and written again only after the last check, so a return in between
// leaves zeros. Only IPv4 carrying TCP or UDP gets past the checks.
void CXDatagram::GetFlowTuple(uint32_t* source, uint16_t* sourcePort, uint32_t* destination,
                              uint16_t* destinationPort) const {
  *source = *destination = 0;
  *sourcePort = *destinationPort = 0;
  const unsigned char* p = m_packet;
  const uint32_t n = p ? m_captureLength : 0;
  uint32_t at = 0;
  if (IsRawIP(m_linkType)) {
    at = 0;
  } else if (m_linkType == kLinkNull) {
    if (LoopbackFamily(p, n) != kFamilyIPv4) return;
    at = kLoopbackHeader;
  } else if (m_linkType == DLT_LINUX_SLL) {
    if (n < 16 || Read16(p + 14) != 0x0800) return;
    at = 16;
  } else {
    // The type sits at 12 without a tag and each VLAN tag moves it by 4: two tags put it at 20 and
    // the IP header at 22. A third tag ends the search.
    uint32_t type = 12;
    for (int tags = 0;; ++tags) {
      if (n < type + 2) return;
      const uint16_t ethertype = Read16(p + type);
      if (ethertype == 0x0800) break;
      if ((ethertype != 0x8100 && ethertype != 0x88A8) || tags == 2) return;
      type += 4;
    }
    at = type + 2;
  }
  if (n < at + 20) return;
  const unsigned char* ip = p + at;
  if (ip[9] != 6 && ip[9] != 17) return;
  // The low half of the first byte counts 32-bit words: 5 gives 20 bytes, so behind untagged
  // Ethernet the ports start at 34 and the capture must reach 38. A count below 5 is shorter than
  // the fixed header and is refused.
  const uint32_t ports = at + (ip[0] & 0x0F) * 4u;
  if ((ip[0] & 0x0F) < 5 || n < ports + 4) return;
  *source = Read32(ip + 12);
  *destination = Read32(ip + 16);
  *sourcePort = Read16(p + ports);
  *destinationPort = Read16(p + ports + 2);
}
