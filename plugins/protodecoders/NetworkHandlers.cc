/*
 * Turns one network or transport layer per call into a parse result: the length of its header and
 * how the walk goes on. Each parse checks the bytes it needs first and fails before putting
 * anything into the context; the disposition then says whether the next protocol is named
 * outright, looked up by number or port pair, or absent. The only setting that steers a parse is
 * the access-point switch of TCP and UDP, read when the site is attached.
 */
#include "plugins/protodecoders/NetworkHandlers.h"

#include <algorithm>

#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// kIPAP below repeats the entry count by hand, so both change together. CPIIP::GenerateParse names
// TCP and UDP itself; its lookup serves the other protocol numbers, such as 1 and 41.
const ACCPT_T kIPClients[] = {
    {0, 1, &UPID_ICMP},
    {0, 6, &UPID_TCP},
    {0, 17, &UPID_UDP},
    {0, 41, &UPID_IPV6},
};
const ACCPT_T kIP6Clients[] = {
    {0, 6, &UPID_TCP}, {0, 17, &UPID_UDP}, {0, 46, &UPID_RSVP}, {0, 58, &UPID_ICMPV6}, {0, 89, &UPID_OSPF},
};

// AttachSite of TCP and UDP: the access-point switch from their policy file.
long AttachPortHandler(CSiteRef& kept, IVeltorContainer* site, const IID& clsid, const char* file,
                       const HandlerIdentity& id, bool* accessPoints) {
  const std::string subject = id.protocolName;
  // Kept first because the log calls go through it. If the policy file then fails, the site stays
  // kept and *accessPoints is left as it was.
  kept.Keep(site);
  kept.Log(kLogDebug, id.attached);
  CPolicyFile policy;
  if (policy.Open(site, clsid, file, ("Error preparing plugin configuration file for " + subject).c_str()) != KOVA_S_OK)
    return KOVA_E_FAIL;
  *accessPoints = GetBoolProperty(policy.Policy(), "EnableAccessPoints", true);
  if (!*accessPoints) kept.Log(kLogInfo, subject + " Protocol Handler EnableAccessPoints=false ");
  return KOVA_S_OK;
}

// The smaller port goes first so that both directions of a conversation look up the same pair:
// 51000 to 443 and 443 to 51000 both give (443, 51000).
void SetPortPair(IVeltorParseContext* context, const unsigned char* p) {
  const uint16_t source = Read16(p);
  const uint16_t destination = Read16(p + 2);
  context->SetAPValuePair(std::min(source, destination), std::max(source, destination));
}

// Length of the GTP-U header at `at`: 8 bytes, 4 more when the E, S or PN flag is set, and the extension
// headers the E flag chains on. 0 when any of it lies past the layer.
int GTPUHeaderLength(const unsigned char* p, int length, int at) {
  if (at + 8 > length) return 0;
  const uint8_t flags = p[at];
  int end = at + 8;
  if ((flags & 0x07) == 0) return end - at;
  if (end + 4 > length) return 0;
  // The last of the four optional bytes names the first extension header, but it counts only when
  // the E flag (0x04) is set.
  uint8_t nextExtension = (flags & 0x04) ? p[end + 3] : 0;
  end += 4;
  while (nextExtension != 0) {
    if (end + 1 > length) return 0;
    // An extension header begins with its length in units of four bytes and ends with the type of
    // the next one. With a start of 28 and flags 0x34 the optional bytes end at 40; a length byte
    // of 1 moves the end to 44, and a closing type of 0 gives a result of 16.
    const int size = 4 * p[end];
    // A size of 0 would leave the end where it is and loop forever, so each pass must move forward
    // inside the layer.
    if (size == 0 || end + size > length) return 0;
    nextExtension = p[end + size - 1];
    end += size;
  }
  return end - at;
}

}  // namespace

const APHostTable kIPAP = {&UPID_IP, 0, 255, "Protocol", kIPClients, 4};
const APHostTable kIP6AP = {&UPID_IPV6, 0, 255, "Next Header", kIP6Clients, 5};
const APHostTable kTCPAP = {&UPID_TCP, 0, 0xFFFF, "Port Number", nullptr, 0};
const APHostTable kUDPAP = {&UPID_UDP, 0, 0xFFFF, "Port Number", nullptr, 0};

const HandlerIdentity kIPId = {&UPID_IP, "IP", "IP Protocol Handler",
                               "Capable of dissection and handoff of the IP protocol",
                               "Attached site to IP Protocol Plugin"};
const HandlerIdentity kIP6Id = {&UPID_IPV6, "IPv6", "IPv6 Protocol Handler",
                                "Capable of dissection and handoff of the IPv6 protocol",
                                "Attached site to IP6 Protocol Plugin"};
const HandlerIdentity kICMPId = {&UPID_ICMP, "ICMP", "ICMP Protocol Handler",
                                 "Allows counter to attach to ICMP protocol", "Attached site to ICMP Protocol Plugin"};
const HandlerIdentity kTCPId = {&UPID_TCP, "TCP", "TCP Protocol Handler",
                                "Capable of dissection and handoff of the TCP protocol)",
                                "Attached site to TCP Protocol Plugin"};
