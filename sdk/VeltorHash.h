#pragma once
// 32-bit MurmurHash2 (multiplier 0x5bd1e995, shift 24): the one hash behind the Bloom filter, the pipeline
// key hash, the document ids and the hash word that plug-ins pass to the stats engine; and its 64-bit form
// MurmurHash64A (multiplier 0xc6a4a7935bd1e995, shift 47) for the cross-key admission tables and the flow
// store's de-duplication hash. Little-endian reads, no allocation. Shared by the engine and the plug-ins, so
// it stands alone like every public sdk/ header.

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

// MurmurHash2 of a key given in pieces, equal to MurmurHash2 of the pieces joined: the key's whole length is
// given first, as the hash starts from it. For keys put together from parts that need not be joined first.
class MurmurHash2Stream {
 public:
  MurmurHash2Stream(size_t length, uint32_t seed) : m_h(seed ^ static_cast<uint32_t>(length)) {}
  void Add(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (; m_have != 0 && length > 0; --length) AddByte(*p++);
    for (; length >= 4; p += 4, length -= 4) {
      uint32_t k;
      memcpy(&k, p, 4);
      Mix(k);
    }
    for (; length > 0; --length) AddByte(*p++);
  }
  void AddByte(unsigned char byte) {
    m_carry |= static_cast<uint32_t>(byte) << (8 * m_have);
    if (++m_have == 4) {
      Mix(m_carry);
      m_carry = 0;
      m_have = 0;
    }
  }
  uint32_t Finish() const { return Finish(m_carry, m_have); }

  // For callers that gather the key's words themselves: a whole little-endian word (no byte may be
  // pending), and the hash with the last `have` (0 to 3) bytes given in the low bytes of `carry`.
  void AddWord(uint32_t k) { Mix(k); }
  uint32_t Finish(uint32_t carry, int have) const {
    uint32_t h = m_h;
    if (have != 0) {
      h ^= carry;
      h *= kM;
    }
    h ^= h >> 13;
    h *= kM;
    h ^= h >> 15;
    return h;
  }

 private:
  static constexpr uint32_t kM = 0x5bd1e995;
  void Mix(uint32_t k) {
    k *= kM;
    k ^= k >> 24;
    k *= kM;
    m_h *= kM;
    m_h ^= k;
  }

  uint32_t m_h;
  uint32_t m_carry = 0;
  int m_have = 0;
};

inline uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  uint64_t h = seed ^ (length * m);
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + (length / 8) * 8;
  for (; p != end; p += 8) {
    uint64_t k;
    memcpy(&k, p, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  switch (length & 7) {
    case 7:
      h ^= static_cast<uint64_t>(p[6]) << 48;
      [[fallthrough]];
    case 6:
      h ^= static_cast<uint64_t>(p[5]) << 40;
      [[fallthrough]];
    case 5:
      h ^= static_cast<uint64_t>(p[4]) << 32;
      [[fallthrough]];
    case 4:
      h ^= static_cast<uint64_t>(p[3]) << 24;
      [[fallthrough]];
    case 3:
      h ^= static_cast<uint64_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint64_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// Seed of the key hash of pipeline records and of the plug-ins' hash word.
constexpr uint32_t kKeyHashSeed = 0x465CF14;

// The hash word of a key of `length` bytes: the key hash with its low 8 bits replaced by the length, so
// that its bits 8 to 23 are the 16-bit hash that routes the key's records. "TOTALBW" gives 0xCE94BC07.
inline uint32_t KeyHashWord(const void* key, size_t length) {
  return (MurmurHash2(key, length, kKeyHashSeed) & 0xFFFFFF00u) | (static_cast<uint32_t>(length) & 0xFFu);
}

}  // namespace veltor
