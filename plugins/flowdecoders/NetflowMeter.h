#pragma once
// The NetFlow meter: every flow record of an export datagram metered into the engine's counter groups and
// the flows group as if its packets had been seen. One instance per engine instance, called from that
// instance's thread only; no locks.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "plugins/flowdecoders/FlowHelpers.h"
#include "plugins/flowdecoders/HomePrefixes.h"
#include "plugins/flowdecoders/NetflowKeys.h"
#include "plugins/flowdecoders/NetflowRecords.h"
#include "plugins/flowdecoders/TemplateDump.h"
#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

// The NetFlow v5 header and record as they lie in the datagram (network order).
#pragma pack(push, 1)
struct nf5_header {
  uint16_t version, count;
  uint32_t SysUptime, unix_secs, unix_nsecs, flow_sequence;
  uint8_t engine_type, engine_id;
  uint16_t sampling_interval;
};
struct nf5_record {
  uint32_t srcaddr, dstaddr, nexthop;
  uint16_t input, output;
  uint32_t dPkts, dOctets, First, Last;
  uint16_t srcport, dstport;
  uint8_t pad1, tcp_flags, prot, tos;
  uint16_t src_as, dst_as;
  uint8_t src_mask, dst_mask;
  uint16_t pad2;
};
#pragma pack(pop)
static_assert(sizeof(nf5_header) == 24 && sizeof(nf5_record) == 48);

// What travels with every record beside the v5 shape; host order.
struct ext_fields {
  uint32_t input, output, ipVersion;
  unsigned char srcIPv6[16], dstIPv6[16];
  uint8_t srcMask, dstMask;
  uint32_t nextHop, bgpNextHop, srcAS, dstAS;
  uint32_t postNatSrc, postNatDst;
  uint16_t postNatSrcPort, postNatDstPort;
  char appId[64];
  char userName[64];
  uint8_t direction;
  unsigned char srcMAC[6], dstMAC[6];
  char httpHost[256];
  uint64_t bytes, packets;
  uint32_t dstPrefix, srcPrefix;
  uint64_t startMs, endMs;
  uint8_t endReason;
};

// The options of the policy file.
struct NetflowOptions {
  bool MeterHosts = false, MeterSubnets = false, MeterApplications = false, MeterNetflowInterfaces = false,
       MeterNetflowSources = false, MergeMultipleSources = false, MatchBiDirectionalFlows = false,
       UseRouterTimestamps = false, MergeHTTP = false, MergeHTTPS = false, MergeDNS = false, IgnoreESP = false,
       MeterHomeNetwork = false, MeterBothPorts = false, MeterTCPConnections = false, MeterAppConnections = false,
       interfaceFilter = false, hostFilter = false, MeterASN = false, MeterNBAR = false, MeterVRF = false,
       CheckPacketsForCorruption = false, LogTemplateMessages = false, EnableShimTunnel = false, MeterMasks = false,
       MeterIPNextHop = false, MeterBGPNextHop = false, homeASPresent = false, MeterMAC = false;
  std::set<uint32_t> homeAS;
  bool AddEdges = false, MeterLinkAS = false, UsePostNATAddresses = false;
  int TemplateDumpIntervalSeconds = 0;
  bool MeterZeroFlows = false, AllowVariableLengthStrings = false, TagFlowsWithUserID = false, MeterAppID = true,
       MeterUserID = true, flowTerminationDisabled = false;
  int AddL2AccountingBytes = 0;
  bool IgnoreAllEgress = false;
  int ReloadConfigCheckSeconds = 0;
  bool TagFlowsWithDirection = false;
  std::string HomeASNumbersFile, HomePrefixesFile;
  bool Meterv4v6 = true, IgnoreOutCounts = false, Use64BitHostByteOrder = false, MeterTosAsDSCP = true,
       SmartNATRemoval = false, AutoLoadPreviousTemplates = false, PrintRecords = false;
  int ipdr = 0;
  bool TagFlowsWithHTTPHostname = false, flowRecords = true;
  int templateKeyPolicy = 2;
  bool AddHalfNATEdge = false, AllowRunningCounts = false, CollectIPDRMAC = false;
};

// What the v9 export header says, in network order; IPFIX carries its export time in both time fields.
struct nf9_header {
  uint16_t version, count;
  uint32_t sysUpTime, unixSecs, sequence, sourceId;
};

// The length of a field type in a static template; -1 for a type without a default; 65535 is variable.
int GetDefaultLengthForAttribute(uint32_t type);

// The wall-clock time of an exporter uptime in milliseconds, by the export header's clock (network order).
timeval SysUpTimeToTimeVal(const nf5_header& header, uint32_t uptime);

