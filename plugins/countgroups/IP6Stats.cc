/*
 * Meters IPv6 layers by host, protocol, application, direction and flow. AttachSite loads the
 * sampling masks and modes that Count relies on; Count then numbers each packet, drops those
 * outside the sample, finds the upper protocol and the home side of both addresses, and scales its
 * updates by the sampling rate. CountFlow and the host updates build their keys in the same member
 * buffer, so each key must be handed to the engine before the next is written. The aggregates come
 * last because a second sampling and the short mode can end the method before them.
 */
#include "plugins/countgroups/IP6Stats.h"

#include <cstring>

#include "plugins/countgroups/CountCommon.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// Sixteen address bytes at two hex digits each, without separators.
constexpr int kHostKeyLength = 32;
constexpr uint8_t kICMPv6 = 58;

// ICMPv6 carries ICMP's tags; ICMP itself (1) has none over IPv6.
const char* FlowTag6(uint8_t protocol, bool source) {
  if (protocol == kICMPv6) return FlowTag(1, source);
  return protocol == 1 ? nullptr : FlowTag(protocol, source);
}

// Returns the position behind the last digit and writes no terminating zero; callers append to it
// or pass a length.
char* PutAddress(const unsigned char* address, char* out) {
  for (int i = 0; i < 16; ++i) out = VeltorAPI::Byte2Hex(address[i], out);
  return out;
}

}  // namespace

const GroupTable kHostsIPv6Group = {
    GUID_GROUP_HOSTS_IPV6, "HostsIPv6",     "Stats for each IPv6 Host", "HOSTS6", true, 10, 60000, 50000, 20000,
    kHostsMeters,          kHostsMeterCount};
const CounterIdentity kIP6StatsId = {&UPID_IPV6, "IPv6 Statistics", "Generates IPv6 Address based counters"};

long CPIIP6Stats::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_IP6STATS, "HostCounterPolicy.xml",
                  "Error preparing plugin configuration file PIIP6. Cant proceed") != KOVA_S_OK)
    return KOVA_E_FAIL;
  // The second rate is read only when the first was accepted, and either refusal fails the attach.
  if (!ReadSampleRate(m_site, policy, "SampleRate", "IPv6 Statistics Plugin", &m_sampleMask) ||
      !ReadSampleRate(m_site, policy, "ExtraCountersSampleRate", "IPv6 Statistics Plugin", &m_extraMask))
    return KOVA_E_FAIL;
  m_externalIPOnly = GetBoolProperty(policy.Policy(), "ExternalIPOnly", false);
  m_shortUpdates = GetBoolProperty(policy.Policy(), "ShortUpdates", false);
  if (m_shortUpdates) m_site.Log(kLogDebug, "PIIP6STATS mode [ShortUpdates  ]  enabled ");
  if (m_externalIPOnly) m_site.Log(kLogDebug, "PIIP6STATS mode [ExternalIPOnly]  enabled ");
  m_site.Log(kLogDebug, "Attached site to IPv6 Statistics Plugin");
  return KOVA_S_OK;
}

long CPIIP6Stats::DetachSite() {
  // Logged before the reset, while the site is still held.
  m_site.Log(kLogDebug, "Detached from IPv6 Statistics Plugin");
  m_site.Reset();
  return KOVA_S_OK;
}

// Builds the flow key as protocol, 'B', then two address and tag pairs, the smaller address first.
// That makes 83 characters and a terminating zero, which fits the 96 bytes of m_key. Protocols
// without a tag, such as TCP and UDP, leave here uncounted.
void CPIIP6Stats::CountFlow(IVeltorStatsEngine* engine, uint8_t protocol, const unsigned char* source,
                            const unsigned char* destination) {
  const char* sourceTag = FlowTag6(protocol, true);
  if (!sourceTag) return;
  const char* destinationTag = FlowTag6(protocol, false);
  const bool sourceFirst = std::memcmp(source, destination, 16) < 0;
  char* out = VeltorAPI::Byte2Hex(protocol, m_key);
  *out++ = 'B';
  *out++ = ':';
  out = PutAddress(sourceFirst ? source : destination, out);
  *out++ = ':';
  // The tag stays with its address: whichever place the source takes, its own tag follows it.
  std::memcpy(out, sourceFirst ? sourceTag : destinationTag, 6);
  out += 6;
  *out++ = '_';
  out = PutAddress(sourceFirst ? destination : source, out);
  *out++ = ':';
  std::memcpy(out, sourceFirst ? destinationTag : sourceTag, 6);
  out[6] = 0;
  engine->UpdateFlowBytes(GUID_GROUP_TCP_SESSIONS, m_key, sourceFirst ? 0 : 1, sourceFirst ? 2 : 3);
}

