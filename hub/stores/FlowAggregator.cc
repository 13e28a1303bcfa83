/*
 * Sums volume and counts flows per key for the groups chosen in flags. A flow record comes from an
 * item list or a stored block, gets its hashes and home marks in KeysOf, and reaches AddFlow,
 * where the flow table reduces a repeated record to its increase over the last one. With
 * SetWorkers, blocks are queued instead, and Finish reads and counts them on a team of threads,
 * each flow on the worker that owns it, then adds the workers' maps into this object. Workers copy
 * the flags and home networks when they are made, so these must be set before SetWorkers.
 */
#include "hub/stores/FlowAggregator.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "sdk/VeltorHash.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"

using dbz::bumpz::CYSessItem;

namespace {
// In seconds between record starts. The gap must be larger: after a start at 1000, one at 1600
// continues the flow and one at 1601 is a new flow.
constexpr uint64_t kNewFlowAfter = 600;

// Takes both letter cases and gives -1 for other characters, while KeyCounts::IPv4Key accepts
// upper case only.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// A fixed team of threads that runs one task on all of them at once, the caller's thread being worker 0.
class CFlowAggregator::Team {
 public:
  // Starts n - 1 threads, since the caller serves as worker 0. If one cannot be started, the
  // others are joined before the rethrow: the destructor does not run for a half-built object, and
  // destroying a joinable std::thread ends the program.
  explicit Team(unsigned n) : m_size(n) {
    try {
      for (unsigned w = 1; w < n; ++w) m_threads.emplace_back([this, w] { Loop(w); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~Team() { Stop(); }
  unsigned size() const { return m_size; }
  // Runs task(w) for each worker w and returns when all have ended; the first exception is thrown here.
  void Run(const std::function<void(unsigned)>& task) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_task = &task;
      m_running = m_size - 1;
      m_error = nullptr;
      // Threads compare this number with the round they served last, so a notification sent before
      // a thread waits is not lost and a spurious wake-up starts nothing.
      ++m_round;
    }
    m_start.notify_all();
    // Do keeps an exception instead of letting it out, so Run still reaches the wait below while
    // the other threads use the caller's task.
    Do(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The task is held by pointer only, so Run may not return before the last thread is done with
    // it.
    m_done.wait(lock, [this] { return m_running == 0; });
    m_task = nullptr;
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
  }

 private:
  // The flag is set under the mutex so that a thread between testing the condition and falling
  // asleep cannot miss it. A thread in the middle of a task finishes it before it sees the flag.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }
  void Do(unsigned w) {
    try {
      (*m_task)(w);
    } catch (...) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Later exceptions of the same round are dropped.
      if (!m_error) m_error = std::current_exception();
    }
  }
  void Loop(unsigned w) {
    // Equals the initial m_round, so a thread that gets going only after the first Run has begun
    // still sees round 1 as new.
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_start.wait(lock, [&] { return m_stop || m_round != seen; });
        if (m_stop) return;
        seen = m_round;
      }
      // Runs without the lock, or the workers would take turns instead of working at once.
      Do(w);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (--m_running == 0) m_done.notify_one();
    }
  }

