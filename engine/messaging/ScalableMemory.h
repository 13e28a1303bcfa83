#pragma once
// Memory of the engine's per-record and per-key objects (pipeline records, counter items, buckets): oneTBB's
// scalable allocator in production builds, the C heap under AddressSanitizer so that the sanitizer sees
// overruns and leaks. Memory from ScalableMalloc goes back only through ScalableFree.

#include <cstddef>
#include <cstdlib>

#if !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>

#include <oneapi/tbb/scalable_allocator.h>
#endif

namespace veltor {

inline void* ScalableMalloc(size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return malloc(size);
#else
  return scalable_malloc(size);
#endif
}

// Null is ignored.
inline void ScalableFree(void* mem) {
#if defined(__SANITIZE_ADDRESS__)
  free(mem);
#else
  scalable_free(mem);
#endif
}

// Tables of megabytes read at random (a counter group's items by key): from one huge page up, aligned to huge
// pages and hinted onto them where the system lends them (transparent huge pages in "madvise" mode), so that a
// probe costs a cache miss and not a TLB miss too; smaller ones as ScalableMalloc's. Memory from it goes back
// only through ScalableTableFree, with its size.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

inline void* ScalableTableMalloc(size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return malloc(size);
#else
  if (size < kHugePageBytes) return scalable_malloc(size);
  void* p = scalable_aligned_malloc(size, kHugePageBytes);
  if (p != nullptr) madvise(p, size / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);  // a hint: may fail
  return p;
#endif
}

// `size` as allocated; null is ignored.
inline void ScalableTableFree(void* mem, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  (void)size;
  free(mem);
#else
  if (size < kHugePageBytes) scalable_free(mem);
  else scalable_aligned_free(mem);
#endif
}

}  // namespace veltor
