#pragma once
// The half-NAT mapper of a session group: the translations a carrier-grade NAT reports (40-byte NAT events on
// the flow-export plug-in's channel), per NAS, public address, protocol and public port or port block, each
// with its time of validity. A flow about to be written is tagged with the private side of the translation in
// force during its lifetime ("[natip]" and "[natport]" in aux-key set 2). Counters per NAS are logged,
// published into the pipeline and optionally written to a trace file at every flush. Runs inside its session
// group's calls (meter-pipeline thread, or the flush worker while that thread waits); no lock.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class ITrafDBOwner;
class CXSessItem;

#pragma pack(push, 1)
struct NAT_EVENT_T {
  uint32_t nas;         // network byte order, as every address here
  uint32_t publicIp;
  uint16_t publicPort;  // of a single-port event
  uint16_t unused1;
  uint32_t privateIp;
  uint16_t privatePort;
  uint8_t unused2[6];
  uint64_t millis;      // event time since the epoch
  uint8_t protocol;
  uint8_t type;         // 1 created, 2 deleted
  uint16_t blockFirst;
  uint16_t blockSize;   // 0 for a single-port event
  uint16_t blockStep;   // 0 counts as 1
};
#pragma pack(pop)
static_assert(sizeof(NAT_EVENT_T) == 40);

struct NAT_MAPPING_T {
  uint32_t privateIp;
  uint16_t port;
  int64_t fromSec, fromUsec, untilSec, untilUsec;
};

// A single port, or the ports first <= p < end; keys that share a port are equivalent.
struct PORT_RANGE_T {
  uint16_t first;
  uint16_t end;
  bool single;
  uint32_t Low() const { return first; }
  uint32_t High() const { return single || end <= first ? first + 1u : end; }
  bool operator<(const PORT_RANGE_T& o) const { return High() <= o.Low(); }
};

using PortMap = std::map<PORT_RANGE_T, std::vector<NAT_MAPPING_T>>;

struct PUBLIC_IP_ENTRY_T {
  uint32_t address = 0;
  std::map<uint8_t, PortMap> protocols;
  uint64_t created = 0, deleted = 0, flows = 0, matched = 0, noMatch = 0, stale = 0;
  size_t Mappings() const;
};

struct NAS_ENTRY_T {
  uint32_t address = 0;
  std::map<uint32_t, PUBLIC_IP_ENTRY_T> publics;
  uint64_t created = 0, deleted = 0, flows = 0, matched = 0, noMatch = 0, stale = 0, inPoolNotFound = 0,
           outOfPool = 0;
  std::set<uint32_t> unmatched;
  uint32_t poolLow = 0, poolHigh = 0;  // host byte order; poolLow 0: unset
};

class CHalfNAT {
 public:
  // The NAT-event channel of the flow-export plug-in.
  static const char* const kChannel;

  // Reads the settings of the engine's configuration file (logging them, an ERROR line for one below 1).
  explicit CHalfNAT(ITrafDBOwner* engine);
  virtual ~CHalfNAT() = default;

  // Applies a NAT event: only a 40-byte payload on kChannel; other messages are counted as ignored.
  void OnStateMessage(const std::string& id, const std::string& text);
  // Tags the flow when a translation covers its public endpoint over its lifetime.
  void MapFlow(CXSessItem& flow);
  // Expires mappings, logs, publishes and resets the interval's counters, writes the trace file when on.
  void Flush(const timeval& t);

  const std::map<uint32_t, NAS_ENTRY_T>& Nas() const { return m_nas; }
  uint64_t Ignored() const { return m_ignored; }
  const std::string& TracePath() const { return m_tracePath; }
  int ActiveWindow() const { return m_activeWindow; }

 private:
  void Apply(const NAT_EVENT_T& e);
  void WriteTrace() const;

  std::map<uint32_t, NAS_ENTRY_T> m_nas;
  uint64_t m_created = 0, m_deleted = 0, m_examined = 0, m_alreadyTagged = 0, m_ignored = 0;
  bool m_trace = false;
  std::string m_tracePath;
  ITrafDBOwner* m_engine;
  int m_activeWindow = 120, m_tcpTimeout = 86400, m_udpTimeout = 3600;
};
