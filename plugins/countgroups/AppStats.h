#pragma once
// The application counters of libcountgroups: the "Apps" group definition with its preset labels, the TCP
// and UDP counters that meter it by application port (with SYN counts per host and UDP sessions), and the
// server-port policy they share.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/frame/GroupComponent.h"
#include "plugins/frame/CounterBase.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

extern const GroupTable kAppsGroup;
extern const GroupComponentId kCGAppId;
extern const CounterIdentity kTCPStatsId, kUDPStatsId;

// The server ports of subnets, from the AppPolicyItem elements of "AppCounterPolicy.xml".
class CPortPolicy {
 public:
  // A single port matches itself; a range lo~hi the ports from lo up to, not including, hi (and lo).
  struct Range {
    uint16_t low;
    uint16_t high;
    bool single;
  };
  struct WK_ITEM {
    uint32_t network;
    uint32_t mask;
    std::vector<Range> ports;  // ordered by low port, no two with the same low port
  };

  // Fills the list from the file's Policy element; false on a Subnets text that is not a.b.c.d/n with
  // octets up to 255 and n up to 32.
  bool ReadConfiguration(pugi::xml_node policy);
  bool IsWellKnownServerPort(uint32_t address, uint16_t port) const;
  bool HasItems() const { return m_loaded; }

 private:
  std::vector<WK_ITEM> m_items;
  bool m_loaded = false;
};

// Definition of "Apps"; LoadInitialData writes the labels of "port-keys.txt".
class CPICGApp : public CPIGroupComponent<kAppsGroup, kCGAppId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGApp, kAppsGroup)
  long LoadInitialData(IVeltorContainer* site) override;
  // One label file; true when it was opened and the container took every key.
  static bool LoadStdPorts(IVeltorContainer* site, const std::string& path);
};

// What the TCP and UDP counters share: the policy, the sampling and the application port of a packet.
class CAppCounterState {
 protected:
  // Reads the shared "AppCounterPolicy.xml" (under CLSID_PI_TCPSTATS): sampling, short updates, port policy.
  long ReadPolicy(CSiteRef& site, bool logShortUpdates);
  bool Sampled() {
    const uint32_t n = ++m_packetNumber;
    return (n & m_sampleMask) == m_sampleMask;
  }

  // The endpoints of the parent IP header: whether each is at home, and the IPv4 addresses (0 for IPv6).
  struct Parent {
    unsigned char* header = nullptr;
    int length = 0;
    int version = 0;  // 4, 6, or 0 when the header is too short for its addresses
    uint32_t source = 0, destination = 0;
    bool sourceHome = false, destinationHome = false;
  };
  static Parent ReadParent(IVeltorContainer* site, IVeltorProtData* layer);
  // The higher port when the policy names it a server port of its side's (IPv4) subnet, else the lower.
  uint16_t PolicyPort(const Parent& parent, uint16_t source, uint16_t destination) const;
  static void CountApp(IVeltorStatsEngine* engine, uint16_t port, int meter, long bytes);

  std::unique_ptr<CPortPolicy> m_policy;
  uint32_t m_packetNumber = 0;
  uint32_t m_sampleMask = 0;
  bool m_shortUpdates = false;
  char m_key[128] = {};
};

class CPITCPStats : public CPICounter<kTCPStatsId>, public CAppCounterState {
 public:
  BEGIN_KOVA_MAP(CPITCPStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
};

class CPIUDPStats : public CPICounter<kUDPStatsId>, public CAppCounterState {
 public:
  BEGIN_KOVA_MAP(CPIUDPStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
};

}  // namespace veltor::plugins
