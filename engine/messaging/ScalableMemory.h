#pragma once
// Memory of the engine's per-record and per-key objects (pipeline records, counter items, buckets): oneTBB's
// scalable allocator in production builds, the C heap under AddressSanitizer so that the sanitizer sees
// overruns and leaks. Memory from ScalableMalloc goes back only through ScalableFree.

#include <cstddef>
#include <cstdlib>

#if !defined(__SANITIZE_ADDRESS__)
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

}  // namespace veltor
