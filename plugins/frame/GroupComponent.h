#pragma once
// A component that only defines a counter group: its identity, and either no site at all (AttachSite and
// DetachSite answer KOVA_E_NOTIMPL, the host keeps it all the same) or a kept site with its attach and
// detach lines.

#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/GroupDefinition.h"

namespace veltor::plugins {

struct GroupComponentId {
  const char* shortName;
  const char* name;
  const char* attachLine;  // null: the component takes no site
  const char* detachLine;  // null: detaching logs nothing
};

template <const GroupTable& Table, const GroupComponentId& Id>
class CPIGroupComponent : public CPIComponent<CCounterGroupHostImpl<Table>> {
 public:
  long AttachSite(IVeltorContainer* site) override {
    if (!Id.attachLine) return KOVA_E_NOTIMPL;
    m_site.Keep(site);
    m_site.Log(kLogDebug, Id.attachLine);
    return KOVA_S_OK;
  }
  long DetachSite() override {
    if (!Id.attachLine) return KOVA_E_NOTIMPL;
    if (Id.detachLine) m_site.Log(kLogDebug, Id.detachLine);
    m_site.Reset();
    return KOVA_S_OK;
  }
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override {
    return PutPluginID(shortName, name, vendor, major, minor, Id.shortName, Id.name, kStandardVendor);
  }

 protected:
  CSiteRef m_site;
};

// The interface map of a group-only component.
#define VELTOR_GROUP_COMPONENT_MAP(cls, table)                                        \
  BEGIN_KOVA_MAP(cls)                                                                 \
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)                                                 \
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<table>) \
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)                                             \
  END_KOVA_MAP()

}  // namespace veltor::plugins
