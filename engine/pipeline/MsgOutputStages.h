#pragma once
// The output stages near the end of a packet pipeline: every record the slab's datagrams collected, and
// every record of the slab's pending queue, goes to the analysis queue of the back-end engine that owns its
// key (queue key hash AND (count - 1); MOD count for a count that is not a power of two, as CAnalysisQueues
// routes), so all records of one key reach one meter pipeline.
//   push mode 1 (live pipelines): one try; a full queue drops the record and is not tried again this slab;
//   push mode 0 (offline and Lua pipelines): wait for room, and before each slab wait while any back-end
//   engine runs a global flush. Nothing is dropped.
// Packed (the offline import), a slab's records for one queue leave in PM_BATCH records, in their order
// among that queue's records: one allocation, push, pop and free per batch instead of per record, and each
// record is freed by the worker that packed it, not by the meter pipe's thread. Their meter pipe unpacks
// batches (CFilterCmdQueueBatch).
// The slab that ends the input sends "End of pipeline" to every queue, after every slab taken before it
// has passed this stage (slabs of a CSlabRing), so no record of an earlier slab arrives after it.
// Both stages are parallel: per-slab state lives on the caller's stack and in the slab.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/GenericStages.h"

namespace veltor::packetpipe {

// Raised by each back-end engine while it runs a global flush; the offline output waits for 0.
std::atomic<int>& GlobalFlushCounter();

// Per-queue page slots: 4 counters per queue q at 4q .. 4q+3.
enum MsgOutSlot { kPushed = 0, kBlocks = 1, kDrops = 2, kQueueSize = 3 };

class CFilterMsgOutput : public CPacketFilter {
 public:
  static constexpr int kMaxQueues = 64;
  static constexpr const char* kPage = "MSGOUTQ";
  static const FilterStatField kFields[];
  static constexpr const char* kEndOfPipeline = "End of pipeline";

  // `queues`: `count` adjacent queues (the processing engine's analysis queues). Throws
  // std::invalid_argument for a count outside 1..kMaxQueues or a push mode other than 0 and 1.
  CFilterMsgOutput(int count, CPMSQueue* queues, int pushMode);
  // Packed into batches of up to `packBytes` payload bytes each (0: not packed).
  CFilterMsgOutput(int count, CPMSQueue* queues, int pushMode, uint32_t packBytes);
  ~CFilterMsgOutput() override;
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

  // The number of pipelines (capture inputs) that share the stage, 1 unless set: "End of pipeline" goes out
  // when the last of them has ended its input, since a back end ends at the first one it reads.
  void ExpectInputs(int inputs) { m_inputsLeft.store(inputs < 1 ? 1 : inputs); }
  // For the pipe's owner once every pipeline has ended: sends "End of pipeline" when some input ended without
  // a slab to carry its end (no capture head, or one that failed before it had slabs); true when it did.
  bool EndInputsLeft();
  // The records routed to the back ends since the stage was built, and those of them dropped (a queue was
  // full); read when no slab passes any more.
  uint64_t RoutedRecords() const { return m_routed.load(std::memory_order_relaxed); }
  uint64_t DroppedRecords() const { return m_dropped.load(std::memory_order_relaxed); }

  // The batch size of the offline import, the largest a record's 16-bit size allows: a squeeze fills many,
  // and per record the larger batches cost less (bench/handover_bench.cc).
  static constexpr uint32_t kPackBytes = 65480;
  // The queue room, in batches of `packBytes`, that holds about as much memory as `records` counter updates
  // unpacked would (at least 1): a full queue of packed records costs what the configured capacity allows.
  static std::ptrdiff_t PackedCapacity(std::ptrdiff_t records, uint32_t packBytes);
  // The payload room of a batch asked to hold `bytes`: at most what a record's 16-bit size leaves after the
  // batch's head, none for a negative request.
  static uint32_t BatchCapacity(int64_t bytes);
  // Types that always travel alone, never inside a batch.
  static bool NeverBatched(uint16_t type);
  // The room a record takes in a batch of `packBytes`, or 0 when it travels alone.
  static uint32_t PackedSize(const PMS_BASE* rec, uint32_t packBytes);

