#pragma once
// CFlowAggregator: volumes and flow counts per key for the session aggregation. The flow-store query hands
// it each block's matching flows (AddBlock reads them from the block's columns without building items; Add
// takes a collection); it keeps one entry per key and one per flow (by flow hash: the volume already counted
// and the start second), so a flow met again adds only its growth, and counts as a new flow only when it
// starts anew (an earlier start, or more than 600 s later). One request thread, which may hand the counting
// to a team of workers of the aggregator's own (SetWorkers).

#include <sys/mman.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/SellColl.h"
#include "hub/stores/SessItem.h"

// A prefetch of the line holding p. GCC 12 drops __builtin_prefetch from small guarded helpers like the ones
// below, so x86 gets the instruction itself.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

// The slots of a large open-addressing table, all bytes zero (a zero slot is a free one): mapped anonymously,
// so the kernel's zero pages stand in for a memset, and advised onto huge pages, since look-ups land on
// random pages and 4 KiB ones would cost a page walk each. T must be trivially copyable.
template <class T>
class ZeroSlots {
 public:
  ZeroSlots() = default;
  explicit ZeroSlots(size_t n) : m_size(n) {
    if (n == 0) return;
    if (n * sizeof(T) < kHuge) {  // a small table: a mapping of its own would cost a huge page
      m_data = static_cast<T*>(calloc(n, sizeof(T)));
      if (m_data == nullptr) throw std::bad_alloc();
      return;
    }
    m_bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* p = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, m_bytes, MADV_HUGEPAGE);  // advice only: a kernel without huge pages maps small ones
    m_data = static_cast<T*>(p);
  }
  ~ZeroSlots() {
    if (m_data == nullptr) return;
    if (m_bytes == 0)
      free(m_data);
    else
      munmap(m_data, m_bytes);
  }
  ZeroSlots(const ZeroSlots&) = delete;
  ZeroSlots& operator=(const ZeroSlots&) = delete;
  ZeroSlots(ZeroSlots&& other) noexcept { swap(other); }
  ZeroSlots& operator=(ZeroSlots&& other) noexcept {
    swap(other);
    return *this;
  }
  void swap(ZeroSlots& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_bytes, other.m_bytes);
  }
  T& operator[](size_t i) { return m_data[i]; }
  const T& operator[](size_t i) const { return m_data[i]; }
  const T* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  T* begin() { return m_data; }
  T* end() { return m_data + m_size; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_size; }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  T* m_data = nullptr;
  size_t m_size = 0, m_bytes = 0;
};

struct SAggCount {
  uint64_t volume = 0;
  uint64_t count = 0;
};

// Totals per key text: entries in insertion order, found through an open-addressing index of their
// positions, so that a look-up touches one small slot and one entry (both indexes at most half full). Keys in the IPv4 key form
// ("0A.00.00.01", upper-case) are found through an index of their addresses instead, whose slots hold their
// totals: one cache line per look-up and no text compared; their entries are brought up to date before an
// iteration.
class KeyCounts {
 public:
  struct Entry {
    std::string first;
    SAggCount second;
  };
  // Adds to the key's totals: a new key gets (volume, 1); a known one the volume, and one flow more when new.
  void Count(std::string_view key, uint64_t volume, bool newFlow) { Count(key, Hash(key), volume, newFlow); }
  // The same with the key's Hash, for a caller that computed it ahead to prefetch.
  void Count(std::string_view key, uint32_t hash, uint64_t volume, bool newFlow);
  // The same for a key of the IPv4 form whose address the caller parsed (IPv4Key).
  void CountAddress(std::string_view key, uint32_t address, uint32_t hash, uint64_t volume, bool newFlow);
  // Prefetches of a coming look-up: first its index slot, then (once the slot is cached) its entry.
  void PrefetchSlot(uint32_t hash) const {
    if (!m_index.empty()) PrefetchLine(m_index.data() + (hash & (m_index.size() - 1)));
    if (!m_v4.empty()) PrefetchLine(m_v4.data() + (hash & (m_v4.size() - 1)));
  }
  void PrefetchEntry(uint32_t hash) const {
    if (m_index.empty()) return;
    const uint32_t position = m_index[hash & (m_index.size() - 1)].position;
    if (position == 0) return;
    const char* entry = reinterpret_cast<const char*>(&m_entries[position - 1]);
    PrefetchLine(entry);
    PrefetchLine(entry + sizeof(Entry) - 1);
  }
  static uint32_t Hash(std::string_view key);
  SAggCount& operator[](std::string_view key);
  size_t count(std::string_view key) const;
  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  std::vector<Entry>::const_iterator begin() const {
    Sync();
    return m_entries.begin();
  }
  std::vector<Entry>::const_iterator end() const { return m_entries.end(); }

