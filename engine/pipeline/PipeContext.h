#pragma once
// One slab of a packet pipe: room for GrainSize captured datagrams, the datagrams now in it, and what the
// later stages need to process them (its own plug-in context, local stats engine, active-GUID table,
// statistics pages, pending record queue and counters). A capture stage owns a fixed ring of slabs
// (CSlabRing) and reuses them for the life of the pipeline; a slab belongs to one worker thread from the
// moment its capture stage hands it out until the janitor frees it, so nothing in it locks.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/VeltTimeWindow.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/PacketArena.h"
#include "engine/pipeline/PipelineContextBase.h"
#include "engine/pipeline/SlabStatsEngine.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"

class CXPlugInManager;
class CPMSQueueArray;

namespace veltor::packetpipe {

class CSlabRing;

// The statistics file of slab `slabIndex` of a capture stage that names its files `prefix`:
// "<runDir>/<prefix>pipe_<slab as %02d>". Two capture stages of one run keep their files apart by their
// prefixes (the ring heads' carry their instance).
std::string SlabStatsPath(const std::string& runDir, const std::string& prefix, int slabIndex);

class CPipeContext : public CPipelineContextBase {
 public:
  static constexpr size_t kBlockSize = CXDatagram::kBlockSize;
  static constexpr uint32_t kInBlock = CXDatagram::kPoolCell;  // datagram built in a slab block
  // How many blocks ahead of the one handed out NextSlab fetches.
  static constexpr int kPrefetchAhead = 3;

  // Builds the slab: statistics file (run directory "//App/RunStateDirectory" of the manager's
  // configuration, read without a default; a null `filePrefix`: the statistics in memory only, no file and
  // no run directory read), plug-in context id pipeIndex * 1000 + slabIndex, a queue of the
  // front-end queue array, the local stats engine, the active-GUID table from the manager's configuration
  // and blockCount datagram blocks. Throws what the statistics file, the configuration reader or the
  // plug-in context throw. `activeGuids`, when given, is a table already read from the same configuration
  // (the ring's first slab's), copied rather than read again.
  CPipeContext(CXPlugInManager* manager, int blockCount, int pipeIndex, int slabIndex, const char* filePrefix,
               CPMSQueueArray* frontEnd, const CActiveGuidTable* activeGuids = nullptr);
  // Frees pending records and the slab's datagrams and blocks.
  ~CPipeContext() override;

  // Empties the time window, the block use and the packet arena; called by the capture stage right after it
  // takes the slab.
  void BeginSlab();
  // The next free datagram block, or null (logged) when every block is used.
  void* NextSlab();
  // A new empty datagram in its own block, bound to the active-GUID table; not yet part of the slab.
  CXDatagram* NewDatagram();
  // Appends a datagram (one built in a block with kInBlock, or one from NewDatagram) and widens the time
  // window by its time stamp.
  void PushDatagram(CXDatagram* datagram);
  // A packet read for a datagram that BuildStaged makes later, on the worker that carries the slab: the
  // serial capture stage only notes it and widens the time window, in capture order. False (logged) when the
  // staged packets would overrun the blocks. The bytes are lent (the slab's arena, as a rule).
  bool StagePacket(int linkType, uint32_t captureFlags, const pcap_pkthdr& header, unsigned char* data);
  // Builds the datagrams of the staged packets, in the order they were staged, after those already pushed.
  void BuildStaged();
  // Datagrams pushed and packets staged.
  size_t PacketCount() const { return m_datagrams.size() + m_staged.size(); }
  // Destroys the datagrams (frees those not in a block), resets the block use, writes the queue report
  // when it is due (at most once per 60 seconds of packet time).
  void ClearSlab();

  // Records produced for this slab but not attached to a datagram: push without blocking; a record that
  // cannot be queued is freed (false). The output stages drain it.
  bool PushPending(PMS_BASE* rec);
  bool PopPending(PMS_BASE*& rec) { return m_pending.try_pop(rec); }

  size_t DatagramCount() const { return m_datagrams.size(); }
  CXDatagram* DatagramAt(size_t i) const { return i < m_datagrams.size() ? m_datagrams[i] : nullptr; }