const HandlerIdentity kUDPId = {&UPID_UDP, "UDP", "UDP Protocol Handler",
                                "Capable of dissection and handoff of the UDP protocol",
                                "Attached site to UDP Protocol Plugin"};
const HandlerIdentity kIPGTPUId = {&UPID_IPGTPU, "IP-GTPU", "IP+GTPU Protocol Handler",
                                   "IP+GTPU protocol handoff to access point",
                                   "Attached site to IPGTPU  Protocol Plugin"};

// IPv4

long CPIIP::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 20, &p, &length)) return KOVA_E_FAIL;
  const int header = 4 * (p[0] & 0x0F);
  if (header < 20) return KOVA_E_FAIL;  // malformed: the fixed header alone is 20 bytes
  const int total = Read16(p + 2);
  // Bytes past the datagram's own total length are link padding: a 40-byte packet in a 46-byte
  // Ethernet payload leaves a trailer of 6.
  if (length > total) context->SetTrailer(UPID_ETHERNET_PAD, static_cast<unsigned int>(length - total));
  context->SetHeaderLength(header);
  const uint8_t protocol = p[9];
  // TCP and UDP skip the access-point lookup. The disposition chosen here is provisional, and the
  // fragment test has to stay after it to override both branches: an offset field of 185 means
  // data from byte 1480 on, where there are no ports to read.
  if (protocol == 17 || protocol == 6) {
    context->SetNextProtocol(protocol == 17 ? UPID_UDP : UPID_TCP);
    *disposition = DC_NEXT_PROTOCOL;
  } else {
    context->SetAPValue(protocol);
    *disposition = DC_LOOKUP_AP;
  }
  // Only the first fragment carries the upper layer's header.
  if ((Read16(p + 6) & 0x1FFF) != 0) *disposition = DC_LAST_LAYER;
  return KOVA_S_OK;
}

// IPv6

long CPIIP6::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 40, &p, &length)) return KOVA_E_FAIL;
  int header = 40;
  // The header length goes in as the fixed 40 bytes and comes back including the extension headers
  // walked, so it matches the protocol returned. TCP and UDP go through the lookup here, unlike in
  // IPv4.
  const uint8_t next = IP6UpperLayer(p, length, &header);
  context->SetHeaderLength(header);
  context->SetAPValue(next);
  *disposition = DC_LOOKUP_AP;
  return KOVA_S_OK;
}

// ICMP

long CPIICMP::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 4, &p, &length)) return KOVA_E_FAIL;
  // The whole layer is claimed as header, which leaves nothing for a further layer.
  context->SetHeaderLength(length);
  *disposition = DC_LAST_LAYER;
  return KOVA_S_OK;
}

// TCP

long CPITCP::AttachSite(IVeltorContainer* site) {
  return AttachPortHandler(m_site, site, CLSID_PI_TCP, "ProtHandlerTCP.xml", kTCPId, &m_accessPoints);
}

long CPITCP::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 20, &p, &length)) return KOVA_E_INVALIDARG;
  // The high nibble counts 32-bit words: 5 gives 20 bytes, 8 gives 32.
  context->SetHeaderLength(4 * (p[12] >> 4));
  if (m_accessPoints) {
    SetPortPair(context, p);
    *disposition = DC_LOOKUP_AP_PAIR;
  } else {
    *disposition = DC_LAST_LAYER;
  }
  return KOVA_S_OK;
}

// UDP

long CPIUDP::AttachSite(IVeltorContainer* site) {
  return AttachPortHandler(m_site, site, CLSID_PI_UDP, "ProtHandlerUDP.xml", kUDPId, &m_accessPoints);
}

long CPIUDP::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 8, &p, &length)) return KOVA_E_INVALIDARG;
  context->SetHeaderLength(8);
  if (m_accessPoints) {
    SetPortPair(context, p);
    *disposition = DC_LOOKUP_AP_PAIR;
    return KOVA_S_OK;
  }
  // With access points off, DNS and GTP-C are still recognised by the lower port, so 40000 to 53
  // and its reply both go to DNS. TCP has no such fallback.
  const uint16_t lower = std::min(Read16(p), Read16(p + 2));
  if (lower == 53 || lower == 2123) {
    context->SetNextProtocol(lower == 53 ? UPID_DNS : UPID_GTPC);
    *disposition = DC_NEXT_PROTOCOL;
  } else {
    *disposition = DC_LAST_LAYER;
  }
  return KOVA_S_OK;
}

// IP + GTP-U

// The layer is the outer IPv4 header, the UDP header and the GTP-U header; the inner packet follows.
long CPIIPGTPU::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 40, &p, &length)) return KOVA_E_FAIL;
  const int outer = 4 * (p[0] & 0x0F);
  if (outer < 20) return KOVA_E_FAIL;
  const int gtp = GTPUHeaderLength(p, length, outer + 8);
  if (gtp == 0) return KOVA_E_FAIL;
  // One length spans all three headers, so that the next layer starts at the inner packet: 20 + 8
  // + 8 = 36 bytes in the plain case.
  context->SetHeaderLength(outer + 8 + gtp);
  context->SetNextProtocol(UPID_IP);
  *disposition = DC_NEXT_PROTOCOL;
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