  // The address of a key in the IPv4 key form.
  static bool IPv4Key(std::string_view key, uint32_t& address);
  // Adds every key's totals of `other` to this map's.
  void AddAll(const KeyCounts& other);

 private:
  struct Slot {
    uint32_t position;  // + 1; 0 for a free slot
    uint32_t hash;
  };
  struct V4Slot {
    uint32_t address;
    uint32_t position;  // + 1; 0 for a free slot
    SAggCount counts;
  };
  const Entry* Find(std::string_view key, uint32_t hash) const;
  Entry& Insert(std::string_view key, uint32_t hash);
  V4Slot* FindV4(uint32_t address, uint32_t hash);
  V4Slot& InsertV4(std::string_view key, uint32_t address, uint32_t hash);
  void Sync() const;
  mutable std::vector<Entry> m_entries;
  ZeroSlots<Slot> m_index;
  ZeroSlots<V4Slot> m_v4;
  size_t m_v4Count = 0;
};

class CFlowAggregator {
 public:
  using CountMap = KeyCounts;
  using KeyFunction = std::function<std::string(const dbz::bumpz::CYSessItem&)>;

  enum Group : uint16_t {
    kAnyIP = 0x0001,
    kSourceIP = 0x0002,
    kDestIP = 0x0004,
    kAnyPort = 0x0008,
    kSourcePort = 0x0010,
    kDestPort = 0x0020,
    kProtocol = 0x0040,
    kHomePort = 0x0080,
    kHomeHosts = 0x0100,
    kTags = 0x0200,
    kRouter = 0x0400,
    kRouterIn = 0x0800,
    kRouterOut = 0x1000,
    kConversation = 0x2000,
    kCustom = 0x4000,
    kAll = 0xFFFF,
  };

  // Loads the home networks of the configuration database (LoadHomeNets).
  explicit CFlowAggregator(const std::string& configDB);
  // One without home networks.
  CFlowAggregator();
  ~CFlowAggregator();
  CFlowAggregator(const CFlowAggregator&) = delete;
  CFlowAggregator& operator=(const CFlowAggregator&) = delete;

  // Counting on `n` threads (the caller's among them; 1, the default, counts on the caller's alone). Queued
  // blocks are read a few at a time, one block per worker, and each flow is then counted by the worker that
  // owns it (OwnerKey), into totals of its own, while the workers read the next few. A flow's records all
  // meet one worker's flow table, so Finish adds up exactly the serial totals. Tags and custom keys are not
  // fixed by the flow hash (a flow met again may bring a key its worker has not seen), so a request counting
  // them stays on one thread. Set once, after flags and custom_key and before counting starts.
  void SetWorkers(unsigned n);
  // Whether Queue counts on workers (else the caller reads and counts each block itself).
  bool parallel() const { return m_team != nullptr; }
  // Queues block `block` of the store open on `db` (blob files in `dir`) for counting with `tmpl`. The
  // store, `dir` and the template must outlive the next RunQueued or DropQueued.
  void Queue(sqlite3* db, int64_t block, const std::string& dir, const dbz::bumpz::CYSessItem& tmpl);
  // Reads and counts the queued blocks in order; the first error of any worker is thrown here, after the
  // workers have stopped (what was counted before it stays).
  void RunQueued();
  // Forgets the queued blocks (a store's failed query).
  void DropQueued();
  // The columns a block needs decoded for counting the matches of `tmpl`: tags and custom keys, and
  // templates testing tags or key ranges (whose "[natip]" tags count), need all of them.
  dbz::bumpz::CFlowBlockZR::Columns ColumnsFor(const dbz::bumpz::CYSessItem& tmpl) const;
  // Runs what is queued and adds the workers' totals into the groups above, which hold the whole count only
  // then. Nothing to do when counting serially.
  void Finish();

  // Counts the items from the last to the first.
  void Add(const YSellColl& items);
  // Counts the block's records that match the template, from the last to the first, as Add would count
  // their items.
  void AddBlock(const dbz::bumpz::CFlowBlockZR& block, const dbz::bumpz::CYSessItem& tmpl);
  static void Count(CountMap& map, std::string_view key, uint64_t volume, bool newFlow);
  // An IPv4 address key inside a home network; IPv6 and other texts never are.
  bool IsHomeKey(std::string_view key) const;
  // The IPv4 rows of VELTOR_HOME_NETWORKS; a row whose prefix or mask is no dotted IPv4 text is skipped
  // (WARN). 1 when the table was read, 0 on a database error (ERROR; the rows read before stay).
  int LoadHomeNets(const std::string& configDB);