  const unsigned m_size;
  std::mutex m_mutex;
  std::condition_variable m_start, m_done;
  const std::function<void(unsigned)>* m_task = nullptr;
  unsigned m_running = 0;
  uint64_t m_round = 0;
  bool m_stop = false;
  std::exception_ptr m_error;
  std::vector<std::thread> m_threads;
};

// A failed load is logged and does not throw, so the object then works with the networks read so
// far, possibly none.
CFlowAggregator::CFlowAggregator(const std::string& configDB) { LoadHomeNets(configDB); }

CFlowAggregator::CFlowAggregator() = default;
// Defined here because Team is complete only in this file.
CFlowAggregator::~CFlowAggregator() = default;

// Gives an aggregator with the same settings but empty totals and an empty flow table. The home
// networks are copied, so workers share no data through them.
std::unique_ptr<CFlowAggregator> CFlowAggregator::Worker() const {
  std::unique_ptr<CFlowAggregator> w(new CFlowAggregator());
  w->flags = flags;
  w->custom_key = custom_key;
  w->m_home = m_home;
  return w;
}

namespace {
// Blocks read in one round: two per worker, so that a round's counting has flows enough to spread while its
// buffers stay a few MB.
size_t RoundBlocks(unsigned workers) { return 2 * size_t{workers}; }

// The worker owning a flow: a remix of its hash, so that the bits indexing the flow tables do not decide it.
unsigned Owner(uint64_t hash, unsigned workers) {
  // The upper 32 bits x of the product are scaled to x * workers / 2^32, which stays below workers
  // without a division: with 4 workers, x = 0xC0000000 gives worker 3.
  return static_cast<unsigned>(((hash * 0x9E3779B97F4A7C15ull) >> 32) * workers >> 32);
}
}  // namespace

void CFlowAggregator::SetWorkers(unsigned n) {
  if (!m_queue.empty() || !m_workers.empty()) throw std::logic_error("FlowAggregator: workers are set once, before counting");
  m_team.reset();
  m_loaded.clear();
  // No team is made for one worker, or when tags or custom keys are counted. Queue throws in that
  // case, so such callers count with Add or AddBlock.
  if (n <= 1 || (flags & (kTags | kCustom))) return;
  try {
    m_team = std::make_unique<Team>(n);
  } catch (const std::system_error& e) {
    VELTLOG(WARN) << "FlowAggregator: no threads to count on (" << e.what() << "), counting on one";
    return;
  }
  // Each worker gets maps and a flow table of its own, so counting needs no locks.
  for (unsigned w = 0; w < n; ++w) m_workers.push_back(Worker());
  // Two rounds of buffers, one being counted while the other is filled: 3 workers make rounds of 6
  // blocks and 12 buffers.
  m_loaded.resize(2 * RoundBlocks(n));
}


// Keeps pointers to dir and tmpl, so both must live until Finish or DropQueued. The template of
// the last call serves all queued blocks.
void CFlowAggregator::Queue(sqlite3* db, int64_t block, const std::string& dir, const CYSessItem& tmpl) {
  if (!m_team) throw std::logic_error("FlowAggregator: Queue without workers");
  m_queue.push_back(Queued{db, block, &dir});
  m_tmpl = &tmpl;
}

void CFlowAggregator::DropQueued() { m_queue.clear(); }

// Tags, custom keys and templates with tag tokens or key ranges need all columns; the other groups
// read none beyond the interfaces. A new group or filter that reads a further column must be added
// to this condition, or it would work on columns that were not asked for.
dbz::bumpz::CFlowBlockZR::Columns CFlowAggregator::ColumnsFor(const CYSessItem& tmpl) const {
  using Columns = dbz::bumpz::CFlowBlockZR::Columns;
  if ((flags & (kTags | kCustom)) || tmpl.tag_tokens || !tmpl.key_ranges.empty()) return Columns::kAll;
  return Columns::kThroughInterfaces;
}

void CFlowAggregator::RunQueued() {
  if (m_queue.empty()) return;
  // The queue is emptied before the work starts, so blocks of a failed run are not counted again
  // by a later one.
  const std::vector<Queued> queue = std::exchange(m_queue, {});
  const unsigned n = m_team->size();
  const size_t round = RoundBlocks(n);
  // Rounded up, so the last round may be partly filled: 17 blocks in rounds of 8 make 3 rounds.
  const size_t rounds = (queue.size() + round - 1) / round;
  const dbz::bumpz::CFlowBlockZR::Columns columns = ColumnsFor(*m_tmpl);
  std::barrier<> sync(n);
  std::mutex failure;
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  // Reading and preparing touch no totals: any worker takes any block. Counting goes through a round's
  // blocks in order, each worker counting only its own flows, while the next round's blocks are read into
  // the other half of the buffers. Every worker passes every barrier, also after a failure.
  m_team->Run([&](unsigned w) {
    // An exception that left a worker's loop would keep the others waiting at the barrier for
    // good, so it is stored here and the worker goes on without doing further work.
    const auto guarded = [&](const auto& work) {
      // Relaxed order is enough: the barrier between reading and counting makes a failed read
      // known to every worker before its round would be counted.
      if (failed.load(std::memory_order_relaxed)) return;
      try {
        work();
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure);
        if (!error) error = std::current_exception();
        failed = true;
      }
    };
    // Worker w takes every n-th block of round r, and r % 2 picks the half of the buffers. With 2
    // workers and rounds of 4, worker 1 loads blocks 5 and 7 of round 1 into buffers 5 and 7, and
    // worker 0 loads blocks 8 and 10 of round 2 into buffers 0 and 2.
    const auto read = [&](size_t r) {
      for (size_t i = r * round + w; i < std::min(queue.size(), (r + 1) * round); i += n) {
        Loaded& l = m_loaded[(r % 2) * round + i - r * round];
        l.reader.Load(queue[i].db, queue[i].block, *queue[i].dir, columns);
        Prepare(l.reader, *m_tmpl, l.pass, n);
      }
    };
    // The first round has to be loaded completely before the loop, whose steps count round r while
    // they load round r + 1.
    guarded([&] { read(0); });
    sync.arrive_and_wait();
    for (size_t r = 0; r < rounds; ++r) {
      if (r + 1 < rounds) guarded([&] { read(r + 1); });
      guarded([&] {
        // Every worker walks all blocks of the round, but Apply takes only the list of flows
        // prepared for worker w.
        for (size_t i = r * round; i < std::min(queue.size(), (r + 1) * round); ++i) {
          const Loaded& l = m_loaded[(r % 2) * round + i - r * round];
          m_workers[w]->Apply(l.reader, l.pass, w);
        }
      });
      // Round r + 2 goes into the same half of the buffers as round r, so nobody may go on until
      // all have counted round r.
      sync.arrive_and_wait();
    }
  });
  if (error) std::rethrow_exception(error);
}

