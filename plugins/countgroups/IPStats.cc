/*
 * Defines the Aggregates and Hosts groups and fills them from two counters. CPIAggStats adds the
 * wire length and one packet for each layer it is given, without sampling. CPIIPStats samples IPv4
 * layers and spreads a kept packet over applications, protocols, flows, hosts and, at a possibly
 * coarser rate, aggregates. Its masks and modes come from the policy read while attaching, and its
 * packet number carries the sampling from call to call. Both counters write to the kKeyTotalBW key
 * but to different meters of it, so neither counts the other's bytes twice.
 */
#include "plugins/countgroups/IPStats.h"

#include <cstring>
#include <string>

#include "plugins/countgroups/CountCommon.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// The first column is the meter id that the update calls name: 0 and 1 are fed by CPIAggStats,
// while 6 to 8 are fed by the IPv4 and IPv6 host counters. Renumbering a row means changing those
// calls.
const VARDEFS_T kAggregatesMeters[] = {
    {0, RATE_COUNTER, 0, 0, "bps", "Total ", "Bps"},
    {1, RATE_COUNTER, 0, 0, "pps", "Packets", "pps"},
    {2, COUNTER, 0, 0, "vol", "Active Sessions", "sess"},
    {3, RATE_COUNTER, 0, 0, "bps", "Layer 2 Broadcast", "Bps"},
    {4, RATE_COUNTER, 0, 0, "bps", "Layer 2 Multicast", "Bps"},
    {5, RATE_COUNTER, 0, 0, "bps", "Layer 2 Unicast", "Bps"},
    {6, RATE_COUNTER, 0, 0, "bps", "Layer 3 Broadcast", "Bps"},
    {7, RATE_COUNTER, 0, 0, "bps", "Layer 3 Multicast", "Bps"},
    {8, RATE_COUNTER, 0, 0, "bps", "Layer 3 Unicast", "Bps"},
    {9, RATE_COUNTER, 0, 0, "pps", "Fragments", "pps"},
    {10, GAUGE, 0, 0, "pct", "Gauge Value", "Val"},
};

// The engine is given this length with the text of Long2IPHex, so the two must agree.
constexpr int kHostKeyLength = 11;

}  // namespace

// HostsIPv6 uses this table too, so a change shows in both groups. CountHost writes ids 0 to 3, 6
// and 7 by number. An extra row without a larger kHostsMeterCount does not compile, whereas a
// larger count without a row leaves a zeroed entry.
const VARDEFS_T kHostsMeters[kHostsMeterCount] = {
    {0, RATE_COUNTER, 50, 0, "bps", "Total", "Bps"},
    {1, RATE_COUNTER, 10, 0, "bps", "Received", "Bps"},
    {2, RATE_COUNTER, 10, 0, "bps", "Transmit", "Bps"},
    {3, RATE_COUNTER, 10, 0, "pps", "Total Packets", "pps"},
    {4, RUNNING_COUNTER, 50, 0, "conn", "Active conns", "conns"},
    {5, COUNTER, 20, 0, "alts", "Attacker alerts", "alerts"},
    {6, RATE_COUNTER, 20, 0, "bps", "Homenet", "Bps"},
    {7, RATE_COUNTER, 20, 0, "bps", "External", "Bps"},
    {8, COUNTER, 10, 0, "pkts", "TCP SYN sent", "packets"},
    {9, COUNTER, 10, 0, "pkts", "TCP SYN recv", "packets"},
    {10, COUNTER, 10, 0, "pkts", "TCP SYNACK sent", "packets"},
    {11, COUNTER, 20, 0, "alts", "Blacklist alerts", "alerts"},
    {12, COUNTER, 20, 0, "alts", "Victim alerts", "alerts"},
    {13, COUNTER, 20, 0, "conns", "New conns", "conns"},
    {14, RATE_COUNTER, 20, 0, "bps", "Into Interface", "Bps"},
    {15, RATE_COUNTER, 20, 0, "bps", "Outof Interface", "Bps"},
    {16, COUNTER, 20, 0, "frecs", "Flow Records", "Bps"},
};

// The closing 11 must match the rows of kAggregatesMeters.
const GroupTable kAggregatesGroup = {GUID_GROUP_AGGREGATES,
                                     "Aggregates",
                                     "Aggregate statistics",
                                     "AGGREGATES",
                                     false,
                                     kNotImplemented,
                                     60000,
                                     kNotImplemented,
                                     kNotImplemented,
                                     kAggregatesMeters,
                                     11};