  uint16_t flags = kAll;
  KeyFunction custom_key;
  CountMap any_ip, source_ip, dest_ip, any_port, source_port, dest_port, protocol, router, router_in, router_out,
      home_port, home_hosts, external_hosts, conversation, custom;
  std::map<std::string, CountMap> tag_groups;

 private:
  // One flow's fields that the groups read, as views into an item or a block's columns.
  struct FlowView {
    std::string_view ip_a, ip_z, port_a, port_z, protocol, router, intf_in, intf_out, tags;
    uint64_t bytes, hash;
    uint32_t start;
    const dbz::bumpz::CYSessItem* item;  // for the custom key; may be null
  };
  // What a flow's look-ups need ahead of them: the KeyCounts hashes of its address and port texts and which
  // of its addresses are home ones.
  struct FlowKeys {
    uint32_t ipA, ipZ, portA, portZ;
    uint32_t addressA, addressZ;  // when v4A, v4Z
    bool v4A, v4Z, homeA, homeZ;
    uint8_t lengths[4];  // of ip_a, ip_z, port_a, port_z, so that counting need not measure them again
  };
  // Counts an address text of the flow whose FlowKeys parts are given.
  static void CountIP(CountMap& map, std::string_view key, bool v4, uint32_t address, uint32_t hash, uint64_t volume,
                      bool newFlow) {
    if (v4)
      map.CountAddress(key, address, hash, volume, newFlow);
    else
      map.Count(key, hash, volume, newFlow);
  }
  FlowKeys KeysOf(std::string_view ipA, std::string_view ipZ, std::string_view portA, std::string_view portZ) const;
  // A matching flow made ready for counting: what the counting reads of it, packed, so that a worker reads
  // its flows in one sweep instead of the columns that another thread decoded.
  struct ReadyFlow {
    uint64_t hash;  // never 0
    uint64_t bytes;
    uint32_t start;
    uint32_t slot;
    FlowKeys keys;
  };
  // A block's matching flows made ready, per worker the flows it owns in slot order.
  struct BlockPass {
    std::vector<uint32_t> slots;
    std::vector<std::vector<ReadyFlow>> owned;
  };
  void Prepare(const dbz::bumpz::CFlowBlockZR& block, const dbz::bumpz::CYSessItem& tmpl, BlockPass& pass,
               unsigned workers) const;
  // What decides a flow's worker: a part of the flow hash's input, so that a flow's records all go to one
  // worker; an address when the groups count addresses, so that each worker's maps hold its own hosts.
  uint64_t OwnerKey(uint64_t hash, const FlowKeys& k) const;
  // Counts the flows of `pass.owned[worker]`, from the last to the first.
  void Apply(const dbz::bumpz::CFlowBlockZR& block, const BlockPass& pass, unsigned worker);
  // A copy of the settings (groups, custom key, home networks) with nothing counted, for a worker.
  std::unique_ptr<CFlowAggregator> Worker() const;
  // Prefetches the look-ups of a coming flow in the maps the flags count: stage 0 their index slots, 1 their
  // entries.
  void Prefetch(const FlowKeys& k, int stage) const;
  void AddFlow(const FlowView& f, const FlowKeys& k);
  void CountTags(std::string_view tags, uint64_t volume, bool newFlow);

  // The flows seen: open addressing on the flow hash (linear probing, at most half full). Packed to 20 bytes,
  // as the table holds every flow of the window; hash 0 marks a free slot (a flow hashing to 0 is kept as 1).
#pragma pack(push, 4)
  struct FlowSeen {
    uint64_t hash;
    uint64_t volume;
    uint32_t start;
  };
#pragma pack(pop)
  FlowSeen& Seen(uint64_t hash, bool& inserted);
  ZeroSlots<FlowSeen> m_flows;
  size_t m_flowCount = 0;

  bool IsHomeAddress(uint32_t address) const;
  struct HomeNet {
    uint32_t address, mask;  // host order
  };
  std::vector<HomeNet> m_home;
  std::string m_key;  // reused for composite keys
  BlockPass m_pass;   // reused by AddBlock

  class Team;
  struct Queued {
    sqlite3* db;
    int64_t block;
    const std::string* dir;
  };
  struct Loaded {
    dbz::bumpz::CFlowBlockZR reader;
    BlockPass pass;
  };
  std::unique_ptr<Team> m_team;
  std::vector<std::unique_ptr<CFlowAggregator>> m_workers;
  std::vector<Queued> m_queue;
  std::vector<Loaded> m_loaded;  // two rounds of blocks: one being counted, the next being read
  const dbz::bumpz::CYSessItem* m_tmpl = nullptr;
};