void CFlowAggregator::Finish() {
  // Without a team the counts are already in this object's own maps.
  if (!m_team) return;
  RunQueued();
  // A new group map must be listed here, or what the workers count in it is lost when they are
  // replaced below.
  const std::vector<CountMap CFlowAggregator::*> groups = {
      &CFlowAggregator::any_ip,    &CFlowAggregator::source_ip,  &CFlowAggregator::dest_ip,
      &CFlowAggregator::any_port,  &CFlowAggregator::source_port, &CFlowAggregator::dest_port,
      &CFlowAggregator::protocol,  &CFlowAggregator::router,     &CFlowAggregator::router_in,
      &CFlowAggregator::router_out, &CFlowAggregator::home_port,  &CFlowAggregator::home_hosts,
      &CFlowAggregator::external_hosts, &CFlowAggregator::conversation, &CFlowAggregator::custom};
  // Each group is summed on one worker; an empty group takes the first worker's totals whole.
  const unsigned n = m_team->size();
  m_team->Run([&](unsigned w) {
    // Worker w takes the groups w, w + n, w + 2n and so on, so no two threads write to the same
    // map.
    for (size_t g = w; g < groups.size(); g += n) {
      CountMap& into = this->*groups[g];
      size_t k = 0;
      // After the move k is 1 and the loop below starts with the second worker. A map that already
      // holds counts, from Add or an earlier Finish, gets all workers' totals added instead.
      if (into.empty()) into = std::move((*m_workers[k++]).*groups[g]);
      for (; k < m_workers.size(); ++k) into.AddAll((*m_workers[k]).*groups[g]);
    }
  });
  for (const auto& worker : m_workers)
    for (const auto& [name, map] : worker->tag_groups) tag_groups[name].AddAll(map);
  // The workers' flow tables go with them; a later count starts anew on fresh workers.
  for (auto& worker : m_workers) worker = Worker();
}

// Recognises four pairs of upper-case hex digits joined by dots, so C0.A8.01.0A gives 0xC0A8010A.
// The address is written only on success.
bool KeyCounts::IPv4Key(std::string_view key, uint32_t& address) {
  if (key.size() != 11 || key[2] != '.' || key[5] != '.' || key[8] != '.') return false;
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) {
      const char c = key[static_cast<size_t>(3 * i + j)];
      // Upper case only, so that the address gives back the very text.
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      a = a << 4 | static_cast<uint32_t>(d);
    }
  address = a;
  return true;
}

namespace {
// Puts the slot into a table of `used` slots (free ones have position 0, linear probing), doubling the table
// first when it would be more than half full; `hashOf` gives a slot's hash.
template <class S, class HashOf>
S& Place(ZeroSlots<S>& table, size_t used, uint32_t hash, const S& slot, HashOf hashOf) {
  // Sizes start at 64 and double, so they stay powers of two and the mask works. A table of 64
  // takes 32 slots, and the 33rd makes it 128. The free half is what ends every probe. The caller
  // must know that the key is absent, and the returned reference lasts only until the table grows.
  if (2 * (used + 1) > table.size()) {
    ZeroSlots<S> grown(std::max<size_t>(64, 2 * table.size()));
    const size_t mask = grown.size() - 1;
    for (const S& s : table) {
      if (s.position == 0) continue;
      size_t at = hashOf(s) & mask;
      while (grown[at].position != 0) at = (at + 1) & mask;
      grown[at] = s;
    }
    table.swap(grown);
  }
  const size_t mask = table.size() - 1;
  size_t at = hash & mask;
  while (table[at].position != 0) at = (at + 1) & mask;
  table[at] = slot;
  return table[at];
}

// MurmurHash3's finaliser: addresses of one network differ in a few bits, which it spreads over all 32, the
// low ones that index a table included.
uint32_t MixAddress(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}
}  // namespace

