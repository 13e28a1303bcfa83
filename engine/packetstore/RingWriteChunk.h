#pragma once
// A write chunk: the packets of one slab that the store keeps, as packet records in their on-disk form, with
// their time window, their count and an index of the IPv4 addresses and ports they hold. Filled by one
// pipeline worker, then handed whole (by pointer) to the drainer thread; one thread at a time.
//
// Packet record (little-endian, no gaps): i64 seconds, i64 microseconds, u32 stored length L, u32 wire
// length, u16 link type, u16 adapter index, u32 creation flags, then L bytes of the frame.

#include <cstdint>
#include <cstdio>

#include "common/VeltTimeWindow.h"

class CXDatagram;

namespace veltor::packetpipe {

constexpr uint32_t kRingRecordHeader = 32;

// Four bitmaps of 65,536 bits: low, middle and high 16 bits of an IPv4 address (host order), then ports.
// Marks can only give false matches, never miss one.
struct RingIndex {
  static constexpr size_t kBitmapBytes = 8192;
  static constexpr size_t kBytes = 4 * kBitmapBytes;
  uint8_t bits[kBytes];

  void Clear();
  static void SetDatagram(RingIndex& index, const CXDatagram& datagram);
  void MarkFlow(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2);
  void Merge(const RingIndex& other);
  bool HasIPv4(uint32_t address) const;
  bool HasPort(uint16_t port) const { return Test(3, port); }
  // Each address and port on its own, not as pairs.
  bool MatchFlow(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2) const;
  // The set bits of each bitmap and their share, on one line.
  static void PrintFill(const RingIndex& index, FILE* out);
  static uint64_t PopCount(const uint8_t* data, size_t length);

 private:
  void Set(int map, uint32_t bit) { bits[map * kBitmapBytes + (bit >> 3)] |= static_cast<uint8_t>(1u << (bit & 7)); }
  bool Test(int map, uint32_t bit) const { return bits[map * kBitmapBytes + (bit >> 3)] & (1u << (bit & 7)); }
  void MarkAddress(uint32_t a);
};
static_assert(sizeof(RingIndex) == 32768);

class CRingWriteChunk {
 public:
  CRingWriteChunk() = default;
  ~CRingWriteChunk() { Free(); }
  CRingWriteChunk(const CRingWriteChunk&) = delete;
  CRingWriteChunk& operator=(const CRingWriteChunk&) = delete;

  // Empties the chunk and gives it a buffer of datagrams * frameSize bytes; false when it cannot be had.
  bool Init(int32_t datagrams, int32_t frameSize) { return InitBytes(static_cast<uint64_t>(datagrams) * frameSize); }
  bool InitBytes(uint64_t capacity);
  // Appends the datagram's record (its captured length as stored length); false, changing nothing, when it
  // does not fit.
  bool AddDatagram(const CXDatagram& datagram);
  // Returns the buffer; the chunk is then empty with no room.
  void Free();

  static uint64_t RecordBytes(const CXDatagram& datagram);

  const uint8_t* Data() const { return m_buffer; }
  uint64_t Capacity() const { return m_capacity; }
  uint32_t Length() const { return m_length; }
  uint32_t Count() const { return m_count; }
  const CVeltTimeWindow& Window() const { return m_window; }
  const RingIndex& Index() const { return m_index; }

 private:
  uint8_t* m_buffer = nullptr;
  uint64_t m_capacity = 0;
  uint32_t m_length = 0;
  CVeltTimeWindow m_window;
  uint32_t m_count = 0;
  RingIndex m_index;
};

}  // namespace veltor::packetpipe
