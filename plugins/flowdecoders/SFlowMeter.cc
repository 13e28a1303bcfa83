// The sFlow meter: attach, policy, OUI table, the datagram entry and the metering of one sample.
#include "plugins/flowdecoders/SFlowMeter.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "plugins/flowdecoders/FlowHelpers.h"
#include "plugins/flowdecoders/NetflowKeys.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "sdk/VeltorAPI.h"

namespace veltor::plugins {

namespace {

constexpr char kPolicyFile[] = "SFlowCounterPolicy.xml";
// Compared with the clock of the stats engine, in UpdateFeedTypeKeyAttribute.
constexpr int64_t kFeedTypeSeconds = 600;
// Vendor names are cut to 12 bytes on load, so a label built by MacLabel is at most 12 + 1 + 8 =
// 21 bytes long.
constexpr size_t kVendorLength = 12;
// The first decode fault is logged, then every this many.
constexpr uint64_t kFaultLogEvery = 1000;
// {06FD5221-5615-4C4B-945F-8D457ECB5E11}: the MAC-IP pairs of the edge step.
constexpr IID kMacIpPairChannel = {0x06FD5221, 0x5615, 0x4C4B, {0x94, 0x5F, 0x8D, 0x45, 0x7E, 0xCB, 0x5E, 0x11}};

// Builds the value byte by byte, so it works at any alignment and on any host byte order. The
// bytes 10, 1, 2, 3 give 0x0A010203, and addresses then compare numerically, which the ordering in
// MakeSessionKey_Bi relies on.
uint32_t HostOrder(const unsigned char* a) {
  return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

}  // namespace

}  // namespace veltor::plugins

using veltor::plugins::CPISFlowMeter;

// Bridges the decoder's plain function pointer to the object: `context` must be the CPISFlowMeter
// that Count passes as `this`. The decoder ignores the result.
VELTOR_SDK_EXPORT int SFlow_Parser_Callback(void* context, _SFSample* sample) {
  static_cast<CPISFlowMeter*>(context)->MeterSFlow(sample);
  return 1;
}

namespace veltor::plugins {

// The site is kept first because every later step logs through it. A policy that cannot be opened
// or read fails the attach, while a missing OUI file only turns the vendor lookup off.
long CPISFlowMeter::AttachSite(IVeltorContainer* site) {
  if (!site) return KOVA_E_POINTER;
  m_site.Keep(site);
  m_site.Log(kLogInfo, "Loading sflow metering policy configuration");
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_SFLOWMETER, kPolicyFile, "Error preparing plugin configuration file. Cant proceed") !=
      KOVA_S_OK)
    return KOVA_E_FAIL;
  if (!ReadConfiguration(policy)) {
    m_site.Log(kLogError, "Unable to load sflow  policy information from configuration");
    return KOVA_E_FAIL;
  }
  m_site.Log(kLogDebug, "Attached site to SFLOW Counter Plugin");
  if (m_opt.LookupMACOUI) {
    char* directory = nullptr;
    if (site->GetPluginsDataDirectory(&directory) != KOVA_S_OK || !directory) {
      m_site.Log(kLogError, "SFLOW: Error getting plugin data path PIMACSTATS, quit");
      return KOVA_E_FAIL;
    }
    const std::string path = std::string(directory) + "/oui-database.txt";
    // The directory text is handed over to the caller as an array, so it is released here, once
    // the path has its own copy.
    delete[] directory;
    if (!LoadMasterMap(path)) {
      m_site.Log(kLogWarn, "SFLOW : OUI datafile not found, disabling lookup");
      m_opt.LookupMACOUI = false;
    }
  }
  return KOVA_S_OK;
}

long CPISFlowMeter::DetachSite() {
  m_site.Reset();
  return KOVA_S_OK;
}

long CPISFlowMeter::GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  return PutPluginID(s, n, v, major, minor, "SFlow  Meter", "Accounting based on SFLOW version 2,4,5 records ",
                     kStandardVendor);
}

long CPISFlowMeter::GetAttachmentProtID(IID* protocol) { return PutValue(protocol, UPID_SFLOW); }

