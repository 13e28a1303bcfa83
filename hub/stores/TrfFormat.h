#pragma once
// The traffic-interval store of a counter group (one directory per group and layer of a slice), shared by its
// writer and the query side: the offsets table "bfilters.tbl" (a header page, then a slot table of u64
// entries, slot-major, high 32 bits the offset and low 32 bits the length of the slot's run in an interval
// file) and one interval file per interval ("<n>.blki") holding records grouped by slot in ascending order.
// A record is u16 length (these 4 bytes included), u16 key length, the key, then the values as LEB128 varints.
// Everything is little-endian.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/VeltorHash.h"

namespace veltor::trf {

constexpr const char* kOffsetsFile = "bfilters.tbl";
constexpr const char* kIntervalSuffix = ".blki";
constexpr uint32_t kVersion = 0x00050200;
constexpr uint32_t kHeaderBytes = 56;
constexpr uint32_t kKeySeed = 0x4B3893D9;
// A record carries at most this many values; the encoder's buffer holds them at 10 bytes each.
constexpr int kMaxValues = 32;
constexpr size_t kMaxEncodedValues = 1024;

struct TrfHeader {
  uint32_t version;
  uint32_t szheader;
  uint32_t szsegment;
  uint32_t sztable;
  uint32_t nhashbits;
  uint32_t nhashmask;
  uint32_t nslots;
  uint32_t maxintervals;
  uint32_t interval_secs;
  int32_t interval_from;
  int32_t interval_to;
  uint32_t reserved;
  int64_t epoch;
};
static_assert(sizeof(TrfHeader) == kHeaderBytes, "the header is 56 bytes on disk");

inline uint32_t SlotOf(std::string_view key, uint32_t hashMask) {
  return MurmurHash2(key.data(), key.size(), kKeySeed) & hashMask;
}

// Meter values of one key that add up (two flushes into one interval, a query's sum) saturate at the 64-bit
// limits instead of wrapping into the other sign.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? INT64_MIN : INT64_MAX;
}

// Index of the table entry of (slot, interval).
inline uint64_t EntryIndex(uint32_t slot, uint32_t interval, uint32_t maxIntervals) {
  return static_cast<uint64_t>(slot) * maxIntervals + interval;
}

}  // namespace veltor::trf

namespace veltor::utils::varint {

// Writes each value as an unsigned LEB128 varint, one after the other, and stores the byte count. The output
// must hold 10 bytes per value.
inline void EncodeU64Array(const uint64_t* values, int count, uint8_t* out, size_t* outBytes) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) {
    uint64_t v = values[i];
    while (v >= 0x80) {
      out[n++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
  }
  *outBytes = n;
}

}  // namespace veltor::utils::varint
