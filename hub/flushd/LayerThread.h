#pragma once
// One writer thread of the flush daemon: takes the FLUSHER messages of one probe in arrival order, from the
// queue its dispatcher fills (queue mode) or from a PULL socket of its own (socket mode, a dedicated
// flusher), and turns each engine flush into files of the current time slice through its state machine.
// Engine-level messages are handled here; group messages go to the handlers of FlushHandlers(), which use
// the public operations below. Every member belongs to the thread; it shares only the key-update lock, the
// layout mutex, the scheduler's counts and the registry that tells when a left slice may be flagged.

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ScopedTimeLog.h"
#include "common/VeltTime.h"
#include "hub/flushd/BegunFlush.h"
#include "hub/flushd/DiskGuard.h"
#include "hub/flushd/FlushHandlers.h"
#include "hub/flushd/LayoutMgr.h"
#include "hub/flushd/FrameBlocks.h"
#include "hub/flushd/SliceMarks.h"
#include "hub/flushd/TableWorker.h"
#include "idl/ZmqSocket.h"
#include "idl/flusher.pb.h"

// Blocks of frames in arrival order; a null pointer ends a queue-mode layer thread after the blocks before it.
// One producer (the dispatcher's thread) pushes, the layer thread pops. Every push reads the bound, so only the
// producer changes it: the layer thread asks for a capacity, and the producer's next push applies it.
class LayerQueue {
 public:
  // Producer only.
  void push(CFrameBlock* block) {
    ApplyRequestedCapacity();
    m_queue.push(block);
  }
  bool try_push(CFrameBlock* block) {
    ApplyRequestedCapacity();
    return m_queue.try_push(block);
  }
  // The capacity in force; the producer's view.
  std::ptrdiff_t capacity() const { return m_queue.capacity(); }
  // Consumer (or the producer once the consumer has ended).
  void pop(CFrameBlock*& block) { m_queue.pop(block); }
  bool try_pop(CFrameBlock*& block) { return m_queue.try_pop(block); }
  // Any thread: the bound, in blocks (at least 1), that the producer's next push applies.
  void RequestCapacity(std::ptrdiff_t blocks) { m_requested.store(blocks, std::memory_order_relaxed); }

 private:
  void ApplyRequestedCapacity() {
    // One load per block in the common case, where nothing was asked for.
    if (m_requested.load(std::memory_order_relaxed) == 0) return;
    if (const std::ptrdiff_t blocks = m_requested.exchange(0, std::memory_order_relaxed); blocks > 0)
      m_queue.set_capacity(blocks);
  }

  tbb::concurrent_bounded_queue<CFrameBlock*> m_queue;
  std::atomic<std::ptrdiff_t> m_requested{0};
};

class CLayerThread {
 public:
  enum State : int {
    Stm_INIT = 0,
    Stm_Traffic = 1,
    Stm_Topper = 2,
    Stm_Inkeys = 3,
    Stm_Flows = 4,
    Stm_FlowTracker = 5,
    Stm_Resource = 6,
    Stm_Alert = 7,
    Stm_Fts = 8,
    Stm_KeyUpdate = 9,
    Stm_LockedError = 10,
    Stm_Edge = 11,
  };

  // Queue mode: frames come from `queue` in blocks; handled blocks go to `spent` when given, else are deleted
  // (both owned by the dispatcher, which outlives the thread). The capacity that OPEN_ENGINE asks for the queue
  // of an offline run is //StatsEngine/OfflineAnalysisQueueSize messages, counted in whole blocks.
  CLayerThread(const std::string& layerName, int instance, const std::string& metricKey, int layer, LayerQueue* queue,
               const std::string& configFile, CFramePool* spent = nullptr);
  // Socket mode: binds a PULL socket at `endpoint` (on the constructing thread, so that a taken endpoint fails
  // the start-up); throws std::domain_error "Unable to PULL  zmq_bind  in veltor_flushd".
  CLayerThread(const std::string& layerName, int instance, const std::string& metricKey, int layer,
               const std::string& endpoint, const std::string& configFile);
  ~CLayerThread();
  CLayerThread(const CLayerThread&) = delete;
  CLayerThread& operator=(const CLayerThread&) = delete;

