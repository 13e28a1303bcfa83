#pragma once
// Handlers of the link layer and the layers just above it: Ethernet II (with the 802.1Q tag, the MPLS and
// 802.3/LLC hand-off and the GTP-U divert), Linux cooked capture, PPP, PPPoE and the MPLS label stack. Each
// reads one layer per call and keeps nothing per packet.

#include "plugins/protodecoders/HandlerBase.h"

namespace veltor::plugins {

extern const APHostTable kEthernetAP, kLinuxSLLAP, kPPPAP;
extern const HandlerIdentity kEthernetId, kLinuxSLLId, kPPPId, kPPPoEId, kMPLSId;

// The interface maps of the handlers, with and without the access-point host, and their parse.
#define VELTOR_AP_HANDLER_MAP(cls, ap)                                  \
  BEGIN_KOVA_MAP(cls)                                                   \
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)                                   \
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)                              \
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<ap>) \
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)                               \
  END_KOVA_MAP()
#define VELTOR_HANDLER_MAP(cls)            \
  BEGIN_KOVA_MAP(cls)                      \
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)      \
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler) \
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)  \
  END_KOVA_MAP()
#define VELTOR_GENERATE_PARSE \
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;

class CPIEthernet : public CPIHandler<kEthernetId, CAPHostImpl<kEthernetAP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPIEthernet, kEthernetAP)
  // Reads "IPTunnelPolicy.xml" (the GTP-U divert); KOVA_E_FAIL when it cannot be prepared or read.
  long AttachSite(IVeltorContainer* site) override;
  VELTOR_GENERATE_PARSE

 private:
  bool m_detunnelGTPU = false;
};

class CPILinuxSLL : public CPIHandler<kLinuxSLLId, CAPHostImpl<kLinuxSLLAP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPILinuxSLL, kLinuxSLLAP)
  VELTOR_GENERATE_PARSE
};

class CPIPPP : public CPIHandler<kPPPId, CAPHostImpl<kPPPAP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPIPPP, kPPPAP)
  VELTOR_GENERATE_PARSE
};

class CPIPPPoE : public CPIHandler<kPPPoEId> {
 public:
  VELTOR_HANDLER_MAP(CPIPPPoE)
  VELTOR_GENERATE_PARSE
};

class CPIMPLS : public CPIHandler<kMPLSId> {
 public:
  VELTOR_HANDLER_MAP(CPIMPLS)
  long AttachSite(IVeltorContainer* site) override { return AttachWithoutSite(site); }
  VELTOR_GENERATE_PARSE
};

}  // namespace veltor::plugins
