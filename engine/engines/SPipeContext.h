#pragma once
// The slab context of a meter pipe: the records of one slab in arrival order, the slicing state the input
// stage keeps between slabs, and the back-end engine the execution and flush stages work on. It travels
// through the four stages on the pipe's one worker thread; the idle flag hands it from the janitor back to
// the input stage.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engines/MeterBackend.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/pipeline/PipelineContextBase.h"

namespace veltor::meterpipe {

class CEndOfRun;

struct SSliceTime {
  int64_t sec = 0;
  int64_t usec = 0;
};

class CSPipeContext : public CPipelineContextBase {
 public:
  // Maps the statistics file "%s/run/meterpipe_%s" of "ZYDASurgeConfig/App/DBRoot" (made when missing; a
  // missing key throws the configuration reader's error) and builds the back end `id` through `backends`.
  CSPipeContext(const std::string& configFile, uint32_t sliceLength, const std::string& id, CPMSQueue* feedback,
                const MeterBackendFactory& backends);
  ~CSPipeContext() override = default;
  CSPipeContext(const CSPipeContext&) = delete;
  CSPipeContext& operator=(const CSPipeContext&) = delete;

  // One line on standard output: id, address, records, idle and flush flags.
  void Dump() const;

  IMeterBackend& Backend() { return *m_backend; }

  bool idle = true;
  std::vector<PMS_BASE*> records;  // owns nothing; the janitor frees the records
  uint32_t sliceLength;
  SSliceTime sliceStart;
  bool sliceOpen = false;  // sliceStart holds a slice (0 is the slice of 1970's first minute)
  SSliceTime flushTime;  // the end of the slice the flush closes
  // What falls due by this time goes with the flush: its own time, or, when the input's next record opens a
  // slice whole slices later (a gap), the start of that slice.
  SSliceTime dueTime;
  SSliceTime highest;
  bool flushRequired = false;
  bool shutdownFlush = false;
  bool lastFlush = false;               // the last flush of the input, reported to endOfRun
  bool inputEnded = false;              // past that flush: only the feedback of the back end's flushes comes
  bool tookRecord = false;              // a record with a time or data came: only then is there a flush
  CEndOfRun* endOfRun = nullptr;  // the engine's, when the run ends in two steps
  PMS_BASE* held = nullptr;  // the record that opened a new slice, first of the next slab
  int32_t id;

 private:
  std::unique_ptr<IMeterBackend> m_backend;
};

}  // namespace veltor::meterpipe
