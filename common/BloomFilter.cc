/*
 * Holds the filter's size checks, clearing and fill estimate; a power-of-two size lets a mask cut
 * a hash to an index, such as 1023 for 1024 bits.
 */
#include "common/BloomFilter.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

CBloomFBase::CBloomFBase(int nbits, int k) : m_nbits(nbits), m_k(k) {
  if (nbits < 8 || !std::has_single_bit(static_cast<unsigned>(nbits)))
    throw std::invalid_argument("bloom filter size must be a power of two of at least 8 bits, not " +
                                std::to_string(nbits));
  if (k > 16) throw std::invalid_argument("bloom filter takes at most 16 hashes, not " + std::to_string(k));
  m_mask = static_cast<unsigned>(nbits) - 1;
  m_bits = std::make_unique<uint8_t[]>(static_cast<size_t>(nbits) / 8);  // zeroed
}

void CBloomFBase::reset() { memset(m_bits.get(), 0, static_cast<size_t>(m_nbits) / 8); }

double CBloomFBase::FillRatio() const {
  if (m_nbits < 512) return 0;
  int set = 0;
  // Eight words of 64 bits are the 512 sampled bits; with 128 of them set the ratio is 0.25.
  for (int w = 0; w < 8; ++w) {
    uint64_t word;
    memcpy(&word, m_bits.get() + w * 8, 8);
    set += std::popcount(word);
  }
  return set / 512.0;
}
