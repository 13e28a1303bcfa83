/*
 * Sets, widens, narrows and prints a window between two stamps. Texts are parsed into the two ends
 * and then checked for order, while the other operations adjust each end by itself. Arithmetic on
 * seconds is done in 64 bits and then brought back, clamped where an end is stored and wrapped
 * where a length is printed.
 */
#include "common/VeltTimeWindow.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <stdexcept>

namespace {

// Two's-complement 32-bit arithmetic: extreme or reversed windows wrap instead of overflowing.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The seconds' range, 1970 to 2106: a value beyond it stands for its end.
uint32_t ClampSeconds(int64_t v) {
  // Clamping comes before narrowing: 2^32 becomes 4294967295, where a bare cast would give 0.
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// Base-10 seconds as strtoll reads them, clamped to the seconds' range; false when no digit was read.
bool ReadSeconds(const char* text, uint32_t& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  // An unmoved end pointer tells a missing number from a real "0". Characters after the digits are
  // ignored, and strtoll saturates on overflow, so huge values still clamp correctly.
  if (end == text) return false;
  out = ClampSeconds(value);
  return true;
}

}  // namespace

void CVeltTimeWindow::SetNow() {
  from.SetNow();
  // One clock reading serves both ends; a second could differ.
  to = from;
}

void CVeltTimeWindow::FromString(const char* fromText, const char* toText) {
  if (!ReadSeconds(fromText, from.tv_sec)) throw std::invalid_argument("Invalid FROM timestamp seconds");
  if (!ReadSeconds(toText, to.tv_sec)) throw std::invalid_argument("Invalid TO  timestamp seconds");
  if (to.tv_sec < from.tv_sec) throw std::invalid_argument("TO  timestamp earlier than FROM timestamp ");
}

void CVeltTimeWindow::FromDDMMYYYY(const char* fromText, const char* toText) {
  const bool fromOk = from.FromDDMMYYHHMM(fromText);
  // Parsed whatever the first text gave, so when this throws, an end that did parse has already
  // been replaced.
  const bool toOk = to.FromDDMMYYHHMM(toText);
  if (!fromOk || !toOk) {
    throw std::invalid_argument(std::string("Timestamps not in DD-MM-YYYY-HH:MM or DD-MM-YYYY format \nFrom = [") +
                                (fromText ? fromText : "") + "]\nTo   = [" + (toText ? toText : "") + "]");
  }
  if (to < from) throw std::invalid_argument("TO  timestamp earlier than FROM timestamp ");
}

void CVeltTimeWindow::SpanDayOfInstant() {
  // 86399 is a day less one second because the end is included: 00:00:00 runs to 23:59:59.
  if (from == to) to = CVeltTime(ClampSeconds(static_cast<int64_t>(from.tv_sec) + 86399), from.tv_usec);
}

void CVeltTimeWindow::Update(const CVeltTime& t) {
  // Without this case the zero start would remain the minimum for good.
  if (IsEmpty()) {
    from = to = t;
    return;
  }
  if (t < from) from = t;
  // Not an else branch: in a reversed window one stamp can move both ends.
  if (to < t) to = t;
}

void CVeltTimeWindow::Merge(const CVeltTimeWindow& w) {
  if (w.from < from) from = w.from;
  if (to < w.to) to = w.to;
}

void CVeltTimeWindow::MergeUp(const CVeltTimeWindow& w) {
  // Only the start is special; the end is compared even when the window is empty.
  if (IsEmpty() || w.from < from) from = w.from;
  if (to < w.to) to = w.to;
}

// A negative count narrows the window and can reverse it.
void CVeltTimeWindow::Expand(int seconds) {
  // Widening stops at the ends of the 32-bit seconds: a wrapped end would turn the window inside out.
  from.tv_sec = ClampSeconds(static_cast<int64_t>(from.tv_sec) - seconds);
  to.tv_sec = ClampSeconds(static_cast<int64_t>(to.tv_sec) + seconds);
}

CVeltTimeWindow CVeltTimeWindow::Clip(const CVeltTimeWindow& w) {
  if (from < w.from) from = w.from;
  if (w.to < to) to = w.to;
  return *this;
}

std::string CVeltTimeWindow::to_s() const {
  int32_t d = Wrap(static_cast<int64_t>(to.tv_usec) - from.tv_usec);
  int32_t s = Wrap(static_cast<int64_t>(to.tv_sec) - from.tv_sec);
  // Borrows a second: 10.900000 to 12.100000 gives 2 s and -800000, then 1 s and 200000.
  if (d < 0) {
    s = Wrap(static_cast<int64_t>(s) - 1);
    d = Wrap(static_cast<int64_t>(d) + 1000000);
  }
  char buf[128];
  snprintf(buf, sizeof buf, "%02dh %02dm %02ds %06du", s / 3600, (s % 3600) / 60, s % 60, d);
  return buf;
}

std::string CVeltTimeWindow::to_query_between() const {
  char buf[64];
  snprintf(buf, sizeof buf, " BETWEEN %u AND %u ", from.tv_sec, to.tv_sec);
  return buf;
}
