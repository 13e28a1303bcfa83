/*
 * Builds a tree of translations from NAT events (NAS, public address, protocol, port range, list
 * of mappings) and looks flows up in it to tag them with the private address and port. Events only
 * take effect on flows mapped after them, since MapFlow reads what Apply has stored so far. Flush
 * drops mappings that ended long enough ago, sums the per-address counters into their NAS, reports
 * them and starts a new interval. The tree and the pool bounds live on across flushes, while the
 * interval counters do not.
 */
#include "engine/sessions/HalfNAT.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/FlowKeys.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/CounterGroup.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/sessions/SessItem.h"

namespace cfg = veltor::utils::config;

const char* const CHalfNAT::kChannel = "{6ECC7051-616B-4AD8-91C7-40BE8B396A26}";

namespace {

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &networkOrder, text, sizeof text);
  return text;
}

// Compares seconds first and microseconds only on a tie; equal times count as not after, so the
// validity limits are inclusive.
bool NotAfter(int64_t s1, int64_t u1, int64_t s2, int64_t u2) { return s1 < s2 || (s1 == s2 && u1 <= u2); }

uint64_t Percent(uint64_t matched, uint64_t noMatch) {
  // The guard covers an interval without lookups; otherwise the result is cut to a whole number,
  // so 2 matched and 1 not give 200 / 3 = 66.
  return matched + noMatch == 0 ? 0 : matched * 100 / (matched + noMatch);
}

}  // namespace

// Counts list entries, not ranges, and includes deleted mappings that Flush has not yet expired.
size_t PUBLIC_IP_ENTRY_T::Mappings() const {
  size_t n = 0;
  for (const auto& [proto, ports] : protocols)
    for (const auto& [range, mappings] : ports) n += mappings.size();
  return n;
}

CHalfNAT::CHalfNAT(ITrafDBOwner* engine) : m_engine(engine) {
  const std::string& file = engine->ConfigFile();
  m_activeWindow = cfg::GetInt(file, "//Tuning/HalfNATMapActiveWindowSeconds", 120);
  m_tcpTimeout = cfg::GetInt(file, "//Tuning/HalfNATTCPTimeout", 86400);
  m_udpTimeout = cfg::GetInt(file, "//Tuning/HalfNATUDPTimeout", 3600);
  VELTLOG(INFO) << "HALFNAT Config: ConfigFile=" << file;
  VELTLOG(INFO) << "HALFNAT Config: ActiveWindow=" << m_activeWindow << "s, TCPTimeout=" << m_tcpTimeout
                << "s, UDPTimeout=" << m_udpTimeout;
  if (m_activeWindow < 1 || m_tcpTimeout < 1 || m_udpTimeout < 1)
    VELTLOG(ERROR) << "HALFNAT Config: Invalid configuration parameters detected!";
  m_trace = cfg::GetBool(file, "//Tuning/HalfNATDebugTrace", false);
  // The engine number in the name keeps engines that share the directory from replacing each
  // other's trace.
  m_tracePath = cfg::GetString(file, "//App/RunStateDirectory", "/tmp") + "/HalfNATDebugTrace.txt." +
                std::to_string(engine->EngineNumber());
  VELTLOG(INFO) << "HALFNAT Instance " << engine->EngineNumber() << ": DebugTrace=" << (m_trace ? "enabled" : "disabled")
                << ", TraceFile=" << m_tracePath;
}

// ---- Events ---------------------------------------------------------------------------------------------

void CHalfNAT::OnStateMessage(const std::string& id, const std::string& text) {
  // Other channels carry DNS payloads and script messages; a NAT event is exactly one record.
  if (id != kChannel || text.size() != sizeof(NAT_EVENT_T)) {
    ++m_ignored;
    return;
  }
  // Copied out because the string's bytes need not be aligned for the record's 64-bit field; the
  // size test above guarantees a full record.
  NAT_EVENT_T e;
  memcpy(&e, text.data(), sizeof e);
  Apply(e);
}