// Fills the options from the policy, with the default given here for each missing property. It
// returns false only when a filter has both its include and its exclude element, since the two
// modes of one filter cannot be combined.
bool CPISFlowMeter::ReadConfiguration(const CPolicyFile& policy) {
  const pugi::xml_node p = policy.Policy();
  SFlowOptions& o = m_opt;
  o.MeterHosts = GetBoolProperty(p, "MeterHosts", true);
  o.MeterSubnets = GetBoolProperty(p, "MeterSubnets", true);
  o.MeterApplications = GetBoolProperty(p, "MeterApplications", true);
  o.MeterNetflowInterfaces = GetBoolProperty(p, "MeterNetflowInterfaces", true);
  o.MeterNetflowSources = GetBoolProperty(p, "MeterNetflowSources", true);
  o.MergeMultipleSources = GetBoolProperty(p, "MergeMultipleSources", true);
  o.MatchBiDirectionalFlows = GetBoolProperty(p, "MatchBiDirectionalFlows", true);
  o.UseRouterTimestamps = GetBoolProperty(p, "UseRouterTimestamps", true);
  o.MergeHTTP = GetBoolProperty(p, "MergeHTTP", true);
  o.MergeHTTPS = GetBoolProperty(p, "MergeHTTPS", true);
  o.MergeDNS = GetBoolProperty(p, "MergeDNS", true);
  o.IgnoreESP = GetBoolProperty(p, "IgnoreESP", true);
  o.MeterHomeNetwork = GetBoolProperty(p, "MeterHomeNetwork", true);
  o.MeterBothPorts = GetBoolProperty(p, "MeterBothPorts", true);
  o.MeterTCPConnections = GetBoolProperty(p, "MeterTCPConnections", false);
  o.MeterAppConnections = GetBoolProperty(p, "MeterAppConnections", false);
  o.MeterVLAN = GetBoolProperty(p, "MeterVLAN", true);
  o.MeterMAC = GetBoolProperty(p, "MeterMAC", true);
  o.LookupMACOUI = GetBoolProperty(p, "LookupMACOUI", false);
  o.AddEdges = GetBoolProperty(p, "AddEdges", false);
  o.PrintRecords = GetBoolProperty(p, "PrintRecords", false);
  o.CollectIPDRMAC = GetBoolProperty(p, "CollectIPDRMAC", false);

  // Filter state is emptied before it is read, so entries of an earlier configuration cannot
  // survive into a new one.
  o.interfaceFilter = o.hostFilter = false;
  m_ifInclude.clear();
  m_ifExclude.clear();
  m_hostFilter.Clear();
  // Tests whether the element exists, not whether it has content, so an empty include next to a
  // filled exclude still counts as a conflict.
  const bool ifIn = p.child("FilterInterfacesInclude"), ifOut = p.child("FilterInterfacesExclude");
  if (ifIn && ifOut) {
    m_site.Log(kLogError, "Cant have both include and exclude interface filter in netflow config");
    return false;
  }
  if (ifIn || ifOut) {
    // Only one of the two sets is ever filled. MeterIPv4Sample tells the mode by which set is
    // non-empty, so a list without tokens leaves both empty and drops nothing.
    std::set<std::string>& set = ifIn ? m_ifInclude : m_ifExclude;
    for (const std::string& token :
         SplitList(GetStringProperty(p, ifIn ? "FilterInterfacesInclude" : "FilterInterfacesExclude", "")))
      set.insert(token);
    o.interfaceFilter = true;
  }
  const bool hostIn = p.child("FilterHostsInclude"), hostOut = p.child("FilterHostsExclude");
  if (hostIn && hostOut) {
    m_site.Log(kLogError, "Cant have both include and exclude hosts  filter in netflow config");
    return false;
  }
  if (hostIn || hostOut) {
    const char* name = hostIn ? "FilterHostsInclude" : "FilterHostsExclude";
    std::vector<std::string> bad;
    m_hostFilter.Set(hostIn, GetStringProperty(p, name, ""), &bad);
    for (const std::string& token : bad)
      m_site.Log(kLogError, std::string(name) + " : not an IPv4 or IPv6 address, ignored: " + token);
    // Unlike the interface filter, this flag follows what the filter accepted, after the bad
    // tokens were reported.
    o.hostFilter = m_hostFilter.Active();
  }
  return true;
}