const CounterIdentity kAggStatsId = {&UPID_ETHERNET2, "Aggregate Statistics",
                                     "Counts aggregate (protocol independent)  packets/bytes"};
const CounterIdentity kIPStatsId = {&UPID_IP, "IP Statistics", "Generates IP Address based counters"};

const GroupTable kHostsGroup = {
    GUID_GROUP_HOSTS, "Hosts",         "Stats for each IP Host", "HOSTS", true, 10, 60000, 50000, 20000,
    kHostsMeters,     kHostsMeterCount};

// Aggregates

long CPIAggStats::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogDebug, "Attached site to Aggregates Plugin");
  return KOVA_S_OK;
}

long CPIAggStats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  int wire = 0;
  // A layer whose wire length cannot be had is left out entirely, its packet included, yet the
  // call still reports success.
  if (!engine || !layer || layer->GetWireLength(&wire) != KOVA_S_OK) return KOVA_S_OK;
  engine->UpdateCounterHashed2(GUID_GROUP_AGGREGATES, kKeyTotalBW.hashWord, kKeyTotalBW.text, 0, wire, 1, 1);
  return KOVA_S_OK;
}

// IPv4 hosts

long CPIIPStats::AttachSite(IVeltorContainer* site) {
  // Kept before the policy is read, because ReadSampleRate logs a refused rate through m_site and
  // Count later asks it for the home networks.
  m_site.Keep(site);
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_IPSTATS, "HostCounterPolicy.xml",
                  "Error preparing plugin configuration file PIIP. Cant proceed") != KOVA_S_OK)
    return KOVA_E_FAIL;
  if (ReadConfiguration(policy) != KOVA_S_OK) return KOVA_E_FAIL;
  if (m_shortUpdates) m_site.Log(kLogDebug, "PIIPSTATS mode [ShortUpdates  ]  enabled ");
  if (m_externalIPOnly) m_site.Log(kLogDebug, "PIIPSTATS mode [ExternalIPOnly]  enabled ");
  m_site.Log(kLogDebug, "Attached site to IP Statistics Plugin");
  return KOVA_S_OK;
}

// The modes are taken only after both rates have passed; a refused rate returns early and leaves
// them as they were.
long CPIIPStats::ReadConfiguration(const CPolicyFile& policy) {
  const pugi::xml_node settings = policy.Policy();
  if (!ReadSampleRate(m_site, policy, "SampleRate", "IP Statistics Plugin", &m_sampleMask) ||
      !ReadSampleRate(m_site, policy, "ExtraCountersSampleRate", "IP Statistics Plugin", &m_extraMask))
    return KOVA_E_FAIL;
  m_externalIPOnly = GetBoolProperty(settings, "ExternalIPOnly", false);
  m_shortUpdates = GetBoolProperty(settings, "ShortUpdates", false);
  return KOVA_S_OK;
}

long CPIIPStats::DetachSite() {
  m_site.Log(kLogDebug, "Detached from IPv4 Statistics Plugin");
  m_site.Reset();
  return KOVA_S_OK;
}

// Records a flow for protocols that FlowTag knows; TCP and UDP have no tag and return at once. The
// fixed tags fill the places where ports would stand in the key.
void CPIIPStats::CountFlow(IVeltorStatsEngine* engine, uint8_t protocol, uint32_t source, uint32_t destination) {
  const char* sourceTag = FlowTag(protocol, true);
  if (!sourceTag) return;
  const char* destinationTag = FlowTag(protocol, false);
  // The smaller address first; the destination first when they are equal.
  const bool sourceFirst = source < destination;
  char* out = VeltorAPI::Byte2Hex(protocol, m_key);
  *out++ = 'A';
  *out++ = ':';
  out = VeltorAPI::Long2IPHex(sourceFirst ? source : destination, out);
  *out++ = ':';
  std::memcpy(out, sourceFirst ? sourceTag : destinationTag, 6);
  out += 6;
  *out++ = '_';
  out = VeltorAPI::Long2IPHex(sourceFirst ? destination : source, out);
  *out++ = ':';
  std::memcpy(out, sourceFirst ? destinationTag : sourceTag, 6);
  out[6] = 0;
  engine->UpdateFlowBytes(GUID_GROUP_TCP_SESSIONS, m_key, sourceFirst ? 0 : 1, sourceFirst ? 2 : 3);
}

