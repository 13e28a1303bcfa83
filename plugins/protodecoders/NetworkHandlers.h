#pragma once
// Handlers of the network and transport layers: IPv4 (with the fragment rule), IPv6 (with its
// extension-header walk), ICMP, TCP and UDP (hand-off by port pair) and the GTP-U tunnel strip.

#include "plugins/protodecoders/LinkHandlers.h"

namespace veltor::plugins {

extern const APHostTable kIPAP, kIP6AP, kTCPAP, kUDPAP;
extern const HandlerIdentity kIPId, kIP6Id, kICMPId, kTCPId, kUDPId, kIPGTPUId;

class CPIIP : public CPIHandler<kIPId, CAPHostImpl<kIPAP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPIIP, kIPAP)
  VELTOR_GENERATE_PARSE
};

class CPIIP6 : public CPIHandler<kIP6Id, CAPHostImpl<kIP6AP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPIIP6, kIP6AP)
  VELTOR_GENERATE_PARSE
};

class CPIICMP : public CPIHandler<kICMPId> {
 public:
  VELTOR_HANDLER_MAP(CPIICMP)
  VELTOR_GENERATE_PARSE
};

// TCP and UDP read "ProtHandlerTCP.xml" and "ProtHandlerUDP.xml" (the access-point switch); KOVA_E_FAIL from
// AttachSite when the file cannot be prepared or read.
class CPITCP : public CPIHandler<kTCPId, CAPHostImpl<kTCPAP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPITCP, kTCPAP)
  long AttachSite(IVeltorContainer* site) override;
  VELTOR_GENERATE_PARSE

 private:
  bool m_accessPoints = true;
};

class CPIUDP : public CPIHandler<kUDPId, CAPHostImpl<kUDPAP>> {
 public:
  VELTOR_AP_HANDLER_MAP(CPIUDP, kUDPAP)
  long AttachSite(IVeltorContainer* site) override;
  VELTOR_GENERATE_PARSE

 private:
  bool m_accessPoints = true;
};

class CPIIPGTPU : public CPIHandler<kIPGTPUId> {
 public:
  VELTOR_HANDLER_MAP(CPIIPGTPU)
  long AttachSite(IVeltorContainer* site) override { return AttachWithoutSite(site); }
  VELTOR_GENERATE_PARSE
};

}  // namespace veltor::plugins
