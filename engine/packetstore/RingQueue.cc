/*
 * Moves packet bytes from the parallel pipeline stage to one writing thread. Process sizes each
 * datagram by its disposition bits, packs the kept ones into chunks and passes these to HandOver,
 * which either waits on a full queue or gives the chunk up. The drainer pops chunks in turn and
 * writes them through its ring complex until it meets a null pointer. The bounded queue is the
 * link between the two sides, and a chunk belongs to whichever side holds its pointer. Finish
 * queues the null, so producers must be done by then.
 */
#include "engine/packetstore/RingQueue.h"

#include <algorithm>

#include "common/ConfigUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/packetstore/RingDispose.h"
#include "engine/packetstore/RingWFileDMA.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

namespace {

const IID kInputFilterGroup = {0x0D39F2A7, 0x2627, 0x49D5, {0x9D, 0xCF, 0x70, 0x7E, 0x6F, 0x1C, 0x05, 0x71}};
constexpr int32_t kMeterRingBytes = 14;

// The flow-cap modes and the volume marks past their caps.
constexpr uint32_t kCaps[][2] = {{0x40, 0x1E0000}, {0x8, 0xE0000}, {0x10, 0x60000}, {0x20, 0x20000}};

}  // namespace

// The order must match enum Field, because Process and HandOver index the statistics page with
// those constants.
const FilterStatField CFilterRingQueue::kFields[] = {{"push", 8},      {"drop", 8},      {"ignore", 8},
                                                     {"chunknomem", 8}, {"slabbytes", 8}, {"droppedpkts", 8},
                                                     {nullptr, 0}};

// The base class frees only its stored pointers, not the chunks behind them. A stop request still
// queued is harmless, since deleting null does nothing.
CRingChunkQueue::~CRingChunkQueue() {
  CRingWriteChunk* chunk = nullptr;
  while (try_pop(chunk)) delete chunk;
}

CFilterRingQueue::CFilterRingQueue(CRingChunkQueue* queue, const std::string& configFile, int pushMode, bool storeOn,
                                   CPMSQueue* feedback)
    : CPacketFilter(parallel),
      m_queue(queue),
      m_feedback(feedback),
      m_pushMode(pushMode),
      m_enabled(storeOn && queue && veltor::utils::config::GetBool(configFile, "//Ring/Enabled", true)) {
  // The ring files keep each pipeline's packets in capture order.
  keep_take_order(m_enabled);
}

// The tests run in order, so ignore beats full and full beats headers. Without a mode bit the
// whole captured length is kept. Headers mode shortens the datagram itself; a repeated call cannot
// lengthen it again.
uint32_t CFilterRingQueue::StoreLength(CXDatagram& d) {
  const uint32_t f = d.Flags();
  if (f & disposition::kIgnore) return 0;
  if (f & disposition::kFull) return d.m_captureLength;
  if (f & disposition::kHeaders) {
    d.m_captureLength = std::min(d.GetHeaderBytes(), d.m_captureLength);
    return d.m_captureLength;
  }
  // Both the mode bit and all of its volume marks must be set: flags 0x60010 give 0, while 0x20010
  // lacks 0x40000 and is still stored.
  for (const auto& cap : kCaps)
    if ((f & (cap[0] | cap[1])) == (cap[0] | cap[1])) return 0;
  return d.m_captureLength;
}

bool CFilterRingQueue::HandOver(CRingWriteChunk* chunk, CPipeContext& slab, uint64_t* page, uint64_t& sum) {
  // Read before the push, since the drainer may already have freed the chunk when push returns.
  const uint32_t length = chunk->Length();
  if (m_pushMode == kBlockingPush) {
    m_queue->push(chunk);
    sum += length;
    return true;
  }
  if (m_queue->try_push(chunk)) {
    ++slab.m_capTriedPushes;
    sum += length;
    return true;
  }
  ++page[kDrop];
  ++slab.m_capDrops;
  page[kDroppedPackets] += chunk->Count();
  delete chunk;
  return false;
}