// IPv4 keys must hash by their address alone, because KeysOf and the growth of the address table
// compute the same value without the text.
uint32_t KeyCounts::Hash(std::string_view key) {
  uint32_t address;
  if (IPv4Key(key, address)) return MixAddress(address);
  return static_cast<uint32_t>(veltor::MurmurHash2(key.data(), key.size(), 0x9747B28C));
}

// The hash must be MixAddress of the address. An empty table is handled first, since its mask
// would not give a valid index.
KeyCounts::V4Slot* KeyCounts::FindV4(uint32_t address, uint32_t hash) {
  if (m_v4.empty()) return nullptr;
  const size_t mask = m_v4.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    V4Slot& s = m_v4[at];
    if (s.position == 0) return nullptr;
    if (s.address == address) return &s;
  }
}

// The position is the entry's index plus 1, which keeps 0 free to mark an unused slot. The counts
// are kept in the slot, so a hit on a known address does not touch its entry.
KeyCounts::V4Slot& KeyCounts::InsertV4(std::string_view key, uint32_t address, uint32_t hash) {
  m_entries.push_back(Entry{std::string(key), SAggCount{}});
  return Place(m_v4, m_v4Count++, hash, V4Slot{address, static_cast<uint32_t>(m_entries.size()), SAggCount{}},
               [](const V4Slot& s) { return MixAddress(s.address); });
}

// Counting an IPv4 key changes only its slot, so entries show old counts until this has copied
// them over.
void KeyCounts::Sync() const {
  for (const V4Slot& s : m_v4)
    if (s.position != 0) m_entries[s.position - 1].second = s.counts;
}

size_t KeyCounts::count(std::string_view key) const {
  uint32_t address;
  if (IPv4Key(key, address)) return const_cast<KeyCounts*>(this)->FindV4(address, Hash(key)) != nullptr;
  return Find(key, Hash(key)) != nullptr;
}

const KeyCounts::Entry* KeyCounts::Find(std::string_view key, uint32_t hash) const {
  if (m_index.empty()) return nullptr;
  const size_t mask = m_index.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& s = m_index[at];
    if (s.position == 0) return nullptr;
    // The stored hash is compared first, so that the entry's text is mostly read only for the key
    // that is wanted.
    if (s.hash == hash && m_entries[s.position - 1].first == key) return &m_entries[s.position - 1];
  }
}

KeyCounts::Entry& KeyCounts::Insert(std::string_view key, uint32_t hash) {
  m_entries.push_back(Entry{std::string(key), SAggCount{}});
  // Both tables share m_entries, so the slots used here are the earlier entries less the IPv4
  // ones: with 10 earlier entries, 7 of them IPv4, 3 are used.
  Place(m_index, m_entries.size() - 1 - m_v4Count, hash, Slot{static_cast<uint32_t>(m_entries.size()), hash},
        [](const Slot& s) { return s.hash; });
  return m_entries.back();
}

// Creates a missing key. The reference points into a slot or an entry and may dangle after the
// next insert.
SAggCount& KeyCounts::operator[](std::string_view key) {
  const uint32_t hash = Hash(key);
  uint32_t address;
  if (IPv4Key(key, address)) {
    if (V4Slot* s = FindV4(address, hash)) return s->counts;
    return InsertV4(key, address, hash).counts;
  }
  if (const Entry* e = Find(key, hash)) return const_cast<Entry*>(e)->second;
  return Insert(key, hash).second;
}

void KeyCounts::CountAddress(std::string_view key, uint32_t address, uint32_t hash, uint64_t volume, bool newFlow) {
  if (V4Slot* s = FindV4(address, hash)) {
    s->counts.volume += volume;
    if (newFlow) ++s->counts.count;
    return;
  }
  // The first record of a key counts as one flow even when newFlow is false, as the flow may have
  // been seen before under other keys.
  InsertV4(key, address, hash).counts = SAggCount{volume, 1};
}

void KeyCounts::Count(std::string_view key, uint32_t hash, uint64_t volume, bool newFlow) {
  uint32_t address;
  if (IPv4Key(key, address)) return CountAddress(key, address, hash, volume, newFlow);
  if (const Entry* found = Find(key, hash)) {
    Entry* e = const_cast<Entry*>(found);
    e->second.volume += volume;
    if (newFlow) ++e->second.count;
    return;
  }
  Insert(key, hash).second = SAggCount{volume, 1};
}