long CPIIP6Stats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  // The number advances before any check, so skipped and unreadable layers use one up too. With
  // mask 3 the packets 3, 7, 11 and so on are kept.
  const uint32_t n = ++m_packetNumber;
  if ((n & m_sampleMask) != m_sampleMask) return KOVA_S_OK;
  unsigned char* ip = nullptr;
  int length = 0;
  int wire = 0;
  // The fixed IPv6 header is 40 bytes; the addresses read below end exactly there.
  if (!engine || !layer || layer->GetBuffer(&ip, &length) != KOVA_S_OK || !ip || length < 40) return KOVA_S_OK;
  layer->GetWireLength(&wire);
  // A kept packet stands for this many, so its bytes are multiplied and the host packet count is
  // raised by the same figure.
  const long sampleRate = static_cast<long>(m_sampleMask) + 1;
  const long b = static_cast<long>(wire) * sampleRate;
  const unsigned char* source = ip + 8;
  const unsigned char* destination = ip + 24;
  // The protocol the handler handed the packet on to, behind any extension headers: the walk reads the
  // captured bytes past the layer's headers.
  int captured = length;
  IVeltorDatagram* datagram = nullptr;
  unsigned char* packet = nullptr;
  unsigned int packetLength = 0;
  // The layer must start inside the datagram's packet before the distance to the packet's end
  // means anything; otherwise the walk is limited to the layer's own length.
  if (layer->GetDatagram(&datagram) == KOVA_S_OK && datagram &&
      datagram->GetPacket(&packet, &packetLength) == KOVA_S_OK && packet && ip >= packet && ip < packet + packetLength)
    captured = static_cast<int>(packet + packetLength - ip);
  int header = 0;
  const uint8_t protocol = IP6UpperLayer(ip, captured, &header);
  const bool sourceHome = IsHome6(m_site.get(), source);
  const bool destinationHome = IsHome6(m_site.get(), destination);
  const Direction direction = DirectionOf(sourceHome, destinationHome);

  if (protocol == kICMPv6) {
    // The second meter is the direction's, so a packet entering the home network adds its bytes to
    // meters 0 and 2.
    engine->UpdateCounter2(GUID_GROUP_APPS, 6, "icmpv6", 0, b, direction.appsMeter, b);
  } else if (protocol == 50 || protocol == 51) {
    engine->UpdateCounter2(GUID_GROUP_APPS, 6, "ipsec0", 0, b, direction.appsMeter, b);
  }

  char protocolKey[4];
  VeltorAPI::Byte2Hex(protocol, protocolKey);
  engine->UpdateCounter2(GUID_GROUP_NETWORK_LAYER, 2, protocolKey, 0, b, 1, 1);

  CountFlow(engine, protocol, source, destination);

  // With ExternalIPOnly a home address gets no host entry, but its packet has already been counted
  // by protocol and flow.
  if (!(m_externalIPOnly && sourceHome)) {
    PutAddress(source, m_key);
    CountHost(engine, GUID_GROUP_HOSTS_IPV6, kHostKeyLength, m_key, true, sourceHome, b, sampleRate);
  }
  if (!(m_externalIPOnly && destinationHome)) {
    PutAddress(destination, m_key);
    CountHost(engine, GUID_GROUP_HOSTS_IPV6, kHostKeyLength, m_key, false, destinationHome, b, sampleRate);
  }

  // Rates 4 and 8 let packets 7, 15 and so on through to the aggregates, each standing for 8
  // packets.
  if ((n & m_extraMask) != m_extraMask || m_shortUpdates) return KOVA_S_OK;
  const long e = AggregateBytes(wire, m_sampleMask, m_extraMask);
  // An IPv6 address starting with 0xFF is multicast; the rest go to the unicast meter, as IPv6 has
  // no broadcast.
  engine->UpdateCounterHashed(GUID_GROUP_AGGREGATES, kKeyTotalBW.hashWord, kKeyTotalBW.text,
                              destination[0] == 0xFF ? 7 : 8, e);
  engine->UpdateCounterHashed(GUID_GROUP_AGGREGATES, direction.key->hashWord, direction.key->text, 0, e);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