  CXPlugInContext& PluginContext() { return m_plugins; }
  ISlabStatsEngine* StatsEngine() { return m_statsEngine.get(); }
  CActiveGuidTable& ActiveGuids() { return m_activeGuids; }
  // Room for the captured bytes of datagrams that the capture stage builds over borrowed memory (kOwnsPacket
  // cleared): it lives until the slab is begun again, after its datagrams are gone.
  CPacketArena& Packets() { return m_packets; }
  CPMSQueueArray* FrontEnd() const { return m_frontEnd; }
  int FrontEndQueue() const { return m_frontEndQueue; }
  int PipeIndex() const { return m_pipeIndex; }
  int SlabIndex() const { return m_slabIndex; }
  int BlockCount() const { return m_blockCount; }
  int BlocksUsed() const { return m_blocksUsed; }
  const CVeltTimeWindow& TimeWindow() const { return m_window; }
  // The slab time: the end seconds of the time window.
  uint32_t SlabSeconds() const { return static_cast<uint32_t>(m_window.to.tv_sec); }

  // Free flag: the capture stage takes the slab by clearing it, the janitor gives it back by setting it.
  // Read first: an exchange on a slab in flight would take its line from the worker that carries it.
  bool TryTake() { return IsFree() && m_free.exchange(0, std::memory_order_acq_rel) == 1; }
  void MarkFree() { m_free.store(1, std::memory_order_release); }
  bool IsFree() const { return m_free.load(std::memory_order_acquire) == 1; }
  // Set by the input stage on the last slab it returns; never cleared.
  void SetEndOfInput() { m_endOfInput = 1; }
  bool EndOfInput() const { return m_endOfInput != 0; }
  // Set by a later stage that wants the input to end (an output that reached its limit); the input stage
  // sees it when it takes the slab again. Never cleared: a slab's pipeline ends once.
  void RequestStop() { m_stopRequest.store(1, std::memory_order_release); }
  bool StopRequested() const { return m_stopRequest.load(std::memory_order_acquire) != 0; }
  // The capture instance of the ring head that handed the slab on last; the other inputs leave it as it is
  // (0 from construction).
  void SetAdapterIndex(int index) { m_adapterIndex = index; }
  int AdapterIndex() const { return m_adapterIndex; }

  // Owned per-slab table of the sponge stage, made by that stage on first use.
  struct StageScratch {
    virtual ~StageScratch() = default;
  };
  std::unique_ptr<StageScratch>& Scratch() { return m_scratch; }
  // Owned list of the finds a search stage made in the slab, for the output stage behind it; null until a
  // stage attaches one, and kept with the slab from then on.
  struct MatchList {
    virtual ~MatchList() = default;
  };
  std::unique_ptr<MatchList>& Matches() { return m_matches; }

  // The ring the slab belongs to (null for a lone slab); set by CSlabRing.
  CSlabRing* Ring() const { return m_ring; }

  // Counters of the queue report, added by the output and packet-store stages.
  uint64_t m_pmsTriedPushes = 0;
  uint64_t m_pmsDrops = 0;
  uint64_t m_capTriedPushes = 0;
  uint64_t m_capDrops = 0;

 private:
  friend class CSlabRing;
  void QueueReport();

  CXPlugInContext m_plugins;
  CPMSQueueArray* m_frontEnd;
  int m_frontEndQueue = -1;
  std::unique_ptr<ISlabStatsEngine> m_statsEngine;
  std::vector<CXDatagram*, tbb::scalable_allocator<CXDatagram*>> m_datagrams;
  struct Staged {
    pcap_pkthdr header;
    unsigned char* data;
    uint32_t captureFlags;
    int linkType;
  };
  std::vector<Staged, tbb::scalable_allocator<Staged>> m_staged;
  std::unique_ptr<StageScratch> m_scratch;
  std::unique_ptr<MatchList> m_matches;
  tbb::concurrent_queue<PMS_BASE*> m_pending;
  std::atomic<uint8_t> m_free{1};
  // The ring's take number while the slab is between its capture stage and the output stage, else 0.
  std::atomic<uint64_t> m_ticket{0};
  uint8_t m_endOfInput = 0;
  std::atomic<uint8_t> m_stopRequest{0};
  int m_adapterIndex = 0;
  CVeltTimeWindow m_window;
  int64_t m_lastReport = 0;
  CActiveGuidTable m_activeGuids;
  int m_pipeIndex;
  int m_slabIndex;
  void PrefetchBlock(int i) const;