  // The thread body: runs until TERMINATE_ENGINE, a null queue entry or a stop of the daemon, then rolls
  // back a group left open and releases its stores.
  void operator()();
  // Handles one message; errors are thrown to the loop.
  void Dispatch(const FLUSHER::Message& msg);
  // The body has returned; read by the dispatcher from its own thread.
  bool Ended() const { return m_ended; }
  // Abandons the open group (its writer rolls back) and returns to Stm_INIT.
  void ResetState();
  // Throws std::domain_error "Invalid state NO LAYER " without a layout manager and "Invalid state" when
  // actual differs from expected, after the ERROR line naming both and the handler tag.
  void CheckState(int expected, int actual, const char* handlerTag) const;
  static const char* StateName(int state);

  // ---- For the group handlers ----
  const std::string& Tag() const { return m_tag; }
  int State() const { return m_state; }
  // The state of a group just opened and its writer (may be null for a kind that stores through a held store).
  void EnterGroup(int state, std::unique_ptr<IGroupWriter> writer);
  IGroupWriter* Writer() const { return m_writer.get(); }
  // Back to Stm_INIT after the End handler committed the writer; the writer is released.
  void LeaveGroup();
  CLayoutMgr* Layout() const { return m_layout.get(); }
  bool SlideFlag() const { return m_slide; }
  uint64_t& Flushed() { return m_flushed; }
  uint64_t& Dropped() { return m_dropped; }
  uint64_t& Vertices() { return m_vertices; }
  std::unique_ptr<IHeldStore>& FlowStore() { return m_flowStore; }
  std::unique_ptr<IHeldStore>& FlowIds() { return m_flowIds; }
  // The engine flush's edge list (none when it could not be opened); it is opened beside the flush's first
  // groups, and the first use waits for that.
  std::unique_ptr<IHeldStore>& EdgeList();
  // The threads that run this layer's slice-table writes beside it (seen keys, toppers); every engine-level
  // message waits for what they were given first.
  CTableWorkers& TableWorkers() { return m_tables; }
  const std::string& ConfigFile() const { return m_configFile; }
  const std::string& MetricKey() const { return m_metricKey; }
  int InstanceNumber() const { return m_instance; }
  int LayerNumber() const { return m_layer; }
  int FtsBudgetSeconds() const { return m_ftsBudget; }
  bool MicroSecondTimestamps() const { return m_microSeconds; }
  uint64_t LastEngineFlushSeconds() const { return m_lastFlushSeconds; }
  // The disk guard's hourly check; its alerts go into the open alert flush when its writer takes alert rows.
  void CheckDiskUsage();
  // False once another layer took the key-update lock over after this one held it past its hold time.
  bool HoldsKeyLock() const;
  // A record's own time (seconds since the epoch, as the stores keep it): the current slice's span of its
  // records' times is widened to hold it at the engine flush's end. A time of 0 is 1970's first second, where
  // an import dates a packet that has no time of its own, and queries find its records there.
  void NoteRecordTime(int64_t seconds) {
    const auto t = static_cast<int64_t>(static_cast<uint32_t>(seconds));
    if (t < m_spanFrom) m_spanFrom = t;
    if (t > m_spanTo) m_spanTo = t;
  }

 private:
  void ReadSettings();
  void RunQueue();
  void RunSocket();
  // One message with the loop's error path around it.
  void Handle(const FLUSHER::Message& msg);
  template <class Step>
  void Guarded(Step step);
  // A CG_FLUSH, CGINKEY_FLUSH or IP_FLOW_FLUSH frame of the open group taken without a parse
  // (ReadRecordFrame, ReadFlowFrame); false when the frame is to be parsed and dispatched.
  bool TakeRecord(std::string_view frame);
  // The error path of the loop: frees the key-update lock, logs, resets (the open group is rolled back).
  void OnLoopError(const std::exception& e);
  void ReleaseKeyLock();
  void CloseEdgeList();
  void Finish();
  // The times of a record that queries find it by, noted for the span of the slice's records.
  void NoteRecordTimes(const FLUSHER::Message& msg);
  // Widens the current slice's span to the record times noted since the last call; they are kept for the next
  // call when the catalogue could not be written, unless `last` (the layout goes or moves on).
  void PublishDataSpan(bool last);
  // Writes the flags of the slices given; true when it wrote those of `left` (may be empty).
  bool FlagSlices(const std::vector<CSliceMarks::Mark>& marks, const std::string& left = "") const;