CPipeContext* CFilterRingQueue::Process(CPipeContext& slab) {
  if (!m_enabled) return &slab;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  const size_t n = slab.DatagramCount();
  // Seven datagrams reserve 63000 bytes, eight reserve 12000; a slab that needs more goes on into
  // further chunks.
  const uint64_t frame = n <= 7 ? 9000 : 1500;
  // One chunk normally holds the whole slab; none may outgrow what one block takes.
  const uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(n, 1) * frame, kRingMaxChunk);
  uint64_t sum = 0, lost = 0;
  bool refused = false;
  CRingWriteChunk* chunk = nullptr;
  ISlabStatsEngine* stats = slab.StatsEngine();

  for (size_t i = 0; i < n && !refused; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & disposition::kStoreExcluded) continue;
    if (StoreLength(*d) == 0) {
      ++page[kIgnore];
      continue;
    }
    ++page[kPush];
    if (stats) stats->SetDatagram(d);
    if (!chunk) {
      chunk = new CRingWriteChunk();
      chunk->InitBytes(std::max(capacity, CRingWriteChunk::RecordBytes(*d)));
    }
    if (chunk->AddDatagram(*d)) continue;
    // The chunk is full: hand it over and start the next one with this datagram, in a chunk of its own
    // size when it is larger than a whole chunk.
    ++page[kChunkNoMem];
    page[kSlabBytes] += chunk->Length();
    // Taken first, because HandOver gives the chunk away or deletes it.
    const uint64_t count = chunk->Count();
    if (!HandOver(chunk, slab, page, sum)) {
      chunk = nullptr;
      refused = true;
      // This datagram and every later one that the store would keep are lost with the chunk.
      lost += count + 1;
      // If a chunk of 5 is refused and 2 later datagrams were to be kept, lost grows by 5 + 1 + 2
      // = 8.
      for (size_t j = i + 1; j < n; ++j) {
        CXDatagram* rest = slab.DatagramAt(j);
        if (!(rest->Flags() & disposition::kStoreExcluded) && StoreLength(*rest) != 0) ++lost;
      }
      break;
    }
    chunk = new CRingWriteChunk();
    chunk->InitBytes(std::max(capacity, CRingWriteChunk::RecordBytes(*d)));
    if (!chunk->AddDatagram(*d)) {  // no memory for it
      ++page[kDroppedPackets];
      ++lost;
    }
  }
  if (chunk) {
    if (chunk->Length() > 0) {
      page[kSlabBytes] += chunk->Length();
      const uint64_t count = chunk->Count();
      if (!HandOver(chunk, slab, page, sum)) {
        refused = true;
        lost += count;
      }
    } else {
      delete chunk;
    }
  }
  // Workers share this counter, and no other data depends on its order, so relaxed is enough.
  if (lost > 0) m_unstored.fetch_add(lost, std::memory_order_relaxed);
  // A refusal is reported even when sum is 0. The record belongs to the feedback queue once
  // pushed, otherwise it is freed here.
  if ((sum > 0 || refused) && m_feedback) {
    const timeval tv{slab.TimeWindow().to.tv_sec, slab.TimeWindow().to.tv_usec};
    if (PMS_BASE* rec = NewPMS_CGU(&kInputFilterGroup, "inputfilter", kMeterRingBytes, &tv, sum))
      if (!m_feedback->try_push(rec)) FreePMS(rec);
  }
  return &slab;
}

CRingQDrainer::CRingQDrainer(const std::string& configFile, CRingChunkQueue* queue, std::vector<int> cores)
    : m_complex(std::make_unique<CRingWComplex>(configFile)), m_queue(queue), m_cores(std::move(cores)) {}

CRingQDrainer::~CRingQDrainer() = default;
CRingQDrainer::CRingQDrainer(CRingQDrainer&&) noexcept = default;

void CRingQDrainer::operator()() {
  VELTLOG(INFO) << "Ring Drainer : Starting to drain..";
  if (!m_cores.empty()) {
    char line[64];
    snprintf(line, sizeof line, "Ring Drainer : Moving to CPU CORE [%d]", m_cores.front());
    VELTLOG(INFO) << line;
    SetCoreAffinity(std::vector<unsigned>(m_cores.begin(), m_cores.end()));
  }
  for (;;) {
    CRingWriteChunk* chunk = nullptr;
    m_queue->pop(chunk);
    if (!chunk) break;
    if (m_complex) {
      try {
        m_complex->WriteChunk(*chunk);
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "Ring Drainer : the packet store failed, later packets are not stored: " << e.what();
        // The complex's own count must be taken before the reset destroys it.
        m_notStored += m_complex->ChunksNotStored();
        m_complex.reset();
      }
    }
    // Also counts the chunk that threw. With 2 counted by the complex, one throw and 3 later
    // chunks, the total is 6.
    if (!m_complex) ++m_notStored;
    delete chunk;
  }
  if (m_complex) m_notStored += m_complex->ChunksNotStored();
  if (m_notStored) VELTLOG(ERROR) << "Ring Drainer : " << m_notStored << " chunks were not stored";
  // Destroyed here, on the drainer thread, so a join on this thread also waits for the complex's
  // archiver passes.
  m_complex.reset();
  VELTLOG(INFO) << "Ring Drainer : Quitting on request (null work item) ";
}

CRingDrainThread::CRingDrainThread(bool storeOn, const std::string& configFile, CRingChunkQueue& queue,
                                   const std::vector<int>& cores)
    : m_queue(queue) {
  if (!storeOn) return;
  // Built on the caller's thread, so that a bad configuration reaches the caller as an exception;
  // one escaping the new thread would end the process.
  CRingQDrainer drainer(configFile, &queue, cores);  // throws before any thread runs
  m_thread = std::thread([d = std::move(drainer)]() mutable { d(); });
}

// May be called again, as after the join the thread is no longer joinable. The push can wait on a
// full queue, which the drainer is still emptying, and chunks queued before the null are handled
// first.
void CRingDrainThread::Finish() {
  if (!m_thread.joinable()) return;
  m_queue.push(nullptr);
  m_thread.join();
}

}  // namespace veltor::packetpipe