// Indexing creates the NAS and public address entries on first sight, for a delete event too. From
// then on MapFlow recognises that router and address.
void CHalfNAT::Apply(const NAT_EVENT_T& e) {
  NAS_ENTRY_T& nas = m_nas[e.nas];
  nas.address = e.nas;
  if (e.type == 1) ++nas.created;
  if (e.type == 2) ++nas.deleted;
  PUBLIC_IP_ENTRY_T& pub = nas.publics[e.publicIp];
  pub.address = e.publicIp;

  // Splits milliseconds into the seconds and microseconds that flow windows use: 1500 becomes 1 s
  // and 500000 us.
  const int64_t sec = static_cast<int64_t>(e.millis / 1000);
  const int64_t usec = static_cast<int64_t>(e.millis % 1000) * 1000;
  PORT_RANGE_T range;
  uint16_t port;
  // Create and delete events derive range and port by these same steps, so a delete can find the
  // mapping its create stored. A block has no single public port, and its first port stands in the
  // mapping.
  if (e.blockSize != 0) {
    const uint16_t step = e.blockStep == 0 ? 1 : e.blockStep;
    range.first = e.blockFirst;
    range.end = static_cast<uint16_t>(e.blockFirst + step * (e.blockSize - 1));
    port = e.blockFirst;
  } else {
    range.first = range.end = e.publicPort;
    port = e.privatePort;
  }
  range.single = range.first == range.end;
  if (e.type == 1) {
    // Ranges that share a port are equivalent keys, so an event overlapping a stored range adds to
    // that range's list under the key already there.
    std::vector<NAT_MAPPING_T>& list = pub.protocols[e.protocol][range];
    // Protocol 6 is TCP; the others use the UDP timeout. This end holds until a delete event
    // replaces it: with the default 86400, a TCP mapping created at second 1000 lasts to 87400.
    const int64_t timeout = e.protocol == 6 ? m_tcpTimeout : m_udpTimeout;
    list.push_back({e.privateIp, port, sec, usec, sec + timeout, 0});
    ++pub.created;
  } else if (e.type == 2) {
    // A delete only moves the end of validity and removes nothing, so flows that ended before it
    // can still be tagged when they are written later. Flush erases the entry once the active
    // window has passed. Using find keeps a delete for an unknown mapping from adding empty maps.
    auto proto = pub.protocols.find(e.protocol);
    if (proto != pub.protocols.end()) {
      auto key = proto->second.find(range);
      if (key != proto->second.end())
        for (NAT_MAPPING_T& m : key->second)
          if (m.privateIp == e.privateIp && m.port == port) {
            m.untilSec = sec, m.untilUsec = usec;
            break;
          }
    }
    ++pub.deleted;
  }
  // Host order makes the comparison numeric. The pool is the span of public addresses seen in
  // events, so values 500 and 900 make 700 count as inside even if no event named it.
  const uint32_t a = ntohl(e.publicIp);
  if (nas.poolLow == 0 || a < nas.poolLow) nas.poolLow = a;
  if (a > nas.poolHigh) nas.poolHigh = a;
  if (e.type == 1) ++m_created;
  if (e.type == 2) ++m_deleted;
}

// ---- Flows ----------------------------------------------------------------------------------------------

