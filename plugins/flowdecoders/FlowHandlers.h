#pragma once
// The flow-export protocol handlers: each claims its UDP ports and takes the whole UDP payload as the last
// layer, so that the meter attached to its protocol counts the datagram. They decode nothing themselves.

#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/HandlerShell.h"

namespace veltor::plugins {

// GenerateParse: a payload too short for any flow-export header.
constexpr long kFlowShortDatagram = 0x80000007;
constexpr int kFlowMinimumPayload = 24;

// The shell's identity fields, then the UDP ports the handler claims.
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
class CPIFlowHandler : public CPIHandler<Id, IVeltorAccessPointClient> {
 public:
  BEGIN_KOVA_MAP(CPIFlowHandler)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointClient)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;
  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    *count = Id.portCount;
    *records = const_cast<ACCPT_T*>(Id.ports);  // static, stays the library's
    return KOVA_S_OK;
  }
  long GetAPClientProtID(IID* protocol) override { return PutValue(protocol, *Id.protocol); }
  long SetupFreeAP(IVeltorProtData*, bool*) override { return KOVA_E_NOTIMPL; }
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
