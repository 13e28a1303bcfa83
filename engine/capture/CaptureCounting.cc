#include "engine/capture/CaptureCounting.h"

#include <cmath>
#include <sstream>

namespace veltor::packetpipe {

const IID kInputFilterCounterGroup = {
    0x0D39F2A7, 0x2627, 0x49D5, {0x9D, 0xCF, 0x70, 0x7E, 0x6F, 0x1C, 0x05, 0x71}};

DropVerdict JudgeDrops(uint64_t drops, uint64_t packets, DropBounds bounds, const std::string& key) {
  DropVerdict v;
  const double p = static_cast<double>(drops) * 100.0 / static_cast<double>(packets);
  if (!std::isfinite(p)) return v;
  switch (bounds) {
    case DropBounds::Exclusive: v.meterPercent = p > 0.0 && p < 100.0; break;
    case DropBounds::Inclusive: v.meterPercent = p >= 0.0 && p <= 100.0; break;
    case DropBounds::Any: v.meterPercent = true; break;
  }
  if (!v.meterPercent) return v;
  v.percent = static_cast<int64_t>(p);
  if (p > 1.0) {
    v.alert = true;
    std::ostringstream text;
    text << "Packet drops " << p << "% at inputfilter (threshold 1%) " << key;
    v.message = text.str();
  }
  return v;
}

}  // namespace veltor::packetpipe
