#pragma once
// The parts the protocol handlers share: the access-point host answered from a fixed table (the handler
// shell is the frame's, plugins/frame/HandlerShell.h).

#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/HandlerShell.h"

namespace veltor::plugins {

struct APHostTable {
  const IID* protocol;
  unsigned int lowest;
  unsigned int highest;
  const char* valueName;
  const ACCPT_T* clients;  // null: no standard clients (GetStdAPClients answers KOVA_E_NOTIMPL)
  unsigned short clientCount;
};

template <const APHostTable& Table>
class CAPHostImpl : public IVeltorAccessPointHost {
 public:
  long GetStdAPClients(unsigned short* count, ACCPT_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    if (!Table.clients) {
      *count = 0;
      *records = nullptr;
      return KOVA_E_NOTIMPL;
    }
    *count = Table.clientCount;
    *records = const_cast<ACCPT_T*>(Table.clients);  // static, stays the handler's
    return KOVA_S_OK;
  }
  long GetAPRange(unsigned int* lowest, unsigned int* highest) override {
    if (!lowest || !highest) return KOVA_E_POINTER;
    *lowest = Table.lowest;
    *highest = Table.highest;
    return KOVA_S_OK;
  }
  long GetAPName(char** name) override { return PutText(name, Table.valueName); }
  long GetAPHostProtID(IID* protocol) override { return PutValue(protocol, *Table.protocol); }
};

// The layer's bytes; false when the layer gives none or fewer than `minimum`.
inline bool LayerBytes(IVeltorProtData* layer, int minimum, unsigned char** data, int* length) {
  *data = nullptr;
  *length = 0;
  if (!layer || layer->GetBuffer(data, length) != KOVA_S_OK || !*data) return false;
  return *length >= minimum;
}

}  // namespace veltor::plugins
