/*
 * Meters TCP sessions: for each TCP layer it builds a key from the two endpoints, works out which
 * of them sent the packet, and sends traffic and state updates for that key to the stats engine.
 * AttachSite sets the subnet filter and update mode that Count follows. The key lives in one
 * buffer per instance, overwritten by the next packet metered.
 */
#include "plugins/sessionmeter/TCPSessMeter.h"

#include <cstdio>
#include <cstdlib>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// Count picks meters by number, even ones for forward packets and odd ones for reverse, so
// renumbering entries would misdirect its updates.
const VARDEFS_T kSessionMeters[] = {
    {0, COUNTER, 0, 0, "fwd byts", "Bytes A->Z", "bytes"},
    {1, COUNTER, 0, 0, "rev byts", "Bytes Z->A", "bytes"},
    {2, COUNTER, 0, 0, "fwd pkts", "Packets A->Z", "packets"},
    {3, COUNTER, 0, 0, "rev pkts", "Packets Z->A", "packets"},
    {4, COUNTER, 0, 0, "fwd payload", "Payload A->A", "bytes"},
    {5, COUNTER, 0, 0, "rev payload", "Payload Z->A", "bytes"},
    // Numbered as the reassembly stage updates them and the flow store reads them: 6 the handshake
    // latency, 7 the retransmissions.
    {6, COUNTER, 0, 0, "rtt", "rtt", "us"},
    {7, COUNTER, 0, 0, "retrans", "Retrans", "packets"},
};

constexpr uint8_t kTCP = 6;
constexpr int kShortUpdatePayload = 200;

// Session state bits by the TCP flags, forward and reverse; the first rule that matches.
int StateOf(uint8_t flags, bool forward) {
  // The order matters because flags combine: RST with FIN counts as a reset only.
  if (flags & 0x04) return forward ? 0x80 : 0x2000;          // RST
  if (flags & 0x01) return forward ? 0x40 : 0x1000;          // FIN
  // Both packets of a handshake share a bit for the side that opened it: a forward SYN gives 0x22
  // and its reverse answer 0x24, while a reverse SYN gives 0x12 and its forward answer 0x14.
  if ((flags & 0x12) == 0x02) return forward ? 0x22 : 0x12;  // SYN
  if ((flags & 0x12) == 0x12) return forward ? 0x14 : 0x24;  // SYN+ACK
  return 0;
}

}  // namespace

// The values are positional; the 8 after kSessionMeters is its entry count and must follow that
// table.
const GroupTable kTCPSessionsGroup = {
    GUID_GROUP_TCP_SESSIONS,
    "TCP Sessions",
    "Tracks TCP Sessions",
    "TCPS",
    true,
    20,
    5000,
    2000,
    1000,
    kSessionMeters,
    8,
    120,    // timeout
    false,  // traffic monitor
    4,      // handshake packets
    15,     // handshake timeout
    300,    // active-track age limit
    0,      // volume cut-off
};

const CounterIdentity kTCPSessMeterId = {&UPID_TCP, "TCP Session Meter",
                                         "Observes each TCP Session and accounts for traffic and duration"};

bool ParseSubnet(const char* text, uint32_t* address, uint32_t* mask) {
  unsigned a, b, c, d, bits;
  char rest;
  if (std::sscanf(text, "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &bits, &rest) != 5) return false;
  // The limit on bits also keeps the shift below valid: /8 gives FF000000, and /0 is handled apart
  // because shifting 32 bits by 32 is undefined.
  if (a > 255 || b > 255 || c > 255 || d > 255 || bits > 32) return false;
  *address = a << 24 | b << 16 | c << 8 | d;
  *mask = bits == 0 ? 0 : ~0u << (32 - bits);
  return true;
}

long CPISGTCP::GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  return PutPluginID(s, n, v, major, minor, "TCP Session Group", "Supports metering of TCP Sessions", kStandardVendor);
}

long CPITCPSessMeter::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_TCPSESSMETER, "SessMeterPolicy.xml",
                  "Error preparing plugin configuration file for TCPMetering ") != KOVA_S_OK)
    return KOVA_E_FAIL;
  const char* subnet = GetStringProperty(policy.Policy(), "SubnetOnly", "");
  if (*subnet) {
    if (ParseSubnet(subnet, &m_subnet, &m_subnetMask)) {
      char line[64];
      std::snprintf(line, sizeof line, "TCPSess : Only for subnet %08X/%08X", m_subnet, m_subnetMask);
      m_site.Log(kLogInfo, line);
    } else {
      // A bad filter does not fail the attach; zeroing both values lets every packet pass.
      m_subnet = m_subnetMask = 0;
      m_site.Log(kLogError, "Invalid SubnetOnly parameter. Single subnet in 10.0.0.0/8 format ");
    }
  }
  m_shortUpdates = GetBoolProperty(policy.Policy(), "ShortUpdates", false);
  if (m_shortUpdates) m_site.Log(kLogInfo, "SHORT_UPDATE: Session Metering will use short updates ");
  return KOVA_S_OK;
}

