/*
 * Counts TCP and UDP traffic by application port, TCP handshakes by host and UDP traffic by
 * session. On attach, both counters read the same policy file for a sample mask, a short-update
 * flag and subnets with their server ports, and later counting depends on that state. A packet
 * normally passes from its ports and parent IP header to one chosen port and a home-network
 * direction, which pick the key and meter to update. The apps group itself labels its port keys
 * from a text file. Host and session updates share the m_key buffer, so it must be filled just
 * before the engine call that uses it.
 */
#include "plugins/countgroups/AppStats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "plugins/countgroups/CountCommon.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// The first field is the meter number that callers pass to CountApp and equals the row's position.
// The closing 10 in kAppsGroup is the number of rows, so the two change together.
const VARDEFS_T kAppsMeters[] = {
    {0, RATE_COUNTER, 50, 0, "Bps", "Total ", "Bps"},
    {1, COUNTER, 10, 0, "Alts", "Security Alerts", "Alerts"},
    {2, RATE_COUNTER, 50, 0, "Bps", "Into Homenet", "Bps"},
    {3, RATE_COUNTER, 50, 0, "Bps", "Outof Homenet", "Bps"},
    {4, COUNTER, 50, 0, "Conn", "Connections", "Conns"},
    {5, RATE_COUNTER, 50, 0, "Bps", "Internal Homenet", "Bps"},
    {6, RATE_COUNTER, 50, 0, "Bps", "Transit Homenet", "Bps"},
    {7, RUNNING_COUNTER, 50, 0, "Conn", "Active Conns", "Conns"},
    {8, RATE_COUNTER, 50, 0, "Bps", "Into Interface", "Bps"},
    {9, RATE_COUNTER, 50, 0, "Bps", "Outof Interface", "Bps"},
};

constexpr int kHostKeyLength = 11;
constexpr int kAppKeyLength = 6;
constexpr uint8_t kSynFlag = 0x02, kAckFlag = 0x10;

// Lets the policy file space its lists freely: "80, 443" becomes "80,443". The lambda takes
// unsigned char because isspace is undefined for negative values.
std::string WithoutSpaces(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  return text;
}

// Text that does not start with a number gives 0. Larger values keep their low 16 bits, so 65616
// becomes 80.
uint16_t PortNumber(const std::string& text) { return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

const GroupTable kAppsGroup = {
    GUID_GROUP_APPS, "Apps", "Application wise traffic", "APPS", true, 20, 60000, 25000, 10000, kAppsMeters, 10};
const GroupComponentId kCGAppId = {"Applications Counter Group", "Supports metering of applications", nullptr, nullptr};
const CounterIdentity kTCPStatsId = {&UPID_TCP, "TCP Layer Statistics",
                                     "Generates various counters at the TCP layer + performs Session tracking"};
const CounterIdentity kUDPStatsId = {&UPID_UDP, "UDP Layer Statistics", "Generates various counters at the UDP layer"};

// Port policy

bool CPortPolicy::ReadConfiguration(pugi::xml_node policy) {
  for (pugi::xml_node item : policy.children("AppPolicyItem")) {
    const std::string ports = WithoutSpaces(MiniXMLUtils::GetChildStrValue(item, "ServerPorts"));
    const std::string subnet = WithoutSpaces(MiniXMLUtils::GetChildStrValue(item, "Subnets"));
    // An item lacking ports or a subnet is skipped without an error, while a malformed subnet
    // below ends the whole read with false.
    if (ports.empty() || subnet.empty()) continue;
    unsigned a = 0, b = 0, c = 0, d = 0, bits = 0;
    if (std::sscanf(subnet.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &bits) != 5 || a > 255 || b > 255 || c > 255 ||
        d > 255 || bits > 32)
      return false;
    WK_ITEM entry;
    entry.mask = bits == 0 ? 0 : ~0u << (32 - bits);
    entry.network = (a << 24 | b << 16 | c << 8 | d) & entry.mask;
    for (const std::string& part : SplitFields(ports, ',')) {
      const std::vector<std::string> ends = SplitFields(part, '~');
      if (ends.empty()) continue;
      const Range range = ends.size() == 1 ? Range{PortNumber(ends[0]), PortNumber(ends[0]), true}
                                           : Range{PortNumber(ends[0]), PortNumber(ends[1]), false};
      // Keeps the ranges sorted by low port, which the binary search in IsWellKnownServerPort
      // relies on. When two ranges start at the same port, the first one read stays and the later
      // one is dropped.
      auto at = std::lower_bound(entry.ports.begin(), entry.ports.end(), range.low,
                                 [](const Range& r, uint16_t low) { return r.low < low; });
      if (at == entry.ports.end() || at->low != range.low) entry.ports.insert(at, range);
    }
    m_items.push_back(std::move(entry));
    m_loaded = true;
  }
  return true;
}

// Tries the items in file order until one holds both address and port. With entries 80 and
// 8000~8100, port 8050 steps back to the range starting at 8000 and matches; port 443 steps back
// to the single port 80, fails, and the search moves on to the next item.
bool CPortPolicy::IsWellKnownServerPort(uint32_t address, uint16_t port) const {
  for (const WK_ITEM& item : m_items) {
    if ((address & item.mask) != item.network) continue;
    // The last entry starting at or below the port is the only one that can hold it.
    auto after = std::upper_bound(item.ports.begin(), item.ports.end(), port,
                                  [](uint16_t p, const Range& r) { return p < r.low; });
    if (after == item.ports.begin()) continue;
    const Range& r = *(after - 1);
    if (r.low == port || (!r.single && port < r.high)) return true;
  }
  return false;
}

// Apps definition

long CPICGApp::LoadInitialData(IVeltorContainer* site) {
  LogTo(site, kLogInfo, "Loading default port based app keys");
  char* directory = nullptr;
  bool loaded = false;
  if (site && site->GetPluginsDataDirectory(&directory) == KOVA_S_OK && directory)
    loaded = LoadStdPorts(site, std::string(directory) + "/port-keys.txt");
  // The directory text is owned here once the site has returned it. Deleting a null pointer does
  // nothing, so the failure path needs no check.
  delete[] directory;
  if (!loaded) {
    LogTo(site, kLogError, "Error loading preset application keys");
    return KOVA_E_FAIL;
  }
  return KOVA_S_OK;
}

// Expects lines of three fields split by "|": key, label and description. Blank lines, "#" lines
// and lines with another field count are skipped, but the first label the site refuses stops the
// load; labels added before it are not taken back.
bool CPICGApp::LoadStdPorts(IVeltorContainer* site, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    TrimLineEnd(&line);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = SplitFields(line, '|');
    if (fields.size() != 3) continue;
    if (site->AddKeyLabel(GUID_GROUP_APPS, fields[0].c_str(), fields[1].c_str(), fields[2].c_str()) != KOVA_S_OK) {
      LogTo(site, kLogError, "Create Key failed. Ensure all plugins give valid input");
      return false;
    }
  }
  return true;
}

