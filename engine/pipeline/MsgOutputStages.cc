#include "engine/pipeline/MsgOutputStages.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "engine/messaging/PMSBuilders.h"

namespace veltor::packetpipe {

std::atomic<int>& GlobalFlushCounter() {
  static std::atomic<int> counter{0};
  return counter;
}

namespace {

#define VELTOR_MSGOUT_QUEUE(n) {"pushed" #n, 8}, {"blocks" #n, 8}, {"drops" #n, 8}, {"qsize" #n, 8}

// Each worker's batches: their meter pipes free them, and a chunk comes back once all of its are freed.
thread_local veltor::CRecordArena t_batches;

// Reports every slab that leaves the stage to its ring, however it leaves.
struct RingExit {
  CPipeContext& slab;
  ~RingExit() {
    if (CSlabRing* ring = slab.Ring()) ring->PassedOutput(slab);
  }
};

}  // namespace

const FilterStatField CFilterMsgOutput::kFields[] = {VELTOR_MSGOUT_QUEUE(0), VELTOR_MSGOUT_QUEUE(1),
                                                     VELTOR_MSGOUT_QUEUE(2), VELTOR_MSGOUT_QUEUE(3), {nullptr, 0}};
const FilterStatField CFilterMsgOutputBatch::kFields[] = {
    VELTOR_MSGOUT_QUEUE(0), VELTOR_MSGOUT_QUEUE(1), VELTOR_MSGOUT_QUEUE(2), VELTOR_MSGOUT_QUEUE(3),
    VELTOR_MSGOUT_QUEUE(4), VELTOR_MSGOUT_QUEUE(5), VELTOR_MSGOUT_QUEUE(6), VELTOR_MSGOUT_QUEUE(7),
    {nullptr, 0}};

#undef VELTOR_MSGOUT_QUEUE

CFilterMsgOutput::CFilterMsgOutput(int count, CPMSQueue* queues, int pushMode)
    : CFilterMsgOutput(count, queues, pushMode, kPage, "[MOUTQ]") {}

CFilterMsgOutput::CFilterMsgOutput(int count, CPMSQueue* queues, int pushMode, const char* page, const char* tag)
    : CPacketFilter(parallel),
      m_count(count),
      m_mask(static_cast<uint64_t>(count > 0 ? count - 1 : 0)),
      m_pow2(count > 0 && (count & (count - 1)) == 0),
      m_queues(queues),
      m_pushMode(pushMode),
      m_page(page),
      m_tag(tag) {
  if (count < 1 || count > kMaxQueues || !queues)
    throw std::invalid_argument("Message output: between 1 and 64 back-end queues are needed, not " +
                                std::to_string(count));
  if (pushMode != 0 && pushMode != 1)
    throw std::invalid_argument("Message output: push mode 0 (wait) or 1 (try once), not " + std::to_string(pushMode));
}

CFilterMsgOutput::CFilterMsgOutput(int count, CPMSQueue* queues, int pushMode, uint32_t packBytes)
    : CFilterMsgOutput(count, queues, pushMode, kPage, "[MOUTQ]") {
  m_packBytes = BatchCapacity(packBytes);
}

uint32_t CFilterMsgOutput::BatchCapacity(int64_t bytes) {
  return static_cast<uint32_t>(std::clamp<int64_t>(bytes, 0, PMS_BATCH_MAX_CAPACITY));
}

std::ptrdiff_t CFilterMsgOutput::PackedCapacity(std::ptrdiff_t records, uint32_t packBytes) {
  constexpr std::ptrdiff_t kUpdate = (sizeof(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX) + 7) & ~size_t{7};
  if (packBytes == 0) return records;
  return std::max<std::ptrdiff_t>(1, records * kUpdate / static_cast<std::ptrdiff_t>(packBytes));
}

bool CFilterMsgOutput::NeverBatched(uint16_t type) {
  switch (type) {
    case PM_ALERT_UPDATE:
    case PM_RESOURCE_GROUP_UPDATE:
    case PM_NEW_FLOW_ATTRIBUTE:
    case PM_ALERT_UPDATE_TCA:
    case PM_ALERT_UPDATE_BL:
    case PM_BROADCAST_TO_CLSID:
    case PM_FTS_UPDATE:
    case PM_PM_GROUPSET:
      return true;
    default:
      return false;
  }
}

uint32_t CFilterMsgOutput::PackedSize(const PMS_BASE* rec, uint32_t packBytes) {
  const uint32_t rounded = (static_cast<uint32_t>(rec->msgsize) + 7u) & ~7u;
  if (rec->msgtype == PM_CUSTOM_STATE_UPDATE || NeverBatched(rec->msgtype) || rounded > packBytes) return 0;
  return rounded;
}

bool CFilterMsgOutput::SendPacked(int q, PMS_BATCH*& open, uint64_t* page, bool* full, uint64_t& drops) const {
  PMS_BATCH* batch = open;
  open = nullptr;
  if (batch == nullptr) return true;
  const uint32_t count = batch->count;
  if (count > 0 && Push(q, &batch->head)) {
    page[4 * q + kPushed] += count;
    return true;
  }
  if (count > 0) {
    ++page[4 * q + kBlocks];
    page[4 * q + kDrops] += count;
    drops += count;
    full[q] = true;
  }
  FreePMS(&batch->head);
  return count == 0;
}

bool CFilterMsgOutput::Pack(int q, PMS_BASE* rec, PMS_BATCH*& open, uint64_t& packable, uint64_t* page, bool* full,
                            uint64_t& drops) const {
  const uint32_t size = PackedSize(rec, m_packBytes);
  if (size == 0 || full[q]) {
    SendPacked(q, open, page, full, drops);
    return false;
  }
  const uint64_t left = packable;
  packable -= size;
  if (open != nullptr && open->used + size > open->capacity && !SendPacked(q, open, page, full, drops))
    return false;
  // No larger than what the queue still gets from this slab.
  if (open == nullptr) open = NewPMS_BATCH(static_cast<uint32_t>(std::min<uint64_t>(m_packBytes, left)), &t_batches);
  if (open == nullptr || !PMSBatchAppend(open, rec)) {
    // No memory for a batch: the record goes alone, behind what is packed already.
    SendPacked(q, open, page, full, drops);
    return false;
  }
  FreePMS(rec);
  return true;
}

CFilterMsgOutput::~CFilterMsgOutput() { VELTLOG(DEBUG) << "FilterMsgOutput Destroying"; }

namespace {

// The queue lock the calling worker holds while it delivers a slab to that queue (single output), if any.
thread_local std::mutex* t_heldQueueLock = nullptr;

}  // namespace

bool CFilterMsgOutput::Push(int q, PMS_BASE* rec) const {
  if (m_queues[q].try_push(rec)) return true;
  if (m_pushMode == 1) return false;
  // Full: the wait for room holds no lock, so that other workers fill the queues that have room meanwhile
  // and then wait here beside this one. The slab's records for the queue keep their order: nothing of this
  // slab goes to the queue until the push returns.
  std::mutex* held = t_heldQueueLock;
  if (held != nullptr) held->unlock();
  m_queues[q].push(rec);
  if (held != nullptr) held->lock();
  return true;
}

void CFilterMsgOutput::Enter(CPipeContext& /*slab*/, uint64_t* page) {
  if (m_pushMode == 0) {
    // Sleeps on the counter rather than polling it: a flush wakes every waiter as it ends.
    for (int n = GlobalFlushCounter().load(std::memory_order_acquire); n != 0;
         n = GlobalFlushCounter().load(std::memory_order_acquire))
      GlobalFlushCounter().wait(n, std::memory_order_acquire);
  }
  for (int q = 0; q < m_count; ++q) {
    const auto size = m_queues[q].size();
    page[4 * q + kQueueSize] = static_cast<uint64_t>(size < 0 ? 0 : size);
  }
}

void CFilterMsgOutput::DrainPending(CPipeContext& slab, uint64_t* page, bool* full, uint64_t& tries,
                                    uint64_t& drops) {
  PMS_BASE* rec = nullptr;
  while (slab.PopPending(rec)) {
    ++tries;
    Deliver(rec, page, full, drops);
  }
}

void CFilterMsgOutput::Deliver(PMS_BASE* rec, uint64_t* page, bool* full, uint64_t& drops) const {
  const int q = Route(rec->keyhash);
  if (!full[q] && Push(q, rec)) {
    ++page[4 * q + kPushed];
    return;
  }
  // A failed push is a lost record like those refused after it.
  if (!full[q]) ++page[4 * q + kBlocks];
  full[q] = true;
  ++page[4 * q + kDrops];
  ++drops;
  FreePMS(rec);
}

void CFilterMsgOutput::CustomStateTo(int q, const PMS_BASE* rec, uint64_t* page) const {
  PMS_BASE* copy = ClonePMS(rec);
  if (!copy) return;
  if (!Push(q, copy)) {
    ++page[4 * q + kBlocks];
    ++page[4 * q + kDrops];
    FreePMS(copy);
  }
}

void CFilterMsgOutput::CustomStateToAll(const PMS_BASE* rec, uint64_t* page) {
  for (int q = 0; q < m_count; ++q) CustomStateTo(q, rec, page);
}

bool CFilterMsgOutput::EndInputsLeft() {
  if (m_inputsLeft.exchange(0) <= 0) return false;
  VELTLOG(WARN) << m_tag << " an input ended without its last slab: Pushing End of pipeline message to cq";
  for (int q = 0; q < m_count; ++q)
    if (PMS_BASE* end = NewPMS_PIPE_SHUTDOWN(kEndOfPipeline)) m_queues[q].push(end);
  return true;
}

void CFilterMsgOutput::Leave(CPipeContext& slab, uint64_t tries, uint64_t drops) {
  if (slab.EndOfInput()) {
    // Every slab taken before this one must have handed its records over first.
    if (CSlabRing* ring = slab.Ring()) ring->WaitOthersOut();
  }
  // Each pipeline's slabs are out once its end passed here, so the last end is the end of every input.
  if (slab.EndOfInput() && m_inputsLeft.fetch_sub(1) == 1) {
    VELTLOG(DEBUG) << (m_page == kPage ? "FilterMsg" : "FilterMsgOutputBatch")
                   << " : Pushing End of pipeline message to cq";
    for (int q = 0; q < m_count; ++q)
      if (PMS_BASE* end = NewPMS_PIPE_SHUTDOWN(kEndOfPipeline)) m_queues[q].push(end);
  }
  slab.m_pmsTriedPushes += tries;
  slab.m_pmsDrops += drops;
  if (tries > 0) m_routed.fetch_add(tries, std::memory_order_relaxed);
  if (drops > 0) m_dropped.fetch_add(drops, std::memory_order_relaxed);
  if (tries > 0 && drops * 100 / tries > 5) {
    const long now = CVeltTime::now_tv_sec();
    long last = m_lastWarning.load(std::memory_order_relaxed);
    if (now - last > 1 && m_lastWarning.compare_exchange_strong(last, now)) {
      VELTLOG(ERROR) << m_tag << " Seeing too many drops try_push=" << tries << " dropped=" << drops;
      if (m_page == kPage)
        VELTLOG(DEBUG) << m_tag << " Check Tuning>AnalysisQueueCapacity config parameter or add more backend engines";
      else
        VELTLOG(DEBUG) << m_tag << " Check Tuning>AnalysisQueueCapacity/BatchBufferBytes or add more backend engines";
    }
  }
}

namespace {

// The records of a slab in datagram and record order, the queue of each (kAllQueues for a custom-state
// record) and each queue's share of them (custom-state records in every share, in their place), all taken
// before the first push: a record handed over may be popped and freed by its back end at once. Per worker
// thread, grown to the largest slab and then reused.
constexpr uint8_t kAllQueues = 0xFF;
// How far ahead the routing pass reads a record's head, and the packing pass a whole counter update.
constexpr size_t kReadAhead = 8;
constexpr size_t kCopyAhead = 4;
struct SlabRoutes {
  std::vector<PMS_BASE*> records;
  std::vector<uint8_t> queues;
  std::vector<uint32_t> shares[CFilterMsgOutput::kMaxQueues];
};
thread_local SlabRoutes t_routes;

}  // namespace

CPipeContext* CFilterMsgOutput::Process(CPipeContext& slab) {
  static_assert(kMaxQueues < kAllQueues);
  RingExit exit{slab};
  uint64_t* page = slab.GetFilterStats(m_page, kFields);
  Enter(slab, page);
  bool full[kMaxQueues] = {};
  uint64_t tries = 0, drops = 0;
  DrainPending(slab, page, full, tries, drops);
  const size_t n = slab.DatagramCount();
  SlabRoutes& routes = t_routes;
  routes.records.clear();
  for (size_t i = 0; i < n; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & CXDatagram::kNoDelivery) continue;  // its records go with the datagram
    for (void* item : d->Records()) routes.records.push_back(static_cast<PMS_BASE*>(item));
  }
  const size_t count = routes.records.size();
  const uint64_t all = m_count == 64 ? ~uint64_t{0} : (uint64_t{1} << m_count) - 1;
  uint64_t wanted = 0;  // bit q: queue q has records of this slab
  uint64_t packable[kMaxQueues] = {};
  routes.queues.resize(count);
  for (int q = 0; q < m_count; ++q) routes.shares[q].clear();
  for (size_t i = 0; i < count; ++i) {
    // A squeeze's records were last written long ago, each in a line of its own.
    if (i + kReadAhead < count) __builtin_prefetch(routes.records[i + kReadAhead]);
    const PMS_BASE* rec = routes.records[i];
    const auto at = static_cast<uint32_t>(i);
    if (rec->msgtype == PM_CUSTOM_STATE_UPDATE) {
      routes.queues[i] = kAllQueues;
      for (int q = 0; q < m_count; ++q) routes.shares[q].push_back(at);
      wanted |= all;
      continue;
    }
    const int q = Route(rec->keyhash);
    routes.queues[i] = static_cast<uint8_t>(q);
    routes.shares[q].push_back(at);
    wanted |= uint64_t{1} << q;
    if (m_packBytes > 0) packable[q] += PackedSize(rec, m_packBytes);
  }
  // A slab's records go to one queue at a time under that queue's lock, a queue that another worker holds
  // being taken later: pushed record by record from every worker at once, the queue made each pusher wait
  // for the ones before it, also for a pusher that the scheduler had put aside.
  while (wanted != 0) {
    bool progressed = false;
    for (int q = 0; q < m_count; ++q) {
      if (!(wanted & (uint64_t{1} << q)) || !m_queueLocks[q].mutex.try_lock()) continue;
      DeliverLockedSlabTo(q, routes.records, routes.queues, routes.shares[q], packable[q], page, full, tries, drops);
      wanted &= ~(uint64_t{1} << q);
      progressed = true;
    }
    if (!progressed && wanted != 0) {
      const int q = __builtin_ctzll(wanted);
      m_queueLocks[q].mutex.lock();
      DeliverLockedSlabTo(q, routes.records, routes.queues, routes.shares[q], packable[q], page, full, tries, drops);
      wanted &= ~(uint64_t{1} << q);
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (routes.queues[i] == kAllQueues) FreePMS(routes.records[i]);
  for (size_t i = 0; i < n; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (!(d->Flags() & CXDatagram::kNoDelivery)) d->Records().clear();
  }
  Leave(slab, tries, drops);
  return &slab;
}

void CFilterMsgOutput::DeliverLockedSlabTo(int q, const std::vector<PMS_BASE*>& records,
                                           const std::vector<uint8_t>& routes, const std::vector<uint32_t>& share,
                                           uint64_t packable, uint64_t* page, bool* full, uint64_t& tries,
                                           uint64_t& drops) {
  struct Held {
    explicit Held(std::mutex& m) : mutex(m) { t_heldQueueLock = &m; }
    ~Held() {
      t_heldQueueLock = nullptr;
      mutex.unlock();
    }
    std::mutex& mutex;
  } held(m_queueLocks[q].mutex);
  DeliverSlabTo(q, records, routes, share, packable, page, full, tries, drops);
}

void CFilterMsgOutput::DeliverSlabTo(int q, const std::vector<PMS_BASE*>& records, const std::vector<uint8_t>& routes,
                                     const std::vector<uint32_t>& share, uint64_t packable, uint64_t* page, bool* full,
                                     uint64_t& tries, uint64_t& drops) {
  PMS_BATCH* open = nullptr;
  const size_t count = share.size();
  for (size_t k = 0; k < count; ++k) {
    // The whole of a record ahead that is packed here (none of q's records ahead has been handed over yet).
    if (m_packBytes > 0 && k + kCopyAhead < count) {
      const char* ahead = reinterpret_cast<const char*>(records[share[k + kCopyAhead]]);
      for (int line = 0; line < 7; ++line) __builtin_prefetch(ahead + 64 * line);
    }
    const uint32_t at = share[k];
    PMS_BASE* rec = records[at];
    if (routes[at] == kAllQueues) {
      // A copy to every queue, in its place among the queue's records; the original is freed after all.
      SendPacked(q, open, page, full, drops);
      CustomStateTo(q, rec, page);
      continue;
    }
    ++tries;
    if (m_packBytes == 0 || !Pack(q, rec, open, packable, page, full, drops)) Deliver(rec, page, full, drops);
  }
  SendPacked(q, open, page, full, drops);
}

// ---- Batch variant ------------------------------------------------------------------------------------

struct CFilterMsgOutputBatch::Pass {
  uint64_t* page;
  bool full[kMaxQueues] = {};
  PMS_BATCH* open[kMaxQueues] = {};
  uint64_t left[kMaxQueues] = {};  // bytes of batchable records still to come per queue
  uint64_t tries = 0, drops = 0;
};

CFilterMsgOutputBatch::CFilterMsgOutputBatch(int count, CPMSQueue* queues, int batchBytes)
    : CFilterMsgOutput(count, queues, 1, kPage, "[MOUTQB]"),
      m_batchBytes(BatchCapacity(batchBytes)) {}

CFilterMsgOutputBatch::~CFilterMsgOutputBatch() { VELTLOG(DEBUG) << "FilterMsgOutputBatch Destroying"; }

bool CFilterMsgOutputBatch::SendBatch(Pass& pass, int q) const {
  return SendPacked(q, pass.open[q], pass.page, pass.full, pass.drops);
}

CPipeContext* CFilterMsgOutputBatch::Process(CPipeContext& slab) {
  RingExit exit{slab};
  Pass pass;
  pass.page = slab.GetFilterStats(kPage, kFields);
  Enter(slab, pass.page);
  DrainPending(slab, pass.page, pass.full, pass.tries, pass.drops);
  uint64_t* page = pass.page;
  const size_t n = slab.DatagramCount();
  // A batch is made no larger than what its queue gets from this slab, so that the worker's arena chunk
  // holds many and comes back soon.
  for (size_t i = 0; i < n; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & CXDatagram::kNoDelivery) continue;
    for (void* item : d->Records()) {
      const auto* rec = static_cast<const PMS_BASE*>(item);
      const uint32_t rounded = (static_cast<uint32_t>(rec->msgsize) + 7u) & ~7u;
      if (rec->msgtype != PM_CUSTOM_STATE_UPDATE && !NeverBatched(rec->msgtype) && rounded <= m_batchBytes)
        pass.left[Route(rec->keyhash)] += rounded;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & CXDatagram::kNoDelivery) continue;
    for (void* item : d->Records()) {
      auto* rec = static_cast<PMS_BASE*>(item);
      if (rec->msgtype == PM_CUSTOM_STATE_UPDATE) {
        // Whatever is open goes first, so the state update follows the records before it.
        for (int q = 0; q < m_count; ++q) SendBatch(pass, q);
        CustomStateToAll(rec, page);
        FreePMS(rec);
        continue;
      }
      ++pass.tries;
      const int q = Route(rec->keyhash);
      if (pass.full[q]) {
        ++pass.drops;
        ++page[4 * q + kDrops];
        FreePMS(rec);
        continue;
      }
      const uint32_t rounded = (static_cast<uint32_t>(rec->msgsize) + 7u) & ~7u;
      const bool alone = NeverBatched(rec->msgtype) || rounded > m_batchBytes;
      const uint64_t left = pass.left[q];
      if (!alone) pass.left[q] -= rounded;
      PMS_BATCH* open = pass.open[q];
      const bool fits = open && open->used + rounded <= open->capacity;
      if (alone || (open && !fits)) {
        if (!SendBatch(pass, q)) {
          // The record is lost with the batch that could not go.
          ++pass.drops;
          ++page[4 * q + kDrops];
          FreePMS(rec);
          continue;
        }
      }
      if (alone) {
        if (Push(q, rec)) {
          ++page[4 * q + kPushed];
        } else {
          ++page[4 * q + kBlocks];
          ++page[4 * q + kDrops];
          ++pass.drops;
          pass.full[q] = true;
          FreePMS(rec);
        }
        continue;
      }
      if (!pass.open[q])
        pass.open[q] = NewPMS_BATCH(static_cast<uint32_t>(std::min<uint64_t>(m_batchBytes, left)), &t_batches);
      if (!pass.open[q] || !PMSBatchAppend(pass.open[q], rec)) {
        // No memory for a batch (or a capacity cut below the record): the record goes alone.
        if (Push(q, rec)) {
          ++page[4 * q + kPushed];
          continue;
        }
        ++page[4 * q + kBlocks];
        ++page[4 * q + kDrops];
        ++pass.drops;
        pass.full[q] = true;
      }
      FreePMS(rec);
    }
    d->Records().clear();
  }
  for (int q = 0; q < m_count; ++q) SendBatch(pass, q);
  Leave(slab, pass.tries, pass.drops);
  return &slab;
}

}  // namespace veltor::packetpipe
