#include "engine/engines/MeterInput.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/SliceTime.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSDump.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pipeline/PipeTunables.h"

namespace veltor::meterpipe {

namespace {

// Which slice a record belongs to and how its flush is stamped, as the hub reads them.
using veltor::slicetime::FlushStamp;
using veltor::slicetime::SliceStart;

// A record with a time, or one that meters: what a flush is for. A key's label, a group set or a record that
// only steers the pipe comes without a time (the groups name their keys when they are set up) and gives no
// flush of its own.
bool CarriesData(const PMS_BASE* rec) {
  if (rec->tv.tv_sec > 0) return true;
  switch (rec->msgtype) {
    case PM_COUNTER_GROUP_UPDATE_KEY:
    case PM_ALERT_UPDATE_KEY:
    case PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE:
    case PM_PM_GROUPSET:
    case PM_BROADCAST_TO_CLSID:
    case PM_DATAGRAM_BOUNDARY:
    case PM_NOOP:
      return false;
    default:
      return true;
  }
}

}  // namespace

const FilterStatField CFilterMsgInputBase::kFields[] = {
    {"messages", 8},   {"late_discards", 8}, {"qsize_input ", 8}, {"qsize_feedback ", 8}, {"full_spins", 8},
    {"short_sleep", 8}, {"long_sleep", 8},   {"blocks", 8},       {"metronome", 8},       {"flush_reqs", 8},
    {"flushts", 8},     {"msgts", 8},        {"flushtime", 8},    {"oow_noop", 8},        {nullptr, 0}};

int32_t CFilterMsgInputBase::ReadSliceLength(const std::string& configFile) {
  return CPipeTunables::ReadSliceLength(configFile);
}

CFilterMsgInputBase::CFilterMsgInputBase(const std::string& id, const std::string& configFile, CPMSQueue* feedback,
                                         const MeterBackendFactory& backends, CEndOfRun* endOfRun)
    : newpipe::filter(serial_in_order), m_endOfRun(endOfRun), m_configFile(configFile) {
  m_sliceLength = ReadSliceLength(configFile);
  // Slices are cut in whole seconds: a shorter interval cannot be sliced.
  if (m_sliceLength < 1)
    throw std::invalid_argument("ZYDASurgeConfig/StatsEngine/SQLInsertThresholdMSecs must be at least 1000");
  m_ring.push_back(std::make_unique<CSPipeContext>(configFile, static_cast<uint32_t>(m_sliceLength), id, feedback,
                                                   backends));
  m_ring.back()->endOfRun = endOfRun;
}

CFilterMsgInputBase::~CFilterMsgInputBase() {
  for (auto& ctx : m_ring) {
    if (!ctx->idle)
      for (PMS_BASE* rec : ctx->records)
        if ((rec->flags & PMS_BATCH_EMBEDDED) == 0) FreePMS(rec);
    ctx->records.clear();
    FreePMS(ctx->held);
    ctx->held = nullptr;
  }
}

void* CFilterMsgInputBase::operator()(void*) {
  if (m_shutdown) {
    VELTLOG(INFO) << "[METERPIPE] Pipeline shutting down";
    return nullptr;
  }
  return NextSlab();
}

PMS_BASE* CFilterMsgInputBase::PopWithBackoff(CPMSQueue& queue) {
  PMS_BASE* rec = nullptr;
  m_stats[QSIZE_INPUT] = static_cast<uint64_t>(std::max<std::ptrdiff_t>(queue.size(), 0));
  if (queue.try_pop(rec)) return rec;
  // Nothing to meter for now: the flow feedback packed so far goes, so that none waits for a busier moment.
  m_ring.front()->Backend().TrafDB().SendPackedFeedback();
  ++m_stats[FULL_SPINS];
  for (int i = 0; i < 16; ++i)
    if (queue.try_pop(rec)) return rec;
  // A few turns of the core to the pushers before blocking; never a timed sleep, which would hold the record
  // that arrives during it (an import's end, its final flush) until it ran out.
  ++m_stats[SHORT_SLEEP];
  for (int i = 0; i < 8; ++i) {
    if (queue.try_pop(rec)) return rec;
    std::this_thread::yield();
  }
  VELTLOG(DEBUG) << "[METERPIPE] Input Queue idle - dropping into long wait tmsg sz=" << queue.size();
  ++m_stats[LONG_SLEEP];
  // Blocks until a record arrives, woken by the push itself, which makes a system call only when a popper
  // sleeps.
  queue.pop(rec);
  return rec;
}

CSPipeContext* CFilterMsgInputBase::NextSlab() {
  // The janitor hands contexts back by setting their idle flag.
  while (!m_ring[m_cursor]->idle) m_cursor = (m_cursor + 1) % m_ring.size();
  CSPipeContext& ctx = *m_ring[m_cursor];
  ctx.idle = false;

  m_stats = ctx.GetFilterStats(kPage, kFields);
  if (ctx.held != nullptr) {
    ctx.records.push_back(ctx.held);
    ctx.held = nullptr;
  }
  m_stats[FLUSHTS] = static_cast<uint64_t>(ctx.sliceStart.sec);
  const int64_t d = m_sliceLength;

  for (int taken = 0; !m_shutdown;) {
    PMS_BASE* rec = PopMessage();
    if (rec == nullptr) {
      VELTLOG(FATAL) << "[METERPIPE] Shutting down pipeline due to message error";
      return nullptr;
    }
    if (rec->msgtype == PM_BATCH) {
      // Its records came before it; it only waits in the slab for the janitor. Its stamp is not a record's
      // time, so it neither counts nor moves the slices.
      ctx.records.push_back(rec);
      continue;
    }
    ++taken;
    bool lastOfInput = false, neutralised = false;
    if (rec->msgtype == PM_PIPE_SHUTDOWN) {
      // The last flush closes the slice of the latest record taken, and is stamped with its end, as every
      // flush is; a slice that ends past the 32-bit seconds (in 2106) is flushed at their end.
      const int64_t latest = ctx.highest.sec > 0 ? ctx.highest.sec : ctx.flushTime.sec;
      ctx.flushTime = {FlushStamp(latest, d), 0};
      ctx.dueTime = ctx.flushTime;
      // A pipe that has taken no record of data (a start that failed in capture, an empty import) has nothing to
      // flush and no time to stamp a flush with: it would be stamped in 1970's first minute.
      ctx.flushRequired = ctx.tookRecord;
      if (m_endOfRun == nullptr || CEndOfRun::IsFinal(rec)) {
        VELTLOG(INFO) << "[METERPIPE] Sending PIPE_SHUTDOWN token to pipeline stages ";
        m_shutdown = true;
        ctx.shutdownFlush = true;
      } else if (!ctx.tookRecord) {
        // No last flush of the input: the end of run need not wait for one, and what the feedback may still
        // bring this back end opens its own slice.
        lastOfInput = ctx.inputEnded = true;
        m_endOfRun->Abandon(ctx.id);
      } else {
        // What the feedback brings back is stamped at this flush: it opens the slice of the final flush, not
        // another one.
        lastOfInput = ctx.lastFlush = ctx.inputEnded = true;
        ctx.sliceStart.sec = SliceStart(ctx.flushTime.sec, d);
        ctx.sliceOpen = true;
        // The final flush comes a slice after this one at least, when the groups' buckets are due again, even
        // if the feedback holds only records older than it.
        ctx.highest = ctx.flushTime;
      }
      if (!ctx.tookRecord) VELTLOG(INFO) << "[METERPIPE] back end " << ctx.id << " took no data: no engine flush";
    } else if (!ctx.tookRecord) {
      ctx.tookRecord = CarriesData(rec);
    }
    const int64_t S = rec->tv.tv_sec;  // unsigned seconds, widened
    // A live record stamped 0 has no time of its own (feedback stamped later, a shutdown): it opens no slice.
    // A run that ends by itself has its input's time alone, where 0 is 1970's first second (a pcapng simple
    // packet block before any dated packet): a record of data there opens that minute's slice, flushed before
    // the next record's, not filed with it. The slice a record from 1970's first minute opens starts at 0.
    if (!ctx.sliceOpen &&
        (S > 0 || (m_endOfRun != nullptr && rec->msgtype != PM_PIPE_SHUTDOWN && CarriesData(rec)))) {
      ctx.sliceStart.sec = SliceStart(S, d);
      ctx.sliceOpen = true;
    }
    const int64_t R = ctx.sliceStart.sec;
    // A shutdown record is never held back for the next slab: it ends this one, or nothing would free it. A
    // run that ends by itself (an import, an input script) takes its time from its input alone: a jump of any
    // length there is the input's, and opens the slice it lands in; a live clock's is a bad stamp.
    const bool opensSlice = S - R >= d && (S - R <= kFarAheadSecs || m_endOfRun != nullptr) &&
                            rec->msgtype != PM_PIPE_SHUTDOWN;
    // Once the input has ended, a record of an earlier slice is feedback of a flush before the last one that
    // the packet pipe had not taken when it ended. Only the final flush follows, stamped after every record it
    // takes, so the record keeps its stamp and lands in its own slice instead of being moved into the final one.
    if (S < R && !ctx.inputEnded) {
      ++m_stats[LATE_DISCARDS];
      rec->tv = CVeltTime(static_cast<uint32_t>(R), 0);
    } else if (opensSlice) {
      // The flush closes the slice [R, R + d) and is stamped with its end, not with the time of the record
      // that opens the next one: after a gap in the input that time would file the slice's data under the
      // time after the gap. What a live run's flushes at the slice ends through the gap would have sent falls
      // due with this one (the time it holds is its own: a topper period's end, a flow's last packet).
      ctx.flushTime = {FlushStamp(R, d), 0};
      ctx.sliceStart.sec = S <= R + d ? R + d : SliceStart(S, d);
      ctx.dueTime = ctx.sliceStart;
      ctx.flushRequired = true;
      ++m_stats[FLUSH_REQS];
      // Seen now, though executed in the next slab: the shutdown flush must not be stamped before it.
      if (rec->tv.tv_sec > ctx.highest.sec) ctx.highest = {rec->tv.tv_sec, rec->tv.tv_usec};
      ctx.held = rec;
      return &ctx;
    } else if (S - R > kFarAheadSecs) {
      neutralised = true;
      VELTLOG(WARN) << "[METERPIPE] Timestamp too far ahead in future, Last=" << R << ", PMS= " << S
                    << " Code=" << PMSTypeName(rec);
      char dump[512];
      DumpPMS(dump, sizeof dump, rec, "");
      VELTLOG(WARN) << "[METERPIPE] PMS_Dump=" << dump;
      ++m_stats[OOW_NOOP];
      rec->msgtype = PM_NOOP;
    }
    ctx.records.push_back(rec);
    ++m_stats[MESSAGES];
    m_stats[MSGTS] = static_cast<uint64_t>(rec->tv.tv_sec);
    // A bad stamp made a no-op is no record the last flush closes a slice of: it would stamp that flush 400
    // days ahead, with the data of the slice still open.
    if (!neutralised && rec->tv.tv_sec > ctx.highest.sec) ctx.highest = {rec->tv.tv_sec, rec->tv.tv_usec};
    if (lastOfInput) {
      rec->msgtype = PM_NOOP;  // not the end of the pipe: the janitor frees it as any record
      return &ctx;  // the flush runs now, before this stage waits for the feedback
    }
    if (rec->msgtype == PM_METRONOME) {
      ++m_stats[METRONOME];
      return &ctx;
    }
    if (taken == kSlabRecords) return &ctx;
  }
  return &ctx;
}

// ---- Queues --------------------------------------------------------------------------------------------

CFilterCmdQueue::CFilterCmdQueue(const std::string& id, const std::string& configFile, CPMSQueue* queue,
                                 CPMSQueue* feedback, bool /*overlay*/, const MeterBackendFactory& backends,
                                 CEndOfRun* endOfRun)
    : CFilterMsgInputBase(id, configFile, feedback, backends, endOfRun), m_queue(queue) {}

CFilterCmdQueue::~CFilterCmdQueue() {
  if (m_ahead != nullptr) FreePMS(m_ahead);
}

PMS_BASE* CFilterMsgInputBase::PopAhead(CPMSQueue& queue, PMS_BASE*& ahead) {
  PMS_BASE* rec = ahead;
  ahead = nullptr;
  if (rec == nullptr) rec = PopWithBackoff(queue);
  if (queue.try_pop(ahead)) {
    // A counter update's head, values and key (a batch's first records).
    const char* p = reinterpret_cast<const char*>(ahead);
    for (int line = 0; line < 6; ++line) __builtin_prefetch(p + 64 * line);
  }
  return rec;
}

PMS_BASE* CFilterCmdQueue::PopMessage() { return PopAhead(*m_queue, m_ahead); }

CFilterCmdQueueBatch::CFilterCmdQueueBatch(const std::string& id, const std::string& configFile, CPMSQueue* queue,
                                           CPMSQueue* feedback, bool /*overlay*/, const MeterBackendFactory& backends,
                                           CEndOfRun* endOfRun)
    : CFilterMsgInputBase(id, configFile, feedback, backends, endOfRun), m_queue(queue) {}

CFilterCmdQueueBatch::~CFilterCmdQueueBatch() {
  if (m_batch != nullptr) FreePMS(&m_batch->head);
  if (m_ahead != nullptr) FreePMS(m_ahead);
}

PMS_BASE* CFilterCmdQueueBatch::PopMessage() {
  for (;;) {
    if (m_batch != nullptr) {
      const uint32_t payload = m_batch->head.msgsize - static_cast<uint32_t>(offsetof(PMS_BATCH, data));
      if (m_handedOut < m_batch->count && m_offset + sizeof(PMS_BASE) <= payload) {
        auto* inner = reinterpret_cast<PMS_BASE*>(m_batch->data + m_offset);
        // An inner record that claims less than a head or more than the batch holds ends the batch: its
        // bytes cannot be trusted, and reading on would run past the batch.
        if (inner->msgsize >= sizeof(PMS_BASE) && m_offset + inner->msgsize <= payload) {
          const uint32_t next = m_offset + PMSBatchStride(inner);
          PrefetchBatch(m_offset + kBatchAhead, next + kBatchAhead, payload);
          m_offset = next;
          ++m_handedOut;
          m_lastTime = inner->tv;
          inner->flags |= PMS_BATCH_EMBEDDED;
          return inner;
        }
        VELTLOG(ERROR) << "[METERPIPE] batch record with a broken inner record at offset " << m_offset << "; "
                       << (m_batch->count - m_handedOut) << " inner records not executed";
      }
      PMS_BATCH* done = m_batch;
      m_batch = nullptr;
      done->head.flags &= static_cast<uint16_t>(~PMS_BATCH_EMBEDDED);
      done->head.tv = m_lastTime;
      return &done->head;
    }
    PMS_BASE* rec = PopAhead(*m_queue, m_ahead);
    if (rec == nullptr || rec->msgtype != PM_BATCH) {
      if (rec != nullptr) rec->flags &= static_cast<uint16_t>(~PMS_BATCH_EMBEDDED);
      return rec;
    }
    m_batch = reinterpret_cast<PMS_BATCH*>(rec);
    m_offset = 0;
    m_handedOut = 0;
    m_lastTime = rec->tv;
    const uint32_t payload = m_batch->head.msgsize - static_cast<uint32_t>(offsetof(PMS_BATCH, data));
    PrefetchBatch(0, kBatchAhead, payload);
  }
}

void CFilterCmdQueueBatch::PrefetchBatch(uint32_t from, uint32_t to, uint32_t payload) const {
  // A batch was written on another core: each of its lines misses when first read. Loading them a few
  // records ahead of the pop, as far as the pop moved on, leaves them in cache for the slab's execution too.
  const uint32_t end = std::min(to, payload);
  for (uint32_t at = from & ~63u; at < end; at += 64) __builtin_prefetch(m_batch->data + at);
}

}  // namespace veltor::meterpipe
