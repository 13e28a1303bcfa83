#pragma once
// Handlers of the link layer and the layers just above it: Ethernet II (with the 802.1Q tag, the MPLS and
// 802.3/LLC hand-off and the GTP-U divert), Linux cooked capture, PPP, PPPoE and the MPLS label stack. Each
// reads one layer per call and keeps nothing per packet.

#include "plugins/frame/ComponentBase.h"
#include "plugins/protodecoders/HandlerBase.h"

namespace veltor::plugins {

extern const APHostSpec kEthernetAP;
extern const APHostSpec kLinuxSLLAP;
extern const APHostSpec kPPPAP;

class CPIEthernet : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kEthernetAP>> {
 public:
  BEGIN_KOVA_MAP(CPIEthernet)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kEthernetAP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "IPTunnelPolicy.xml" (the GTP-U divert); KOVA_E_FAIL when it cannot be prepared or read.
  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetProtID(IID* protocol, char** name) override;
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;

 private:
  CSiteRef m_site;
  bool m_detunnelGTPU = false;
};

class CPILinuxSLL : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kLinuxSLLAP>> {
 public:
  BEGIN_KOVA_MAP(CPILinuxSLL)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kLinuxSLLAP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetProtID(IID* protocol, char** name) override;
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;

 private:
  CSiteRef m_site;
};

class CPIPPP : public CPIComponent<IVeltorProtHandler, CAPHostImpl<kPPPAP>> {
 public:
  BEGIN_KOVA_MAP(CPIPPP)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorAccessPointHost, CAPHostImpl<kPPPAP>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetProtID(IID* protocol, char** name) override;
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;

 private:
  CSiteRef m_site;
};

class CPIPPPoE : public CPIComponent<IVeltorProtHandler> {
 public:
  BEGIN_KOVA_MAP(CPIPPPoE)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetProtID(IID* protocol, char** name) override;
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;

 private:
  CSiteRef m_site;
};

// Keeps no site: it only logs its attach.
class CPIMPLS : public CPIComponent<IVeltorProtHandler> {
 public:
  BEGIN_KOVA_MAP(CPIMPLS)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override { return KOVA_S_OK; }
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetProtID(IID* protocol, char** name) override;
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;
};

}  // namespace veltor::plugins