// Adding the flow counts is right only if no flow was counted on both sides, which the split by
// owner provides for workers.
void KeyCounts::AddAll(const KeyCounts& other) {
  for (const Entry& e : other) {
    SAggCount& c = (*this)[e.first];
    c.volume += e.second.volume;
    c.count += e.second.count;
  }
}

void CFlowAggregator::Count(CountMap& map, std::string_view key, uint64_t volume, bool newFlow) {
  map.Count(key, volume, newFlow);
}

CFlowAggregator::FlowSeen& CFlowAggregator::Seen(uint64_t hash, bool& inserted) {
  // A hash of 0 marks a free slot, so such a flow is stored under 1; Prepare makes the same
  // change.
  if (hash == 0) hash = 1;
  if (2 * (m_flowCount + 1) > m_flows.size()) {
    // Built as the larger empty table; the swap makes it the live one and leaves the filled one
    // here for the loop.
    ZeroSlots<FlowSeen> old(std::max<size_t>(1024, 2 * m_flows.size()));
    old.swap(m_flows);
    // The Seen calls below count the flows again. They cannot trigger another growth, because the
    // new table has twice the room.
    m_flowCount = 0;
    for (const FlowSeen& f : old)
      if (f.hash != 0) {
        bool ignored;
        Seen(f.hash, ignored) = f;
      }
  }
  const size_t mask = m_flows.size() - 1;
  // The hash is already well mixed; fold its high half in for tables of fewer than 2^32 slots.
  for (size_t at = (hash ^ (hash >> 32)) & mask;; at = (at + 1) & mask) {
    FlowSeen& f = m_flows[at];
    if (f.hash == 0) {
      // The volume and start are left for AddFlow to fill in. The reference it gets is valid until
      // the next call that grows the table.
      f.hash = hash;
      ++m_flowCount;
      inserted = true;
      return f;
    }
    if (f.hash == hash) {
      inserted = false;
      return f;
    }
  }
}

CFlowAggregator::FlowKeys CFlowAggregator::KeysOf(std::string_view ipA, std::string_view ipZ, std::string_view portA,
                                                  std::string_view portZ) const {
  FlowKeys k{0, 0, 0, 0, 0, 0, false, false, false, false, {}};
  // The lengths serve block slots (at most 32 characters); items' texts are read as they are.
  k.lengths[0] = static_cast<uint8_t>(ipA.size());
  k.lengths[1] = static_cast<uint8_t>(ipZ.size());
  k.lengths[2] = static_cast<uint8_t>(portA.size());
  k.lengths[3] = static_cast<uint8_t>(portZ.size());
  // Only hashes that a chosen group needs are computed; the rest stay 0 and must not be used.
  if (flags & (kAnyIP | kSourceIP | kDestIP | kHomeHosts)) {
    k.v4A = KeyCounts::IPv4Key(ipA, k.addressA);
    k.v4Z = KeyCounts::IPv4Key(ipZ, k.addressZ);
    // The same value as KeyCounts::Hash gives, without parsing the address a second time.
    k.ipA = k.v4A ? MixAddress(k.addressA) : KeyCounts::Hash(ipA);
    k.ipZ = k.v4Z ? MixAddress(k.addressZ) : KeyCounts::Hash(ipZ);
  }
  if (flags & (kAnyPort | kSourcePort | kDestPort | kHomePort)) {
    k.portA = KeyCounts::Hash(portA);
    k.portZ = KeyCounts::Hash(portZ);
  }
  if (flags & (kHomePort | kHomeHosts)) {
    // With kHomePort alone the addresses were not parsed above, so v4A is false and IsHomeKey
    // reads the text.
    k.homeA = k.v4A ? IsHomeAddress(k.addressA) : IsHomeKey(ipA);
    k.homeZ = k.v4Z ? IsHomeAddress(k.addressZ) : IsHomeKey(ipZ);
  }
  return k;
}

// Stage 0 fetches the table slots and stage 1 the entries they lead to. This is only a hint: a
// group left out costs time, not correctness.
void CFlowAggregator::Prefetch(const FlowKeys& k, int stage) const {
  const auto touch = [stage](const KeyCounts& map, uint32_t hash) {
    if (stage == 0)
      map.PrefetchSlot(hash);
    else
      map.PrefetchEntry(hash);
  };
  if (flags & kAnyIP) {
    touch(any_ip, k.ipA);
    touch(any_ip, k.ipZ);
  }
  if (flags & kSourceIP) touch(source_ip, k.ipA);
  if (flags & kDestIP) touch(dest_ip, k.ipZ);
  if (flags & kAnyPort) {
    touch(any_port, k.portA);
    touch(any_port, k.portZ);
  }
  if (flags & kSourcePort) touch(source_port, k.portA);
  if (flags & kDestPort) touch(dest_port, k.portZ);
  if (flags & kHomeHosts) {
    touch(k.homeA ? home_hosts : external_hosts, k.ipA);
    touch(k.homeZ ? home_hosts : external_hosts, k.ipZ);
  }
}

