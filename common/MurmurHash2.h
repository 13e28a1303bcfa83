#pragma once
// 32-bit MurmurHash2 (multiplier 0x5bd1e995, shift 24): the one hash behind the Bloom filter, the pipeline
// key hash and the document ids. Little-endian reads, no allocation.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veltor {

inline uint32_t MurmurHash2(const void* data, size_t length, uint32_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(length);
  const auto* p = static_cast<const unsigned char*>(data);
  while (length >= 4) {
    uint32_t k;
    memcpy(&k, p, 4);  // x86-64 is little-endian, as the hash requires
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    length -= 4;
  }
  switch (length) {
    case 3:
      h ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace veltor