  int m_blockCount;
  unsigned char* m_blocks = nullptr;
  CPacketArena m_packets;
  int m_blocksUsed = 0;
  CSlabRing* m_ring = nullptr;
};

// A capture stage's ring of InflightTokens slabs. Take walks the ring circularly after the slab taken last
// until a slab is free (spinning while every slab is in flight), takes it and begins it; with KeepOwnSlab it
// first tries the slab the calling thread took last. The ring also
// knows which taken slabs have not yet passed the output stage, and in what order they were taken, so that
// the end-of-pipeline record is sent only after every earlier slab's records are out and a slab can wait
// for the slabs taken before it (a flush slice must not be opened before the previous one is out).
class CSlabRing {
 public:
  static constexpr int64_t kNothingOut = std::numeric_limits<int64_t>::min();

  // Builds `count` slabs 0..count-1 with the same arguments; throws what CPipeContext throws.
  CSlabRing(int count, CXPlugInManager* manager, int blockCount, int pipeIndex, const char* filePrefix,
            CPMSQueueArray* frontEnd);
  CSlabRing(const CSlabRing&) = delete;
  CSlabRing& operator=(const CSlabRing&) = delete;

  // The next free slab, taken and begun. Spins (yielding) until one is free. Called by the capture stage
  // only, one thread at a time.
  CPipeContext* Take();
  // Non-blocking form of Take: null when every slab is in flight.
  CPipeContext* TryTake();
  // Whether a thread takes the slab it took last when that one is free, before walking the ring (off
  // unless set): the worker that carries a slab through every stage finds its blocks, datagram lists and
  // pages still in its own caches. For a capture stage whose results do not depend on which slab holds
  // which packets.
  void KeepOwnSlab(bool on) { m_keepOwn = on; }

  size_t size() const { return m_slabs.size(); }
  CPipeContext& operator[](size_t i) { return *m_slabs[i]; }

  // The output stage reports each slab it has finished with, after the slab's records are queued;
  // WaitOthersOut waits until every slab taken before `slab` has been reported.
  void PassedOutput(CPipeContext& slab);
  void WaitOthersOut() const;
  int SlabsBeforeOutput() const { return m_beforeOutput.load(std::memory_order_acquire); }
  // The latest packet second of the slabs that have passed the output stage (kNothingOut before the first).
  int64_t LatestSecondsOut() const { return m_latestOut.load(std::memory_order_acquire); }
  // Waits until every slab taken before `own` has passed the output stage, or until a slab with packets
  // at `seconds` or later has; returns at once for a slab that is not in flight. The waiting slab must hold
  // nothing that the earlier ones wait for.
  void WaitEarlierOut(const CPipeContext& own, int64_t seconds);
  // The slabs now in WaitEarlierOut.
  int SlabsWaitingForEarlier() const { return m_waiting.load(std::memory_order_acquire); }
  // Waits until every slab but `own` is free again (back from the janitor): what a capture stage calls before
  // it marks the end of input, so that no slab is still on its way through the stages behind it.
  void WaitOthersFree(const CPipeContext& own) const;

 private:
  bool EarlierOut(uint64_t ticket) const;
  // Takes slab `index`, already flagged taken: numbers it and begins it.
  CPipeContext* Begin(size_t index);

  std::vector<std::unique_ptr<CPipeContext>> m_slabs;
  size_t m_next = 0;
  uint64_t m_taken = 0;  // take numbers handed out; the capture stage's alone
  bool m_keepOwn = false;
  uint64_t m_number;  // of the ring, unique in the process
  // Written by every worker as its slab leaves the output stage: apart from what the capture stage reads.
  alignas(64) std::atomic<int> m_beforeOutput{0};
  std::atomic<int64_t> m_latestOut{kNothingOut};
  std::atomic<int> m_waiting{0};
};

}  // namespace veltor::packetpipe