// Bounds of the template store: spoofed exporters must not exhaust memory. An exporter is an address with
// a source id (v9) or an observation domain (IPFIX); one address's templates, under all its ids, have a
// share of the store in bytes. The bytes count what the templates take in every meter instance (each holds
// a copy).
constexpr size_t kMaxTemplateExporters = 1024;
constexpr size_t kMaxTemplatesPerExporter = 512;
constexpr size_t kMaxKeysPerAddress = 256;
constexpr size_t kMaxTemplateBytesPerAddress = 512 * 1024;
constexpr size_t kMaxTemplateBytesAllInstances = 64 * 1024 * 1024;
constexpr size_t kTemplateOverheadBytes = 64, kKeyOverheadBytes = 128;
// Template flowsets that one instance broadcasts for an exporter address in a packet second: each goes into
// every instance's queue. A template the store refused is never broadcast (the other instances hold the
// same bounds).
constexpr size_t kMaxTemplateBroadcastBytesPerAddress = kMaxTemplateBytesPerAddress;
// A template has no more fields than one datagram can carry (behind the v9 message, flowset and template
// headers), and its records fit a flowset of one datagram (a variable-length field takes a byte at least).
constexpr size_t kMaxTemplateFields = (65535 - 20 - 4 - 4) / 4;
constexpr size_t kMaxRecordBytes = 65535 - 20 - 4;
// What changed is handed to the dump's writer at most this often; the dump holds at most this much text.
constexpr long kTemplateDumpMinSeconds = 5;
constexpr size_t kMaxTemplateDumpBytes = 32 * 1024 * 1024;
// New interface indexes are logged one by one up to this many per period; the rest of a period is one
// summary line. The indexes remembered as reported are bounded per direction.
constexpr size_t kMaxReportedIndexes = 4096;
constexpr int kIndexLinesPerPeriod = 20;
constexpr long kIndexReportSeconds = 60;

// The front-end channel on which a meter instance tells the others of an exporter's version it met first:
// an address (host order) and a version, 32 bits each. Every instance meets only the datagrams of its own
// slabs, and an exporter's feed type names every version the exporter sent.
constexpr IID kFeedTypeChannel = {0xAC5CE2C2, 0x399E, 0x4D0A, {0xA6, 0x21, 0xD9, 0x76, 0xBE, 0xED, 0x90, 0x15}};

class CPINetflowMeter : public CPIComponent<IVeltorSimpleCounter, IVeltorChannelListener> {
 public:
  BEGIN_KOVA_MAP(CPINetflowMeter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IVeltorChannelListener)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "NetflowCounterPolicy.xml"; KOVA_E_FAIL when it cannot be prepared, does not parse or conflicts.
  long AttachSite(IVeltorContainer* site) override;
  // Releases the site.
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetAttachmentProtID(IID* protocol) override;
  // One export datagram: 0 without an IP layer, KOVA_E_FAIL for a short header or a version not decoded,
  // else the decoder's 0 (metered) or 1 (truncated, dropped).
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
  long IsFlowCounter(bool* flowCounter) override { return PutValue(flowCounter, true); }
  long OnChannelMessage(const IID& channel, unsigned int length, void* payload) override;
  long FlushDeferredMessages() override { return KOVA_E_NOTIMPL; }
  long SetDeferredMode(bool) override { return KOVA_E_NOTIMPL; }

  // True when the file was read without a conflict; a conflict stops the reading where it stands.
  bool ReadConfiguration(const std::string& path);

  ~CPINetflowMeter() override;
  // Writes the template store to the run-state directory's dump file and waits for it (logged when it
  // cannot).
  void DumpTemplates();
  // Reads the previous run's dump file into the template store.
  void LoadTemplatesFromProbeDump();
  // Dumps the store when the meter goes while still attached.
  void FinalRelease();

  const NetflowOptions& Options() const { return m_opt; }
  const std::string& LastError() const { return m_lastError; }

 private:
  // The exporter of the datagram being counted: its address (host order) and UDP source port.
  struct Exporter {
    uint32_t address = 0;
    uint16_t port = 0;
    const unsigned char* ip = nullptr;  // the datagram's IP header
    int ipLength = 0;
  };
  static void HeaderCopy(const Exporter& exporter, unsigned char* out);
  bool ReadPolicy(const CPolicyFile& policy, const std::string& path);
  std::string TemplateDumpPath() const;
  bool LoadHomeNetsFromLatestFile(const std::string& name);
  bool NewHomenetASNFileAvailable();