long CPITCPSessMeter::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  unsigned char* tcp = nullptr;
  int tcpLength = 0;
  if (!engine || !layer || layer->GetBuffer(&tcp, &tcpLength) != KOVA_S_OK || !tcp || tcpLength < 20)
    return KOVA_E_FAIL;
  IVeltorDatagram* datagram = nullptr;
  if (layer->GetDatagram(&datagram) != KOVA_S_OK || !datagram) return KOVA_S_OK;
  const uint16_t sourcePort = Read16(tcp);
  const uint16_t destinationPort = Read16(tcp + 2);

  unsigned char* ip = nullptr;
  int ipLength = 0;
  bool forward = false;
  long payload = 0;
  int keyLength = 0;
  datagram->GetLayerData(UPID_IP, &ip, &ipLength);
  if (ip && ipLength >= 20) {
    // One endpoint inside the subnet is enough for the packet to be metered.
    const uint32_t source = Read32(ip + 12);
    const uint32_t destination = Read32(ip + 16);
    // Without a filter both are 0 and every packet passes.
    if ((source & m_subnetMask) != m_subnet && (destination & m_subnetMask) != m_subnet) return KOVA_S_OK;
    VeltorAPI::MakeSessionKey(m_key, ip[9], source, sourcePort, destination, destinationPort);
    keyLength = VeltorAPI::kSessionKeyIP4Size - 1;
    // Forward means the sender is the endpoint the key names first, the one with the higher port
    // when they differ. A packet from 51000 to 443 is forward and its reply reverse, under the
    // same key.
    forward = VeltorAPI::SessionFirstIsA(ip[9], source, sourcePort, destination, destinationPort);
    // Based on the IP total length, so link padding is not counted: 1500 - 20 - 32 leaves 1448.
    // Inconsistent lengths can make it negative, which the tests below treat as no payload.
    payload = static_cast<long>(Read16(ip + 2)) - 4 * (ip[0] & 0x0F) - 4 * (tcp[12] >> 4);
  } else {
    datagram->GetLayerData(UPID_IPV6, &ip, &ipLength);
    if (!ip || ipLength < 40) return KOVA_S_OK;
    // Keyed by the transport the walk found, not the fixed header's next header, which names the first
    // extension header when there is one.
    VeltorAPI::MakeSessionKey(m_key, kTCP, ip + 8, sourcePort, ip + 24, destinationPort);
    keyLength = VeltorAPI::kSessionKeyIP6Size - 1;
    forward = VeltorAPI::SessionFirstIsA(kTCP, ip + 8, sourcePort, ip + 24, destinationPort);
    int trailing = 0;
    layer->GetTrailingBytes(&trailing);
    payload = trailing;
  }

  const IID& group = GUID_GROUP_TCP_SESSIONS;
  if (!m_shortUpdates) {
    if (payload > 0) {
      // Bytes, packet and payload of the flow in one update: the key is hashed and found once, not twice.
      int wire = 0;
      layer->GetWireLength(&wire);
      engine->UpdateCounter3(group, keyLength, m_key, forward ? 0 : 1, wire, forward ? 2 : 3, 1, forward ? 4 : 5,
                             payload);
    } else {
      engine->UpdateFlowBytes(group, m_key, forward ? 0 : 1, forward ? 2 : 3);
    }
  } else if (payload > kShortUpdatePayload) {
    // In this mode a payload of 200 bytes or less sends no traffic update at all.
    engine->UpdateFlowMX(group, m_key, forward ? 0 : 1);
  }
  // Runs in both modes, so a SYN or FIN without payload still reports its state.
  if (const int state = StateOf(tcp[13], forward)) engine->SetFlowState(group, m_key, state);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
