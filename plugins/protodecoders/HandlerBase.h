#pragma once
// The parts the protocol handlers share: the access-point host answered from a fixed table and the handler
// shell with its identity and plain attach.

#include "plugins/frame/ComponentBase.h"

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

// Who a handler is: its protocol, the plug-in identity and the line its attach logs.
struct HandlerIdentity {
  const IID* protocol;
  const char* protocolName;
  const char* shortName;
  const char* name;
  const char* attached;
};

// A protocol handler and the further interfaces it lists. By default it keeps its site and reads no
// policy file; a handler with settings overrides AttachSite.
template <const HandlerIdentity& Id, class... Interfaces>
class CPIHandler : public CPIComponent<IVeltorProtHandler, Interfaces...> {
 public:
  long AttachSite(IVeltorContainer* site) override {
    m_site.Keep(site);
    m_site.Log(kLogDebug, Id.attached);
    return KOVA_S_OK;
  }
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

 protected:
  // A handler that keeps no site only logs its attach.
  long AttachWithoutSite(IVeltorContainer* site) {
    LogTo(site, kLogDebug, Id.attached);
    return KOVA_S_OK;
  }
  CSiteRef m_site;
};

// The layer's bytes; false when the layer gives none or fewer than `minimum`.
inline bool LayerBytes(IVeltorProtData* layer, int minimum, unsigned char** data, int* length) {
  *data = nullptr;
  *length = 0;
  if (!layer || layer->GetBuffer(data, length) != KOVA_S_OK || !*data) return false;
  return *length >= minimum;
}

}  // namespace veltor::plugins
