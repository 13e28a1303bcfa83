#include "engine/messaging/RecordArena.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/VeltLogger.h"

namespace veltor {

namespace {

// 8 GB of addresses, none of it memory until written: a bound far above what the records in flight take
// (the pending records of every slab and the batches queued for the back ends).
constexpr size_t kChunks = 4096;
// A writer's hold on its chunk, which no count of records reaches.
constexpr uint32_t kHeld = uint32_t{1} << 31;

struct alignas(64) ChunkCount {
  std::atomic<uint32_t> live{0};
};

struct Range {
  char* begin = nullptr;
  std::mutex mutex;           // over `spare` and `made`
  std::vector<uint32_t> spare;  // chunks whose records are all freed, the latest last
  uint32_t made = 0;
  ChunkCount counts[kChunks];

  Range() {
    const size_t bytes = kChunks * CRecordArena::kChunkBytes;
    void* p = mmap(nullptr, bytes + CRecordArena::kChunkBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      SURGELOG.error("[PMS] no address range for the record arenas (%s): records come from the scalable allocator",
                     strerror(errno));
      return;
    }
    // Chunks on huge-page boundaries, so that each can be one huge page.
    const auto at = reinterpret_cast<uintptr_t>(p);
    begin = reinterpret_cast<char*>((at + CRecordArena::kChunkBytes - 1) & ~(CRecordArena::kChunkBytes - 1));
    madvise(begin, bytes, MADV_HUGEPAGE);  // a hint: may fail
    spare.reserve(kChunks);
    arena_detail::g_begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
    arena_detail::g_end.store(reinterpret_cast<uintptr_t>(begin) + bytes, std::memory_order_relaxed);
  }
};

// Never destroyed: records may be freed by destructors of other statics, after this one's would have run.
Range& TheRange() {
  static Range* const range = new Range;
  return *range;
}

void Recycle(Range& range, uint32_t chunk) {
  std::lock_guard<std::mutex> lock(range.mutex);
  range.spare.push_back(chunk);
}

}  // namespace

void ReleaseArenaRecord(const void* p) {
  Range& range = TheRange();
  const auto chunk = static_cast<uint32_t>((static_cast<const char*>(p) - range.begin) / CRecordArena::kChunkBytes);
  if (range.counts[chunk].live.fetch_sub(1, std::memory_order_acq_rel) == 1) Recycle(range, chunk);
}

size_t CRecordArena::ChunksMade() {
  Range& range = TheRange();
  std::lock_guard<std::mutex> lock(range.mutex);
  return range.made;
}

bool CRecordArena::Enter(size_t size) {
  if (size > kChunkBytes) return false;
  Leave();
  Range& range = TheRange();
  if (range.begin == nullptr) return false;
  uint32_t chunk;
  {
    std::lock_guard<std::mutex> lock(range.mutex);
    if (!range.spare.empty()) {
      chunk = range.spare.back();
      range.spare.pop_back();
    } else if (range.made < kChunks) {
      chunk = range.made++;
    } else {
      return false;
    }
  }
  range.counts[chunk].live.store(kHeld, std::memory_order_relaxed);
  m_chunk = chunk;
  m_next = range.begin + static_cast<size_t>(chunk) * kChunkBytes;
  m_end = m_next + kChunkBytes;
  m_records = 0;
  return true;
}

void CRecordArena::Leave() {
  if (m_next == nullptr) return;
  Range& range = TheRange();
  // What is left of the hold once the writer's records are counted in: the ones not yet freed.
  const uint32_t drop = kHeld - m_records;
  if (range.counts[m_chunk].live.fetch_sub(drop, std::memory_order_acq_rel) == drop) Recycle(range, m_chunk);
  m_next = m_end = nullptr;
  m_records = 0;
}

}  // namespace veltor
