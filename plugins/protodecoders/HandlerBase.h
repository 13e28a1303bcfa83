#pragma once
// The parts the protocol handlers share: the access-point host answered from a fixed table, the protocol
// identity and the attach of a handler without settings.

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

struct APHostSpec {
  const IID* protocol;
  unsigned int lowest;
  unsigned int highest;
  const char* valueName;
  const ACCPT_T* clients;  // null: no standard clients (GetStdAPClients answers KOVA_E_NOTIMPL)
  unsigned short clientCount;
};

template <const APHostSpec& Spec>
class CAPHostImpl : public IVeltorAccessPointHost {
 public:
  long GetStdAPClients(unsigned short* count, ACCPT_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    if (!Spec.clients) {
      *count = 0;
      *records = nullptr;
      return KOVA_E_NOTIMPL;
    }
    *count = Spec.clientCount;
    *records = const_cast<ACCPT_T*>(Spec.clients);  // static, stays the handler's
    return KOVA_S_OK;
  }
  long GetAPRange(unsigned int* lowest, unsigned int* highest) override {
    if (!lowest || !highest) return KOVA_E_POINTER;
    *lowest = Spec.lowest;
    *highest = Spec.highest;
    return KOVA_S_OK;
  }
  long GetAPName(char** name) override { return PutText(name, Spec.valueName); }
  long GetAPHostProtID(IID* protocol) override { return PutValue(protocol, *Spec.protocol); }
};

inline long PutProtID(IID* out, char** name, const IID& protocol, const char* text) {
  if (!out || !name) return KOVA_E_POINTER;
  *out = protocol;
  *name = FreshText(text);
  return KOVA_S_OK;
}

// AttachSite of a handler that reads no policy file.
inline long AttachPlain(CSiteRef& kept, IVeltorContainer* site, const char* message) {
  kept.Keep(site);
  kept.Log(kLogDebug, message);
  return KOVA_S_OK;
}

// The layer's bytes; false when the layer gives none or fewer than `minimum`.
inline bool LayerBytes(IVeltorProtData* layer, int minimum, unsigned char** data, int* length) {
  *data = nullptr;
  *length = 0;
  if (!layer || layer->GetBuffer(data, length) != KOVA_S_OK || !*data) return false;
  return *length >= minimum;
}

}  // namespace veltor::plugins