// What both counters share

long CAppCounterState::ReadPolicy(CSiteRef& site, bool logShortUpdates) {
  // TCP and UDP both open the policy under the TCP component's id, so one file sets the sampling,
  // short updates and server ports for both.
  CPolicyFile policy;
  if (policy.Open(site.get(), CLSID_PI_TCPSTATS, "AppCounterPolicy.xml",
                  "Error preparing plugin configuration file. Cant proceed") != KOVA_S_OK)
    return KOVA_E_FAIL;
  if (!ReadSampleRate(site, policy, "SampleRate", "App Counter Plugin", &m_sampleMask)) return KOVA_E_FAIL;
  m_shortUpdates = GetBoolProperty(policy.Policy(), "ShortUpdates", false);
  if (m_shortUpdates && logShortUpdates) site.Log(kLogInfo, "SHORT_UPDATE: Session Metering will use short updates ");
  m_policy = std::make_unique<CPortPolicy>();
  if (!m_policy->ReadConfiguration(policy.Policy())) {
    site.Log(kLogError, "Unable to load wellknown port information ");
    return KOVA_E_FAIL;
  }
  site.Log(kLogDebug, "Attached site to App Counter Plugin");
  return KOVA_S_OK;
}

// Takes the addresses from the enclosing IP header, once it is long enough for them: 20 bytes for
// IPv4, 40 for IPv6. A missing, short or other header leaves the version unset, which callers
// test. For IPv6 only the home flags are filled; callers read the addresses through the header
// pointer.
CAppCounterState::Parent CAppCounterState::ReadParent(IVeltorContainer* site, IVeltorProtData* layer) {
  Parent p;
  if (layer->GetParentBuffer(&p.header, &p.length) != KOVA_S_OK || !p.header || p.length < 1) return p;
  const int version = p.header[0] >> 4;
  if (version == 4 && p.length >= 20) {
    p.version = 4;
    p.source = Read32(p.header + 12);
    p.destination = Read32(p.header + 16);
    p.sourceHome = IsHome(site, p.source);
    p.destinationHome = IsHome(site, p.destination);
  } else if (version == 6 && p.length >= 40) {
    p.version = 6;
    p.sourceHome = IsHome6(site, p.header + 8);
    p.destinationHome = IsHome6(site, p.header + 24);
  }
  return p;
}

// Prefers the lower port unless the policy lists the higher one for the endpoint using it. From
// port 5000 to 8443, the destination address is tested with 8443; a match returns 8443, otherwise
// 5000.
uint16_t CAppCounterState::PolicyPort(const Parent& parent, uint16_t source, uint16_t destination) const {
  const uint16_t low = source < destination ? source : destination;
  const uint16_t high = source < destination ? destination : source;
  // Subnets are IPv4 networks: an IPv6 endpoint lies in none of them.
  if (parent.version == 4 && m_policy && m_policy->HasItems() &&
      m_policy->IsWellKnownServerPort(source >= destination ? parent.source : parent.destination, high))
    return high;
  return low;
}