  long Process_v1(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data, int length);
  long Process_v5(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data, int length);
  // v9 and IPFIX messages: templates stored (and broadcast), data records decoded with them. Result 1.
  long Process_v9(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data, int length);
  long Process_v10(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data, int length);
  // One flowset or set by the current version; a domain error abandons it alone.
  void ProcessSet(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip, const Exporter& ex,
                  const unsigned char* start, const unsigned char* end);
  // The datagram's sources and totals updates, and the dump when it is due.
  long EndMessage(IVeltorStatsEngine* engine, const Exporter& exporter, int length);
  // Flowset handlers; they throw std::domain_error to abandon the flowset they were given.
  void v9_ProcessRecord(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip, const Exporter& ex,
                        const unsigned char* start, const unsigned char* end);
  void v10_ProcessRecord(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip, const Exporter& ex,
                         const unsigned char* start, const unsigned char* end);
  void v9_ProcessTemplateFlowset(IVeltorStatsEngine* engine, const unsigned char* ip, const unsigned char* start,
                                 const unsigned char* end, bool broadcast);
  // One template record; `kept` becomes true when the store kept it (new, changed or re-sent unchanged).
  const unsigned char* v9_ProcessTemplateFlowset_Single(const unsigned char* start, const unsigned char* end,
                                                        bool& kept);
  void v9_ProcessTemplateOptions(IVeltorStatsEngine* engine, const unsigned char* ip, const unsigned char* start,
                                 const unsigned char* end, bool broadcast);
  void v10_ProcessTemplateOptions(IVeltorStatsEngine* engine, const unsigned char* ip, const unsigned char* start,
                                  const unsigned char* end, bool broadcast);
  // Whether a data set of `templateId` from the current exporter can be decoded.
  bool TemplateKnown(uint32_t templateId) const;
  void v9_ProcessDataFlowset(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip,
                             const Exporter& ex, const unsigned char* start, const unsigned char* end);
  const unsigned char* v9_ProcessDataFlowset_single(IVeltorStatsEngine* engine, std::set<uint32_t>& hashes,
                                                    uint32_t templateId, const nf9_header& h, const Exporter& ex,
                                                    const unsigned char* start, const unsigned char* end);
  void CountNetflow9(const nf9_header& h, const nf9_record& r, IVeltorStatsEngine* engine, const Exporter& ex);
  void SamplingFromOptions(IVeltorStatsEngine* engine, uint32_t exporter, uint64_t rate);
  // "netflow.sampling_rate" on every exporter of the sampling-rate table not labelled in the last minute.
  void SetSamplingRateKeyAttributes(IVeltorStatsEngine* engine);
  void Broadcast(IVeltorStatsEngine* engine, const unsigned char* ip, const unsigned char* start,
                 const unsigned char* end, const char* what, uint32_t templateId);
  void ReportNATEvent(IVeltorStatsEngine* engine, const nf9_record& r);
  // The first sight of an ingress or egress interface index, logged within the period's line budget.
  void ReportInterfaceIndex(bool egress, uint32_t exporter, uint32_t index);
  // The summary of what a period did not log one by one (nothing when it passed over nothing).
  void ReportUnlistedIndexes();
  // Keeps a template of the current exporter when the bounds admit it (a full store gives up its least
  // recently used exporter); false, counted and said, when they do not.
  bool StoreTemplate(uint32_t id, std::vector<TemplateField>&& fields);
  void RefuseTemplate(uint32_t id, const char* why);
  void DropExporter(uint64_t key);
  // The bytes and keys of an exporter's address, this instance's and all instances' bytes.
  void Charge(uint64_t key, long bytes, int keys);
  // Every exporter's bytes and key counted (sign 1) or taken back (-1), every exporter due for the dump:
  // around the reading of a dump into the store.
  void ChargeAllTemplates(int sign);
  void ReleaseTemplates();
  static size_t TemplateBytesOfAllInstances();
  // Hands what changed to the dump's writer when the last hand-over is old enough.
  void DumpTemplatesIfDue();
  void HandTemplatesToDump();
  long UnknownVersion();
  void Truncated(int version, const Exporter& exporter, unsigned count, int length);
  void ProcRecord(IVeltorStatsEngine* engine, const nf5_record& record, const nf5_header& header,
                  const Exporter& exporter, const ext_fields& ext);
  // A record whose counts were clamped: counted, said at WARN first and every thousandth.
  void SuspectCounts(const Exporter& exporter, uint64_t bytes, uint64_t packets, uint64_t rate);
  bool Corrupt(const nf5_record& r, uint32_t exporter, uint64_t bytes, uint64_t packets, int64_t from, int64_t to);
  bool Filtered(const nf5_record& r, uint32_t exporter, const ext_fields& ext);
  void EmitNetflowGenStats(IVeltorStatsEngine* engine, const Exporter& exporter, int length);
  void EmitTotals(IVeltorStatsEngine* engine);
  bool IsTimeToUpdateFeedTypeKeyAttribute(long now) const;
  // "netflow.feed_type" of every exporter the instance knows of, once the datagrams before this one have
  // been metered and their instances' broadcasts taken: so each label names at least what every earlier one
  // did, and the last one every version the exporter sent.
  void UpdateFeedTypeKeyAttribute(IVeltorStatsEngine* engine, long now);
  // Waits for the datagrams captured before the current one and takes their broadcasts, where the engine
  // meters out of capture order; the exporter key and version of the datagram being counted are kept. True
  // when it waited.
  bool AwaitEarlierBroadcasts(IVeltorStatsEngine* engine);
  bool HomeByAS(uint32_t as) const;
  // Diagnosis prints to standard output (PrintRecords): one line per record, one per NAT event.
  void DebugDumpFlowRec(IVeltorStatsEngine* engine, const nf5_record& r, uint32_t exporter, const ext_fields& ext,
                        uint64_t factor) const;
  void DebugDumpNATEvent(IVeltorStatsEngine* engine, const nf9_record& r) const;
  void DebugDumpFlowRec(const nf9_record& r) const { PrintV9Record(stdout, r); }
  void DebugDumpSamplingRates() const { PrintSamplingRates(stdout, m_samplingRates); }
  // The dump file's lines, to `out`.
  void DebugDumpTemplates(FILE* out = stdout) const {
    WriteTemplateDump(out, m_templates, m_templateReceived, static_cast<long>(time(nullptr)));
  }
  // The AS rule of an end: a listed or private AS number, or AS 0 with the address (host order) held by the
  // home-prefix database. IPv6 ends with AS 0 are never held (the database is IPv4).
  bool HomeByASOrPrefix(uint32_t as, uint32_t address, bool v6) const;
  // Loads the newest "incoming_<n>_<name>" of the plug-ins data directory as the home-prefix database. A file
  // that cannot be read is logged at ERROR and leaves the database in place. True.
  bool LoadHomePrefixesFromLatestFile(const std::string& name);

