#pragma once
// A small direct-mapped memory of short keys met lately, for writers whose add of a key already added is a
// no-op (a bloom filter's bits, a bitmap index's bit of the current flow block): a key met again skips its
// hashes. Protocols, routers, interfaces, server ports and address prefixes repeat through a block, and
// their seeded hashes cost several times this lookup. Keys above kMaxKey bytes are never remembered.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class CRecentKeys {
 public:
  static constexpr size_t kMaxKey = 24;

  // True when `key` was remembered; otherwise remembers it (in place of the key in its slot) and is false.
  bool Seen(const void* key, size_t length) {
    if (length > kMaxKey) return false;
    const Entry probe = Words(static_cast<const unsigned char*>(key), length);
    Entry& slot = m_slots[Slot(probe)];
    if (slot.w[0] == probe.w[0] && slot.w[1] == probe.w[1] && slot.w[2] == probe.w[2] && slot.w[3] == probe.w[3])
      return true;
    slot = probe;
    return false;
  }
  bool Seen(std::string_view key) { return Seen(key.data(), key.size()); }
  // Forgets every key (a length above kMaxKey matches none).
  void Clear() {
    for (Entry& e : m_slots) e.w[0] = ~uint64_t{0};
  }

 private:
  static constexpr size_t kSlots = 64;
  // The length, then loads that together cover every byte of a key of that length (they overlap for most
  // lengths), so that equal entries are equal keys; fixed-size loads cost no call of memcpy.
  struct Entry {
    uint64_t w[4] = {~uint64_t{0}, 0, 0, 0};
  };
  static uint64_t Load8(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
  }
  static uint64_t Load4(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  static Entry Words(const unsigned char* p, size_t n) {
    Entry e;
    e.w[0] = n;
    e.w[1] = e.w[2] = e.w[3] = 0;
    if (n > 16) {
      e.w[1] = Load8(p);
      e.w[2] = Load8(p + 8);
      e.w[3] = Load8(p + n - 8);
    } else if (n >= 8) {
      e.w[1] = Load8(p);
      e.w[2] = Load8(p + n - 8);
    } else if (n >= 4) {
      e.w[1] = Load4(p) | Load4(p + n - 4) << 32;
    } else if (n > 0) {
      e.w[1] = p[0] | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16;
    }
    return e;
  }
  static size_t Slot(const Entry& e) {
    const uint64_t h = (e.w[1] ^ (e.w[2] * 0x9E3779B97F4A7C15ull) ^ (e.w[3] * 0xC2B2AE3D27D4EB4Full) ^ e.w[0]) *
                       0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 58);
  }

  Entry m_slots[kSlots];
};