void CFlowAggregator::Add(const YSellColl& items) {
  // Goes from the last item to the first, as Apply does with the flows of a block. The order
  // matters, since AddFlow measures each record against the one counted before it.
  for (size_t n = items.size(); n-- > 0;) {
    const CYSessItem* s = items.at(n);
    if (!s) continue;
    const FlowView f{s->ip_a,      s->ip_z,          s->port_a,         s->port_z,
                     s->protocol,  s->nf_routerid,   s->nf_ifindex_in,  s->nf_ifindex_out,
                     s->tags,      s->az_bytes + s->za_bytes,           s->flow_hash,
                     s->time_from_sec, s};
    AddFlow(f, KeysOf(f.ip_a, f.ip_z, f.port_a, f.port_z));
  }
}

// The single-threaded way: one owner list, counted at once into this object's maps.
void CFlowAggregator::AddBlock(const dbz::bumpz::CFlowBlockZR& block, const CYSessItem& tmpl) {
  Prepare(block, tmpl, m_pass, 1);
  Apply(block, m_pass, 0);
}

// Flows with the same address hash go to one worker, so a source_ip key, for instance, is held by
// only one of them. All records of a flow must get the same owner, because the last seen volume is
// kept per worker. Only flags for which KeysOf fills the address hash may be listed here.
uint64_t CFlowAggregator::OwnerKey(uint64_t hash, const FlowKeys& k) const {
  if (flags & (kSourceIP | kHomeHosts | kAnyIP)) return k.ipA;
  if (flags & kDestIP) return k.ipZ;
  return hash;
}

// Changes nothing but pass, so the workers can run it on the same aggregator at the same time,
// each with its own buffers.
void CFlowAggregator::Prepare(const dbz::bumpz::CFlowBlockZR& block, const CYSessItem& tmpl, BlockPass& pass,
                              unsigned workers) const {
  block.MatchingSlots(tmpl, pass.slots);
  const FlowBlockBuffer& b = block.buffer();
  const flowblock::Layout& L = block.layout();
  pass.owned.resize(workers);
  for (auto& owned : pass.owned) owned.clear();
  // The address and port texts that KeysOf and the counting read (their lengths are kept for the latter).
  const bool ips = flags & (kAnyIP | kSourceIP | kDestIP | kHomeHosts | kHomePort | kConversation);
  const bool ports = flags & (kAnyPort | kSourcePort | kDestPort | kHomePort | kConversation);
  for (const uint32_t i : pass.slots) {
    const uint64_t hash = dbz::bumpz::FlowHash(b, L, i);
    const FlowKeys keys = KeysOf(ips ? b.Text(L.ip_a, i) : std::string_view(), ips ? b.Text(L.ip_z, i) : std::string_view(),
                                 ports ? b.Text(L.port_a, i) : std::string_view(),
                                 ports ? b.Text(L.port_z, i) : std::string_view());
    // Replacing 0 by 1 as Seen does lets Apply prefetch the slot that Seen will start from.
    const ReadyFlow f{hash == 0 ? 1 : hash, b.Get<uint64_t>(L.az_bytes, i) + b.Get<uint64_t>(L.za_bytes, i),
                      b.Get<uint32_t>(L.time_from_sec, i), i, keys};
    pass.owned[workers == 1 ? 0 : Owner(OwnerKey(f.hash, keys), workers)].push_back(f);
  }
}