// The key is "p-" and four hex digits, six characters in all, so port 80 gives "p-0050".
void CAppCounterState::CountApp(IVeltorStatsEngine* engine, uint16_t port, int meter, long bytes) {
  char key[8] = {'p', '-'};
  VeltorAPI::Short2Hex(port, key + 2);
  engine->UpdateCounter2(GUID_GROUP_APPS, kAppKeyLength, key, 0, bytes, meter, bytes);
}

// TCP

long CPITCPStats::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogInfo, "Loading app wellknown server port info");
  return ReadPolicy(m_site, false);
}

long CPITCPStats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (!Sampled()) return KOVA_S_OK;
  unsigned char* tcp = nullptr;
  int length = 0;
  int wire = 0;
  // Byte 13, the flags, is the last one read, hence the minimum of 14.
  if (!engine || !layer || layer->GetBuffer(&tcp, &length) != KOVA_S_OK || !tcp || length < 14) return KOVA_S_OK;
  layer->GetWireLength(&wire);
  const uint16_t source = Read16(tcp), destination = Read16(tcp + 2);
  const uint8_t flags = tcp[13];
  // Scales the length up for the packets that sampling leaves out: with a mask of 3, a 100-byte
  // packet counts as 400.
  const long w = static_cast<long>(wire) * (static_cast<long>(m_sampleMask) + 1);
  // Short updates stop here with the lower port and meter 6, so the policy lookup, home direction
  // and handshake counts are all skipped.
  if (m_shortUpdates) {
    CountApp(engine, source < destination ? source : destination, 6, w);
    return KOVA_S_OK;
  }
  const Parent parent = ReadParent(m_site.get(), layer);
  uint16_t port;
  int mark = 0;
  engine->GetDatagramMark(&mark);
  const uint16_t low = source < destination ? source : destination;
  // A mark with bit 2 set forces the higher port. Otherwise a low port up to 1023 is taken at
  // once, and only the remaining pairs go to the policy.
  if (mark & 2)
    port = source < destination ? destination : source;
  else if (low <= 1023)
    port = low;
  else
    port = PolicyPort(parent, source, destination);
  CountApp(engine, port, DirectionOf(parent.sourceHome, parent.destinationHome).appsMeter, w);

  if (parent.version != 4 || !(flags & kSynFlag)) return KOVA_S_OK;
  VeltorAPI::Long2IPHex(parent.source, m_key);
  // A SYN with ACK adds one to meter 10 of its sender. A plain SYN adds one to meter 8 of the
  // sender and meter 9 of the receiver, with m_key rewritten between the two calls.
  if (flags & kAckFlag) {
    engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, kHostKeyLength, m_key, 10, 1);
    return KOVA_S_OK;
  }
  engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, kHostKeyLength, m_key, 8, 1);
  VeltorAPI::Long2IPHex(parent.destination, m_key);
  engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, kHostKeyLength, m_key, 9, 1);
  return KOVA_S_OK;
}

// UDP

long CPIUDPStats::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  return ReadPolicy(m_site, true);
}

long CPIUDPStats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (m_sampleMask && !Sampled()) return KOVA_S_OK;
  unsigned char* udp = nullptr;
  int length = 0;
  int wire = 0;
  if (!engine || !layer || layer->GetBuffer(&udp, &length) != KOVA_S_OK || !udp || length < 4) return KOVA_S_OK;
  layer->GetWireLength(&wire);
  const uint16_t source = Read16(udp), destination = Read16(udp + 2);
  const long w = static_cast<long>(wire) * (static_cast<long>(m_sampleMask) + 1);
  const Parent parent = ReadParent(m_site.get(), layer);
  CountApp(engine, PolicyPort(parent, source, destination),
           DirectionOf(parent.sourceHome, parent.destinationHome).appsMeter, w);

  bool forward;
  if (parent.version == 4) {
    const uint8_t protocol = parent.header[9];
    VeltorAPI::MakeSessionKey(m_key, protocol, parent.source, source, parent.destination, destination);
    // Tells which end of the packet the session key puts first; that decides the direction, 0 or
    // 1, and the meter, 2 or 3, given to the engine below.
    forward = VeltorAPI::SessionFirstIsA(protocol, parent.source, source, parent.destination, destination);
  } else if (parent.version == 6) {
    // Keyed by the transport the walk found, as the TCP sessions are, not by the fixed header's next header.
    constexpr uint8_t kUDP = 17;
    VeltorAPI::MakeSessionKey(m_key, kUDP, parent.header + 8, source, parent.header + 24, destination);
    forward = VeltorAPI::SessionFirstIsA(kUDP, parent.header + 8, source, parent.header + 24, destination);
  } else {
    // Without a usable IP header there are no addresses for a session key; the app bytes have
    // already been counted by then.
    return KOVA_S_OK;
  }
  if (m_shortUpdates)
    engine->UpdateFlowMX(GUID_GROUP_TCP_SESSIONS, m_key, forward ? 0 : 1);
  else
    engine->UpdateFlowBytes(GUID_GROUP_TCP_SESSIONS, m_key, forward ? 0 : 1, forward ? 2 : 3);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
