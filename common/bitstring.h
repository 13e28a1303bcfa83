#pragma once
// Address keys and prefixes as bit strings with a read cursor, the form in which the prefix trees consume them
// a few bits at a time, most significant first.

#include <cassert>
#include <cstdint>

// An IPv4 key or prefix: the first `nbits` bits of `value` (first address byte in the top 8 bits).
struct bits32_t {
  uint64_t nbits = 0;
  uint32_t value = 0;

  class iterator {
   public:
    explicit iterator(const bits32_t& bits) : m_bits(&bits) {}
    uint64_t position() const { return m_pos; }
    // The string read, and a way to mark all of it read, for code that takes a whole key at once.
    const bits32_t& string() const { return *m_bits; }
    void finish() { m_pos = m_bits->nbits; }
    uint64_t remaining_bits() const { return m_bits->nbits - m_pos; }
    // The next w bits as a number in the low w bits. Requires 0 < w <= remaining bits (and a string of at
    // most 32 bits).
    unsigned take(unsigned w) {
      assert(w > 0 && w <= remaining_bits());
      unsigned bits = (m_bits->value >> (32 - m_pos - w)) & ((1u << w) - 1);
      m_pos += w;
      return bits;
    }

   private:
    uint64_t m_pos = 0;
    const bits32_t* m_bits;
  };
};

// An IPv6 key or prefix: `high` holds address bytes 0-7 and `low` bytes 8-15, each with its first byte most
// significant.
struct bits128_t {
  uint64_t nbits = 0;
  uint64_t high = 0;
  uint64_t low = 0;

  class iterator {
   public:
    explicit iterator(const bits128_t& bits) : m_bits(&bits) {}
    uint64_t position() const { return m_pos; }
    // The string read, and a way to mark all of it read, for code that takes a whole key at once.
    const bits128_t& string() const { return *m_bits; }
    void finish() { m_pos = m_bits->nbits; }
    uint64_t remaining_bits() const { return m_bits->nbits - m_pos; }
    // As bits32_t::iterator::take; the window may straddle the two halves. Requires w <= 8.
    unsigned take(unsigned w) {
      assert(w > 0 && w <= remaining_bits());
      unsigned bits;
      const uint64_t end = m_pos + w;
      if (end <= 64) {
        bits = static_cast<unsigned>(m_bits->high >> (64 - end));
      } else if (m_pos >= 64) {
        bits = static_cast<unsigned>(m_bits->low >> (128 - end));
      } else {
        const uint64_t inLow = end - 64;
        bits = static_cast<unsigned>((m_bits->high << inLow) | (m_bits->low >> (64 - inLow)));
      }
      m_pos = end;
      return bits & ((1u << w) - 1);
    }

   private:
    uint64_t m_pos = 0;
    const bits128_t* m_bits;
  };
};
