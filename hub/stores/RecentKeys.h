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
  static constexpr size_t kMaxKey = 23;

  // True when `key` was remembered; otherwise remembers it (in place of the key in its slot) and is false.
  bool Seen(const void* key, size_t length) {
    if (length > kMaxKey) return false;
    Entry probe{};
    probe.length = static_cast<uint8_t>(length);
    memcpy(probe.bytes, key, length);
    uint64_t w[3];
    memcpy(w, &probe, sizeof w);
    Entry& slot = m_slots[Slot(w)];
    uint64_t s[3];
    memcpy(s, &slot, sizeof s);
    if (s[0] == w[0] && s[1] == w[1] && s[2] == w[2]) return true;
    slot = probe;
    return false;
  }
  bool Seen(std::string_view key) { return Seen(key.data(), key.size()); }
  // Forgets every key (a length of 255 matches none).
  void Clear() {
    for (Entry& e : m_slots) e.length = 0xFF;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Entry {
    uint8_t length = 0xFF;
    char bytes[kMaxKey] = {};
  };
  static_assert(sizeof(Entry) == 24);
  static size_t Slot(const uint64_t (&w)[3]) {
    const uint64_t h = (w[0] ^ (w[1] * 0x9E3779B97F4A7C15ull) ^ (w[2] * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 58);
  }

  Entry m_slots[kSlots];
};
