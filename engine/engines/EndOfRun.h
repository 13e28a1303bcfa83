#pragma once
// The end of an import. What the back ends push to the feedback queue at their last flush (group metrics,
// run statistics, alerts, and whatever the packet pipe had not taken yet) arrives after the packet pipe has
// ended, so nobody would take it to the hub. So the first PM_PIPE_SHUTDOWN a meter pipe receives runs the
// last flush of the input without ending the pipe, and reports it here; once every back end has, Finish
// routes what the feedback queue holds to the back ends' analysis queues as the packet pipe would, and
// ends every pipe with a second shutdown ("End of run"), whose flush is the final one. The feedback of that
// final flush has no flush after it: DiscardRest counts and logs it.
//
// The meter pipes report from their threads; Finish and DiscardRest run on the engine's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/messaging/PMSQueue.h"

namespace veltor::meterpipe {

class CEndOfRun {
 public:
  static constexpr const char* kEndOfRun = "End of run";

  // `analysis`: `count` adjacent queues, routed as the packet pipe's output routes them.
  CEndOfRun(CPMSQueue* feedback, CPMSQueue* analysis, int count);

  // True for the shutdown that Finish sends.
  static bool IsFinal(const PMS_BASE* shutdown);

  // Back end `index` ran its last flush of the input, at `flushSeconds`.
  void LastFlushDone(int index, int64_t flushSeconds);
  // Back end `index` stopped metering: it flushes nothing more, and Finish need not wait for it.
  void Abandon(int index) { LastFlushDone(index, 0); }

  // Waits until every back end ran its last flush (or was abandoned), routes the feedback queue's records,
  // stamped at the latest of those flushes where they carry no time, then queues the final shutdowns.
  void Finish();
  // After the back ends ended: frees what their final flush pushed, with one line; returns the count.
  uint64_t DiscardRest();

  // True once Finish has queued the final shutdowns.
  bool Finished() const { return m_finished.load(); }
  // What Finish routed, and what it could not (broadcasts, with no packet pipe left to take them).
  uint64_t Routed() const { return m_routed; }
  uint64_t Dropped() const { return m_dropped; }

 private:
  void Route(PMS_BASE* rec);
  void RouteGroupSet(const PMS_BASE* groupSet, const CVeltTime& at);

  CPMSQueue* m_feedback;
  CPMSQueue* m_analysis;
  int m_count;
  std::mutex m_mutex;
  std::condition_variable m_flushed;
  std::vector<bool> m_reported;
  int m_pending;
  int64_t m_latest = 0;
  uint64_t m_routed = 0;
  uint64_t m_dropped = 0;
  std::atomic<bool> m_finished{false};
};

}  // namespace veltor::meterpipe
