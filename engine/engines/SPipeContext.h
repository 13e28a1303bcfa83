#pragma once
// The slab context of a meter pipe: the records of one slab in arrival order, the slicing state the input
// stage keeps between slabs, and the back-end engine the execution and flush stages work on. It travels
// through the four stages on the pipe's one worker thread; the idle flag hands it from the janitor back to
// the input stage.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engines/MeterBackend.h"
#include "engine/messaging/PMSRecords.h"

namespace veltor::meterpipe {

struct SSliceTime {
  int64_t sec = 0;
  int64_t usec = 0;
};

class CSPipeContext {
 public:
  // Builds the back end `id` through `backends`, and names the statistics file "%s/run/meterpipe_%s" of
  // "ZYDASurgeConfig/App/DBRoot" (a missing key throws the configuration reader's error).
  CSPipeContext(const std::string& configFile, uint32_t sliceLength, const std::string& id, CPMSQueue* feedback,
                const MeterBackendFactory& backends);
  virtual ~CSPipeContext() = default;
  CSPipeContext(const CSPipeContext&) = delete;
  CSPipeContext& operator=(const CSPipeContext&) = delete;

  // The page of 64-bit counters of stage `name`, labelled on first use; it lives as long as the context.
  uint64_t* GetFilterStats(const char* name, const std::vector<const char*>& labels);
  // One line on standard output: id, address, records, idle and flush flags.
  void Dump() const;

  IMeterBackend& Backend() { return *m_backend; }
  const std::string& StatsPath() const { return m_statsPath; }

  bool idle = true;
  std::vector<PMS_BASE*> records;  // owns nothing; the janitor frees the records
  uint32_t sliceLength;
  SSliceTime sliceStart;
  SSliceTime flushTime;
  SSliceTime highest;
  bool flushRequired = false;
  bool shutdownFlush = false;
  PMS_BASE* held = nullptr;  // the record that opened a new slice, first of the next slab
  int32_t id;

 private:
  std::string m_statsPath;
  std::unique_ptr<IMeterBackend> m_backend;
  std::map<std::string, std::vector<uint64_t>> m_pages;
};

}  // namespace veltor::meterpipe
