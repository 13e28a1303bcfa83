#pragma once
// Key builders shared by the plug-in libraries: counter keys and session keys are upper-case hexadecimal
// texts that the engine hashes, stores and shows, so every plug-in must write the same text for the same
// thing. Table look-ups and stores at fixed offsets only: no formatting call, no division, no allocation.
// The caller supplies buffers of the sizes given; nothing is checked.

#include <cstdint>
#include <cstring>

namespace VeltorAPI {

namespace detail {

struct HexPairs {
  char digits[512];
};

constexpr HexPairs MakeHexPairs() {
  HexPairs table{};
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    table.digits[2 * i] = kHex[i >> 4];
    table.digits[2 * i + 1] = kHex[i & 0x0F];
  }
  return table;
}

// One copy per library (internal linkage), so no symbol of default visibility crosses a plug-in's boundary.
constexpr HexPairs kHexPairs = MakeHexPairs();

// One two-byte move: byte stores through a char pointer may alias the table, so the compiler would keep
// them as two loads and two stores.
inline char* PutByte(char* out, uint8_t value) {
  std::memcpy(out, kHexPairs.digits + 2 * value, 2);
  return out + 2;
}

inline char* PutIP4(char* out, uint32_t address) {
  out = PutByte(out, static_cast<uint8_t>(address >> 24));
  *out++ = '.';
  out = PutByte(out, static_cast<uint8_t>(address >> 16));
  *out++ = '.';
  out = PutByte(out, static_cast<uint8_t>(address >> 8));
  *out++ = '.';
  return PutByte(out, static_cast<uint8_t>(address));
}

inline char* PutPort(char* out, uint16_t port) {
  out = PutByte(out, static_cast<uint8_t>(port >> 8));
  return PutByte(out, static_cast<uint8_t>(port));
}

}  // namespace detail

// Room for an IPv4 and an IPv6 session key with their NUL.
constexpr int kSessionKeyIP4Size = 42;
constexpr int kSessionKeyIP6Size = 84;

// 8 digits of the value, most significant byte first, and a NUL; returns buffer + 8.
inline char* Long2Hex(uint32_t value, char* buffer) {
  char* end = detail::PutByte(buffer, static_cast<uint8_t>(value >> 24));
  end = detail::PutByte(end, static_cast<uint8_t>(value >> 16));
  end = detail::PutByte(end, static_cast<uint8_t>(value >> 8));
  end = detail::PutByte(end, static_cast<uint8_t>(value));
  *end = 0;
  return end;
}

// 2 digits and a NUL (a protocol number key); returns buffer + 2.
inline char* Byte2Hex(uint8_t value, char* buffer) {
  char* end = detail::PutByte(buffer, value);
  *end = 0;
  return end;
}

// 4 digits and a NUL; returns buffer + 4.
inline char* Short2Hex(uint16_t value, char* buffer) {
  char* end = detail::PutPort(buffer, value);
  *end = 0;
  return end;
}

// An IPv4 address (host order) as "C0.A8.01.0A" and a NUL; returns buffer + 11.
inline char* Long2IPHex(uint32_t address, char* buffer) {
  char* end = detail::PutIP4(buffer, address);
  *end = 0;
  return end;
}

// Whether endpoint A is the key's first endpoint: for TCP and UDP with different ports the higher port comes
// first, otherwise the lower address (B when the addresses are equal too).
inline bool SessionFirstIsA(uint8_t protocol, uint32_t addressA, uint16_t portA, uint32_t addressB, uint16_t portB) {
  if ((protocol == 6 || protocol == 17) && portA != portB) return portA > portB;
  return addressA < addressB;
}

inline bool SessionFirstIsA(uint8_t protocol, const unsigned char* addressA, uint16_t portA,
                            const unsigned char* addressB, uint16_t portB) {
  if ((protocol == 6 || protocol == 17) && portA != portB) return portA > portB;
  return std::memcmp(addressA, addressB, 16) < 0;
}

// The IPv4 session key "06A:0A.00.00.01:p-C738_C0.A8.01.0A:p-0050" (41 characters and a NUL); addresses and
// ports in host order. Both directions of a flow give the same key. Returns the buffer.
inline char* MakeSessionKey(char* buffer, uint8_t protocol, uint32_t addressA, uint16_t portA, uint32_t addressB,
                            uint16_t portB) {
  const bool aFirst = SessionFirstIsA(protocol, addressA, portA, addressB, portB);
  char* out = detail::PutByte(buffer, protocol);
  *out++ = 'A';
  *out++ = ':';
  out = detail::PutIP4(out, aFirst ? addressA : addressB);
  std::memcpy(out, ":p-", 3);
  out = detail::PutPort(out + 3, aFirst ? portA : portB);
  *out++ = '_';
  out = detail::PutIP4(out, aFirst ? addressB : addressA);
  std::memcpy(out, ":p-", 3);
  out = detail::PutPort(out + 3, aFirst ? portB : portA);
  *out = 0;
  return buffer;
}

// The IPv6 session key (83 characters and a NUL): protocol, "B:", 32 digits of the first address, ":p-",
// port, "_", the second address, ":p-", port. Addresses are their 16 bytes in packet order; ports in host
// order. Returns the buffer.
inline char* MakeSessionKey(char* buffer, uint8_t protocol, const unsigned char* addressA, uint16_t portA,
                            const unsigned char* addressB, uint16_t portB) {
  const bool aFirst = SessionFirstIsA(protocol, addressA, portA, addressB, portB);
  const unsigned char* first = aFirst ? addressA : addressB;
  const unsigned char* second = aFirst ? addressB : addressA;
  char* out = detail::PutByte(buffer, protocol);
  *out++ = 'B';
  *out++ = ':';
  for (int i = 0; i < 16; ++i) out = detail::PutByte(out, first[i]);
  std::memcpy(out, ":p-", 3);
  out = detail::PutPort(out + 3, aFirst ? portA : portB);
  *out++ = '_';
  for (int i = 0; i < 16; ++i) out = detail::PutByte(out, second[i]);
  std::memcpy(out, ":p-", 3);
  out = detail::PutPort(out + 3, aFirst ? portB : portA);
  *out = 0;
  return buffer;
}

}  // namespace VeltorAPI
