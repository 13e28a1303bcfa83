/*
 * Turns captured datagrams into packed on-disk records and marks their addresses and ports in four
 * bitmaps that can rule out an address or port. A new chunk has no room until InitBytes succeeds.
 * AddDatagram then writes one record at a time and updates length, time window, count and index
 * with it. Merge ORs one index into another, so the result answers for the packets of both.
 */
#include "engine/packetstore/RingWriteChunk.h"

#include <cstring>

#include "engine/messaging/ScalableMemory.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

void RingIndex::Clear() { memset(bits, 0, sizeof bits); }

void RingIndex::MarkAddress(uint32_t a) {
  Set(0, a & 0xFFFF);
  Set(1, (a >> 8) & 0xFFFF);
  Set(2, a >> 16);
}

// Keeps no direction: both ends share the same bitmaps, so a flow is found whichever side is given
// first.
void RingIndex::MarkFlow(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2) {
  MarkAddress(a1);
  MarkAddress(a2);
  Set(3, p1);
  Set(3, p2);
}

void RingIndex::SetDatagram(RingIndex& index, const CXDatagram& datagram) {
  uint32_t source = 0, destination = 0;
  uint16_t sourcePort = 0, destinationPort = 0;
  datagram.GetFlowTuple(&source, &sourcePort, &destination, &destinationPort);
  index.MarkFlow(source, destination, sourcePort, destinationPort);
}

void RingIndex::Merge(const RingIndex& other) {
  for (size_t i = 0; i < kBytes; ++i) bits[i] |= other.bits[i];
}

bool RingIndex::HasIPv4(uint32_t a) const { return Test(0, a & 0xFFFF) && Test(1, (a >> 8) & 0xFFFF) && Test(2, a >> 16); }

bool RingIndex::MatchFlow(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2) const {
  return HasPort(p1) && HasIPv4(a2) && HasIPv4(a1) && HasPort(p2);
}

uint64_t RingIndex::PopCount(const uint8_t* data, size_t length) {
  uint64_t n = 0;
  for (size_t i = 0; i < length; ++i) n += static_cast<uint64_t>(__builtin_popcount(data[i]));
  return n;
}

void RingIndex::PrintFill(const RingIndex& index, FILE* out) {
  uint64_t c[4];
  for (int m = 0; m < 4; ++m) c[m] = PopCount(index.bits + m * kBitmapBytes, kBitmapBytes);
  // Prints no newline, so the caller ends the line. 16384 marked bits show as 25.00%.
  fprintf(out, "%-5d(%0.2f%%)   %-5d(%0.2f%%)   %-5d(%0.2f%%)   %-5d(%0.2f%%)   ", static_cast<int>(c[0]),
          c[0] * 100.0 / 65536, static_cast<int>(c[1]), c[1] * 100.0 / 65536, static_cast<int>(c[2]),
          c[2] * 100.0 / 65536, static_cast<int>(c[3]), c[3] * 100.0 / 65536);
}

bool CRingWriteChunk::InitBytes(uint64_t capacity) {
  Free();
  m_length = 0;
  m_count = 0;
  m_window.Reset();
  m_index.Clear();
  // Asks for at least one byte, so that a null result can only mean failure. The capacity is set
  // after the check, which leaves a failed chunk refusing every datagram.
  m_buffer = static_cast<uint8_t*>(veltor::ScalableMalloc(capacity ? capacity : 1));
  if (!m_buffer) return false;
  m_capacity = capacity;
  return true;
}

void CRingWriteChunk::Free() {
  veltor::ScalableFree(m_buffer);
  m_buffer = nullptr;
  m_capacity = 0;
}

uint64_t CRingWriteChunk::RecordBytes(const CXDatagram& datagram) {
  return static_cast<uint64_t>(datagram.m_captureLength) + kRingRecordHeader;
}

bool CRingWriteChunk::AddDatagram(const CXDatagram& d) {
  const uint64_t need = RecordBytes(d);
  if (m_capacity - m_length < need) return false;
  uint8_t* at = m_buffer + m_length;
  // Widened so that both time fields fill exactly 8 bytes. memcpy is used because records follow
  // without padding: a 61-byte frame makes a 93-byte record, and the next one starts unaligned.
  const int64_t seconds = static_cast<int64_t>(d.m_seconds), micros = static_cast<int64_t>(d.m_microseconds);
  memcpy(at, &seconds, 8);
  memcpy(at + 8, &micros, 8);
  memcpy(at + 16, &d.m_captureLength, 4);
  memcpy(at + 20, &d.m_wireLength, 4);
  memcpy(at + 24, &d.m_linkType, 2);
  memcpy(at + 26, &d.m_adapterIndex, 2);
  memcpy(at + 28, &d.m_captureFlags, 4);
  // memcpy needs valid pointers even for zero bytes, so an empty capture skips the call.
  if (d.m_captureLength) memcpy(at + kRingRecordHeader, d.m_packet, d.m_captureLength);
  m_length += static_cast<uint32_t>(need);
  m_window.Update(CVeltTime(static_cast<uint32_t>(d.m_seconds), static_cast<int32_t>(d.m_microseconds)));
  ++m_count;
  RingIndex::SetDatagram(m_index, d);
  return true;
}

}  // namespace veltor::packetpipe
