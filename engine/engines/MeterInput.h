#pragma once
// The input stage of a meter pipe: takes the back end's pipeline records from its analysis queue, packs
// them into slabs of at most 100 and cuts time into flush slices of the configured length d, aligned to
// multiples of d. A record of a later slice ends the slab with a flush request and becomes the first record
// of the next slab, so that each slice's flush runs after its last record and before the next slice's
// first; the flush is stamped with the end of the slice it closes, and what falls due before the next
// record's slice (after a gap in the input, what a live run's flushes in it would send) goes with it. Late
// records are re-stamped into the open slice, records more than 400 days ahead neutralised (PM_NOOP) unless
// the run ends by itself (an end of run is given: its time is its input's, and the record opens its slice);
// PM_PIPE_SHUTDOWN ends the last slab with the final flush. With an end of run (CEndOfRun) the first
// shutdown runs the last flush of the input only, and the pipe goes on with what the feedback brings back
// until the final shutdown. Times are the records' unsigned seconds; slice 0 is a slice like any other.
// Serial, one consumer per queue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engines/EndOfRun.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/SPipeContext.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeTunables.h"
#include "engine/pipeline/PipelineContextBase.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::meterpipe {

class CFilterMsgInputBase : public newpipe::filter {
 public:
  static constexpr int kSlabRecords = 100;
  static constexpr int64_t kFarAheadSecs = CPipeTunables::kFarAheadSecs;  // 400 days
  // Fields of the "QINPUT" page.
  enum Stat { MESSAGES, LATE_DISCARDS, QSIZE_INPUT, QSIZE_FEEDBACK, FULL_SPINS, SHORT_SLEEP, LONG_SLEEP, BLOCKS,
              METRONOME, FLUSH_REQS, FLUSHTS, MSGTS, FLUSHTIME, OOW_NOOP };
  static constexpr const char* kPage = "QINPUT";
  static const FilterStatField kFields[];

  // Reads the slice length and builds the first slab context (with the back end `id`); throws what those
  // throw, and std::invalid_argument for a slice length under one second. `endOfRun` may be null: the
  // first shutdown is then the final one.
  CFilterMsgInputBase(const std::string& id, const std::string& configFile, CPMSQueue* feedback,
                      const MeterBackendFactory& backends, CEndOfRun* endOfRun = nullptr);
  // Frees what a context still holds (a record held for the next slab, a slab the janitor never saw).
  ~CFilterMsgInputBase() override;

  // The next filled slab context, or null once the shutdown record has been passed on (or after a queue
  // failure): the worker then ends.
  void* operator()(void* item) override;
  const char* name() const override { return kPage; }
  CSPipeContext* NextSlab();
  // The next record, never null for a queue; null ends the pipeline without a flush.
  virtual PMS_BASE* PopMessage() = 0;

  // "ZYDASurgeConfig/StatsEngine/SQLInsertThresholdMSecs" (ms, default 60000) in whole seconds
  // (CPipeTunables::ReadSliceLength, which the packet pipes read it by).
  static int32_t ReadSliceLength(const std::string& configFile);
  int32_t SliceLength() const { return m_sliceLength; }
  bool ShuttingDown() const { return m_shutdown; }
  CSPipeContext& Context(size_t i) { return *m_ring[i]; }

 protected:
  // Pops from `queue` with the idle back-off: 17 tries, then 8 tries a yield apart, then a blocking pop.
  PMS_BASE* PopWithBackoff(CPMSQueue& queue);
  // Pops with the back-off, keeping the record after it in `ahead` and prefetched: records come from other
  // cores, and the first touch of each was the meter pipe's largest stall.
  PMS_BASE* PopAhead(CPMSQueue& queue, PMS_BASE*& ahead);
  uint64_t* m_stats = nullptr;  // of the slab being filled

 private:
  std::vector<std::unique_ptr<CSPipeContext>> m_ring;
  size_t m_cursor = 0;
  bool m_shutdown = false;
  CEndOfRun* m_endOfRun;
  int32_t m_sliceLength = 60;
  std::string m_configFile;
};

// One record per pop.
class CFilterCmdQueue : public CFilterMsgInputBase {
 public:
  // `overlay` is carried by the meter pipe and not used by the stage.
  CFilterCmdQueue(const std::string& id, const std::string& configFile, CPMSQueue* queue, CPMSQueue* feedback,
                  bool overlay, const MeterBackendFactory& backends, CEndOfRun* endOfRun = nullptr);
  // Frees the record taken ahead, if any.
  ~CFilterCmdQueue() override;
  PMS_BASE* PopMessage() override;

 private:
  CPMSQueue* m_queue;
  PMS_BASE* m_ahead = nullptr;  // popped with its predecessor (PopAhead)
};

// Unpacks PM_BATCH records: their inner records (flagged as embedded, so nobody frees them alone) one by
// one, then the batch itself, stamped with its last inner record's time, which the input stage puts in the
// slab uncounted for the janitor to free after them. Records that come alone pass as they are.
class CFilterCmdQueueBatch : public CFilterMsgInputBase {
 public:
  CFilterCmdQueueBatch(const std::string& id, const std::string& configFile, CPMSQueue* queue, CPMSQueue* feedback,
                       bool overlay, const MeterBackendFactory& backends, CEndOfRun* endOfRun = nullptr);
  // Frees a batch still being unpacked and the record taken ahead.
  ~CFilterCmdQueueBatch() override;
  PMS_BASE* PopMessage() override;

 private:
  // Bytes of a batch loaded ahead of the record handed out: about ten counter updates.
  static constexpr uint32_t kBatchAhead = 4096;
  // Loads the lines of the batch's bytes [from, to), within its payload.
  void PrefetchBatch(uint32_t from, uint32_t to, uint32_t payload) const;

  CPMSQueue* m_queue;
  PMS_BASE* m_ahead = nullptr;  // popped with its predecessor (PopAhead)
  PMS_BATCH* m_batch = nullptr;
  uint32_t m_offset = 0;
  uint32_t m_handedOut = 0;
  CVeltTime m_lastTime;
};

}  // namespace veltor::meterpipe
