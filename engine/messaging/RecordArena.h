#pragma once
// Memory for pipeline records that one writer makes in bulk and others free one by one (a slab table's
// pending records, an output worker's batches). The writer cuts records from a 2 MB chunk of its own,
// without a lock or an atomic; each free counts the record off its chunk, and a chunk whose records are
// all freed, and which its writer has left, is kept for the next writer that needs one. Chunks come from one
// range reserved at the first use, hinted onto huge pages (`MADV_HUGEPAGE`, for systems that lend
// transparent huge pages only on request) and never given back: from the scalable allocator, a squeeze's records
// and the batches were faulted in again page by page, and each cost an allocation and a free of its own.
// Memory of the range goes back only through ReleaseArenaRecord, which FreePMS calls for it, so a record
// from here travels as any other.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace veltor {

namespace arena_detail {
inline std::atomic<uintptr_t> g_begin{0};
inline std::atomic<uintptr_t> g_end{0};
}  // namespace arena_detail

// Whether `p` is memory of the arenas' range.
inline bool InRecordArena(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  return at >= arena_detail::g_begin.load(std::memory_order_relaxed) &&
         at < arena_detail::g_end.load(std::memory_order_relaxed);
}

// Counts a record of the range off its chunk; any thread may call it, once per record.
void ReleaseArenaRecord(const void* p);

// One writer's cursor. Not shared: only its owner allocates, from one thread at a time.
class CRecordArena {
 public:
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr size_t kAlign = 64;  // a record's head and mask in its first line

  CRecordArena() = default;
  ~CRecordArena() { Leave(); }
  CRecordArena(const CRecordArena&) = delete;
  CRecordArena& operator=(const CRecordArena&) = delete;

  // `size` bytes (rounded up to kAlign) or null when none is left in the range or the range could not be
  // reserved: the caller takes the scalable allocator then. The memory is not cleared.
  void* Allocate(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<size_t>(m_end - m_next) < size && !Enter(size)) return nullptr;
    void* p = m_next;
    m_next += size;
    ++m_records;
    return p;
  }

  // The chunks taken from the range since the process started (for tests).
  static size_t ChunksMade();

 private:
  bool Enter(size_t size);
  // Hands the current chunk to its records' frees.
  void Leave();

  char* m_next = nullptr;
  char* m_end = nullptr;
  uint32_t m_chunk = 0;
  uint32_t m_records = 0;
};

}  // namespace veltor