long CPIIPStats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  // Numbering starts at 1 and includes packets that are then dropped. A mask of 0 keeps every
  // packet; a mask of 7 keeps the 8th part, beginning with number 7.
  const uint32_t n = ++m_packetNumber;
  if ((n & m_sampleMask) != m_sampleMask) return KOVA_S_OK;
  unsigned char* ip = nullptr;
  int length = 0;
  int wire = 0;
  // An IPv4 header has at least 20 bytes, and the destination address read below ends at the 20th.
  if (!engine || !layer || layer->GetBuffer(&ip, &length) != KOVA_S_OK || !ip || length < 20) return KOVA_S_OK;
  layer->GetWireLength(&wire);
  // The mask is the rate minus one, so adding one restores it: at rate 8 a 100-byte packet is
  // entered as 800 bytes and, for its hosts, as 8 packets.
  const long sampleRate = static_cast<long>(m_sampleMask) + 1;
  const long w = static_cast<long>(wire) * sampleRate;
  const uint32_t source = Read32(ip + 12);
  const uint32_t destination = Read32(ip + 16);
  const uint8_t protocol = ip[9];
  const bool sourceHome = IsHome(m_site.get(), source);
  const bool destinationHome = IsHome(m_site.get(), destination);
  const Direction direction = DirectionOf(sourceHome, destinationHome);

  // ICMP is one application here whatever its type, and ESP (50) and AH (51) share one key. Other
  // protocols add nothing to Apps in this method.
  if (protocol == 1) {
    engine->UpdateCounter2(GUID_GROUP_APPS, 4, "icmp", 0, w, direction.appsMeter, w);
  } else if (protocol == 50 || protocol == 51) {
    engine->UpdateCounter2(GUID_GROUP_APPS, 6, "ipsec0", 0, w, direction.appsMeter, w);
  }

  // The key is the protocol number in two hex digits, so UDP's 17 is counted under "11".
  char protocolKey[4];
  VeltorAPI::Byte2Hex(protocol, protocolKey);
  engine->UpdateCounter2(GUID_GROUP_NETWORK_LAYER, 2, protocolKey, 0, w, 1, 1);

  CountFlow(engine, protocol, source, destination);

  // A packet normally updates two hosts, once as sender and once as receiver. With ExternalIPOnly
  // the home side is skipped, so traffic within the home network updates none.
  if (!(m_externalIPOnly && sourceHome)) {
    VeltorAPI::Long2IPHex(source, m_key);
    CountHost(engine, GUID_GROUP_HOSTS, kHostKeyLength, m_key, true, sourceHome, w, sampleRate);
  }
  if (!(m_externalIPOnly && destinationHome)) {
    // Overwrites the source's key in m_key, which is why the source's update has to be issued
    // first.
    VeltorAPI::Long2IPHex(destination, m_key);
    CountHost(engine, GUID_GROUP_HOSTS, kHostKeyLength, m_key, false, destinationHome, w, sampleRate);
  }

  // This packet already passed m_sampleMask, so it must now satisfy both masks. At rates 4 and 16
  // the numbers 15, 31 and so on remain, and AggregateBytes multiplies by 16. ShortUpdates stops
  // here for every packet.
  if ((n & m_extraMask) != m_extraMask || m_shortUpdates) return KOVA_S_OK;
  const long x = AggregateBytes(wire, m_sampleMask, m_extraMask);
  const uint8_t first = static_cast<uint8_t>(destination >> 24);
  const uint8_t last = static_cast<uint8_t>(destination);
  const int layer3 = (first == 255 || last == 255) ? 6 : first >= 224 ? 7 : 8;
  // Adds to the layer 3 meter only; the total in meter 0 of this key is left to CPIAggStats.
  engine->UpdateCounterHashed(GUID_GROUP_AGGREGATES, kKeyTotalBW.hashWord, kKeyTotalBW.text, layer3, x);
  // The direction has a key of its own, and there meter 0 is its total.
  engine->UpdateCounterHashed(GUID_GROUP_AGGREGATES, direction.key->hashWord, direction.key->text, 0, x);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