 protected:
  CFilterMsgOutput(int count, CPMSQueue* queues, int pushMode, const char* page, const char* tag);
  int Route(uint16_t keyhash) const { return m_pow2 ? (keyhash & m_mask) : (keyhash % m_count); }
  // One push with the push mode: true when queued (the queue owns the record), false when the single try
  // failed (the record is still the caller's). Push mode 0 waits for room without the queue lock the worker
  // holds for the delivery.
  bool Push(int q, PMS_BASE* rec) const;
  // Routes one record under the slab's full marks; a record that cannot be queued is counted and freed.
  void Deliver(PMS_BASE* rec, uint64_t* page, bool* full, uint64_t& drops) const;
  // Steps shared by both stages before and after their record loop.
  void Enter(CPipeContext& slab, uint64_t* page);
  void DrainPending(CPipeContext& slab, uint64_t* page, bool* full, uint64_t& tries, uint64_t& drops);
  void CustomStateTo(int q, const PMS_BASE* rec, uint64_t* page) const;
  void CustomStateToAll(const PMS_BASE* rec, uint64_t* page);
  // The slab's records (`records`, each one's queue in `routes`) that `share` lists for queue `q`, in their
  // order, and a copy of each custom-state record among them; reads no record bound for another queue,
  // which its back end may have freed already. Packed, `packable` is the payload bytes of q's records that
  // go into batches.
  void DeliverSlabTo(int q, const std::vector<PMS_BASE*>& records, const std::vector<uint8_t>& routes,
                     const std::vector<uint32_t>& share, uint64_t packable, uint64_t* page, bool* full,
                     uint64_t& tries, uint64_t& drops);
  // DeliverSlabTo with q's lock, which the caller has taken and this releases; a push that waits for room
  // lets the lock go while it waits.
  void DeliverLockedSlabTo(int q, const std::vector<PMS_BASE*>& records, const std::vector<uint8_t>& routes,
                           const std::vector<uint32_t>& share, uint64_t packable, uint64_t* page, bool* full,
                           uint64_t& tries, uint64_t& drops);
  // Appends `rec` to q's open batch (opened for at most `packable` bytes, sending the full one first) and
  // frees it: false when the record must go alone, after the open batch went.
  bool Pack(int q, PMS_BASE* rec, PMS_BATCH*& open, uint64_t& packable, uint64_t* page, bool* full,
            uint64_t& drops) const;
  // Sends q's open batch, if any: false when the try failed (its records are counted as drops and freed).
  bool SendPacked(int q, PMS_BATCH*& open, uint64_t* page, bool* full, uint64_t& drops) const;
  void Leave(CPipeContext& slab, uint64_t tries, uint64_t drops);

  int m_count;
  uint64_t m_mask;
  bool m_pow2;
  CPMSQueue* m_queues;
  int m_pushMode;
  uint32_t m_packBytes = 0;
  const char* m_page;
  const char* m_tag;
  std::atomic<long> m_lastWarning{0};
  // Taken per slab by the single output, never by the batch output; a line each, so that workers pushing
  // to different queues do not pull one line back and forth.
  struct alignas(64) QueueLock {
    std::mutex mutex;
  };
  QueueLock m_queueLocks[kMaxQueues];
  std::atomic<int> m_inputsLeft{1};
  // Added once per slab.
  std::atomic<uint64_t> m_routed{0}, m_dropped{0};
};

class CFilterMsgOutputBatch : public CFilterMsgOutput {
 public:
  static constexpr const char* kPage = "MSGOUTQB";
  static const FilterStatField kFields[];

  // Push mode 1; records bound for one queue travel in PM_BATCH records of up to `batchBytes` payload (cut to
  // BatchCapacity).
  CFilterMsgOutputBatch(int count, CPMSQueue* queues, int batchBytes);
  ~CFilterMsgOutputBatch() override;
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

 private:
  struct Pass;
  bool SendBatch(Pass& pass, int q) const;

  uint32_t m_batchBytes;
};

}  // namespace veltor::packetpipe
