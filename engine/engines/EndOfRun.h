#pragma once
// The end of an import. What the back ends push to the feedback queue at their last flush (group metrics,
// run statistics, alerts, and whatever the packet pipe had not taken yet) arrives after the packet pipe has
// ended, so nobody would take it to the hub. So the first PM_PIPE_SHUTDOWN a meter pipe receives runs the
// last flush of the input without ending the pipe, and reports it here; Finish routes what the feedback
// queue holds to the back ends' analysis queues as the packet pipe would, and once every back end has
// flushed, ends every pipe with a second shutdown ("End of run"), whose flush is the final one. The feedback
// of that final flush has no flush after it: DiscardRest counts and logs it.
//
// Finish takes the feedback while the back ends still flush, so that the queue does not fill up (the back
// ends' pushes drop what finds it full) and a back end that is done meters its share while a slower one
// still flushes. A record waits, in the order it came, until its back end is done and the time stamp of
// records without one (the latest of the last flushes' times, known once every back end has started its
// last flush) is known: each analysis queue gets what it would get if the routing began after every flush.
//
// The back ends pack their flow feedback (CNBQueue::PackedRoom): a PM_BATCH from the feedback queue is taken
// record by record, in its order.
//
// What Finish routes leaves packed into PM_BATCH records as the packet pipe's offline output packs it, one
// push per batch: the meter pipes unpack them (CFilterCmdQueueBatch). A back end's open batch goes out before
// a record that travels alone, and whenever the feedback queue runs dry.
//
// The meter pipes report from their threads; Finish and DiscardRest run on the engine's thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/VeltTime.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/messaging/RecordArena.h"

namespace veltor::meterpipe {

class CEndOfRun {
 public:
  static constexpr const char* kEndOfRun = "End of run";

  // `analysis`: `count` adjacent queues, routed as the packet pipe's output routes them.
  CEndOfRun(CPMSQueue* feedback, CPMSQueue* analysis, int count);

  // True for the shutdown that Finish sends.
  static bool IsFinal(const PMS_BASE* shutdown);

  ~CEndOfRun();
  CEndOfRun(const CEndOfRun&) = delete;
  CEndOfRun& operator=(const CEndOfRun&) = delete;

  // Back end `index` starts its last flush of the input, at `flushSeconds` (LastFlushDone implies it).
  void LastFlushStarting(int index, int64_t flushSeconds);
  // Back end `index` ran its last flush of the input, at `flushSeconds`. Once Finish has begun, both push a
  // mark of their own into the feedback queue, after what the back end pushed (blocking while the queue is
  // full: Finish takes from it).
  void LastFlushDone(int index, int64_t flushSeconds);
  // Back end `index` stopped metering: it flushes nothing more, and Finish need not wait for it.
  void Abandon(int index) { LastFlushDone(index, 0); }

  // Routes the feedback queue's records until every back end ran its last flush (or was abandoned), each
  // after its back end's flush, stamped at the latest of those flushes where they carry no time, then
  // queues the final shutdowns.
  void Finish();
  // After the back ends ended: frees what their final flush pushed, with one line; returns the count.
  uint64_t DiscardRest();

  // True once Finish has queued the final shutdowns.
  bool Finished() const { return m_finished.load(); }
  // What Finish routed, and what it could not (broadcasts, with no packet pipe left to take them).
  uint64_t Routed() const { return m_routed; }
  uint64_t Dropped() const { return m_dropped; }

 private:
  // Marks: back end i's flush done (i), every back end started (m_count).
  void PushMark(int mark);
  void TakeMark(int mark);
  void Take(PMS_BASE* rec);
  // Hands back end q what waits for it, once it is done and the stamp is known.
  void Release(int q);
  void Deliver(int q, PMS_BASE* rec);
  // Pushes back end q's open batch, if it holds a record (every back end's: SendOpenBatches).
  void SendOpenBatch(int q);
  void SendOpenBatches();
  void RouteGroupSet(const PMS_BASE* groupSet);
  static bool IsMark(const PMS_BASE* rec);

  CPMSQueue* m_feedback;
  CPMSQueue* m_analysis;
  int m_count;
  std::mutex m_mutex;  // m_marks, m_started, m_reported, m_unstarted, m_latest, m_routing
  std::vector<PMS_BASE*> m_marks;  // made first, so that no mark can be missing; pushed once each
  std::vector<bool> m_started;
  std::vector<bool> m_reported;
  int m_unstarted;
  int64_t m_latest = 0;
  bool m_routing = false;  // Finish has begun: reports push their marks
  // Finish's own.
  std::vector<std::vector<PMS_BASE*>> m_waiting;  // per back end, in arrival order
  std::vector<bool> m_done;
  std::vector<PMS_BATCH*> m_open;  // per back end, being filled
  veltor::CRecordArena m_batches;
  veltor::CRecordArena m_updates;  // a group set's counter updates, each freed once packed
  int m_marksTaken = 0;
  bool m_stampKnown = false;
  CVeltTime m_at;
  uint64_t m_routed = 0;
  uint64_t m_dropped = 0;
  std::atomic<bool> m_finished{false};
};

}  // namespace veltor::meterpipe
