#pragma once
// A fixed-size in-memory Bloom filter over byte strings, used by counter groups to tell keys not seen since
// the last reset. Hash i is MurmurHash2 of the bytes with seed i of a fixed table; its low bits index the
// bit array (bit b: byte b / 8, bit b % 8 from the least significant). One owner thread; no locking.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sdk/VeltorHash.h"

class CBloomFBase {
 public:
  virtual ~CBloomFBase() = default;
  CBloomFBase(const CBloomFBase&) = delete;
  CBloomFBase& operator=(const CBloomFBase&) = delete;

  void reset();
  // Set bits among the first 512 (a sample of the start of the array) / 512; 0 for filters under 512 bits.
  double FillRatio() const;
  int nbits() const { return m_nbits; }
  int k() const { return m_k; }

 protected:
  // Throws std::invalid_argument unless nbits is a power of two of at least 8 and k is at most 16, so that
  // every index falls inside the array and every hash has a seed.
  CBloomFBase(int nbits, int k);

  static constexpr uint32_t kSeeds[16] = {
      0x73781012, 0x8e7c98c7, 0x96f4bb37, 0xbaae0c28, 0x1b6b32f9, 0x0e65def3, 0x19468412, 0x7f505765,
      0x97a7abd8, 0x4f4ee2db, 0x335a4456, 0x2367f003, 0x4b3893d9, 0xb2b73271, 0x85351306, 0x9b7bfee3,
  };

  uint32_t Index(int i, const void* data, size_t length) const {
    return veltor::MurmurHash2(data, length, kSeeds[i]) & m_mask;
  }

  std::unique_ptr<uint8_t[]> m_bits;
  int m_nbits;
  int m_k;
  unsigned m_mask;
};

class CBloomFRW : public CBloomFBase {
 public:
  CBloomFRW(int nbits, int k) : CBloomFBase(nbits, k) {}

  // Both run per key update: k hashes and bit operations, no allocation.
  void add(const void* data, size_t length) {
    for (int i = 0; i < m_k; ++i) {
      const uint32_t b = Index(i, data, length);
      m_bits[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
    }
  }
  // maybe_present, then add, hashing the key once: true when every bit was set already.
  bool insert(const void* data, size_t length) {
    bool present = true;
    for (int i = 0; i < m_k; ++i) {
      const uint32_t b = Index(i, data, length);
      const uint8_t bit = static_cast<uint8_t>(1u << (b & 7));
      present &= (m_bits[b >> 3] & bit) != 0;
      m_bits[b >> 3] |= bit;
    }
    return present;
  }
  // False means certainly absent.
  bool maybe_present(const void* data, size_t length) const {
    uint32_t idx[16];
    for (int i = 0; i < m_k; ++i) idx[i] = Index(i, data, length);
    for (int i = 0; i < m_k; ++i)
      if ((m_bits[idx[i] >> 3] & (1u << (idx[i] & 7))) == 0) return false;
    return true;
  }
};
