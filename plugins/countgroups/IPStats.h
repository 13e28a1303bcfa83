#pragma once
// The IPv4 host counter (definition of the "Hosts" group) and the aggregate counter (definition of the
// "Aggregates" group) of libcountgroups.

#include <cstdint>

#include "plugins/frame/CounterBase.h"
#include "plugins/frame/GroupDefinition.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

extern const GroupTable kHostsGroup;
extern const GroupTable kAggregatesGroup;
extern const CounterIdentity kIPStatsId, kAggStatsId;

// Counts every Ethernet frame into "TOTALBW".
class CPIAggStats : public CPICounter<kAggStatsId, CCounterGroupHostImpl<kAggregatesGroup>> {
 public:
  BEGIN_KOVA_MAP(CPIAggStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kAggregatesGroup>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
};

// Meters every sampled IPv4 packet into the Hosts, NetworkLayerStats, Apps, Aggregates groups and the
// "TCP Sessions" group (protocols other than TCP and UDP). One pipeline thread per instance.
class CPIIPStats : public CPICounter<kIPStatsId, CCounterGroupHostImpl<kHostsGroup>> {
 public:
  BEGIN_KOVA_MAP(CPIIPStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kHostsGroup>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "HostCounterPolicy.xml"; KOVA_E_FAIL when it cannot be prepared or read, or names a sample rate
  // that is not a power of two.
  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;

  long ReadConfiguration(const CPolicyFile& policy);

 private:
  void CountFlow(IVeltorStatsEngine* engine, uint8_t protocol, uint32_t source, uint32_t destination);

  uint32_t m_packetNumber = 0;
  uint32_t m_sampleMask = 0;
  uint32_t m_extraMask = 0;
  bool m_externalIPOnly = false;
  bool m_shortUpdates = false;
  char m_key[256] = {};
};

}  // namespace veltor::plugins
