/*
 * Takes a start time once the label is built and, on destruction, logs the label with the time
 * passed since then. The public label, priority and note are looked at when the block ends, so a
 * caller may change them until then.
 */
#include "common/ScopedTimeLog.h"

#include <cstdarg>
#include <cstdio>

#include "common/VeltLogger.h"

namespace {

std::string NameAndText(const char* name, const char* format, va_list args) {
  char text[63];
  vsnprintf(text, sizeof text, format, args);
  std::string label = name != nullptr ? name : "";
  // A name of 4 characters gets 12 blanks; one longer than 16 is kept whole.
  if (label.size() < 16) label.append(16 - label.size(), ' ');
  return label + " " + text;
}

}  // namespace

CScopedTimeLog::CScopedTimeLog(const std::string& l) : label(l), priority(VeltLogger::DEBUG) { start.SetNow(); }

CScopedTimeLog::CScopedTimeLog(const char* name, const char* format, ...) : priority(VeltLogger::DEBUG) {
  va_list args;
  va_start(args, format);
  label = NameAndText(name, format, args);
  va_end(args);
  // Taken last, so that formatting the label is not counted.
  start.SetNow();
}

CScopedTimeLog::CScopedTimeLog(int number, const char* name, const char* format, ...)
    : priority(VeltLogger::DEBUG) {
  va_list args;
  va_start(args, format);
  char prefix[24];
  snprintf(prefix, sizeof prefix, "[%d] ", number);
  label = prefix;
  label += NameAndText(name, format, args);
  va_end(args);
  start.SetNow();
}

CScopedTimeLog::~CScopedTimeLog() {
  const auto level = static_cast<VeltLogger::PRIORITY_T>(priority);
  // The line is built only when the logger would write it.
  if (!SURGELOG.Enabled(level)) return;
  VeltLogger::StreamGuard line(&(SURGELOG << level));
  *line << label << " in " << Window().to_s() << note;
}

void CScopedTimeLog::Note(const char* format, ...) {
  char text[255];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The destructor writes it straight after the time, so the text has to bring its own leading
  // blank.
  note = text;
}

CVeltTime CScopedTimeLog::Elapsed() const {
  const CVeltTime now = CVeltTime::Now();
  CVeltTime d(now.tv_sec - start.tv_sec, now.tv_usec - start.tv_usec);
  // Borrows a second when the microseconds go negative: 10 s 900000 us to 12 s 100000 us gives 2
  // and -800000, which becomes 1 and 200000.
  if (d.tv_usec < 0) {
    d.tv_sec -= 1;
    d.tv_usec += 1000000;
  }
  return d;
}

long CScopedTimeLog::ElapsedMicros() const {
  const CVeltTime now = CVeltTime::Now();
  return (static_cast<long>(now.tv_sec) - start.tv_sec) * 1000000L + (now.tv_usec - start.tv_usec);
}

CVeltTimeWindow CScopedTimeLog::Window() const { return CVeltTimeWindow(start, CVeltTime::Now()); }