void CHalfNAT::MapFlow(CXSessItem& flow) {
  ++m_examined;
  // A flow that already carries the tag is left alone, so mapping it again adds no second tag and
  // counts it in no NAS.
  if (flow.MatchAuxKey("[natip]", 2)) {
    ++m_alreadyTagged;
    return;
  }
  CSessKeyParser k;
  k.Parse(flow.Key());
  // An empty router text becomes 0, which is then looked up like an ordinary NAS address.
  const uint32_t router = *k.router != 0 ? HexIP4KeyToUInt(k.router) : 0;
  auto nasIt = m_nas.find(router);
  if (nasIt == m_nas.end()) return;
  NAS_ENTRY_T& nas = nasIt->second;
  ++nas.flows;
  const uint32_t a = ntohl(HexIP4KeyToUInt(k.ipa)), z = ntohl(HexIP4KeyToUInt(k.ipz));
  auto inPool = [&](uint32_t x) { return nas.poolLow != 0 && x >= nas.poolLow && x <= nas.poolHigh; };
  uint32_t publicIp;
  // The A end is tested first and wins when both ends lie in the pool; the port must later be
  // taken from the same end.
  if (inPool(a)) {
    publicIp = htonl(a);
  } else if (inPool(z)) {
    publicIp = htonl(z);
  } else {
    ++nas.outOfPool;
    return;
  }
  auto pubIt = nas.publics.find(publicIp);
  // Inside the span but never named by an event: the address is remembered for the trace and kept
  // out of noMatch, so it does not lower the percentage.
  if (pubIt == nas.publics.end()) {
    ++nas.inPoolNotFound;
    nas.unmatched.insert(publicIp);
    return;
  }
  PUBLIC_IP_ENTRY_T& pub = pubIt->second;
  ++pub.flows;
  const auto protocol = static_cast<uint8_t>(strtoul(k.protocol, nullptr, 16));
  const char* portText = publicIp == htonl(a) ? k.porta : k.portz;
  // The port text is hexadecimal, with an optional "p-" in front: "p-0050" gives 80.
  const auto hostPort = static_cast<uint16_t>(strtoul(portText + (strncmp(portText, "p-", 2) == 0 ? 2 : 0), nullptr, 16));
  const uint16_t port = htons(hostPort);

  const NAT_MAPPING_T* found = nullptr;
  auto proto = pub.protocols.find(protocol);
  if (proto != pub.protocols.end()) {
    // The one-port probe is equivalent to any stored range containing that port, so this lookup
    // finds blocks as well as single ports.
    auto key = proto->second.find(PORT_RANGE_T{port, port, true});
    if (key != proto->second.end()) {
      const int64_t fs = flow.window.from.tv_sec, fu = flow.window.from.tv_usec;
      const int64_t ls = flow.window.to.tv_sec, lu = flow.window.to.tv_usec;
      // The first pass wants a mapping that covers the whole flow; the second also accepts one
      // that began during it. With validity 100 to 200, a flow from 110 to 150 matches at once, 95
      // to 150 in the second pass, and 150 to 210 in neither. That last one counts as stale and
      // also as noMatch.
      for (const NAT_MAPPING_T& m : key->second)
        if (NotAfter(m.fromSec, m.fromUsec, fs, fu) && NotAfter(ls, lu, m.untilSec, m.untilUsec)) {
          found = &m;
          break;
        }
      if (found == nullptr)
        for (const NAT_MAPPING_T& m : key->second)
          if (NotAfter(m.fromSec, m.fromUsec, ls, lu) && NotAfter(ls, lu, m.untilSec, m.untilUsec)) {
            found = &m;
            break;
          }
      if (found == nullptr) ++pub.stale;
    }
  }
  if (found == nullptr) {
    ++pub.noMatch;
    return;
  }
  // The "[natip]" text is what the test at the top of this method looks for, so its prefix and set
  // number must stay the same in both places.
  flow.SetAuxKey(2, ("[natip]" + Dotted(found->privateIp)).c_str());
  flow.SetAuxKey(2, ("[natport]" + std::to_string(found->port)).c_str());
  ++pub.matched;
}

// ---- Flush ----------------------------------------------------------------------------------------------

