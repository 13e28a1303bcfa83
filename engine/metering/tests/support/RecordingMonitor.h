#pragma once
// A counter-group monitor for the flusher tests: it records every notification as a line of text and
// answers its filters as told. Left without answers it behaves as a script without those callbacks.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/metering/CGMonitors.h"

namespace veltor::test {

class RecordingMonitor : public ICGMonitor {
 public:
  explicit RecordingMonitor(std::vector<std::string>* log, std::string name) : m_log(log), m_name(std::move(name)) {}

  std::optional<bool> flushFilter;        // answer of FlushFilter; unset: no such callback
  std::function<void(int64_t*)> rewrite;  // applied to the values in FlushFilter when set
  std::optional<bool> beginTopper;
  std::optional<bool> topperFilter;

  void OnBeginFlush(long seconds) override;
  bool FlushFilter(long time, const char* key, int count, int64_t* values) override;
  void OnFlush(long time, const char* key, int count, const int64_t* values) override;
  void OnEndFlush() override;
  bool OnBeginTopperFlush(long time, int tableMeter) override;
  bool TopperFlushFilter(const char* key, long value) override;
  void OnTopperFlush(const char* key, long value) override;
  void OnEndTopperFlush(int tableMeter) override;

 private:
  void Note(const std::string& line) { m_log->push_back(m_name + ":" + line); }
  std::vector<std::string>* m_log;
  std::string m_name;
};

}  // namespace veltor::test
