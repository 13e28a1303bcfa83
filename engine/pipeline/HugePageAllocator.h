#pragma once
// An allocator for large tables read at random (a slab's index): from the scalable allocator, and, from one
// huge page up, aligned to huge pages and hinted onto them where the system lends them, so that a probe of
// a table of megabytes costs a cache miss, not a TLB miss as well (ScalableTableMalloc). Smaller tables are plain.
#include <cstddef>
#include <new>

#include "engine/messaging/ScalableMemory.h"

template <typename T>
class CHugePageAllocator {
 public:
  using value_type = T;
  CHugePageAllocator() = default;
  template <typename U>
  CHugePageAllocator(const CHugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    void* p = veltor::ScalableTableMalloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { veltor::ScalableTableFree(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const CHugePageAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const CHugePageAllocator<U>&) const { return false; }
};
