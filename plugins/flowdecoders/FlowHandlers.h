#pragma once
// The flow-export protocol handlers: each claims its UDP ports and takes the whole UDP payload as the last
// layer, so that the meter attached to its protocol counts the datagram. They decode nothing themselves.

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

// GenerateParse: a payload too short for any flow-export header.
constexpr long kFlowShortDatagram = 0x80000007;
constexpr int kFlowMinimumPayload = 24;

struct FlowHandlerIdentity {
  const IID* protocol;
  const char* protocolName;
  const char* shortName;
  const char* name;
  const char* attached;
  const ACCPT_T* ports;
  unsigned short portCount;
};

extern const FlowHandlerIdentity kNetflowHandlerId, kSFlowHandlerId;

template <const FlowHandlerIdentity& Id>
class CPIFlowHandler : public CPIComponent<IVeltorProtHandler, IVeltorAccessPointClient> {
 public:
  BEGIN_KOVA_MAP(CPIFlowHandler)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointClient)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override {
    m_site.Keep(site);
    m_site.Log(kLogDebug, Id.attached);
    return KOVA_S_OK;
  }
  // Releases the site's reference, so that a context's end frees its container.
  long DetachSite() override {
    m_site.Reset();
    return KOVA_S_OK;
  }
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override {
    return PutPluginID(shortName, name, vendor, major, minor, Id.shortName, Id.name, kStandardVendor);
  }
  long GetProtID(IID* protocol, char** name) override {
    if (!protocol || !name) return KOVA_E_POINTER;
    *protocol = *Id.protocol;
    *name = FreshText(Id.protocolName);
    return KOVA_S_OK;
  }
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;
  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    *count = Id.portCount;
    *records = const_cast<ACCPT_T*>(Id.ports);  // static, stays the library's
    return KOVA_S_OK;
  }
  long GetAPClientProtID(IID* protocol) override { return PutValue(protocol, *Id.protocol); }
  long SetupFreeAP(IVeltorProtData*, bool*) override { return KOVA_E_NOTIMPL; }

 private:
  CSiteRef m_site;
};

// The whole payload is the layer; nothing follows it.
template <const FlowHandlerIdentity& Id>
long CPIFlowHandler<Id>::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition,
                                       IVeltorParseContext* context) {
  if (!layer || !disposition || !context) return KOVA_E_POINTER;
  unsigned char* data = nullptr;
  int length = 0;
  const long hr = layer->GetBuffer(&data, &length);
  if (hr != KOVA_S_OK) return hr;
  if (length < kFlowMinimumPayload) return kFlowShortDatagram;
  context->SetHeaderLength(length);
  *disposition = DC_LAST_LAYER;
  return KOVA_S_OK;
}

using CPINetflow = CPIFlowHandler<kNetflowHandlerId>;
using CPISFlow = CPIFlowHandler<kSFlowHandlerId>;

}  // namespace veltor::plugins