void CFlowAggregator::Apply(const dbz::bumpz::CFlowBlockZR& block, const BlockPass& pass, unsigned worker) {
  // A custom key is a function of a whole item.
  const bool items = (flags & kCustom) && custom_key;
  const FlowBlockBuffer& b = block.buffer();
  const flowblock::Layout& L = block.layout();
  const std::vector<ReadyFlow>& owned = pass.owned[worker];
  // Only the texts that the counted groups read are looked at.
  const bool routers = flags & (kRouter | kRouterIn | kRouterOut);
  // The flow table and the large key maps miss the cache: a flow's flow slot and key slots are fetched
  // 2 * kAhead flows ahead, its key entries (found through the then cached slots) kAhead flows ahead.
  constexpr size_t kAhead = 8;
  for (size_t j = owned.size(); j-- > 0;) {
    // At j = 40 the slots of flow 24 and the entries of flow 32 are fetched; the slots of flow 32
    // were fetched at j = 48.
    if (j >= 2 * kAhead) {
      const ReadyFlow& ahead = owned[j - 2 * kAhead];
      const uint64_t h = ahead.hash;
      // Must stay the same index as in Seen, or the wrong line is fetched. The empty table is left
      // out because it has no slot to point to.
      if (!m_flows.empty()) PrefetchLine(&m_flows[(h ^ (h >> 32)) & (m_flows.size() - 1)]);
      Prefetch(ahead.keys, 0);
    }
    if (j >= kAhead) Prefetch(owned[j - kAhead].keys, 1);
    const ReadyFlow& f = owned[j];
    const uint32_t i = f.slot;
    // Building a whole item is costly, so it is done only for a custom key. It has to live until
    // AddFlow returns.
    std::unique_ptr<CYSessItem> item = items ? block.ExtractItem(i) : nullptr;
    const auto text = [&](bool needed, flowblock::Column c) { return needed ? b.Text(c, i) : std::string_view(); };
    // Prepare measured the address and port texts.
    const auto measured = [&](flowblock::Column c, int n) {
      // If the groups do not need a text, Prepare passed an empty one, its length is 0 and this
      // view is empty too.
      return std::string_view(reinterpret_cast<const char*>(b.Slot(c, i)), f.keys.lengths[n]);
    };
    AddFlow(FlowView{measured(L.ip_a, 0), measured(L.ip_z, 1), measured(L.port_a, 2), measured(L.port_z, 3),
                     text(flags & kProtocol, L.protocol), text(routers, L.nf_routerid),
                     text(flags & kRouterIn, L.nf_ifindex_in), text(flags & kRouterOut, L.nf_ifindex_out),
                     text(flags & kTags, L.tags), f.bytes, f.hash, f.start, item.get()},
            f.keys);
  }
}

void CFlowAggregator::AddFlow(const FlowView& s, const FlowKeys& k) {
  const uint64_t v = s.bytes;
  uint64_t counted = 0;
  bool newFlow = true;
  bool inserted = false;
  FlowSeen& seen = Seen(s.hash, inserted);
  // Records of one flow with start 1000 and volumes 500 and then 800 add 500 and one flow, then
  // 300 and no flow. A record with start 1300 and volume 200 adds all 200 but no flow, as 300
  // seconds is within the limit; a start at 2000 after that is 700 later and counts as a new flow.
  if (!inserted) {
    if (s.start == seen.start) {
      counted = seen.volume;
      newFlow = false;
    } else {
      newFlow = static_cast<uint64_t>(s.start) - seen.start > kNewFlowAfter;
    }
  }
  // Stored only after the comparison above, which needs the values of the record before.
  seen.volume = v;
  seen.start = s.start;
  const uint64_t volume = v - counted;
  if (flags & kAnyIP) {
    CountIP(any_ip, s.ip_a, k.v4A, k.addressA, k.ipA, volume, newFlow);
    CountIP(any_ip, s.ip_z, k.v4Z, k.addressZ, k.ipZ, volume, newFlow);
  }
  if (flags & kSourceIP) CountIP(source_ip, s.ip_a, k.v4A, k.addressA, k.ipA, volume, newFlow);
  if (flags & kDestIP) CountIP(dest_ip, s.ip_z, k.v4Z, k.addressZ, k.ipZ, volume, newFlow);
  if (flags & kAnyPort) {
    any_port.Count(s.port_a, k.portA, volume, newFlow);
    any_port.Count(s.port_z, k.portZ, volume, newFlow);
  }
  if (flags & kSourcePort) source_port.Count(s.port_a, k.portA, volume, newFlow);
  if (flags & kDestPort) dest_port.Count(s.port_z, k.portZ, volume, newFlow);
  if (flags & kProtocol) Count(protocol, s.protocol, volume, newFlow);
  if (flags & kHomePort) {
    // Counts the port on the home side. Side A wins when both are home, and a flow with no home
    // side is not counted.
    if (k.homeA)
      home_port.Count(s.port_a, k.portA, volume, newFlow);
    else if (k.homeZ)
      home_port.Count(s.port_z, k.portZ, volume, newFlow);
  }
  if (flags & kRouter) Count(router, s.router, volume, newFlow);
  if (flags & kRouterIn) {
    // The buffer m_key is reused for each joined key; the map copies the text only when it inserts
    // a new one.
    m_key.assign(s.router).append("_").append(s.intf_in);
    Count(router_in, m_key, volume, newFlow);
  }
  if (flags & kRouterOut) {
    m_key.assign(s.router).append("_").append(s.intf_out);
    Count(router_out, m_key, volume, newFlow);
  }
  if (flags & kHomeHosts) {
    // Each address goes by its own side's mark, so one flow can add to both maps.
    CountIP(k.homeA ? home_hosts : external_hosts, s.ip_a, k.v4A, k.addressA, k.ipA, volume, newFlow);
    CountIP(k.homeZ ? home_hosts : external_hosts, s.ip_z, k.v4Z, k.addressZ, k.ipZ, volume, newFlow);
  }
  if (flags & kConversation) {
    // Port A is left out, so flows between the same addresses that differ only in that port add up
    // under one key.
    m_key.assign(s.ip_a).append("/").append(s.ip_z).append("/").append(s.port_z);
    Count(conversation, m_key, volume, newFlow);
  }
  if ((flags & kCustom) && custom_key && s.item) Count(custom, custom_key(*s.item), volume, newFlow);
  if ((flags & kTags) && !s.tags.empty()) CountTags(s.tags, volume, newFlow);
}

