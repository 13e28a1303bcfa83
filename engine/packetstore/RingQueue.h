#pragma once
// From the packet pipeline to the packet store: the stage "RINGQ" copies each datagram's stored bytes into
// write chunks and hands full chunks (by pointer) to the chunk queue; one drainer thread per packet pipe pops
// them and writes them through the ring complex it alone owns. Pipeline workers never write to the store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/concurrent_queue.h>

#include "engine/messaging/PMSQueue.h"
#include "engine/packetstore/RingWComplex.h"
#include "engine/packetstore/RingWriteChunk.h"
#include "engine/pipeline/GenericStages.h"

namespace veltor::packetpipe {

// Chunks in flight to the drainer; a null pointer asks it to stop. Frees what is left when it goes.
class CRingChunkQueue : public tbb::concurrent_bounded_queue<CRingWriteChunk*> {
 public:
  explicit CRingChunkQueue(std::ptrdiff_t capacity) { set_capacity(capacity); }
  ~CRingChunkQueue();
};

class CFilterRingQueue final : public CPacketFilter {
 public:
  static constexpr const char* kPage = "RINGQ";
  static const FilterStatField kFields[];
  // The five of the store's counters, then the datagrams that went with refused or unstorable chunks.
  enum Field { kPush, kDrop, kIgnore, kChunkNoMem, kSlabBytes, kDroppedPackets };
  enum PushMode { kTryPush = 0, kBlockingPush = 1 };

  // `queue` and `feedback` are not owned (either may be null: nothing is queued or reported). `storeOn`:
  // the rule chain's verdict; with it false, or "//Ring/Enabled" false, the stage passes slabs through.
  CFilterRingQueue(CRingChunkQueue* queue, const std::string& configFile, int pushMode, bool storeOn,
                   CPMSQueue* feedback = nullptr);
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

  // Bytes of the datagram the store keeps (0: none). In headers mode the captured length becomes the
  // protocol headers' length.
  static uint32_t StoreLength(CXDatagram& datagram);
  bool Enabled() const { return m_enabled; }
  // The datagrams the store would have kept but lost since the stage was built: those of chunks the full
  // queue refused (try mode), the rest of their slab, and those no chunk had room for.
  uint64_t UnstoredPackets() const { return m_unstored.load(std::memory_order_relaxed); }

 private:
  // Gives the chunk to the queue (it then belongs to the drainer); false when the full queue refused it
  // (try mode), and then the chunk is deleted.
  bool HandOver(CRingWriteChunk* chunk, CPipeContext& slab, uint64_t* page, uint64_t& sum);

  CRingChunkQueue* m_queue;
  CPMSQueue* m_feedback;
  int m_pushMode;
  bool m_enabled;
  std::atomic<uint64_t> m_unstored{0};  // added once per slab
};

class CRingQDrainer {
 public:
  // Builds the ring complex (throws std::domain_error as it does).
  CRingQDrainer(const std::string& configFile, CRingChunkQueue* queue, std::vector<int> cores);
  ~CRingQDrainer();
  CRingQDrainer(CRingQDrainer&&) noexcept;
  // The thread body: writes chunks until it pops a null one. A complex that fails is logged and dropped;
  // the later chunks are then freed and counted, so the pipeline is never left blocked on a full queue.
  void operator()();
  uint64_t ChunksNotStored() const { return m_notStored; }
  const CRingWComplex* Complex() const { return m_complex.get(); }

 private:
  std::unique_ptr<CRingWComplex> m_complex;
  CRingChunkQueue* m_queue;
  std::vector<int> m_cores;
  uint64_t m_notStored = 0;
};

// The drainer's thread for one packet pipe: started when built with a store that is on (nothing runs
// otherwise), ended by the destructor, which queues the stop request and joins.
class CRingDrainThread {
 public:
  CRingDrainThread(bool storeOn, const std::string& configFile, CRingChunkQueue& queue, const std::vector<int>& cores);
  ~CRingDrainThread() { Finish(); }
  CRingDrainThread(const CRingDrainThread&) = delete;
  CRingDrainThread& operator=(const CRingDrainThread&) = delete;
  void Finish();
  bool Running() const { return m_thread.joinable(); }

 private:
  CRingChunkQueue& m_queue;
  std::thread m_thread;
};

}  // namespace veltor::packetpipe