  // True when the engine id is this connection's instance; otherwise the ERROR line naming both.
  bool OwnEngine(int64_t engineId, const char* what) const;
  // The layout manager of this connection's instance at an engine flush: the one OPEN_ENGINE made, or a new one.
  void MakeLayout();
  void OnOpenEngine(const FLUSHER::Message& msg);
  void OnCloseEngine(const FLUSHER::Message& msg);
  void OnTerminateEngine(const FLUSHER::Message& msg);
  void OnBeginEngineFlush(const FLUSHER::Message& msg);
  void OnEndEngineFlush(const FLUSHER::Message& msg);

  std::string m_layerName;
  std::string m_configFile;
  std::string m_endpoint;
  std::string m_tag;
  std::string m_metricKey;
  CVeltTime m_loopStart;
  bool m_quit = false;
  int m_instance;
  int m_layer;
  int m_ftsBudget = 5;
  int m_offlineQueueCapacity = 2000000;
  bool m_microSeconds = true;
  std::unique_ptr<IPostFlushEvents> m_scheduler;
  std::unique_ptr<IHeldStore> m_flowStore;
  std::unique_ptr<CLayoutMgr> m_layout;       // from the first engine flush on: groups are taken
  std::unique_ptr<CLayoutMgr> m_readyLayout;  // made at OPEN_ENGINE, taken over by the first engine flush
  std::unique_ptr<IHeldStore> m_edges;
  std::future<std::unique_ptr<IHeldStore>> m_edgesOpening;
  int m_state = Stm_INIT;
  std::unique_ptr<IGroupWriter> m_writer;
  bool m_slide = false;
  bool m_slideHeld = false;  // the slice the slide left waits for a layer lagging behind
  bool m_flagged = false;    // the engine flush flagged slices
  bool m_flushRefused = false;  // the engine flush's stamp has no slice: its groups are dropped
  // The open time of a live engine (its OPEN_ENGINE's clock), before which none of its flushes can be stamped;
  // 0 for an offline run or when its OPEN_ENGINE was not seen.
  int64_t m_liveOpenTime = 0;
  std::unique_ptr<IHeldStore> m_flowIds;
  uint64_t m_flushed = 0;
  uint64_t m_flushMessages = 0;  // taken since the open engine flush's BEGIN, that one included
  uint64_t m_dropped = 0;
  uint64_t m_vertices = 0;
  // The own times of the records taken since the span was last widened; empty while from is above to.
  int64_t m_spanFrom = INT64_MAX;
  int64_t m_spanTo = INT64_MIN;
  std::unique_ptr<CScopedTimeLog> m_timer;
  uint64_t m_lastFlushSeconds = 0;
  std::unique_ptr<CDiskGuard> m_diskGuard;
  CTableWorkers m_tables{m_tag};  // declared after m_tag, which it copies
  std::unique_ptr<CBegunFlush> m_begun;  // the record of the engine flush begun and not yet stored
  double m_drainSeconds = 0;      // the last engine-level message's wait for the table writes
  uint64_t m_keyTicket = 0;  // of the key-update lock while this thread holds it
  int m_keyLockSeconds = 60;
  std::atomic<bool> m_ended{false};
  // Before its first engine flush a layer knows no slice window: the shortest one bounds its hold.
  uint64_t m_marksId = SliceMarks().Join(3600);
  LayerQueue* m_queue = nullptr;
  CFramePool* m_spent = nullptr;
  // Queue mode parses every frame into this one message: a parse into a used message reuses the room of its
  // fields (its parts, their strings and value arrays).
  FLUSHER::Message m_msg;
  FrameRecord m_record;
  FlowFrame m_flow;
  // Socket mode only; the context is declared first so that the socket closes before it ends.
  std::unique_ptr<VRP::CZmqContext> m_context;
  std::unique_ptr<VRP::CZmqSocket> m_socket;
};
