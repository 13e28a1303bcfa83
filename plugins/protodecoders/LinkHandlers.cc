#include "plugins/protodecoders/LinkHandlers.h"

#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

constexpr uint16_t kGTPUPort = 2152;
constexpr int kMaxVlanTags = 2;

// 802.1Q, and 802.1ad's provider tag.
bool IsVlanTag(uint16_t type) { return type == 0x8100 || type == 0x88A8; }

const ACCPT_T kEthernetClients[] = {
    {0, 0x0800, &UPID_IP},    {0, 0x8100, &UPID_8021Q}, {0, 0x86DD, &UPID_IPV6},
    {0, 0x8864, &UPID_PPPoE}, {0, 0x8863, &UPID_PPPoE},
};
const ACCPT_T kLinuxSLLClients[] = {
    {0, 0x0800, &UPID_IP},   {0, 0x0806, &UPID_ARP},   {0, 0x8035, &UPID_RARP},  {0, 0x8100, &UPID_8021Q},
    {0, 0x86DD, &UPID_IPV6}, {0, 0x8864, &UPID_PPPoE}, {0, 0x8863, &UPID_PPPoE}, {0, 0x880B, &UPID_PPP},
};
const ACCPT_T kPPPClients[] = {
    {0, 0x0021, &UPID_IP},  {0, 0x002F, &UPID_IP},   {0, 0xC021, &UPID_LCP},
    {0, 0x0031, &UPID_STP}, {0, 0x0057, &UPID_IPV6},
};

// Whether the IPv4 header at `ip` (inside a layer of `length` bytes from `layerStart`) carries UDP to the
// GTP-U port. Every byte read is checked against the layer, and a header shorter than 20 bytes is left to
// the IPv4 handler, which refuses it.
bool IsGTPU(const unsigned char* layerStart, int length, int ip) {
  if (ip + 20 > length || layerStart[ip + 9] != 17) return false;
  const int headerLength = 4 * (layerStart[ip] & 0x0F);
  if (headerLength < 20) return false;
  const int port = ip + headerLength + 2;
  if (port + 2 > length) return false;
  return Read16(layerStart + port) == kGTPUPort;
}

}  // namespace

const APHostTable kEthernetAP = {&UPID_ETHERNET2, 0, 0xFFFF, "Ethertype", kEthernetClients, 5};
const APHostTable kLinuxSLLAP = {&UPID_LINUX_SLL, 0, 0xFFFF, "Protocol", kLinuxSLLClients, 8};
const APHostTable kPPPAP = {&UPID_PPP, 0, 0xFFFF, "Protocol", kPPPClients, 5};

const HandlerIdentity kEthernetId = {&UPID_ETHERNET2, "Ethernet", "Ethernet Protocol Handler",
                                     "Capable of dissection and handoff of the Ethernet protocol",
                                     "Attached site to ETHERNET Protocol Plugin"};
const HandlerIdentity kLinuxSLLId = {&UPID_LINUX_SLL, "LinuxSLL", "Linux Cooked Capture Handler",
                                     "Handoff linux cooked capture packets",
                                     "Attached site to LINUXSLL Protocol Plugin"};
const HandlerIdentity kPPPId = {&UPID_PPP, "PPP", "PPP Protocol Handler", "PPP protocol handoff to access point",
                                "Attached site to PPP  Protocol Plugin"};
const HandlerIdentity kPPPoEId = {&UPID_PPPoE, "PPPoE", "PPPoE Protocol Handler",
                                  "Capable of dissection and handoff of the PPPoE protocol",
                                  "Attached site to PPPoE Protocol Plugin"};
const HandlerIdentity kMPLSId = {&UPID_MPLS, "MPLS", "MPLS Protocol Handler", "MPLS protocol handoff to access point",
                                 "Attached site to MPLS  Protocol Plugin"};

// Ethernet

long CPIEthernet::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_ETHERNET, "IPTunnelPolicy.xml", "Error preparing plugin configuration file for IP") !=
      KOVA_S_OK)
    return KOVA_E_FAIL;
  m_detunnelGTPU = GetBoolProperty(policy.Policy().child("TunnelPolicy"), "Detunnel3GPPGTPU", false);
  if (m_detunnelGTPU) m_site.Log(kLogInfo, "Network Layer will DETUNNEL GTP_U packets Detunnel3GPPGTPU=true");
  m_site.Log(kLogDebug, kEthernetId.attached);
  return KOVA_S_OK;
}

