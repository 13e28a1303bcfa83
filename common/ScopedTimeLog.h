#pragma once
// Times a block and writes one line to the process logger when the block is left in any way:
// the label, " in ", the elapsed time ("%02dh %02dm %02ds %06du") and an optional note.

#include <string>

#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"

class CScopedTimeLog {
 public:
  explicit CScopedTimeLog(const std::string& label);
  // Label: the name padded with blanks to 16 characters, one blank, the formatted text cut to 62 characters.
  CScopedTimeLog(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // As above, after "[<number>] ".
  CScopedTimeLog(int number, const char* name, const char* format, ...) __attribute__((format(printf, 4, 5)));
  ~CScopedTimeLog();
  CScopedTimeLog(const CScopedTimeLog&) = delete;
  CScopedTimeLog& operator=(const CScopedTimeLog&) = delete;

  // Replaces the note with the formatted text, cut to 254 characters.
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  CVeltTime Elapsed() const;
  long ElapsedMicros() const;
  CVeltTimeWindow Window() const;

  std::string label;
  CVeltTime start;
  int priority;  // a VeltLogger::PRIORITY_T; DEBUG after construction, callers assign it directly
  std::string note;
};
