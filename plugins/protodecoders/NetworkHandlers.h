#pragma once
// Handlers of the network and transport layers: IPv4 (with the fragment rule), IPv6 (with its
// extension-header walk), ICMP, TCP and UDP (hand-off by port pair) and the GTP-U tunnel strip.

#include "plugins/frame/ComponentBase.h"
#include "plugins/protodecoders/HandlerBase.h"

namespace veltor::plugins {

extern const APHostSpec kIPAP;
extern const APHostSpec kIP6AP;
extern const APHostSpec kTCPAP;
extern const APHostSpec kUDPAP;

#define VELTOR_HANDLER_OPERATIONS                                                                               \
  long AttachSite(IVeltorContainer* site) override;                                                            \
  long DetachSite() override;                                                                                  \
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor)     \
      override;                                                                                                \
  long GetProtID(IID* protocol, char** name) override;                                                         \
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) \
      override;

class CPIIP : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kIPAP>> {
 public:
  BEGIN_KOVA_MAP(CPIIP)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kIPAP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  VELTOR_HANDLER_OPERATIONS

 private:
  CSiteRef m_site;
};

class CPIIP6 : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kIP6AP>> {
 public:
  BEGIN_KOVA_MAP(CPIIP6)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kIP6AP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  VELTOR_HANDLER_OPERATIONS

 private:
  CSiteRef m_site;
};

class CPIICMP : public CPIComponent<IVeltorProtHandler> {
 public:
  BEGIN_KOVA_MAP(CPIICMP)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  VELTOR_HANDLER_OPERATIONS

 private:
  CSiteRef m_site;
};

// TCP and UDP read "ProtHandlerTCP.xml" and "ProtHandlerUDP.xml" (the access-point switch); KOVA_E_FAIL from
// AttachSite when the file cannot be prepared or read.
class CPITCP : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kTCPAP>> {
 public:
  BEGIN_KOVA_MAP(CPITCP)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kTCPAP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  VELTOR_HANDLER_OPERATIONS

 private:
  CSiteRef m_site;
  bool m_accessPoints = true;
};

class CPIUDP : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kUDPAP>> {
 public:
  BEGIN_KOVA_MAP(CPIUDP)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kUDPAP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  VELTOR_HANDLER_OPERATIONS

 private:
  CSiteRef m_site;
  bool m_accessPoints = true;
};

// Keeps no site: it only logs its attach.
class CPIIPGTPU : public CPIComponent<IVeltorProtHandler> {
 public:
  BEGIN_KOVA_MAP(CPIIPGTPU)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  VELTOR_HANDLER_OPERATIONS
};

#undef VELTOR_HANDLER_OPERATIONS

}  // namespace veltor::plugins
