#pragma once
// The system's time stamp: a wall-clock instant of 32-bit seconds and 32-bit microseconds, eight bytes like a
// capture-file packet time, ordered by seconds then microseconds. The seconds are unsigned, as a capture
// file's are: they run from 1970 to 2106, and a stamp from 2038 on (2^31 or more) orders after every earlier
// one. Its texts use the local time zone.

#include <sys/time.h>

#include <compare>
#include <cstdint>
#include <string>

class CVeltTime {
 public:
  CVeltTime() = default;
  CVeltTime(uint32_t sec, int32_t usec) : tv_sec(sec), tv_usec(usec) {}
  // Keeps the low 32 bits of each field.
  explicit CVeltTime(const timeval& tv)
      : tv_sec(static_cast<uint32_t>(tv.tv_sec)), tv_usec(static_cast<int32_t>(tv.tv_usec)) {}

  // True when the seconds can hold the instant: from 1970 to 2106.
  static constexpr bool Representable(int64_t seconds) { return seconds >= 0 && seconds <= UINT32_MAX; }

  void SetNow();
  static CVeltTime Now();
  static long now_tv_sec();  // the unsigned seconds, widened

  // Local broken-down time.
  int hour_number() const;
  void hms(int& hour, int& minute, int& second) const;

  std::string to_s() const;                       // asctime text, "-", "%06d" microseconds
  std::string to_s_zone() const;                  // asctime text, " ", zone abbreviation
  std::string to_s_rfc2822() const;               // "%a, %d %b %Y %T %z"
  std::string to_s_short() const;                 // "%H:%M:%S", "-", "%06d" microseconds
  std::string to_s_vshort() const;                // asctime text
  std::string to_s_vavezodflow() const;           // "%d-%m-%Y-%H:%M", the flow tools' command-line form
  std::string to_s_vavezodflow_filename() const;  // "%d-%m-%Y-%H-%M"
  std::string to_s_filename() const;              // same as to_s_vavezodflow_filename
  std::string ddmmyyyy() const;                   // "%d%m%Y"

  // Local wall-clock "D-M-Y-H:M" or "D-M-Y" (years below 100 count from 2000). Month 13 and day 32 pass and
  // are normalised; an instant the seconds cannot hold (before 1970, after 2106) fails. On success the
  // microseconds become 0; on failure false and the value is unchanged.
  bool FromDDMMYYHHMM(const char* text);
  // strptime "%a %b %d %H:%M:%S %Z %Y" read as local time (the zone word is skipped); as above on failure.
  bool Parse_Fmt1(const char* text);

  friend bool operator==(const CVeltTime&, const CVeltTime&) = default;
  friend std::strong_ordering operator<=>(const CVeltTime& a, const CVeltTime& b) {
    if (auto c = a.tv_sec <=> b.tv_sec; c != 0) return c;
    return a.tv_usec <=> b.tv_usec;
  }

  uint32_t tv_sec = 0;
  int32_t tv_usec = 0;
};
static_assert(sizeof(CVeltTime) == 8, "CVeltTime is carried in records as eight bytes");

// Elapsed-time texts between two system time values, written into the object's own buffer.
class TimeUtils {
 public:
  virtual ~TimeUtils() = default;
  // "%02dh %02dm %02ds" of the whole seconds of the elapsed milliseconds (kept in 32 unsigned bits).
  const char* ElapsedText(const timeval& from, const timeval& to);
  // "%02dh %02dm %02ds %06du" of the elapsed microseconds.
  const char* ElapsedTextUsec(const timeval& from, const timeval& to);

 private:
  char m_buffer[256] = {};
};
