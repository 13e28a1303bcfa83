#pragma once
// libsessionmeter: the "TCP Sessions" group definition and the meter that turns every TCP layer into session
// updates (bytes, packets and payload per direction, handshake and teardown states).

#include <cstdint>

#include "plugins/frame/CounterBase.h"
#include "plugins/frame/GroupDefinition.h"

namespace veltor::plugins {

extern const GroupTable kTCPSessionsGroup;
extern const CounterIdentity kTCPSessMeterId;

// The group definition only; it takes no site (AttachSite and DetachSite answer KOVA_E_NOTIMPL).
class CPISGTCP : public CPIComponent<CSessionGroupHostImpl<kTCPSessionsGroup>> {
 public:
  BEGIN_KOVA_MAP(CPISGTCP)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorSessionGroupHost, CSessionGroupHostImpl<kTCPSessionsGroup>)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer*) override { return KOVA_E_NOTIMPL; }
  long DetachSite() override { return KOVA_E_NOTIMPL; }
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
};

// Counts TCP layers of one plug-in context on its pipeline thread; the key buffer is the instance's.
class CPITCPSessMeter : public CPICounter<kTCPSessMeterId> {
 public:
  BEGIN_KOVA_MAP(CPITCPSessMeter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "SessMeterPolicy.xml" (subnet filter, short updates); KOVA_E_FAIL when it cannot be prepared or read.
  long AttachSite(IVeltorContainer* site) override;
  // KOVA_E_FAIL for a TCP layer shorter than 20 bytes; 0 otherwise, metered or not.
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;

 private:
  char m_key[256] = {};
  uint32_t m_subnet = 0;
  uint32_t m_subnetMask = 0;
  bool m_shortUpdates = false;
};

// "a.b.c.d/n" as network address and mask; false for any other text, octets above 255 or n above 32.
bool ParseSubnet(const char* text, uint32_t* address, uint32_t* mask);

}  // namespace veltor::plugins