// Each token is counted with the full volume, so a flow with three tags adds its volume three
// times across the groups. A token such as [geo]US goes to group geo as US; one without that form
// goes whole to untagged.
void CFlowAggregator::CountTags(std::string_view tags, uint64_t volume, bool newFlow) {
  // Compiled once, at the first call; a const RE2 may be used from several threads.
  static const RE2 tagPattern("\\[(\\w+)\\](\\S+)");
  CYSessItem split;
  split.tags = tags;
  split.SplitTags();
  const StrTokenizer& tokens = *split.tag_tokens;
  std::string group, value;
  for (size_t t = 0; t < tokens.GetCount(); ++t) {
    const std::string token(tokens.GetToken(t));
    group = "untagged";
    value = token;
    if (!token.empty() && token[0] == '[') {
      std::string g, v;
      if (RE2::PartialMatch(token, tagPattern, &g, &v)) {
        group = std::move(g);
        value = std::move(v);
      }
    }
    Count(tag_groups[group], value, volume, newFlow);
  }
}

// Reads the digit pairs at positions 0, 3, 6 and 9, in either letter case, so 0A.00.00.05 becomes
// 0x0A000005. Any bad digit means the key is not home.
bool CFlowAggregator::IsHomeKey(std::string_view key) const {
  if (m_home.empty() || key.size() != 11) return false;
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    const int hi = HexDigit(key[3 * i]), lo = HexDigit(key[3 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    address = address << 8 | static_cast<uint32_t>(hi << 4 | lo);
  }
  return IsHomeAddress(address);
}

bool CFlowAggregator::IsHomeAddress(uint32_t address) const {
  // The XOR leaves the bits that differ and the mask keeps those of the network: 0A000005 against
  // 0A000000 with mask FF000000 gives 0, a match. A zero mask matches every address.
  for (const HomeNet& n : m_home)
    if (((address ^ n.address) & n.mask) == 0) return true;
  return false;
}

// Returns 1 when the table was read to its end, even if it gave no networks, and 0 after an SQL
// error. Rows read before an error stay in m_home.
int CFlowAggregator::LoadHomeNets(const std::string& configDB) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_open_v2(configDB.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    rc = sqlite3_prepare_v2(db, "SELECT Af, Prefix, Mask FROM VELTOR_HOME_NETWORKS WHERE Af = 'IPv4'", -1, &st, nullptr);
  }
  // After a failed open or prepare the loop is skipped, and rc still holds the error for the check
  // below.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    const char* prefix = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const char* mask = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    uint8_t address[4], bits[4];
    if (!prefix || !mask || !MiscUtils::IP4ToArr(prefix, address) || !MiscUtils::IP4ToArr(mask, bits)) {
      VELTLOG(WARN) << "Tracker (HOME NETS) skipping a row that is no IPv4 network: " << (prefix ? prefix : "")
                    << " " << (mask ? mask : "");
      continue;
    }
    const auto word = [](const uint8_t* b) {
      return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    };
    m_home.push_back(HomeNet{word(address), word(bits)});
  }
  const bool failed = rc != SQLITE_DONE;
  if (failed)
    VELTLOG(ERROR) << "SQL Error initing HOME NET (ContainerImpl)" << " err " << (db ? sqlite3_errmsg(db) : "out of memory");
  // The statement goes first because sqlite3_close refuses a connection with open statements. Both
  // calls accept null, so they also serve the failed cases.
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (failed) return 0;
  if (m_home.empty()) VELTLOG(ERROR) << "Tracker (HOME NETS) (ContainerImpl)";
  return 1;
}
