#pragma once
// The arithmetic the capture heads share: kernel time stamps to the datagram's microseconds, the wire-length
// buckets of the statistics pages, and the verdict of the packet-drop monitor on one statistics reading.

#include <cstdint>
#include <string>

#include "sdk/KovaIID.h"

namespace veltor::packetpipe {

// Nanoseconds to microseconds by a shift (a division by 1024): fast, stays below 1,000,000, reads up to
// about 2.3 % low.
constexpr uint32_t KernelMicroseconds(uint32_t nanoseconds) { return nanoseconds >> 10; }

// Index of the length bucket: 0 "len-0-128", 1 "len-129-512", 2 "len-513-1024", 3 "len-1025-1514" (1515
// included), 4 "len-1515-plus".
constexpr int LengthBucket(uint32_t wireLength) {
  return wireLength <= 128 ? 0 : wireLength <= 512 ? 1 : wireLength <= 1024 ? 2 : wireLength <= 1515 ? 3 : 4;
}

// The counter group the drop monitor meters: meter 9 drops, 10 packets, 11 the drop percentage.
extern const IID kInputFilterCounterGroup;  // {0D39F2A7-2627-49D5-9DCF-707E6F1C0571}
constexpr int kMeterDrops = 9;
constexpr int kMeterPackets = 10;
constexpr int kMeterDropPercent = 11;

// Which drop percentages are metered: the PF_PACKET head takes 0 < p < 100, the AF_PACKET head 0 <= p <= 100,
// the libpcap head every p (its packet gauge is never 0 there).
enum class DropBounds { Exclusive, Inclusive, Any };

struct DropVerdict {
  bool meterPercent = false;
  int64_t percent = 0;       // p truncated, when metered
  bool alert = false;        // p above 1 %: a "PKTDROP" record
  std::string message;       // the alert's text
};

DropVerdict JudgeDrops(uint64_t drops, uint64_t packets, DropBounds bounds, const std::string& key);

// A ring frame after the shared first steps of its accounting: the time stamp, the FCS allowance and the
// ERSPAN decapsulation.
struct PreparedFrame {
  const uint8_t* data;
  uint32_t captureLength;
  uint32_t wireLength;
  uint32_t seconds;
  uint32_t microseconds;
  uint32_t flags;  // datagram capture flags: kPoolCell, and kFcsAllowance with the allowance
};
PreparedFrame PrepareFrame(const uint8_t* data, uint32_t captureLength, uint32_t wireLength, uint32_t seconds,
                           uint32_t nanoseconds, bool addFcs, bool erspan);

// The dump of a head's first packet to a terminal: `line`, then the hex dump of up to 96 bytes. Nothing
// without a terminal on standard output.
void FirstPacketDump(const char* line, const uint8_t* data, uint32_t captureLength);

}  // namespace veltor::packetpipe
