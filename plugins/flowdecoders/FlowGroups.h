#pragma once
// The NetFlow sources ("FlowGens") and interfaces ("FlowIntfs") counter groups: definitions only, filled by
// the NetFlow meter. The sources group also installs the NBAR key-label database at start.

#include "plugins/frame/GroupDefinition.h"

namespace veltor::plugins {

extern const GroupTable kFlowGensGroup, kFlowIntfsGroup;

constexpr char kNbarKeyDatabase[] = "NBMAP.SQT";

template <const GroupTable& Table>
class CPIFlowGroup : public CPIComponent<CCounterGroupHostImpl<Table>> {
 public:
  long AttachSite(IVeltorContainer*) override { return KOVA_E_NOTIMPL; }
  long DetachSite() override { return KOVA_E_NOTIMPL; }
  long get_TrafTableName(char**) override { return KOVA_E_NOTIMPL; }
};

class CPICGNetflowGen : public CPIFlowGroup<kFlowGensGroup> {
 public:
  BEGIN_KOVA_MAP(CPICGNetflowGen)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kFlowGensGroup>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  // Attaches NBMAP.SQT of the plug-ins data directory to the NBAR applications group; 0 whether or not
  // the site could use it (a failure is logged).
  long LoadInitialData(IVeltorContainer* site) override;
};

class CPICGNetflowIntf : public CPIFlowGroup<kFlowIntfsGroup> {
 public:
  BEGIN_KOVA_MAP(CPICGNetflowIntf)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kFlowIntfsGroup>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
};

}  // namespace veltor::plugins
