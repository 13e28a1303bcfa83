#pragma once
// The protocol-handler shell every plug-in library's handlers share: the identity and the plain attach.

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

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
// `Id` is a HandlerIdentity or any identity with the same fields.
template <const auto& Id, class... Interfaces>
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

}  // namespace veltor::plugins
