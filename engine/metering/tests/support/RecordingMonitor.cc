/*
 * Turns the monitor callbacks into lines of text in a log the test owns, written before any answer
 * is worked out. The filter callbacks then return the preset answer, or the base class's own
 * answer when none is set.
 */
#include "engine/metering/tests/support/RecordingMonitor.h"

namespace veltor::test {

namespace {

// The values 3, 0, 7 give "3,0,7"; a count of 0 gives an empty text.
std::string Values(int count, const int64_t* values) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text;
}

}  // namespace

void RecordingMonitor::OnBeginFlush(long seconds) { Note("begin " + std::to_string(seconds)); }

// The line is noted before rewrite runs, so the log shows the values as they came in, while the
// caller sees the changed ones in its own array. Without a preset answer rewrite is not applied.
bool RecordingMonitor::FlushFilter(long time, const char* key, int count, int64_t* values) {
  Note("filter " + std::to_string(time) + " " + key + " " + Values(count, values));
  if (!flushFilter) return ICGMonitor::FlushFilter(time, key, count, values);
  if (rewrite) rewrite(values);
  return *flushFilter;
}

void RecordingMonitor::OnFlush(long time, const char* key, int count, const int64_t* values) {
  Note("flush " + std::to_string(time) + " " + key + " " + Values(count, values));
}

void RecordingMonitor::OnEndFlush() { Note("end"); }

bool RecordingMonitor::OnBeginTopperFlush(long time, int tableMeter) {
  Note("begintop " + std::to_string(time) + " " + std::to_string(tableMeter));
  return beginTopper ? *beginTopper : ICGMonitor::OnBeginTopperFlush(time, tableMeter);
}

bool RecordingMonitor::TopperFlushFilter(const char* key, long value) {
  Note("topfilter " + std::string(key) + " " + std::to_string(value));
  return topperFilter ? *topperFilter : ICGMonitor::TopperFlushFilter(key, value);
}

void RecordingMonitor::OnTopperFlush(const char* key, long value) {
  Note("top " + std::string(key) + " " + std::to_string(value));
}

void RecordingMonitor::OnEndTopperFlush(int tableMeter) { Note("endtop " + std::to_string(tableMeter)); }

}  // namespace veltor::test
