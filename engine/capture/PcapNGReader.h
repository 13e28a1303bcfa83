#pragma once
// The pcapng blocks of a capture file, read here rather than by libpcap, which refuses a file whose interfaces
// differ in link type or snap length. Every packet comes with its own interface's link type and snap length;
// sections in either byte order, several sections, time-stamp resolutions and offsets are followed. Records
// come as classic microsecond records in host order. A simple packet block, which has no time of its own,
// takes the time of the packet before it (0 when it comes first) and is marked undated. A packet whose time,
// after its interface's resolution and offset, lies outside the unsigned 32-bit seconds (1970 to 2106) is
// passed over and counted, never wrapped into them. Nothing throws; a failure is false with a text kept.
// A reader belongs to one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "common/CaptureReaders.h"

namespace veltor::packetpipe {

class CPcapNGReader {
 public:
  struct Packet {
    int64_t seconds = 0;
    int64_t microseconds = 0;
    uint32_t captureLength = 0;  // at most the interface's snap length
    uint32_t wireLength = 0;
    uint32_t storedLength = 0;   // as the block holds it, before the cut to the snap length
    int linkType = 1;
    bool dated = true;  // false for a simple packet block, whose time is its predecessor's
    const unsigned char* data = nullptr;  // valid until the next call
  };
  enum class Result { kPacket, kEnd, kError };

  // Reads from `stream` (lent), whose first bytes `consumed` were already read; reads up to the first
  // interface so that the file's link type is known. False with Error() set for a damaged start.
  bool Open(CIOWrap* stream, std::string consumed, uint32_t maxRecordBytes);
  Result Next(Packet& packet);

  // The first interface's link type (1 while the file has none) and snap length.
  int FirstLinkType() const { return m_interfaces.empty() ? 1 : m_interfaces.front().linkType; }
  uint32_t FirstSnapLength() const { return m_interfaces.empty() ? m_maxRecord : m_interfaces.front().snapLength; }
  // Link types of the interfaces met so far.
  std::vector<int> LinkTypes() const;
  const std::string& Error() const { return m_error; }
  // True when the last failure was the data ending inside a block (the file, or its compressed stream, cut
  // short).
  bool CutShort() const { return m_cutShort; }
  // Packets passed over since Open for a time outside 1970 to 2106, and the seconds the first of them gave.
  uint64_t OutOfRange() const { return m_outOfRange; }
  long double FirstOutOfRange() const { return m_firstOutOfRange; }

 private:
  struct Interface {
    int linkType;
    uint32_t snapLength;
    bool binaryResolution;  // units of 2^-exponent seconds rather than 10^-exponent
    uint32_t exponent;
    int64_t offsetSeconds;
  };
  enum class Block { kRead, kEnd, kError };

  bool ReadBytes(void* buffer, size_t length, bool endAllowed);
  Block ReadBlock();
  bool StartSection(uint32_t totalLength);
  bool AddInterface();
  bool Fail(std::string text);
  uint32_t U32(const unsigned char* p) const;
  uint16_t U16(const unsigned char* p) const;
  // False with Error() set for a damaged block; `inRange` false for a time outside the 32-bit seconds. An
  // undated packet (a simple block) takes the time of the packet before it.
  bool ToPacket(uint32_t interface, uint64_t stamp, uint32_t stored, uint32_t wire, const unsigned char* data,
                bool dated, Packet& packet, bool& inRange);

  CIOWrap* m_stream = nullptr;
  std::string m_consumed;
  size_t m_replayed = 0;
  bool m_swapped = false;
  uint32_t m_maxRecord = 262144;
  uint32_t m_type = 0;
  std::vector<unsigned char> m_body;  // the current block without its type, lengths and trailer
  std::vector<Interface> m_interfaces;
  std::string m_error;
  bool m_cutShort = false;
  int64_t m_lastSeconds = 0;  // the time of the last packet handed out
  int64_t m_lastMicroseconds = 0;
  uint64_t m_outOfRange = 0;
  long double m_firstOutOfRange = 0;
};

}  // namespace veltor::packetpipe