long CPIEthernet::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 14, &p, &length)) return KOVA_E_FAIL;
  context->SetHeaderLength(14);
  uint16_t type = Read16(p + 12);
  if (type == 0x0800) {
    // The GTP-U layer starts at the outer IPv4 header, so the header length stays 14.
    const bool divert = m_detunnelGTPU && length > 54 && IsGTPU(p, length, 14);
    context->SetNextProtocol(divert ? UPID_IPGTPU : UPID_IP);
    *disposition = DC_NEXT_PROTOCOL;
  } else if (IsVlanTag(type)) {
    // The tags are read here, up to a provider's outer tag over the customer's, and the layer hands on
    // what they carry.
    int header = 14;
    for (int tags = 0; tags < kMaxVlanTags && IsVlanTag(type); ++tags) {
      if (length < header + 4) return KOVA_E_FAIL;
      header += 4;
      type = Read16(p + header - 2);
    }
    context->SetHeaderLength(header);
    if (m_detunnelGTPU && type == 0x0800 && length > header + 40 && IsGTPU(p, length, header)) {
      context->SetNextProtocol(UPID_IPGTPU);
      *disposition = DC_NEXT_PROTOCOL;
      return KOVA_S_OK;
    }
    context->SetAPValue(type);
    *disposition = DC_LOOKUP_AP;
  } else if (type == 0x8847 || type == 0x8848) {
    context->SetNextProtocol(UPID_MPLS);
    *disposition = DC_NEXT_PROTOCOL;
  } else if (type <= 0x0600) {
    context->SetNextProtocol(UPID_LLC);
    *disposition = DC_NEXT_PROTOCOL;
  } else {
    context->SetAPValue(type);
    *disposition = DC_LOOKUP_AP;
  }
  return KOVA_S_OK;
}

// Linux cooked capture

long CPILinuxSLL::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 16, &p, &length)) return KOVA_E_FAIL;
  context->SetHeaderLength(16);
  context->SetAPValue(Read16(p + 14));
  *disposition = DC_LOOKUP_AP;
  return KOVA_S_OK;
}

// PPP

long CPIPPP::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 4, &p, &length)) return KOVA_E_FAIL;
  int header = 0;
  int protocol = 0;
  if (p[0] == 0xFF) {  // address and control fields present
    protocol = Read16(p + 2);
    header = 4;
  } else if ((p[0] & 0x80) || (p[0] & 0x01) == 0) {
    protocol = Read16(p);
    header = 2;
  } else {  // compressed protocol field
    protocol = p[0];
    header = 1;
  }
  context->SetHeaderLength(header);
  context->SetAPValue(protocol);
  *disposition = DC_LOOKUP_AP;
  return KOVA_S_OK;
}

// PPPoE

long CPIPPPoE::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 6, &p, &length)) return KOVA_E_INVALIDARG;
  if (p[1] != 0) {  // discovery: the whole packet is this layer
    context->SetHeaderLength(Read16(p + 4) + 6);
    *disposition = DC_LAST_LAYER;
  } else {
    context->SetHeaderLength(6);
    context->SetNextProtocol(UPID_PPP);
    *disposition = DC_NEXT_PROTOCOL;
  }
  return KOVA_S_OK;
}

// MPLS

long CPIMPLS::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) {
  unsigned char* p = nullptr;
  int length = 0;
  if (!LayerBytes(layer, 4, &p, &length)) return KOVA_E_FAIL;
  for (int entry = 0; entry + 4 <= length; entry += 4) {
    if (p[entry + 2] & 0x01) {  // bottom of stack
      context->SetNextProtocol(UPID_IP);
      context->SetHeaderLength(entry + 4);
      *disposition = DC_NEXT_PROTOCOL;
      return KOVA_S_OK;
    }
  }
  // No bottom of stack: the layer takes the rest of the packet, said outright so that a length an earlier
  // layer set in the context does not stand for this one.
  context->SetHeaderLength(length);
  *disposition = DC_LAST_LAYER;
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
