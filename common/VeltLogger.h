#pragma once
// The process logger: coloured, time-stamped lines appended to one file (or standard error), filtered by
// priority and serialised across threads. Each program has exactly one, the global SURGELOG.

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace VeltLogger {

// The numeric value is the filter key: a message of priority p is written when p <= level.
enum PRIORITY_T {
  EMERG = 0,
  FATAL = 1,
  ALERT = 2,
  CRIT = 3,
  ERROR = 4,
  WARN = 5,
  NOTICE = 6,
  INFO = 7,
  DEBUG = 8,
  NOTSET = 9,
};

// Target chosen by the typed constructor.
enum LOGGER_TYPE_T {
  LOGGER_TEMPFILE = 0,  // a new file from "/tmp/Velt.log.XXXXXX"
  LOGGER_DEVNULL = 1,   // "/dev/null"
  LOGGER_STDERR = 2,    // the process's standard error
};

// Five-character label of a priority; "ILLEG" for anything outside 0..9.
const char* GetPriorityString(int priority);

// True when `line` (without its line end) has the form of a logger line, coloured or not: a local time, "."
// and six digits of microseconds, a blank, a priority label and a blank. A program that reads another's
// standard error tells its log lines from its own messages by it.
bool IsLogLine(std::string_view line);

// Base of line sinks.
class CVeltWriter {
 public:
  virtual ~CVeltWriter() = default;
  // Writes one line holding `text` at `priority`; false when nothing was written.
  virtual bool Flush(PRIORITY_T priority, const char* text) = 0;
};

class CVeltStream;

class CVeltLogger : public CVeltWriter {
 public:
  CVeltLogger();                         // no file, level DEBUG
  explicit CVeltLogger(LOGGER_TYPE_T type);  // level DEBUG; LOGGER_STDERR as OpenStandardError
  explicit CVeltLogger(const char* path);    // level WARN, then Open(path)
  ~CVeltLogger() override;
  CVeltLogger(const CVeltLogger&) = delete;
  CVeltLogger& operator=(const CVeltLogger&) = delete;

  // Closes any open file, then opens `path` for appending. The name becomes `path` even when the open
  // fails; later lines are dropped until an open succeeds. Thread-safe.
  bool Open(const char* path);
  // Closes any open file, then writes to the process's own standard error stream, so that log lines and the
  // program's other writes there share one file offset (a second open of /dev/stderr has its own, and each
  // then overwrites the other's text in a file). Lines are coloured only when standard error is a terminal.
  // The name becomes empty. Thread-safe.
  void OpenStandardError();
  // Closes the file and deletes it when it is an empty regular file; the name becomes "closed". Standard
  // error is left open. Thread-safe.
  void Close();
  // Threshold for later calls; read without a lock.
  void SetPriorityLevel(PRIORITY_T level) { m_level = level; }
  int GetPriorityLevel() const { return m_level; }
  std::string GetFilename() const;

  // One line with the text unchanged (no length limit, no level filter).
  bool Flush(PRIORITY_T priority, const char* text) override;
  // printf-style message cut at 511 characters, no level filter.
  bool IntLog(PRIORITY_T priority, const char* format, va_list args);

  // printf-style calls; each returns before formatting when its priority is above the level.
  void emerg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void alert(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void crit(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool Enabled(PRIORITY_T priority) const { return static_cast<int>(priority) <= m_level; }

  // Opens a stream statement on the heap; the caller deletes it, which writes the line. A statement whose
  // priority is above the level is disabled and never builds a buffer. See VELTLOG below.
  CVeltStream& operator<<(PRIORITY_T priority);

 private:
  bool WriteLine(PRIORITY_T priority, const char* text);
  // Closes the file unless it is standard error; under m_mutex.
  void CloseFileLocked();

  mutable std::mutex m_mutex;
  FILE* m_file = nullptr;
  std::string m_name;
  int m_level = DEBUG;
  // Files keep the coloured line form; standard error has it only on a terminal.
  bool m_colour = true;
};

class CVeltStream {
 public:
  CVeltStream(CVeltWriter* writer, PRIORITY_T priority) : m_writer(writer), m_priority(priority) {}
  ~CVeltStream();
  CVeltStream(const CVeltStream&) = delete;
  CVeltStream& operator=(const CVeltStream&) = delete;

  template <typename T>
  CVeltStream& operator<<(const T& value) {
    if (m_writer == nullptr) return *this;
    if (!m_buffer) m_buffer = std::make_unique<std::ostringstream>();
    *m_buffer << value;
    return *this;
  }

 private:
  std::unique_ptr<std::ostringstream> m_buffer;
  CVeltWriter* m_writer;
  PRIORITY_T m_priority;
};

// Owns a statement to the end of the full expression, so `VELTLOG(INFO) << "[TAG] " << n;` writes one line.
using StreamGuard = std::unique_ptr<CVeltStream>;

}  // namespace VeltLogger

// The process logger (defined once, in SurgeLog.cc).
extern VeltLogger::CVeltLogger SURGELOG;

#define VELTLOG(priority) (*::VeltLogger::StreamGuard(&(SURGELOG << (::VeltLogger::priority))))