// Reads lines of the form "number|vendor" with the OUI in decimal: "66051|VendorX" is stored under
// 0x010203 and matches MACs that begin 01:02:03. It returns false only when the file cannot be
// opened; malformed lines are skipped without a message.
bool CPISFlowMeter::LoadMasterMap(const std::string& path) {
  m_oui.clear();
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = [&] {
      std::vector<std::string> f;
      size_t start = 0;
      // Splits at every bar and keeps empty fields. A line without a bar gives one field and
      // "1|A|B" gives three, so both are left out by the size test below.
      for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        f.push_back(line.substr(start, bar - start));
      f.push_back(line.substr(start));
      return f;
    }();
    if (fields.size() != 2) continue;
    // A first field that is not a number in the OUI range leaves the line out.
    const char* text = fields[0].c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good line.
    errno = 0;
    const long oui = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || oui < 0 || oui > 0xFFFFFF) continue;
    // emplace keeps the entry already there, so the first line wins when an OUI appears twice.
    m_oui.emplace(static_cast<uint32_t>(oui), fields[1].substr(0, kVendorLength));
  }
  return true;
}

// Returns a reference in every case, to a static empty string when the OUI is unknown, so callers
// test for empty. A found reference points into the map and lasts until LoadMasterMap clears it.
const std::string& CPISFlowMeter::LookupOUI(uint32_t oui) const {
  static const std::string kNone;
  const auto it = m_oui.find(oui);
  return it == m_oui.end() ? kNone : it->second;
}

void CPISFlowMeter::LogDecodeFault(const std::string& message) {
  // The order of the tests matters: a fault without a message returns before the increment and is
  // not counted. The counter is read before it grows, so faults 1, 1001, 2001 and so on are
  // logged.
  if (message.empty() || m_decodeFaults++ % kFaultLogEvery) return;
  // Keeps the first line of the message only; without a line feed, find gives npos and substr
  // takes the whole text.
  std::string line = "SFLOW: " + message.substr(0, message.find('\n'));
  if (m_decodeFaults > 1) line += " (" + std::to_string(m_decodeFaults) + " faulty datagrams so far)";
  m_site.Log(kLogWarn, line);
}

// Decodes one datagram, with MeterSFlow called back for each sample on the way. Samples ahead of a
// fault are therefore already metered when it is found, and the fault is logged but not returned
// as an error. An empty layer is also a success.
long CPISFlowMeter::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (!engine || !layer) return KOVA_E_POINTER;
  unsigned char* data = nullptr;
  int length = 0;
  if (layer->GetBuffer(&data, &length) != KOVA_S_OK || !data || length <= 0) return KOVA_S_OK;
  // The callback receives only `this` and the sample, so the engine and the datagram length travel
  // to it through members.
  m_engine = engine;
  m_pendingLength = static_cast<uint32_t>(length);
  std::string fault;
  if (!DecodeSFlowDatagram(this, SFlow_Parser_Callback, data, static_cast<uint32_t>(length), &fault))
    LogDecodeFault(fault);
  // The engine belongs to this call only; clearing the pointer keeps it from being used after the
  // call.
  m_engine = nullptr;
  return KOVA_S_OK;
}

void CPISFlowMeter::MeterSFlow(const _SFSample* s) {
  // Runs once per sample, not once per datagram, and ahead of the filter below, so counter samples
  // reach it too.
  m_engine->NewDatagram();
  // Only flow samples describe traffic; counters and skipped samples carry no addresses of their own.
  const bool flow = s->sampleType == SFLFLOW_SAMPLE || (s->datagramVersion == 5 && s->sampleType == SFLFLOW_SAMPLE_EXPANDED);
  // IPv6 samples stop here, and so do later fragments: they carry no TCP or UDP header, so their
  // ports would be meaningless in the application and session keys.
  if (!s->datagramOk || !flow || s->srcIP.type != SFLADDRESSTYPE_IP_V4 || s->IPFragmentOffset) return;
  MeterIPv4Sample(s);
}

// Remembers each exporter, then writes the attribute for all of them in one round. An exporter
// first seen between two rounds waits for the next one.
void CPISFlowMeter::UpdateFeedTypeKeyAttribute(IVeltorStatsEngine* engine, uint32_t exporter) {
  m_exporters.insert(exporter);
  long now = 0;
  engine->GetCurrentTime(&now);
  // Zero means that no round has been written yet. After a round at 1000 the next one comes at
  // 1601 at the earliest, since a gap of exactly 600 still returns.
  if (m_lastFeedType && now - m_lastFeedType <= kFeedTypeSeconds) return;
  char key[12];
  for (uint32_t address : m_exporters) {
    VeltorAPI::Long2IPHex(address, key);
    engine->SetKeyAttribute(GUID_GROUP_FLOWGENS, key, "netflow.feed_type", "SFLOW");
  }
  m_lastFeedType = now;
}

