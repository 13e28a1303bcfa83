#include "engine/pipeline/PipeContext.h"

#include <sched.h>
#include <sys/mman.h>

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::packetpipe {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

std::string RunDirOf(CXPlugInManager* manager) {
  return veltor::utils::config::GetString(manager->ConfigFile(), "//App/RunStateDirectory");
}

}  // namespace

std::string SlabStatsPath(const std::string& runDir, const std::string& prefix, int slabIndex) {
  char tail[32];
  snprintf(tail, sizeof tail, "pipe_%02d", slabIndex);
  return runDir + "/" + prefix + tail;
}

CPipeContext::CPipeContext(CXPlugInManager* manager, int blockCount, int pipeIndex, int slabIndex,
                           const char* filePrefix, CPMSQueueArray* frontEnd, const CActiveGuidTable* activeGuids)
    : CPipelineContextBase(pipeIndex, slabIndex,
                           filePrefix ? SlabStatsPath(RunDirOf(manager), filePrefix, slabIndex) : std::string(),
                           filePrefix == nullptr),
      m_plugins(manager, pipeIndex * 1000 + slabIndex),
      m_frontEnd(frontEnd),
      m_pipeIndex(pipeIndex),
      m_slabIndex(slabIndex),
      m_blockCount(blockCount < 0 ? 0 : blockCount) {
  if (m_frontEnd) m_frontEndQueue = m_frontEnd->AddQueue();
  if (const auto& make = GetSlabStatsEngineFactories().forSlab) m_statsEngine = make(*this, m_frontEnd);
  if (activeGuids != nullptr)
    m_activeGuids = *activeGuids;
  else
    m_activeGuids.LoadFromConfig(manager->ConfigFile());
  m_datagrams.reserve(static_cast<size_t>(m_blockCount) + 16);
  m_staged.reserve(static_cast<size_t>(m_blockCount));
  if (m_blockCount > 0) {
    // On huge pages where the system lends them: each datagram sits in its own 103000-byte block, and with
    // small pages every datagram the capture stage builds costs a TLB miss.
    const size_t bytes = static_cast<size_t>(m_blockCount) * kBlockSize;
    m_blocks = static_cast<unsigned char*>(scalable_aligned_malloc(bytes, kHugePage));
    if (!m_blocks) throw std::bad_alloc();
    if (bytes >= kHugePage) madvise(m_blocks, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint
  }
}

CPipeContext::~CPipeContext() {
  PMS_BASE* rec = nullptr;
  while (m_pending.try_pop(rec)) FreePMS(rec);
  ClearSlab();
  scalable_aligned_free(m_blocks);
}

void CPipeContext::BeginSlab() {
  m_window.Reset();
  m_blocksUsed = 0;
  m_staged.clear();
  m_packets.Reset();
}

void CPipeContext::PrefetchBlock(int i) const {
  CXDatagram::PrefetchConstruction(m_blocks + static_cast<size_t>(i) * kBlockSize);
}

void* CPipeContext::NextSlab() {
  if (m_blocksUsed < m_blockCount) {
    unsigned char* block = m_blocks + static_cast<size_t>(m_blocksUsed++) * kBlockSize;
    // Each block's first lines were last written by another worker: fetch those of a block a few ahead
    // while this one is built, so that the misses overlap.
    if (m_blocksUsed + kPrefetchAhead - 1 < m_blockCount) PrefetchBlock(m_blocksUsed + kPrefetchAhead - 1);
    return block;
  }
  if (MiscUtils::HasTTY()) {
    fprintf(stderr, "ASSERT failed getting NextSlab()  pos = %d, max=%d\n", m_blocksUsed, m_blockCount);
    fflush(stderr);
  }
  VELTLOG(ERROR) << "NextSlab() overshot pos = " << m_blocksUsed << " max=" << m_blockCount;
  return nullptr;
}

CXDatagram* CPipeContext::NewDatagram() {
  void* block = scalable_malloc(kBlockSize);
  if (!block) return nullptr;
  return new (block) CXDatagram(&m_activeGuids);
}

void CPipeContext::PushDatagram(CXDatagram* datagram) {
  if (!datagram) return;
  // The capture stage cleared the flag when it took the slab: only a slab pushed to while free pays the
  // exchange.
  if (m_free.load(std::memory_order_relaxed) != 0) m_free.exchange(0, std::memory_order_acq_rel);
  m_datagrams.push_back(datagram);
  m_window.Update(CVeltTime(static_cast<uint32_t>(datagram->m_seconds), static_cast<int32_t>(datagram->m_microseconds)));
}

bool CPipeContext::StagePacket(int linkType, uint32_t captureFlags, const pcap_pkthdr& header, unsigned char* data) {
  if (m_blocksUsed + m_staged.size() >= static_cast<size_t>(m_blockCount)) {
    VELTLOG(ERROR) << "StagePacket() overshot pos = " << m_blocksUsed + m_staged.size() << " max=" << m_blockCount;
    return false;
  }
  m_staged.push_back({header, data, captureFlags, linkType});
  m_window.Update(CVeltTime(static_cast<uint32_t>(header.ts.tv_sec), static_cast<int32_t>(header.ts.tv_usec)));
  return true;
}

void CPipeContext::BuildStaged() {
  if (m_staged.empty()) return;
  if (m_free.load(std::memory_order_relaxed) != 0) m_free.exchange(0, std::memory_order_acq_rel);
  for (int i = 0; i < kPrefetchAhead - 1 && m_blocksUsed + i < m_blockCount; ++i) PrefetchBlock(m_blocksUsed + i);
  // The time window already holds these packets' times: StagePacket widened it.
  for (const Staged& s : m_staged) {
    void* block = NextSlab();
    auto* d = new (block) CXDatagram(s.linkType, 0, s.captureFlags, s.header, s.data, &m_activeGuids);
    d->ClearFlags(static_cast<int>(CXDatagram::kOwnsPacket));
    d->SetFlags(static_cast<int>(kInBlock));
    m_datagrams.push_back(d);
  }
  m_staged.clear();
}

bool CPipeContext::PushPending(PMS_BASE* rec) {
  if (!rec) return false;
  // The queue is unbounded: a push fails only when memory runs out.
  try {
    m_pending.push(rec);
  } catch (const std::bad_alloc&) {
    FreePMS(rec);
    return false;
  }
  return true;
}

void CPipeContext::ClearSlab() {
  for (CXDatagram* d : m_datagrams) {
    const bool inBlock = (d->Flags() & kInBlock) != 0;
    d->~CXDatagram();
    if (!inBlock) scalable_free(d);
  }
  m_datagrams.clear();
  m_staged.clear();
  const int64_t end = m_window.to.tv_sec;
  if (end > 0 && end - m_lastReport > 60) {
    QueueReport();
    m_pmsTriedPushes = m_pmsDrops = m_capTriedPushes = m_capDrops = 0;
    m_lastReport = end;
  }
  m_blocksUsed = 0;
}

void CPipeContext::QueueReport() {
  // The tried pushes already hold the drops: the share is of what was tried.
  const uint64_t p = m_pmsTriedPushes ? m_pmsDrops * 100 / m_pmsTriedPushes : 0;
  const uint64_t c = m_capTriedPushes ? m_capDrops * 100 / m_capTriedPushes : 0;
  if (p < 2)
    VELTLOG(DEBUG) << "Pipeline PMS stats : queuedrop=" << m_pmsDrops << ",trypush=" << m_pmsTriedPushes << "(" << p
                   << "%)";
  else
    VELTLOG(WARN) << "Pipeline PMS stats : queuedrop=" << m_pmsDrops << ",trypush=" << m_pmsTriedPushes << "(" << p
                  << "%)";
  if (c < 2)
    VELTLOG(DEBUG) << "Pipeline CAP stats : queuedrop=" << m_capDrops << ",trypush=" << m_capTriedPushes << "(" << c
                   << "%)";
  else
    VELTLOG(WARN) << "Pipeline CAP stats : queuedrop=" << m_capDrops << ",trypush=" << m_capTriedPushes << "(" << c
                  << "%)";
}

namespace {

// The slab the calling thread took last, and from which ring (by number: a ring made where an old one was
// is another ring): a worker carries the slab it takes to the janitor and comes back for the next, so that
// slab is free again and its lines are still in this core's caches.
struct LastTaken {
  uint64_t ring = 0;
  size_t index = 0;
};
thread_local LastTaken t_lastTaken;
std::atomic<uint64_t> g_rings{0};

}  // namespace

CSlabRing::CSlabRing(int count, CXPlugInManager* manager, int blockCount, int pipeIndex, const char* filePrefix,
                     CPMSQueueArray* frontEnd)
    : m_number(++g_rings) {
  if (count <= 0) return;
  m_slabs.resize(static_cast<size_t>(count));
  auto build = [&](int i) {
    // The others read the same configuration after the first: its active groups serve them all.
    const CActiveGuidTable* guids = i == 0 ? nullptr : &m_slabs[0]->ActiveGuids();
    m_slabs[i] = std::make_unique<CPipeContext>(manager, blockCount, pipeIndex, i, filePrefix, frontEnd, guids);
    m_slabs[i]->m_ring = this;
  };
  // The first slab alone: its plug-in context makes what is missing (group registrations, key databases,
  // plug-in configuration files from their templates), which the others then only read. Those are built at
  // once, each on a thread of its own: one after another they were most of the engine's start.
  build(0);
  std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
  std::vector<std::thread> builders;
  builders.reserve(static_cast<size_t>(count - 1));
  auto buildCaught = [&build, &errors](int i) {
    try {
      build(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  for (int i = 1; i < count; ++i) {
    try {
      builders.emplace_back(buildCaught, i);
    } catch (const std::system_error&) {
      buildCaught(i);  // no thread to be had: this one builds it
    }
  }
  for (std::thread& builder : builders) builder.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

CPipeContext* CSlabRing::Begin(size_t index) {
  CPipeContext& slab = *m_slabs[index];
  t_lastTaken = {m_number, index};
  slab.m_ticket.store(++m_taken, std::memory_order_release);
  m_beforeOutput.fetch_add(1, std::memory_order_acq_rel);
  slab.BeginSlab();
  return &slab;
}

CPipeContext* CSlabRing::TryTake() {
  const size_t n = m_slabs.size();
  if (m_keepOwn && t_lastTaken.ring == m_number && t_lastTaken.index < n && m_slabs[t_lastTaken.index]->TryTake())
    return Begin(t_lastTaken.index);
  for (size_t k = 0; k < n; ++k) {
    const size_t index = (m_next + k) % n;
    if (!m_slabs[index]->TryTake()) continue;
    m_next = (index + 1) % n;
    return Begin(index);
  }
  return nullptr;
}

CPipeContext* CSlabRing::Take() {
  if (m_slabs.empty()) return nullptr;
  for (;;) {
    if (CPipeContext* slab = TryTake()) return slab;
    sched_yield();
  }
}

void CSlabRing::WaitOthersFree(const CPipeContext& own) const {
  for (const auto& slab : m_slabs)
    while (slab.get() != &own && !slab->IsFree()) sched_yield();
}

void CSlabRing::PassedOutput(CPipeContext& slab) {
  // The packet time first: a slab that sees this one's ticket cleared must see its seconds too.
  const int64_t seconds = slab.TimeWindow().to.tv_sec;
  int64_t latest = m_latestOut.load(std::memory_order_relaxed);
  while (seconds > latest && !m_latestOut.compare_exchange_weak(latest, seconds, std::memory_order_acq_rel)) {
  }
  slab.m_ticket.store(0, std::memory_order_release);
  m_beforeOutput.fetch_sub(1, std::memory_order_acq_rel);
}

bool CSlabRing::EarlierOut(uint64_t ticket) const {
  for (const auto& slab : m_slabs) {
    const uint64_t other = slab->m_ticket.load(std::memory_order_acquire);
    if (other != 0 && other < ticket) return false;
  }
  return true;
}

void CSlabRing::WaitEarlierOut(const CPipeContext& own, int64_t seconds) {
  const uint64_t ticket = own.m_ticket.load(std::memory_order_acquire);
  if (ticket == 0 || EarlierOut(ticket)) return;
  m_waiting.fetch_add(1, std::memory_order_acq_rel);
  while (LatestSecondsOut() < seconds && !EarlierOut(ticket)) sched_yield();
  m_waiting.fetch_sub(1, std::memory_order_acq_rel);
}

void CSlabRing::WaitOthersOut() const {
  while (m_beforeOutput.load(std::memory_order_acquire) > 1) sched_yield();
}

}  // namespace veltor::packetpipe
