#pragma once
// An interval of two time stamps, both ends included. A window whose start is all zero counts as empty for
// Update and MergeUp; elsewhere it is a window that starts in 1970. Nothing keeps from <= to: a reversed
// window is worked on as it stands.

#include <sys/time.h>

#include <string>

#include "common/VeltTime.h"

class CVeltTimeWindow {
 public:
  CVeltTimeWindow() = default;
  CVeltTimeWindow(const CVeltTime& f, const CVeltTime& t) : from(f), to(t) {}
  // Low 32 bits of each field.
  CVeltTimeWindow(const timeval& f, const timeval& t) : from(f), to(t) {}
  // Low 32 bits of each.
  CVeltTimeWindow(long fromSec, long toSec)
      : from(static_cast<uint32_t>(fromSec), 0), to(static_cast<uint32_t>(toSec), 0) {}

  void Reset() { *this = CVeltTimeWindow(); }
  void SetNow();

  // Decimal seconds into from and to (microseconds untouched), clamped to 0 .. 2^32 - 1. Throws
  // std::invalid_argument; the window is written as parsing goes, so a failed call may leave it partly
  // changed.
  void FromString(const char* fromText, const char* toText);
  // Each text through CVeltTime::FromDDMMYYHHMM. Throws std::invalid_argument.
  void FromDDMMYYYY(const char* fromText, const char* toText);
  // A window of one instant (a date given for both ends) becomes the day that begins with it, ending at
  // 2106's last second at most; any other window stays as it is.
  void SpanDayOfInstant();

  // Strict: windows that only touch do not overlap.
  bool Overlaps(const CVeltTimeWindow& w) const { return w.from < to && from < w.to; }
  // Both hold a second in common, ends included, microseconds aside: how a window of whole seconds asked for
  // finds what happened in them, the instant of its last second's end included.
  bool SharesSecond(const CVeltTimeWindow& w) const {
    return from.tv_sec <= w.to.tv_sec && w.from.tv_sec <= to.tv_sec;
  }
  bool Contains(const CVeltTime& t) const { return from <= t && t <= to; }
  bool Contains(const CVeltTimeWindow& w) const { return Contains(w.from) && Contains(w.to); }
  // The whole window lies before t.
  bool Earlier(const CVeltTime& t) const { return from < t && to < t; }

  void Update(const CVeltTime& t);
  void UpdateNow() { Update(CVeltTime::Now()); }
  // The smallest window covering both; a zero start is an ordinary value here.
  void Merge(const CVeltTimeWindow& w);
  // As Merge, except that an empty window takes w's start.
  void MergeUp(const CVeltTimeWindow& w);
  // Widens both ends, stopping at the limits of the 32-bit seconds (1970 and 2106).
  void Expand(int seconds);
  // Narrows to w and returns the result; windows that do not overlap give a reversed window.
  CVeltTimeWindow Clip(const CVeltTimeWindow& w);

  long DiffSecs() const { return static_cast<long>(to.tv_sec) - from.tv_sec; }
  // The window's length, "%02dh %02dm %02ds %06du".
  std::string to_s() const;
  // " BETWEEN <from seconds> AND <to seconds> ".
  std::string to_query_between() const;

  bool IsEmpty() const { return from.tv_sec == 0 && from.tv_usec == 0; }

  CVeltTime from;
  CVeltTime to;
};