void CHalfNAT::Flush(const timeval& t) {
  // With t at 1000 and a window of 120 the cutoff is 880: a mapping ending at 879 goes, one ending
  // at 880 stays.
  const int64_t cutoff = static_cast<int64_t>(t.tv_sec) - m_activeWindow;
  for (auto& [addr, nas] : m_nas) {
    // These three are counted per public address only, so the NAS totals are rebuilt here before
    // the log and the published values read them.
    nas.matched = nas.noMatch = nas.stale = 0;
    for (auto& [ip, pub] : nas.publics) {
      nas.matched += pub.matched;
      nas.noMatch += pub.noMatch;
      nas.stale += pub.stale;
      for (auto proto = pub.protocols.begin(); proto != pub.protocols.end();) {
        for (auto key = proto->second.begin(); key != proto->second.end();) {
          std::erase_if(key->second, [&](const NAT_MAPPING_T& m) { return m.untilSec < cutoff; });
          // Erasing returns the next iterator, so the loop advances in one of the two branches
          // only. Emptied ranges and protocols go, but the public address stays, and later flows
          // on it count as noMatch rather than inPoolNotFound.
          key = key->second.empty() ? proto->second.erase(key) : std::next(key);
        }
        proto = proto->second.empty() ? pub.protocols.erase(proto) : std::next(proto);
      }
    }
  }
  VELTLOG(INFO) << "HALFNAT  " << " Flows = " << m_examined << " AlreadyTagged = " << m_alreadyTagged
                << " NAT-Created = " << m_created << " NAT-Deletes = " << m_deleted;
  for (const auto& [addr, nas] : m_nas)
    VELTLOG(INFO) << "HALFNAT  " << " NAS IP = " << Dotted(addr) << " Percent=" << Percent(nas.matched, nas.noMatch)
                  << "%" << " Pool [" << Dotted(htonl(nas.poolLow)) << " - " << Dotted(htonl(nas.poolHigh)) << "]"
                  << " Flows = " << nas.flows << " NAT-Created = " << nas.created << " NAT-Deletes = " << nas.deleted
                  << " Matched = " << nas.matched << " NoMatch = " << nas.noMatch << " StaleMapping = " << nas.stale
                  << " InPoolNotFound = " << nas.inPoolNotFound << " OutPool = " << nas.outOfPool;
  for (const auto& [addr, nas] : m_nas) {
    const std::string base = "cgnat-match-" + std::to_string(m_engine->EngineNumber()) + "-" + Dotted(addr);
    const std::pair<const char*, uint64_t> values[] = {
        {"-match", nas.matched},          {"-nomatch", nas.noMatch},       {"-flushed", nas.flows},
        {"-nat-creates", nas.created},    {"-nat-deletes", nas.deleted},
        {"-percentage", Percent(nas.matched, nas.noMatch)}, {"-stale-mapping", nas.stale}};
    for (const auto& [suffix, value] : values)
      m_engine->Feedback().TryPush(NewPMS_CGU(&veltor::metering::kRunStatsGroup, (base + suffix).c_str(), 15, &t, value));
  }
  // Must run before the reset below, which clears the flow counts and unmatched addresses the
  // trace prints.
  if (m_trace) WriteTrace();
  for (auto& [addr, nas] : m_nas) {
    nas.created = nas.deleted = nas.flows = nas.matched = nas.noMatch = nas.stale = nas.inPoolNotFound =
        nas.outOfPool = 0;
    nas.unmatched.clear();
    for (auto& [ip, pub] : nas.publics) pub.created = pub.deleted = pub.flows = pub.matched = pub.noMatch = pub.stale = 0;
  }
  m_created = m_deleted = m_examined = m_alreadyTagged = 0;
}

void CHalfNAT::WriteTrace() const {
  std::ostringstream out;
  const std::string rule(58, '-');
  for (const auto& [addr, nas] : m_nas) {
    out << "NAS IP: " << Dotted(addr) << "\n" << rule << "\n";
    out << "Public IP" << std::setw(15) << "Mappings" << std::setw(10) << "Flows" << std::setw(10) << "Match%" << "\n";
    for (const auto& [ip, pub] : nas.publics)
      out << std::left << std::setw(15) << Dotted(ip) << std::setw(10) << pub.Mappings() << std::setw(10) << pub.flows
          << std::setw(10) << Percent(pub.matched, pub.noMatch) << "\n";
    out << "Unmatched IPs:" << "\n" << rule << "\n";
    for (uint32_t ip : nas.unmatched) out << Dotted(ip) << "\n";
  }
  // A new private file renamed over the old one: the directory may be shared, and a planted link or a
  // reader of a half-written file must not matter. Best effort: a failure leaves no file.
  const std::string temp = m_tracePath + ".new";
  // A leftover from an interrupted run would make the exclusive create fail.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = out.str();
  const bool written = MiscUtils::WriteAll(fd, text.data(), text.size());
  close(fd);
  if (!written || rename(temp.c_str(), m_tracePath.c_str()) != 0) unlink(temp.c_str());
}
