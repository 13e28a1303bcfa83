#pragma once
// The sFlow meter: attached to the sFlow protocol as a flow counter, it decodes each datagram and meters
// every IPv4 flow sample into the engine's counter groups, the flows group and the edges. One instance per
// engine instance, called from that instance's thread only; no locks.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "plugins/flowdecoders/FlowHelpers.h"
#include "plugins/flowdecoders/SFlowDecoder.h"
#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

// The switches of "SFlowCounterPolicy.xml".
struct SFlowOptions {
  bool MeterHosts = true, MeterSubnets = true, MeterApplications = true, MeterNetflowInterfaces = true,
       MeterNetflowSources = true, MergeMultipleSources = true, MatchBiDirectionalFlows = true,
       UseRouterTimestamps = true, MergeHTTP = true, MergeHTTPS = true, MergeDNS = true, IgnoreESP = true,
       MeterHomeNetwork = true, MeterBothPorts = true, MeterTCPConnections = false, MeterAppConnections = false,
       MeterVLAN = true, MeterMAC = true, LookupMACOUI = false, AddEdges = false, PrintRecords = false,
       CollectIPDRMAC = false;
  bool interfaceFilter = false, hostFilter = false;
};

class CPISFlowMeter : public CPIComponent<IVeltorSimpleCounter> {
 public:
  BEGIN_KOVA_MAP(CPISFlowMeter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "SFlowCounterPolicy.xml" and, with LookupMACOUI, the OUI vendor file; KOVA_E_FAIL when the policy
  // cannot be prepared or read, or names both include and exclude lists of one kind.
  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetAttachmentProtID(IID* protocol) override;
  // One datagram: every sample decoded before a fault is metered; a fault is logged (rate-limited). Always 0.
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
  long IsFlowCounter(bool* flowCounter) override { return PutValue(flowCounter, true); }

  // After every decoded sample; meters IPv4 flow samples that are not fragments.
  void MeterSFlow(const _SFSample* sample);

  const SFlowOptions& Options() const { return m_opt; }

 private:
  bool ReadConfiguration(const CPolicyFile& policy);
  bool LoadMasterMap(const std::string& path);
  const std::string& LookupOUI(uint32_t oui) const;
  void MeterIPv4Sample(const _SFSample* sample);
  // A sample whose counts were clamped: counted, said at WARN first and every thousandth.
  void SuspectCounts(const _SFSample* sample);
  void UpdateFeedTypeKeyAttribute(IVeltorStatsEngine* engine, uint32_t exporter);
  void DebugDumpFlowRec(uint32_t exporter, uint32_t rate, const _SFSample* sample) const;
  const char* MakeSessionKey_Bi(uint8_t protocol, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                                uint32_t exporter, uint32_t input, uint32_t output);
  const char* MakeSessionKey_Uni(uint8_t protocol, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                                 uint32_t exporter, uint32_t input, uint32_t output);
  void MacLabel(const unsigned char* mac, const char* macKey);
  void LogDecodeFault(const std::string& message);

  CSiteRef m_site;
  IVeltorStatsEngine* m_engine = nullptr;
  char m_key[256] = {};
  SFlowOptions m_opt;
  std::set<std::string> m_ifInclude, m_ifExclude;
  CHostFilter m_hostFilter;  // the meter meters IPv4 samples only: IPv6 addresses of a list match none
  uint32_t m_pendingLength = 0;
  std::map<uint32_t, std::string> m_oui;
  std::set<uint32_t> m_exporters;
  int64_t m_lastFeedType = 0;
  uint64_t m_decodeFaults = 0;
  uint64_t m_suspectCounts = 0;
};

}  // namespace veltor::plugins

// The decoder's callback for the meter: `context` is the meter. Returns 1.
VELTOR_SDK_EXPORT int SFlow_Parser_Callback(void* context, _SFSample* sample);
