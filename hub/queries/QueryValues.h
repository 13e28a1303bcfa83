#pragma once
// Arithmetic on meter values shared by the counter queries. Meters are 64-bit counters carried in signed
// fields; their sums saturate at the 64-bit limits rather than wrap into the other sign, as the store adds
// two flushes of one interval.

#include <cstdint>

#include "hub/stores/TrfFormat.h"

namespace veltor::queries {

inline int64_t SatAdd(int64_t a, int64_t b) { return veltor::trf::SaturatingAdd(a, b); }
// A value read from the store as unsigned is the signed value its flush carried.
inline int64_t SatAdd(int64_t a, uint64_t b) { return veltor::trf::SaturatingAdd(a, static_cast<int64_t>(b)); }

}  // namespace veltor::queries