  CSiteRef m_site;
  std::string m_dataDir;
  NetflowOptions m_opt;
  std::set<std::string> m_ifInclude, m_ifExclude, m_ifPairs;
  CHostFilter m_hostFilter;
  std::set<uint32_t> m_asnInclude, m_asnExclude, m_appsInclude, m_ignoreV9Egress;
  std::map<uint32_t, SamplingRate> m_samplingRates;
  CPeriodicFileModifyChecker m_checker;
  CRunningToDelta m_runningToDelta{300, 900};

  TemplateStore m_templates;
  std::map<uint32_t, std::vector<TemplateField>> m_staticTemplates;
  std::map<uint64_t, long> m_templateReceived;
  std::map<uint64_t, uint64_t> m_exporterUse;  // last use, for the eviction of the least recently used
  uint64_t m_useTick = 0;
  uint64_t m_exporterKey = 0;
  struct AddressUse {
    long bytes = 0;
    int keys = 0;
    long broadcastSecond = -1;  // packet second of the broadcast budget
    size_t broadcastBytes = 0;
  };
  std::map<uint32_t, AddressUse> m_addressUse;  // by address in wire order
  size_t m_templateBytes = 0;
  uint64_t m_templatesRefused = 0;
  uint64_t m_broadcastsCut = 0;
  std::set<uint64_t> m_dirtyKeys;  // exporters changed since the last hand-over to the dump
  std::unique_ptr<CTemplateDumpWriter> m_dumpWriter;
  long m_lastDumpWrite = -kTemplateDumpMinSeconds;  // steady seconds
  long m_lastDump = 0;
  long m_lastEgressReport = -61;
  // Packet second of the last wait for earlier broadcasts that still left a data set without its template:
  // no further wait in that second, so an exporter whose templates never came costs one wait a second.
  long m_awaitedInVain = -1;
  std::set<uint32_t> m_reportedInputs, m_reportedOutputs;
  long m_indexPeriodStart = 0;  // steady seconds
  int m_indexLines = 0;
  uint64_t m_unlistedIndexes = 0;
  std::string m_nbarId, m_nbarName, m_nbarDesc, m_vrf;
  uint64_t m_nbarId64 = 0;

  uint64_t m_datagrams = 0;
  long m_lastHomeCheck = 0;
  std::string m_homeASFile;
  std::unique_ptr<CHomePrefixes> m_homePrefixes;  // null until a home-prefix file is loaded
  std::map<uint32_t, std::set<uint32_t>> m_exporterVersions;
  long m_lastFeedType = 0;
  bool m_feedTypeDone = false;
  int m_version = 0;
  uint64_t m_truncated = 0;
  uint64_t m_suspectCounts = 0;
  std::string m_lastError;

  // Per-datagram statistics.
  struct DatagramStats {
    long bytes, packets, records, ipv4, ipv6, templates, v5, v9, ipfix, data, nat, optionTemplates;
  } m_stats{};
  uint64_t m_ignoredEgress = 0;
  bool m_ifNamed = false;

  char m_key[flowkeys::kKeyScratchSize] = {};
  char m_key6[256] = {};
};

}  // namespace veltor::plugins
