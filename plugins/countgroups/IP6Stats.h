#pragma once
// The IPv6 host counter of libcountgroups: definition of the "HostsIPv6" group and the meter of every IPv6
// layer into it, NetworkLayerStats, Apps, Aggregates and the "TCP Sessions" flows of protocols without ports.

#include <cstdint>

#include "plugins/frame/CounterBase.h"
#include "plugins/frame/GroupDefinition.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

extern const GroupTable kHostsIPv6Group;
extern const CounterIdentity kIP6StatsId;

class CPIIP6Stats : public CPICounter<kIP6StatsId, CCounterGroupHostImpl<kHostsIPv6Group>> {
 public:
  BEGIN_KOVA_MAP(CPIIP6Stats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<kHostsIPv6Group>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "HostCounterPolicy.xml" under its own class; KOVA_E_FAIL when it cannot be prepared or read, or
  // names a sample rate that is not a power of two.
  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;

 private:
  void CountFlow(IVeltorStatsEngine* engine, uint8_t protocol, const unsigned char* source,
                 const unsigned char* destination);

  uint32_t m_packetNumber = 0;
  uint32_t m_sampleMask = 0;
  uint32_t m_extraMask = 0;
  bool m_externalIPOnly = false;
  bool m_shortUpdates = false;
  char m_key[96] = {};
};

}  // namespace veltor::plugins
