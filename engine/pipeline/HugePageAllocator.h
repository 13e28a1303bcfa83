#pragma once
// An allocator for large tables read at random (a slab's index): from the scalable allocator, and, from one
// huge page up, aligned to huge pages and hinted onto them where the system lends them, so that a probe of
// a table of megabytes costs a cache miss, not a TLB miss as well. Smaller tables are plain.
#include <sys/mman.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <cstddef>
#include <new>

template <typename T>
class CHugePageAllocator {
 public:
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;

  CHugePageAllocator() = default;
  template <typename U>
  CHugePageAllocator(const CHugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    const size_t align = bytes >= kHugePage ? kHugePage : alignof(std::max_align_t);
    void* p = scalable_aligned_malloc(bytes, align);
    if (p == nullptr) throw std::bad_alloc();
    if (bytes >= kHugePage) madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint: may fail
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { scalable_aligned_free(p); }

  template <typename U>
  bool operator==(const CHugePageAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const CHugePageAllocator<U>&) const { return false; }
};