// Prints one fixed-width line from the raw sample, so the byte column can differ from the clamped
// counts that are metered. The product is taken in 64 bits because frame size times rate can
// exceed 32.
void CPISFlowMeter::DebugDumpFlowRec(uint32_t exporter, uint32_t rate, const _SFSample* s) const {
  char ex[16], src[16], dst[16];
  auto dotted = [](uint32_t a, char* out) {
    std::snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return out;
  };
  std::printf("%-12u%-12u%-18s%-4u%-18s%-6u%-18s%-6u%-12u%-12u%-14llu%-14u%-4u\n", 0u, rate, dotted(exporter, ex),
              s->IPProtocol & 0xFF, dotted(HostOrder(s->srcIP.address), src), s->srcPort & 0xFFFF,
              dotted(HostOrder(s->dstIP.address), dst), s->dstPort & 0xFFFF, s->inputPort, s->outputPort,
              static_cast<unsigned long long>(uint64_t(s->sampledPacketSize) * rate), rate, s->TCPFlags);
  std::fflush(stdout);
}

namespace {

// Port merging on the sample's ports, before the ends are ordered.
void MergeSFlowPorts(const SFlowOptions& o, uint16_t* srcPort, uint16_t* dstPort) {
  // Replaces the port opposite a merged service port, so that a client's many connections share
  // one session key: 51000 to 443 becomes 0xFFFF to 443. The source is tested first, so 53 to 53
  // changes only the destination.
  auto merged = [&](uint16_t port) {
    return (port == 53 && o.MergeDNS) || (port == 80 && o.MergeHTTP) || (port == 443 && o.MergeHTTPS);
  };
  if (merged(*srcPort))
    *dstPort = 0xFFFF;
  else if (merged(*dstPort))
    *srcPort = 0xFFFF;
}

// Writes head, first end, second end and tail in that order and returns the start of `out`. Each
// interface must be passed in the same order as its end.
char* PutSessionKey(char* out, const SFlowOptions& o, uint8_t protocol, uint32_t first, uint16_t firstPort,
                    uint32_t second, uint16_t secondPort, uint32_t exporter, uint32_t firstIf, uint32_t secondIf) {
  using namespace flowkeys::detail;
  char* p = PutHead(out, protocol, 'C');
  p = PutEnd4(p, first, firstPort);
  p = PutEnd4(p, second, secondPort);
  flowkeys::KeyOptions keyOptions;
  keyOptions.mergeMultipleSources = o.MergeMultipleSources;
  p = PutTail(p, keyOptions, exporter, firstIf, secondIf);
  *p = 0;
  return out;
}

}  // namespace

// Keeps the direction of the sample, so the two directions of a conversation get separate keys.
// The ports are parameters by value, so merging them here leaves the caller's ports intact for the
// application counters.
const char* CPISFlowMeter::MakeSessionKey_Uni(uint8_t protocol, uint32_t src, uint16_t srcPort, uint32_t dst,
                                              uint16_t dstPort, uint32_t exporter, uint32_t input, uint32_t output) {
  MergeSFlowPorts(m_opt, &srcPort, &dstPort);
  return PutSessionKey(m_key, m_opt, protocol, src, srcPort, dst, dstPort, exporter, input, output);
}

const char* CPISFlowMeter::MakeSessionKey_Bi(uint8_t protocol, uint32_t src, uint16_t srcPort, uint32_t dst,
                                             uint16_t dstPort, uint32_t exporter, uint32_t input, uint32_t output) {
  MergeSFlowPorts(m_opt, &srcPort, &dstPort);
  if (src < dst) return PutSessionKey(m_key, m_opt, protocol, src, srcPort, dst, dstPort, exporter, input, output);
  return PutSessionKey(m_key, m_opt, protocol, dst, dstPort, src, srcPort, exporter, output, input);
}

// The vendor label of a MAC and its key "AA:BB:CC:DD:EE:FF", with the key's last three octets.
void CPISFlowMeter::MacLabel(const unsigned char* mac, const char* macKey) {
  // The broadcast address is no device and gets no vendor label.
  if (std::strcmp(macKey, "FF:FF:FF:FF:FF:FF") == 0) return;
  const uint32_t oui = uint32_t(mac[0]) << 16 | uint32_t(mac[1]) << 8 | mac[2];
  const std::string& vendor = LookupOUI(oui);
  if (vendor.empty()) return;
  // Offset 9 skips "AA:BB:CC:", so vendor "VendorX" gives "VendorX:DD:EE:FF".
  const std::string label = vendor + ":" + std::string(macKey + 9, 8);
  m_engine->UpdateKeyInfo(GUID_GROUP_MAC, macKey, label.c_str(), "");
}

