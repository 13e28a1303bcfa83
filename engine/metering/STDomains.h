#pragma once
// The domain tracker of one back-end engine: learns from the DNS watcher's answers which IPv4 hosts were
// reached under which names, maps each hosts-group key to a base domain by the policy file's rules (first
// match wins, decided once per address), meters the hosts' traffic into the base-domain counter group through
// the engine's feedback queue and records host, name and base-domain edges. It is the hosts group's
// post-flush feedback target. Everything runs on the engine's meter-pipe thread; no lock.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Guid.h"
#include "engine/metering/CounterGroup.h"

namespace re2 {
class RE2;
}

class ITrafDBOwner;
class CHomeNetworks;
struct PMS_BASE;
class CEdgeTable;
struct CNBQueue;

class CXSTDomains final : public IHostFeedback {
 public:
  static constexpr size_t kPayloadSize = 1028;
  static constexpr size_t kNameSize = 512;
  static constexpr size_t kAddressSize = 16;
  static constexpr size_t kMaxAddresses = 32;
  static constexpr size_t kEvictAbove = 500000;
  static constexpr size_t kEvictBatch = 99999;

  // Reads the policy file "PI-081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C.xml" of the context's plug-in
  // configuration directory and the home networks of its configuration database.
  CXSTDomains(const std::string& configFile, ITrafDBOwner* engine);
  ~CXSTDomains() override;
  CXSTDomains(const CXSTDomains&) = delete;
  CXSTDomains& operator=(const CXSTDomains&) = delete;

  // One DNS watcher payload: the name (512 bytes), a count, then 16-byte address keys; takes no more
  // addresses than `length` holds.
  void OnCustomState(const timeval& t, size_t length, const void* payload);
  // One hosts-group item's value: meters it under its base domain (value × 60, time + 10 s).
  void OnCounterUpdate(const GUID& group, CNBQueue& queue, const timeval& t, const char* key, size_t keyLength,
                       int meter, const int64_t* value);
  void LogStatistics();
  // The dump (engine 0, hosts group, DebugDumpDatabase), the eviction past 500,000 addresses and the edges.
  void PostGlobalFlush(const GUID& group, const timeval& t, void* flushSocket);
  // Writes the three sections as a new file (mode 0600) renamed onto `path`; false, logged, on failure.
  bool DumpTables(const std::string& path);

  void Begin(const GUID&) override { LogStatistics(); }
  void Item(const GUID& group, CNBQueue& queue, const timeval& bucketTime, const char* key, size_t keyLength,
            int meterCount, const int64_t* sums) override;
  void Middle(const GUID&, CNBQueue&, const timeval&) override {}
  // Queues what Item() metered during the flush, then PostGlobalFlush.
  void End(const GUID& group, CNBQueue& queue, const timeval& flushTime, void* flushSocket) override;

  size_t Cidr32Size() const { return m_cidr32.size(); }
  size_t Cidr28Size() const { return m_cidr28.size(); }
  size_t RuleCount() const { return m_rules.size(); }
  uint64_t Duplicates() const { return m_dups; }
  uint64_t Attempts() const { return m_attempts; }
  uint64_t Cidr32Hits() const { return m_hits32; }
  uint64_t Cidr28Hits() const { return m_hits28; }
  bool DumpEnabled() const { return m_dump; }
  const std::string& DumpPath() const { return m_dumpPath; }
  // The name learned for an address key, or null.
  const char* NameOf(const char* key) const;
  const CEdgeTable& Edges() const { return *m_edges; }

 private:
  struct Address {
    char key[16];
    char prefix[16];
    std::string name;
    const char* base = nullptr;  // the name or a rule's base text, decided at the first hit
    Address* next = nullptr;     // toward the least recently used end
    Address* prev = nullptr;
  };
  struct Rule {
    std::unique_ptr<re2::RE2> expression;
    std::string pattern;
    std::string base;
  };
  struct Unmatched {
    std::string key;
    int64_t value;
  };
  using Table = std::unordered_map<std::string_view, Address*, veltor::metering::Djb2Hash>;

  // An update of a hosts key that is not a home key is metered under its base domain.
  bool IsBaseDomainUpdate(const char* key) const;
  // Decides the key's base domain (and records the edges) and returns the base domain's update (null when it
  // cannot be made; queued all the same, so that the queue counts it lost).
  PMS_BASE* BaseDomainUpdate(const timeval& time, const char* key, size_t keyLength, int64_t value);
  void LoadPolicy(const std::string& configFile);
  void LinkHead(Address* a);
  void Unlink(Address* a);
  void Evict(Address* a);

  ITrafDBOwner* m_engine;
  int m_engineNumber;
  Address* m_head = nullptr;
  Address* m_tail = nullptr;
  uint64_t m_length = 0;
  Table m_cidr32;
  Table m_cidr28;
  std::vector<Rule> m_rules;
  CHomeNetworks* m_homeNets;
  uint64_t m_dups = 0, m_attempts = 0, m_hits32 = 0, m_hits28 = 0;
  std::vector<Unmatched> m_unmatched;
  bool m_dump = false;
  std::string m_dumpPath;
  std::string m_configFile;
  std::unique_ptr<CEdgeTable> m_edges;
  std::vector<PMS_BASE*> m_flushUpdates;  // Item()'s updates of the flush running, queued by End()
};
