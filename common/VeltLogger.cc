#include "common/VeltLogger.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

namespace VeltLogger {
namespace {

constexpr const char* kLabels[] = {"EMERG", "FATAL", "ALERT", "CRIT ", "ERROR", "WARN ",
                                   "NOTIC", "INFO ", "DEBUG", "NOTSE", "ILLEG"};
constexpr const char* kColours[] = {"\x1b[1;31m", "\x1b[1;31m", "\x1b[31m", "\x1b[31m", "\x1b[31m",
                                    "\x1b[35m",   "\x1b[34m",   "\x1b[34m", "\x1b[32m", "\x1b[32m"};
constexpr const char* kReset = "\x1b[m";

}  // namespace

const char* GetPriorityString(int priority) {
  if (priority < 0 || priority > 10) return kLabels[10];
  return kLabels[priority];
}

bool IsLogLine(std::string_view line) {
  if (line.size() > 1 && line[0] == '\x1b' && line[1] == '[') {
    const size_t end = line.find('m');
    if (end == std::string_view::npos) return false;
    line.remove_prefix(end + 1);
  }
  // The time's own text depends on the locale; what follows it does not.
  for (size_t dot = line.find('.'); dot != std::string_view::npos; dot = line.find('.', dot + 1)) {
    if (dot == 0 || line.size() < dot + 7 + 1 + 5 + 1) return false;
    bool digits = true;
    for (size_t i = dot + 1; i <= dot + 6; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
    if (!digits || line[dot + 7] != ' ' || line[dot + 13] != ' ') continue;
    for (const char* label : kLabels)
      if (line.compare(dot + 8, 5, label) == 0) return true;
  }
  return false;
}

CVeltLogger::CVeltLogger() = default;

CVeltLogger::CVeltLogger(LOGGER_TYPE_T type) {
  switch (type) {
    case LOGGER_TEMPFILE: {
      char templ[] = "/tmp/Velt.log.XXXXXX";
      int fd = mkstemp(templ);
      if (fd > 0) {
        close(fd);
        Open(templ);
      }
      break;
    }
    case LOGGER_DEVNULL:
      Open("/dev/null");
      break;
    case LOGGER_STDERR:
      OpenStandardError();
      break;
  }
}

CVeltLogger::CVeltLogger(const char* path) : m_level(WARN) { Open(path); }

CVeltLogger::~CVeltLogger() {
  // Process exit: no lock, and an empty file is kept.
  if (m_file != nullptr && m_file != stderr) {
    fclose(m_file);
    m_file = nullptr;
    m_name = "(closed)";
  }
}

void CVeltLogger::CloseFileLocked() {
  if (m_file != nullptr && m_file != stderr) fclose(m_file);
  m_file = nullptr;
}

bool CVeltLogger::Open(const char* path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file != nullptr) {
    CloseFileLocked();
    m_name = "(closed)";
  }
  if (path == nullptr) return false;
  m_file = fopen(path, "a");
  m_name = path;
  m_colour = true;
  return m_file != nullptr;
}

void CVeltLogger::OpenStandardError() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseFileLocked();
  m_file = stderr;
  m_name.clear();
  m_colour = isatty(fileno(stderr)) == 1;
}

void CVeltLogger::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file == nullptr) return;
  CloseFileLocked();
  // Standard error has no name, so it is never deleted.
  struct stat st;
  if (!m_name.empty() && stat(m_name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    unlink(m_name.c_str());
  m_name = "closed";
}

std::string CVeltLogger::GetFilename() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_name;
}

bool CVeltLogger::WriteLine(PRIORITY_T priority, const char* text) {
  // Time and labels are formatted before the lock so that writers wait only for the write itself.
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t secs = now.tv_sec;
  localtime_r(&secs, &local);
  char stamp[128];
  if (strftime(stamp, sizeof stamp, "%c", &local) == 0) stamp[0] = '\0';
  int p = static_cast<int>(priority);
  const bool known = p >= 0 && p <= 9;

  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file == nullptr) return false;
  const char* colour = known && m_colour ? kColours[p] : "";
  const char* reset = known && m_colour ? kReset : "";
  fprintf(m_file, "%s%s.%06d %s %s%s\n", colour, stamp, static_cast<int>(now.tv_usec), GetPriorityString(p),
          text != nullptr ? text : "", reset);
  fflush(m_file);
  return true;
}

bool CVeltLogger::Flush(PRIORITY_T priority, const char* text) { return WriteLine(priority, text); }

bool CVeltLogger::IntLog(PRIORITY_T priority, const char* format, va_list args) {
  char message[512];
  vsnprintf(message, sizeof message, format, args);
  return WriteLine(priority, message);
}

#define VELT_PRINTF_CALL(name, prio)             \
  void CVeltLogger::name(const char* format, ...) { \
    if (m_level < prio) return;                  \
    va_list args;                                \
    va_start(args, format);                      \
    IntLog(prio, format, args);                  \
    va_end(args);                                \
  }
VELT_PRINTF_CALL(emerg, EMERG)
VELT_PRINTF_CALL(fatal, FATAL)
VELT_PRINTF_CALL(alert, ALERT)
VELT_PRINTF_CALL(crit, CRIT)
VELT_PRINTF_CALL(error, ERROR)
VELT_PRINTF_CALL(warn, WARN)
VELT_PRINTF_CALL(notice, NOTICE)
VELT_PRINTF_CALL(info, INFO)
VELT_PRINTF_CALL(debug, DEBUG)
#undef VELT_PRINTF_CALL

CVeltStream& CVeltLogger::operator<<(PRIORITY_T priority) {
  return *new CVeltStream(Enabled(priority) ? this : nullptr, priority);
}

CVeltStream::~CVeltStream() {
  if (m_writer == nullptr) return;
  if (m_buffer) {
    const std::string text = m_buffer->str();
    m_writer->Flush(m_priority, text.c_str());
  } else {
    m_writer->Flush(m_priority, "");
  }
}

}  // namespace VeltLogger