// Logs the first suspect sample and then each thousandth after it. The counter has already grown
// when the text is built, so the totals shown are 1, 1001 and so on.
void CPISFlowMeter::SuspectCounts(const _SFSample* s) {
  if (m_suspectCounts++ % kFaultLogEvery != 0) return;
  char ip[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = htonl(HostOrder(s->agent.address));
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  m_site.Log(kLogWarn, std::string("SFLOW: agent ") + ip + ": sample counts clamped, they cannot be true: frame length=" +
                           std::to_string(s->sampledPacketSize) + " rate=" + std::to_string(s->meanSkipCount) +
                           " (suspect samples so far: " + std::to_string(m_suspectCounts) + ")");
}

// Meters one IPv4 flow sample in a deliberate order: exporter counters first, then the filters,
// then everything else. A sample that a filter drops therefore still counts for its exporter but
// reaches no total, host, application or flow.
void CPISFlowMeter::MeterIPv4Sample(const _SFSample* s) {
  IVeltorStatsEngine* engine = m_engine;
  const SFlowOptions& o = m_opt;
  // A sample stands for `meanSkipCount` packets of its frame's length.
  const FlowCounts counts = BoundFlowCounts(s->sampledPacketSize, 1, s->meanSkipCount);
  if (counts.suspect) SuspectCounts(s);
  const uint64_t bytes64 = static_cast<uint64_t>(counts.bytes);
  const long bytes = counts.bytes, packets = counts.packets;
  const uint32_t exporter = HostOrder(s->agent.address);
  const uint32_t src = HostOrder(s->srcIP.address), dst = HostOrder(s->dstIP.address);
  const uint8_t protocol = static_cast<uint8_t>(s->IPProtocol);
  const uint16_t srcPort = static_cast<uint16_t>(s->srcPort), dstPort = static_cast<uint16_t>(s->dstPort);
  const uint32_t flags = s->TCPFlags;
  char address[12];

  if (o.MeterNetflowSources) {
    VeltorAPI::Long2IPHex(exporter, address);
    UpdateFeedTypeKeyAttribute(engine, exporter);
    const int meters[] = {1, 2, 0, 8};
    // Values pair with `meters` by position. The datagram length is charged with the first sample
    // metered here and is zero for the rest: a 1400-byte datagram with five flow samples adds 1400
    // once, not five times.
    const long values[] = {static_cast<long>(m_pendingLength), 1, bytes, 1};
    engine->UpdateCounterN(GUID_GROUP_FLOWGENS, 11, address, 4, meters, values);
    m_pendingLength = 0;
  }
  if (o.interfaceFilter) {
    // An interface key is 20 characters and a terminator.
    char in[21], out[21];
    flowkeys::MakeIntfKey(in, exporter, s->inputPort);
    flowkeys::MakeIntfKey(out, exporter, s->outputPort);
    const bool inIn = m_ifInclude.count(in), outIn = m_ifInclude.count(out);
    // Include passes a sample when either interface is listed, while exclude drops it only when
    // both are. Traffic between a listed and an unlisted interface thus passes in both modes.
    if (!m_ifInclude.empty() && !inIn && !outIn) return;
    if (!m_ifExclude.empty() && m_ifExclude.count(in) && m_ifExclude.count(out)) return;
  }
  if (o.hostFilter && !m_hostFilter.Passes(src, dst)) return;
  if (o.PrintRecords) DebugDumpFlowRec(exporter, s->meanSkipCount, s);

  engine->UpdateCounterHashed2(GUID_GROUP_AGGREGATES, kKeyTotalBW.hashWord, kKeyTotalBW.text, 0, bytes, 1, packets);
  {
    char key[3];
    VeltorAPI::Byte2Hex(protocol, key);
    engine->UpdateCounterWithLen(GUID_GROUP_NETWORK_LAYER, 2, key, 0, bytes);
  }
  bool srcHome = false, dstHome = false;
  m_site.get()->IsHomeNetworkIP(src, &srcHome);
  m_site.get()->IsHomeNetworkIP(dst, &dstHome);

  if (o.MeterHosts) {
    // One value list serves both ends; the meter lists below must keep its order. They differ in
    // meter 2 for the source against 1 for the destination, and in 6 for a home address against 7
    // for any other.
    const long values[] = {bytes, bytes, bytes, packets, 1};
    VeltorAPI::Long2IPHex(src, address);
    const int srcMeters[] = {0, 2, srcHome ? 6 : 7, 3, 16};
    engine->UpdateCounterN(GUID_GROUP_HOSTS, 11, address, 5, srcMeters, values);
    VeltorAPI::Long2IPHex(dst, address);
    const int dstMeters[] = {0, 1, dstHome ? 6 : 7, 3, 16};
    engine->UpdateCounterN(GUID_GROUP_HOSTS, 11, address, 5, dstMeters, values);
    // The case with both ends at home must be tested first, or it would be taken for outgoing
    // traffic.
    const HashedKey& direction = srcHome && dstHome ? kKeyWithinHome
                                 : srcHome          ? kKeyOutOfHome
                                 : dstHome          ? kKeyIntoHome
                                                    : kKeyTransit;
    engine->UpdateCounterHashed2(GUID_GROUP_AGGREGATES, direction.hashWord, direction.text, 0, bytes, 1, packets);
  }

  // The port keys that metering both ports chooses: the server's, or both when neither is one.
  char portKeys[2][8] = {"p-", "p-"};
  int portKeyCount = 0;
  if (protocol == 6 || protocol == 17) {
    // Writes four hex digits after "p-", so port 80 gives "p-0050", six characters. The keys are
    // also used for the connection counts further down.
    auto add = [&](uint16_t port) { VeltorAPI::Short2Hex(port, portKeys[portKeyCount++] + 2); };
    // A source port up to 1023 wins even when the destination is one too, so 443 to 80 is counted
    // under 443 alone. 51000 to 8080 has no such port and is counted under both.
    if (srcPort <= 1023) {
      add(srcPort);
    } else if (dstPort > 1023) {
      add(srcPort);
      add(dstPort);
    } else {
      add(dstPort);
    }
  }
  if (o.MeterApplications) {
    if (protocol == 1 || protocol == 47 || protocol == 50) {
      const char* name = protocol == 1 ? "icmp" : protocol == 47 ? "gre" : "ipsec-esp";
      engine->UpdateCounterWithLen(GUID_GROUP_APPS, static_cast<int>(std::strlen(name)), name, 0, bytes);
    } else if (protocol == 6 || protocol == 17) {
      if (o.MeterBothPorts) {
        for (int i = 0; i < portKeyCount; ++i) engine->UpdateCounterWithLen(GUID_GROUP_APPS, 6, portKeys[i], 0, bytes);
      } else {
        char key[8] = "p-";
        // Without MeterBothPorts the lower port stands for the application, whichever side it is
        // on.
        VeltorAPI::Short2Hex(srcPort < dstPort ? srcPort : dstPort, key + 2);
        // The second meter splits the bytes by direction: 5 within home, 3 out of home, 2 into
        // home and 6 for neither.
        const int d = srcHome && dstHome ? 5 : srcHome ? 3 : dstHome ? 2 : 6;
        engine->UpdateCounter2(GUID_GROUP_APPS, 6, key, 0, bytes, d, bytes);
      }
    }
  }
  if (o.MeterNetflowInterfaces) {
    char in[21], out[21];
    flowkeys::MakeIntfKey(in, exporter, s->inputPort);
    flowkeys::MakeIntfKey(out, exporter, s->outputPort);
    // Both interfaces add to meter 0; meter 1 takes the bytes that came in and meter 2 those that
    // went out.
    engine->UpdateCounter3(GUID_GROUP_FLOWINTFS, 20, in, 0, bytes, 1, bytes, 3, 1);
    engine->UpdateCounter3(GUID_GROUP_FLOWINTFS, 20, out, 0, bytes, 2, bytes, 3, 1);
  }

  const IID& flows = GUID_GROUP_TCP_SESSIONS;
  // The key lies in the m_key buffer, which the next MakeSessionKey call overwrites, so no other
  // session key may be built before the last use of this one.
  const char* key = o.MatchBiDirectionalFlows
                        ? MakeSessionKey_Bi(protocol, src, srcPort, dst, dstPort, exporter, s->inputPort, s->outputPort)
                        : MakeSessionKey_Uni(protocol, src, srcPort, dst, dstPort, exporter, s->inputPort, s->outputPort);
  // Must stay in step with the ordering in MakeSessionKey_Bi. Meters 0 and 2 belong to the end
  // that comes first in the key, 1 and 3 to the second; changing only one of the two tests would
  // swap the directions.
  if (!o.MatchBiDirectionalFlows || src < dst) {
    engine->UpdateCounter(flows, key, 0, bytes);
    engine->UpdateCounter(flows, key, 2, packets);
  } else {
    engine->UpdateCounter(flows, key, 1, bytes);
    engine->UpdateCounter(flows, key, 3, packets);
  }
  engine->AddFlowRecord(key, static_cast<unsigned long>(bytes64), 0, s->meanSkipCount, 0);
  // FIN or RST ends the flow; SYN opens it.
  if (protocol == 6 && (flags & 0x05)) engine->TerminateFlow(flows, key);

  char srcMac[18], dstMac[18];
  flowkeys::FormatMAC(s->ethernet_src, srcMac);
  flowkeys::FormatMAC(s->ethernet_dst, dstMac);
  if (o.CollectIPDRMAC && (srcHome || dstHome)) {
    // When both ends are at home, the source MAC is the one tagged.
    const std::string tag = std::string("[mac]") + (srcHome ? srcMac : dstMac);
    engine->TagFlow(flows, key, tag.c_str());
  }
  // SYN (0x02) and ACK (0x10) together mark the answer to a connection request, so a bare SYN that
  // nobody answers is not counted. Each such sample adds 1, not scaled by the sampling rate.
  const bool synAck = protocol == 6 && (flags & 0x12) == 0x12;
  if (o.MeterTCPConnections && synAck) {
    VeltorAPI::Long2IPHex(src, address);
    engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, 11, address, 10, 1);
    VeltorAPI::Long2IPHex(dst, address);
    engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, 11, address, 10, 1);
  }
  if (o.MeterAppConnections && synAck)
    for (int i = 0; i < portKeyCount; ++i) engine->UpdateCounterWithLen(GUID_GROUP_APPS, 6, portKeys[i], 4, 1);
  if (o.MeterVLAN) {
    char vlan[8];
    // The mask keeps the key at the four digits that the length below states: VLAN 100 gives
    // "0064", and a sample without a VLAN is counted under "0000".
    std::snprintf(vlan, sizeof vlan, "%04X", s->in_vlan & 0xFFFF);
    engine->UpdateCounter2(GUID_GROUP_VLAN, 4, vlan, 0, bytes, 1, bytes);
    std::snprintf(vlan, sizeof vlan, "%04X", s->out_vlan & 0xFFFF);
    engine->UpdateCounter2(GUID_GROUP_VLAN, 4, vlan, 0, bytes, 2, bytes);
  }
  if (o.MeterMAC) {
    engine->UpdateCounterWithLen(GUID_GROUP_MAC, 17, srcMac, 0, bytes);
    engine->UpdateCounterWithLen(GUID_GROUP_MAC, 17, dstMac, 1, bytes);
    char pair[40];
    // 17 + 3 + 17 = 37 characters, the length passed below; a change to the separator must change
    // both.
    std::snprintf(pair, sizeof pair, "%s ->%s", srcMac, dstMac);
    engine->UpdateCounterWithLen(GUID_GROUP_DIR_MAC, 37, pair, 0, bytes);
    if (o.LookupMACOUI) {
      MacLabel(s->ethernet_src, srcMac);
      MacLabel(s->ethernet_dst, dstMac);
    }
  }
  if (o.AddEdges) {
    auto edge = [&](const char* mac, uint32_t host) {
      VeltorAPI::Long2IPHex(host, address);
      engine->AddEdgeBidirectional(GUID_GROUP_MAC, mac, GUID_GROUP_HOSTS, address);
      const std::string pairText = std::string(mac) + " => " + address;
      engine->PostMessageBackend(kMacIpPairChannel, 0, pairText.c_str(), pairText.size());
    };
    // Edges are drawn for home hosts only. For a remote host the frame normally carries the MAC of
    // a router, which would tie that one MAC to a great many addresses.
    if (srcHome) edge(srcMac, src);
    if (dstHome) edge(dstMac, dst);
  }
}

}  // namespace veltor::plugins
