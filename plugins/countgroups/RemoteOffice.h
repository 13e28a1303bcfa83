#pragma once
// The remote-office branch and organisation group definitions (filled by the engine's remote-office
// stage), the Linux cooked-capture counter of whole-link totals and the MPLS top-label group with its meter.

#include "plugins/frame/GroupComponent.h"
#include "plugins/frame/CounterBase.h"

namespace veltor::plugins {

extern const GroupTable kROBranchGroup, kROOrgGroup, kMPLSGroup;
extern const GroupComponentId kROBranchId, kROOrgId;
extern const CounterIdentity kLxSLLStatsId, kMPLSId;

class CPICGROBranch : public CPIGroupComponent<kROBranchGroup, kROBranchId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGROBranch, kROBranchGroup)
};

class CPICGROOrg : public CPIGroupComponent<kROOrgGroup, kROOrgId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGROOrg, kROOrgGroup)
};

// Every cooked-capture frame into "TOTALBW"; keeps no site.
class CPILxSLLStats : public CPICounter<kLxSLLStatsId> {
 public:
  BEGIN_KOVA_MAP(CPILxSLLStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer*) override { return KOVA_S_OK; }
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
};

class CPICGMPLS : public CPICounter<kMPLSId, CCounterGroupHostImpl<kMPLSGroup>> {
 public:
  BEGIN_KOVA_MAP(CPICGMPLS)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kMPLSGroup>)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  // A layer without one whole label entry is not counted.
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
};

}  // namespace veltor::plugins
