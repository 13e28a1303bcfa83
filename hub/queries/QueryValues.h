#pragma once
// Arithmetic on meter values shared by the counter queries. Meters are unsigned 64-bit counters carried in
// signed fields, so sums wrap as the counters do instead of overflowing.

#include <cstdint>

namespace veltor::queries {

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapAdd(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + b); }

}  // namespace veltor::queries
