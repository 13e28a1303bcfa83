#pragma once
// The ICMP type counter of libcountgroups: definition of the "ICMP Types" group (one key per type and code,
// with preset labels) and the meter of IPv4's ICMP layers.

#include "plugins/frame/CounterBase.h"
#include "plugins/frame/GroupDefinition.h"

namespace veltor::plugins {

extern const GroupTable kICMPTypesGroup;
extern const CounterIdentity kICMPStatsId;

class CPIICMPStats : public CPICounter<kICMPStatsId, CCounterGroupHostImpl<kICMPTypesGroup>> {
 public:
  BEGIN_KOVA_MAP(CPIICMPStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kICMPTypesGroup>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long LoadInitialData(IVeltorContainer* site) override;
  // A layer shorter than the type and code is not counted.
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
};

}  // namespace veltor::plugins
