/*
 * Judges packet-drop readings, prepares ring frames for accounting and dumps a first packet to the
 * terminal; none of it keeps state between calls.
 */
#include "engine/capture/CaptureCounting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "common/TextUtils.h"
#include "engine/capture/Decapsulation.h"

namespace veltor::packetpipe {

const IID kInputFilterCounterGroup = {
    0x0D39F2A7, 0x2627, 0x49D5, {0x9D, 0xCF, 0x70, 0x7E, 0x6F, 0x1C, 0x05, 0x71}};

DropVerdict JudgeDrops(uint64_t drops, uint64_t packets, DropBounds bounds, const std::string& key) {
  DropVerdict v;
  const double p = static_cast<double>(drops) * 100.0 / static_cast<double>(packets);
  // With no packets the division gives infinity or NaN, and the verdict stays empty.
  if (!std::isfinite(p)) return v;
  switch (bounds) {
    case DropBounds::Exclusive: v.meterPercent = p > 0.0 && p < 100.0; break;
    case DropBounds::Inclusive: v.meterPercent = p >= 0.0 && p <= 100.0; break;
    case DropBounds::Any: v.meterPercent = true; break;
  }
  if (!v.meterPercent) return v;
  v.percent = static_cast<int64_t>(p);
  // Tests the untruncated value: 3 drops in 200 packets are 1.5 %, metered as 1 and alerted. A
  // percentage outside the bounds has already returned, so it raises no alert.
  if (p > 1.0) {
    v.alert = true;
    std::ostringstream text;
    text << "Packet drops " << p << "% at inputfilter (threshold 1%) " << key;
    v.message = text.str();
  }
  return v;
}

PreparedFrame PrepareFrame(const uint8_t* data, uint32_t captureLength, uint32_t wireLength, uint32_t seconds,
                           uint32_t nanoseconds, bool addFcs, bool erspan) {
  constexpr uint32_t kPoolCell = 0x40000000, kFcsAllowance = 0x01000000;
  PreparedFrame f{data, captureLength, wireLength, seconds, KernelMicroseconds(nanoseconds), kPoolCell};
  if (addFcs) {
    f.wireLength += 4;
    f.flags |= kFcsAllowance;
  }
  if (erspan) {
    const uint32_t skip = ErspanInnerOffset(data, captureLength);
    // The offset must not exceed the captured length, which is reduced unclamped. The wire length
    // is clamped so that it cannot wrap below zero.
    f.data += skip;
    f.captureLength -= skip;
    f.wireLength -= std::min(skip, f.wireLength);
  }
  return f;
}

void FirstPacketDump(const char* line, const uint8_t* data, uint32_t captureLength) {
  if (!MiscUtils::HasTTY()) return;
  fputs(line, stdout);
  fflush(stdout);
  HexDump(data, std::min<uint32_t>(captureLength, 96));
}

}  // namespace veltor::packetpipe
