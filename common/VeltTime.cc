/*
 * Converts instants between 32-bit seconds and local-time text, and formats elapsed times.
 * Formatting breaks the seconds down through LocalTm and hands the fields to asctime_r or
 * strftime. Parsing runs the other way: the text fills a struct tm, ToSeconds turns it into
 * seconds and checks their range, and only then is the stamp written. The elapsed texts work on
 * plain timevals and share one buffer per object.
 */
#include "common/VeltTime.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

struct tm LocalTm(uint32_t sec) {
  const time_t t = sec;
  struct tm tm;
  // localtime_r fills the caller's struct, so concurrent calls do not overwrite each other's
  // result as they would with localtime's static one.
  localtime_r(&t, &tm);
  return tm;
}

// The C library's asctime layout without its line feed.
std::string AscText(uint32_t sec) {
  const struct tm tm = LocalTm(sec);
  char buf[64];
  if (asctime_r(&tm, buf) == nullptr) return std::string();
  std::string text(buf);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Strftime(uint32_t sec, const char* format) {
  const struct tm tm = LocalTm(sec);
  char buf[256];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified; building the
  // string from n gives an empty text then.
  const size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// mktime of a local wall-clock time. The zone's own rules decide whether daylight saving is in effect, so
// that a text written by the formatters above reads back as the same instant all year round.
bool ToSeconds(struct tm& tm, uint32_t& out) {
  tm.tm_isdst = -1;
  // mktime reports failure as -1, which Representable rejects along with real instants before
  // 1970.
  const time_t t = mktime(&tm);
  if (!CVeltTime::Representable(t)) return false;
  out = static_cast<uint32_t>(t);
  return true;
}

}  // namespace

void CVeltTime::SetNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  tv_sec = static_cast<uint32_t>(tv.tv_sec);
  tv_usec = static_cast<int32_t>(tv.tv_usec);
}

CVeltTime CVeltTime::Now() {
  CVeltTime t;
  t.SetNow();
  return t;
}

long CVeltTime::now_tv_sec() { return Now().tv_sec; }

int CVeltTime::hour_number() const { return LocalTm(tv_sec).tm_hour; }

void CVeltTime::hms(int& hour, int& minute, int& second) const {
  const struct tm tm = LocalTm(tv_sec);
  hour = tm.tm_hour;
  minute = tm.tm_min;
  second = tm.tm_sec;
}

std::string CVeltTime::to_s() const {
  char usec[16];
  // The padding keeps the fraction six digits wide: 42 microseconds give "-000042".
  snprintf(usec, sizeof usec, "-%06d", tv_usec);
  return AscText(tv_sec) + usec;
}

std::string CVeltTime::to_s_zone() const { return AscText(tv_sec) + " " + Strftime(tv_sec, "%Z"); }

std::string CVeltTime::to_s_rfc2822() const { return Strftime(tv_sec, "%a, %d %b %Y %T %z"); }

std::string CVeltTime::to_s_short() const {
  char usec[16];
  snprintf(usec, sizeof usec, "-%06d", tv_usec);
  return Strftime(tv_sec, "%H:%M:%S") + usec;
}

std::string CVeltTime::to_s_vshort() const { return AscText(tv_sec); }

std::string CVeltTime::to_s_vavezodflow() const { return Strftime(tv_sec, "%d-%m-%Y-%H:%M"); }

std::string CVeltTime::to_s_vavezodflow_filename() const { return Strftime(tv_sec, "%d-%m-%Y-%H-%M"); }

std::string CVeltTime::to_s_filename() const { return to_s_vavezodflow_filename(); }

std::string CVeltTime::ddmmyyyy() const { return Strftime(tv_sec, "%d%m%Y"); }

bool CVeltTime::FromDDMMYYHHMM(const char* text) {
  if (text == nullptr) return false;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  int day = 0, month = 0, year = 0, hour = 0, minute = 0;
  if (sscanf(text, "%d-%d-%d-%d:%d", &day, &month, &year, &hour, &minute) < 5) {
    // A text such as "05-03-2024-14" has already put 14 into hour before the minute is found
    // missing; the reset makes it midnight.
    hour = minute = 0;
    if (sscanf(text, "%d-%d-%d", &day, &month, &year) < 3) return false;
  }
  // tm_mon counts from 0, so month 13 is 12 here, passes the check below and becomes January of
  // the next year.
  month -= 1;
  if (year < 100) year += 2000;
  // One month and one day beyond the calendar pass; mktime carries them over.
  if (month > 12 || day > 32) return false;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  uint32_t sec = 0;
  if (!ToSeconds(tm, sec)) return false;
  tv_sec = sec;
  tv_usec = 0;
  return true;
}

bool CVeltTime::Parse_Fmt1(const char* text) {
  if (text == nullptr) return false;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  // Fits "Tue Mar 5 14:07:00 CET 2024". mktime ignores the weekday, so a valid but wrong day name
  // does not change the result.
  if (strptime(text, "%a %b %d %H:%M:%S %Z %Y", &tm) == nullptr) return false;
  uint32_t sec = 0;
  if (!ToSeconds(tm, sec)) return false;
  tv_sec = sec;
  tv_usec = 0;
  return true;
}

const char* TimeUtils::ElapsedText(const timeval& from, const timeval& to) {
  // The microsecond difference may be negative and is added before splitting: 10.900000 to
  // 3672.100000 is 3662000 - 800 = 3661200 ms, printed "01h 01m 01s".
  const int64_t diff = (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 + (to.tv_usec - from.tv_usec) / 1000;
  const uint32_t ms = static_cast<uint32_t>(diff);
  const uint32_t s = ms / 1000;
  snprintf(m_buffer, sizeof m_buffer, "%02dh %02dm %02ds", static_cast<int>(s / 3600),
           static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60));
  // The pointer is to the object's buffer, so the next call of either text method overwrites it.
  return m_buffer;
}

const char* TimeUtils::ElapsedTextUsec(const timeval& from, const timeval& to) {
  const int64_t u = (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
  const int32_t s = static_cast<int32_t>(u / 1000000);
  snprintf(m_buffer, sizeof m_buffer, "%02dh %02dm %02ds %06du", s / 3600, (s % 3600) / 60, s % 60,
           static_cast<int>(u % 1000000));
  return m_buffer;
}
