#include "hub/flushd/LayerThread.h"

#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iomanip>
#include <mutex>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "hub/flushd/Shutdown.h"
#include "hub/flushd/SliceTables.h"
#include "idl/FlusherFraming.h"

namespace config = veltor::utils::config;
using FLUSHER::Message;

namespace {

constexpr const char* kEdgeGroupGuid = "{00000000-0000-4000-0000-000006152010}";

// Key-label writes of all layer threads take turns: every layer writes the same persist key table. The hold is
// bounded, so that a probe that vanished between its BEGIN_KEY_UPDATE and END_KEY_UPDATE blocks the other
// layers for at most the hold time: a waiter then takes the lock over, and the old holder's next key message
// finds it lost and rolls its update back.
class CKeyUpdateLock {
 public:
  uint64_t Acquire(const std::string& tag, std::chrono::seconds maxHold) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (m_holder == 0) break;
      if (now - m_since >= maxHold) {
        VELTLOG(WARN) << tag << "key-update lock held by " << m_holderTag << " for more than " << maxHold.count()
                      << " s: taken over";
        break;
      }
      m_freed.wait_until(lock, m_since + maxHold);
    }
    m_holder = ++m_tickets;
    m_holderTag = tag;
    m_since = std::chrono::steady_clock::now();
    return m_holder;
  }
  bool Holds(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ticket != 0 && m_holder == ticket;
  }
  void Release(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ticket == 0 || m_holder != ticket) return;
    m_holder = 0;
    m_freed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_freed;
  uint64_t m_holder = 0;  // ticket of the holder, 0 when free
  uint64_t m_tickets = 0;
  std::string m_holderTag;
  std::chrono::steady_clock::time_point m_since;
};

CKeyUpdateLock& KeyUpdateLock() {
  static CKeyUpdateLock lock;
  return lock;
}

std::string MakeTag(int instance, int layer, const std::string& name, bool queueMode) {
  return "[LAYERF][I." + std::to_string(instance) + "-L." + std::to_string(layer) + ":" + name +
         (queueMode ? "]  " : "] ");
}

std::string TimeText(int64_t t) { return CVeltTime(static_cast<uint32_t>(t), 0).to_s(); }

// How far a live engine's clock may step back after its open before a flush stamp counts as impossible.
constexpr int64_t kLiveClockSlackSecs = 86400;

}  // namespace

CLayerThread::CLayerThread(const std::string& layerName, int instance, const std::string& metricKey, int layer,
                           LayerQueue* queue, const std::string& configFile, CFramePool* spent)
    : m_layerName(layerName),
      m_configFile(configFile),
      m_tag(MakeTag(instance, layer, layerName, true)),
      m_metricKey(metricKey),
      m_instance(instance),
      m_layer(layer),
      m_queue(queue),
      m_spent(spent) {
  ReadSettings();
}

CLayerThread::CLayerThread(const std::string& layerName, int instance, const std::string& metricKey, int layer,
                           const std::string& endpoint, const std::string& configFile)
    : m_layerName(layerName),
      m_configFile(configFile),
      m_endpoint(endpoint),
      m_tag(MakeTag(instance, layer, layerName, false)),
      m_metricKey(metricKey),
      m_instance(instance),
      m_layer(layer) {
  ReadSettings();
  // Bound here, on the starting thread, so that a taken endpoint fails the daemon's start-up; the running
  // thread is the socket's only user afterwards.
  m_context = std::make_unique<VRP::CZmqContext>();
  try {
    m_socket = std::make_unique<VRP::CZmqSocket>(m_context->get(), ZMQ_PULL);
  } catch (const std::exception&) {
    VELTLOG(ERROR) << m_tag << " zmq_socket()  " << " failed err = " << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to PULL  zmq_socket  in veltor_flushd");
  }
  if (zmq_bind(m_socket->get(), endpoint.c_str()) != 0) {
    VELTLOG(ERROR) << m_tag << " zmq_bind() on " << endpoint << " failed err = " << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to PULL  zmq_bind  in veltor_flushd");
  }
  VELTLOG(INFO) << m_tag << " Using ZMQ Socket mode " << endpoint;
}

CLayerThread::~CLayerThread() {
  Finish();
  if (m_socket) m_socket->Close();
  if (m_context) flushd::UnregisterContext(m_context->get());
}

void CLayerThread::ReadSettings() {
  m_ftsBudget = config::GetInt(m_configFile, "//StatsEngine/FTSFlushBudget", 5);
  m_offlineQueueCapacity = config::GetInt(m_configFile, "//StatsEngine/OfflineAnalysisQueueSize", 2000000);
  m_microSeconds = config::GetBool(m_configFile, "//DBParameters/FlowStream/MicroSecondTimestamps", true);
  m_keyLockSeconds = config::GetInt(m_configFile, "//StatsEngine/KeyUpdateLockSeconds", 60);
  if (FlushHandlers().makeScheduler) m_scheduler = FlushHandlers().makeScheduler(m_configFile);
  m_begun = std::make_unique<CBegunFlush>(BackendStateRoot(m_configFile) + "/" + std::to_string(m_instance),
                                          m_layerName, m_tag);
}

void CLayerThread::operator()() {
  m_loopStart.SetNow();
  VELTLOG(INFO) << m_tag << " Thread entering loop at time " << m_loopStart.to_s();
  m_quit = false;
  if (m_socket) {
    RunSocket();
  } else {
    VELTLOG(INFO) << m_tag << " Using BlockingQueue mode ";
    RunQueue();
  }
  Finish();
  VELTLOG(INFO) << m_tag << " Thread quitting bye ";
  m_ended = true;
}

void CLayerThread::RunQueue() {
  while (!m_quit) {
    CFrameBlock* block = nullptr;
    m_queue->pop(block);
    if (block == nullptr) {
      VELTLOG(INFO) << m_tag << " Dispatcher quitting: ending after the messages received";
      break;
    }
    // The block's frames in one pass; a terminate ends the thread after its own frame, as it would alone.
    const size_t count = block->Count();
    for (size_t i = 0; i < count && !m_quit; ++i) {
      if (TakeRecord(block->Frame(i))) continue;
      if (!ParseFrame(block->Frame(i), m_msg)) {
        VELTLOG(WARN) << m_tag << "Lost message due to Recv() exception  : ignoring. Err= "
                      << "ZMQ/Flusher/ParseFromArray - parse error in pbuf ";
        continue;
      }
      Handle(m_msg);
    }
    m_begun->Progress(m_flushMessages);
    if (m_spent != nullptr)
      m_spent->Give(block);
    else
      delete block;
  }
}

bool CLayerThread::TakeRecord(std::string_view frame) {
  // Only where the full path would call the record's data handler: its group open, the flush taken.
  if (m_state != Stm_Traffic && m_state != Stm_Inkeys && m_state != Stm_Flows) return false;
  if (m_flushRefused) return false;
  const CFlushHandlers& handlers = FlushHandlers();
  if (m_state == Stm_Flows) {
    if (handlers.flowRecord == nullptr || !ReadFlowFrame(frame, m_flow)) return false;
    ++m_flushMessages;
    NoteRecordTime(m_flow.startTime);
    NoteRecordTime(m_flow.lastTime);
    Guarded([&] { handlers.flowRecord(*this, m_flow); });
    return true;
  }
  if (!ReadRecordFrame(frame, m_record)) return false;
  if (m_record.command == Message::CG_FLUSH && m_state == Stm_Traffic && handlers.trafficRecord != nullptr) {
    ++m_flushMessages;
    NoteRecordTime(m_record.stamp);
    Guarded([&] { handlers.trafficRecord(*this, m_record.stamp, m_record.key, m_record.count, m_record.values); });
    return true;
  }
  if (m_record.command == Message::CGINKEY_FLUSH && m_state == Stm_Inkeys && handlers.seenKey != nullptr) {
    ++m_flushMessages;
    Guarded([&] { handlers.seenKey(*this, m_record.key); });
    return true;
  }
  return false;
}

void CLayerThread::RunSocket() {
  flushd::RegisterContext(m_context->get());
  Message msg;  // parsed into again and again, which reuses the room of its fields
  while (!m_quit) {
    try {
      FLUSHER::Recv(m_socket->get(), msg);
    } catch (const std::exception& e) {
      if (flushd::StopRequested()) {
        VELTLOG(INFO) << m_tag << " Daemon stopping: ending after the messages received";
        return;
      }
      OnLoopError(e);
      continue;
    }
    if (msg.command() == Message::TERMINATE_ENGINE) m_quit = true;
    Handle(msg);
    m_begun->Progress(m_flushMessages);
  }
}

void CLayerThread::Handle(const Message& msg) {
  Guarded([&] { Dispatch(msg); });
}

template <class Step>
void CLayerThread::Guarded(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (dynamic_cast<const CRefusedGuid*>(&e) != nullptr) ++m_dropped;
    OnLoopError(e);
  }
}

void CLayerThread::OnLoopError(const std::exception& e) {
  ReleaseKeyLock();
  VELTLOG(ERROR) << m_tag << "S/R dispatch error = " << e.what();
  ResetState();
}

void CLayerThread::ReleaseKeyLock() {
  KeyUpdateLock().Release(m_keyTicket);
  m_keyTicket = 0;
}

void CLayerThread::CheckDiskUsage() {
  if (!m_diskGuard) m_diskGuard = std::make_unique<CDiskGuard>();
  CVeltTime now;
  now.SetNow();
  for (const CDiskGuard::Alert& alert : m_diskGuard->Check(m_configFile, now)) {
    auto* rows = dynamic_cast<IAlertRows*>(m_writer.get());
    if (m_state == Stm_Alert && rows != nullptr) {
      rows->InsertAlert(alert.row);
      ++m_flushed;
    } else {
      ++m_dropped;
      VELTLOG(WARN) << m_tag << "no alert writer open: the DISK-USAGE-CRITICAL row is not stored: " << alert.logText;
    }
  }
}

std::unique_ptr<IHeldStore>& CLayerThread::EdgeList() {
  if (m_edgesOpening.valid()) m_edges = m_edgesOpening.get();
  return m_edges;
}

void CLayerThread::CloseEdgeList() {
  EdgeList();
  m_edges.reset();
}

void CLayerThread::NoteRecordTimes(const Message& msg) {
  switch (msg.command()) {
    case Message::CG_FLUSH:
      NoteRecordTime(msg.cg_flush().timestamp());
      break;
    case Message::CGTOP_FLUSH:
      NoteRecordTime(msg.cgtop_flush().timestamp());
      break;
    case Message::IP_FLOW_FLUSH:
      NoteRecordTime(msg.ip_flow_flush().start_time());
      NoteRecordTime(msg.ip_flow_flush().last_time());
      break;
    case Message::IPF_TRACK_FLUSH:
      NoteRecordTime(msg.ipf_track_flush().has_last_time() ? msg.ipf_track_flush().last_time()
                                                            : msg.ipf_track_flush().timestamp());
      break;
    case Message::ALERT_FLUSH:
      NoteRecordTime(msg.alert_flush().timestamp());
      break;
    case Message::RESOURCE_FLUSH:
      NoteRecordTime(msg.resource_flush().timestamp());
      break;
    case Message::FTS_FLUSH:
      NoteRecordTime(msg.fts_flush().timestamp());
      break;
    default:
      break;
  }
}

void CLayerThread::PublishDataSpan(bool last) {
  if (m_spanFrom > m_spanTo) return;
  // Without a layout no slice took the records: their handlers refused them.
  const bool widened = !m_layout || m_layout->WidenDataSpan(m_spanFrom, m_spanTo);
  if (!widened && !last) return;  // the slice stays: tried again at the next call
  if (!widened)
    VELTLOG(ERROR) << m_tag << "records of " << m_spanFrom << ".." << m_spanTo
                   << " are not in their slice's span: windows outside its flush stamps may miss them";
  m_spanFrom = INT64_MAX;
  m_spanTo = INT64_MIN;
}

bool CLayerThread::HoldsKeyLock() const { return KeyUpdateLock().Holds(m_keyTicket); }

void CLayerThread::Finish() {
  // An open group never reached its End: roll it back rather than commit half of it.
  if (m_state != Stm_INIT) ResetState();
  m_tables.Drain(CommitFlushTables);
  ReleaseKeyLock();
  m_timer.reset();
  m_flowIds.reset();
  CloseEdgeList();
  PublishDataSpan(true);
  m_layout.reset();
  m_readyLayout.reset();
  m_flowStore.reset();
  // What it took of a flush whose end had not come is stored; the rest never came.
  if (m_begun) m_begun->NotEnded("the flush daemon stopped before its end came", m_flushMessages);
  // Written after the stores above, so that the last layer out of a slice flags it complete.
  FlagSlices(SliceMarks().Ended(m_marksId));
}

bool CLayerThread::FlagSlices(const std::vector<CSliceMarks::Mark>& marks, const std::string& left) const {
  bool flaggedLeft = false;
  for (const CSliceMarks::Mark& mark : marks) {
    // Flagged later than it was left: a hub task may have moved it away in the meantime.
    if (MiscUtils::ValidDir(mark.dir)) FlagLeftSlice(mark.dir, mark.nextFlushTs, m_tag, false);
    flaggedLeft = flaggedLeft || mark.dir == left;
  }
  return flaggedLeft;
}

void CLayerThread::Dispatch(const Message& msg) {
  const int command = msg.command();
  if (command == Message::BEGIN_ENGINE_FLUSH) {
    m_begun->NotEnded("its engine began another flush before its end", m_flushMessages);
    m_flushMessages = 0;
  }
  ++m_flushMessages;
  if (m_state == Stm_LockedError && command != Message::OPEN_ENGINE) return;
  if (m_flushRefused) {
    const bool group = command != Message::OPEN_ENGINE && command != Message::CLOSE_ENGINE &&
                       command != Message::TERMINATE_ENGINE && command != Message::BEGIN_ENGINE_FLUSH &&
                       command != Message::END_ENGINE_FLUSH;
    if (group) {
      ++m_dropped;
      return;
    }
    m_flushRefused = false;
  }
  // What the table workers were given is written and committed before any engine-level step: an engine
  // flush's end is logged, and a slice flagged, only once the flush's writes are there.
  const bool engineLevel = command == Message::OPEN_ENGINE || command == Message::CLOSE_ENGINE ||
                           command == Message::TERMINATE_ENGINE || command == Message::BEGIN_ENGINE_FLUSH ||
                           command == Message::END_ENGINE_FLUSH;
  if (engineLevel) {
    // A topper group left open would be committed with the flush's transaction of its file.
    if (m_state == Stm_Topper) ResetState();
    const auto drainStart = std::chrono::steady_clock::now();
    m_tables.Drain(CommitFlushTables);
    m_drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - drainStart).count();
  }
  switch (command) {
    case Message::OPEN_ENGINE:
      OnOpenEngine(msg);
      return;
    case Message::CLOSE_ENGINE:
      OnCloseEngine(msg);
      return;
    case Message::TERMINATE_ENGINE:
      OnTerminateEngine(msg);
      return;
    case Message::BEGIN_ENGINE_FLUSH:
      m_timer.reset();
      m_timer = std::make_unique<CScopedTimeLog>("ENGINE_FLUSH:" + m_tag);
      m_timer->priority = VeltLogger::INFO;
      OnBeginEngineFlush(msg);
      return;
    case Message::END_ENGINE_FLUSH:
      OnEndEngineFlush(msg);
      if (m_timer) {
        m_lastFlushSeconds = static_cast<uint64_t>(m_timer->Elapsed().tv_sec);
        m_timer.reset();
      }
      return;
    default:
      break;
  }

  const GroupHandler* handler = FlushHandlers().Find(command);
  if (handler == nullptr) {
    VELTLOG(ERROR) << m_tag << "[PULL] Unknown command received code = " << command;
    ResetState();
    return;
  }
  NoteRecordTimes(msg);
  if (command == Message::BEGIN_KEY_UPDATE && !HoldsKeyLock())
    m_keyTicket = KeyUpdateLock().Acquire(m_tag, std::chrono::seconds(m_keyLockSeconds));
  (*handler)(*this, msg);
  if (command == Message::END_KEY_UPDATE) ReleaseKeyLock();
}

void CLayerThread::ResetState() {
  m_slide = false;
  VELTLOG(INFO) << m_tag << "ResetState: entered with current state=" << m_state << "[" << StateName(m_state) << "]";
  // A key update left without its End must not keep the other layers waiting.
  ReleaseKeyLock();
  if (m_state == Stm_INIT) return;
  VELTLOG(WARN) << m_tag << "ResetState: State not clean Resetting current state=" << m_state << "["
                << StateName(m_state) << "]";
  m_flushed = 0;
  if (m_writer) m_writer->Abandon();
  m_writer.reset();
  m_state = Stm_INIT;
}

void CLayerThread::CheckState(int expected, int actual, const char* handlerTag) const {
  if (!m_layout) {
    VELTLOG(ERROR) << m_tag << "Invalid State : No LayoutManager yet; will wait for OpenEngine = " << " actual = "
                   << actual << " (" << StateName(actual) << ") ";
    throw std::domain_error("Invalid state NO LAYER ");
  }
  if (expected == actual) return;
  VELTLOG(ERROR) << m_tag << "Invalid State : Expecting state = " << expected << " (" << StateName(expected) << ") "
                 << " actual = " << actual << " (" << StateName(actual) << ") " << " m=" << handlerTag;
  throw std::domain_error("Invalid state");
}

const char* CLayerThread::StateName(int state) {
  static const char* const kNames[] = {"Stm_INIT",     "Stm_Traffic",     "Stm_Topper",    "Stm_Inkeys",
                                       "Stm_Flows",    "Stm_FlowTracker", "Stm_Resource",  "Stm_Alert",
                                       "Stm_Fts",      "Stm_KeyUpdate",   "Stm_LockedError", "Stm_Edge"};
  if (state < 0 || state > Stm_Edge) return "** UNKNOWN ERROR STATE**";
  return kNames[state];
}

void CLayerThread::EnterGroup(int state, std::unique_ptr<IGroupWriter> writer) {
  m_state = state;
  m_writer = std::move(writer);
}

void CLayerThread::LeaveGroup() {
  m_writer.reset();
  m_state = Stm_INIT;
}

void CLayerThread::OnOpenEngine(const Message& msg) {
  const FLUSHER::OpenEngine& open = msg.open_engine();
  VELTLOG(INFO) << m_tag << "OPEN_ENGINE   engine_id=" << open.engine_id();
  if (!OwnEngine(open.engine_id(), "OPEN_ENGINE")) return;
  // This message is counted with the flush it cuts off.
  m_begun->NotEnded("its engine opened again before its end", m_flushMessages - 1);
  m_liveOpenTime = open.run_mode().find("online") != std::string::npos ? std::max<int64_t>(open.open_time(), 0) : 0;
  ResetState();
  PublishDataSpan(true);
  m_flowStore.reset();
  m_layout.reset();
  m_readyLayout.reset();
  // The catalogue is made or read now, while the engine starts, rather than at its first flush: its syncs
  // took tens of ms of an offline import's end, whose one big flush is also its first. Should it fail, the
  // first flush tries again and fails as before.
  try {
    m_readyLayout = std::make_unique<CLayoutMgr>(m_configFile, m_instance, m_layer);
  } catch (const std::exception& e) {
    VELTLOG(WARN) << m_tag << "OPEN_ENGINE: the slice layout is not ready yet, the first flush tries again: "
                  << e.what();
  }
  if (m_queue == nullptr || open.run_mode().find("online") != std::string::npos) return;
  m_queue->RequestCapacity(
      std::max<std::ptrdiff_t>(1, m_offlineQueueCapacity / static_cast<std::ptrdiff_t>(CFrameBlock::kMaxFrames)));
  VELTLOG(INFO) << m_tag << "OPEN_ENGINE NON-ONLINE mode detected =" << open.run_mode()
                << " ,  for Memory Protection using parameter OfflineAnalysisQueueSize = " << m_offlineQueueCapacity;
}

void CLayerThread::MakeLayout() {
  if (m_layout) return;
  m_layout = m_readyLayout ? std::move(m_readyLayout)
                           : std::make_unique<CLayoutMgr>(m_configFile, m_instance, m_layer);
  VELTLOG(INFO) << m_tag << "Created a new layout manager for " << m_instance;
}

bool CLayerThread::OwnEngine(int64_t engineId, const char* what) const {
  if (engineId == m_instance) return true;
  VELTLOG(ERROR) << m_tag << what << " refused: engine id " << engineId << " is not instance " << m_instance
                 << ", the only one this connection writes; the flush's records are dropped";
  return false;
}

void CLayerThread::OnCloseEngine(const Message& msg) {
  PublishDataSpan(true);
  m_layout.reset();
  m_readyLayout.reset();
  VELTLOG(DEBUG) << m_tag << "CloseEngine  Request  r=" << msg.close_engine().text();
}

void CLayerThread::OnTerminateEngine(const Message& msg) {
  VELTLOG(INFO) << m_tag << "TERMINATE-ENGINE  " << msg.terminate_engine().text();
  ReleaseKeyLock();
  m_quit = true;
}

void CLayerThread::OnBeginEngineFlush(const Message& msg) {
  const FLUSHER::BeginEngineFlush& begin = msg.begin_engine_flush();
  const int64_t ts = begin.timestamp();
  // A flush stamped 0 has no time (its engine took no record), and a live engine captures nothing before it
  // opened: such a stamp would make a slice of 1970, which every start would settle on first.
  const bool timeless = ts <= 0 || (m_liveOpenTime > 0 && ts < m_liveOpenTime - kLiveClockSlackSecs);
  // Recorded before its line: a flush whose begin is in the log and whose end is not has its record.
  if (begin.engine_id() == m_instance && !timeless) m_begun->Begin(begin.engine_id(), ts);
  VELTLOG(INFO) << m_tag << std::left << std::setw(20) << "BEGIN-ENGINE-FLUSH" << "engineid=" << begin.engine_id()
                << ", timestamp= " << ts << ", msgts= " << TimeText(ts);
  if (!OwnEngine(begin.engine_id(), "BEGIN_ENGINE_FLUSH")) {
    m_flushRefused = true;
    return;
  }
  if (timeless) {
    VELTLOG(ERROR) << m_tag << "BEGIN-ENGINE-FLUSH refused: stamped " << ts
                   << (ts <= 0 ? ", no time" : ", before its live engine opened at " + TimeText(m_liveOpenTime))
                   << "; no slice is made for it and the flush's records are dropped";
    m_flushRefused = true;
    return;
  }
  MakeLayout();
  // What a flush whose end never came took goes to its slice before the layout moves on.
  PublishDataSpan(true);

  const std::string before = m_layout->CurrentSlicePath();
  const int64_t dueBefore = m_layout->SliceDue();
  try {
    if (!m_layout->PreDBFlush(ts))
      VELTLOG(WARN) << m_tag << "PreDBFlush returned false, assuming no slide. Check if METASLICE locked ";
  } catch (const std::out_of_range& e) {
    VELTLOG(ERROR) << m_tag << "BEGIN-ENGINE-FLUSH refused: " << e.what() << "; the flush's records are dropped";
    m_flushRefused = true;
    return;
  }
  const std::string after = m_layout->CurrentSlicePath();
  // Late data for a slice already flagged: the flag comes off until the layer leaves the slice again, so that
  // no hub task packs a slice that is still being written.
  const std::string flag = after + "/s.archivable";
  if (MiscUtils::ValidFile(flag)) {
    if (unlink(flag.c_str()) == 0)
      VELTLOG(INFO) << m_tag << "Archivable flag taken back, late data for " << after;
    else
      VELTLOG(ERROR) << m_tag << "Unable to take back the archivable flag " << flag << " e= " << CPrintErrno(errno).text();
  }

  if (before != after) {
    VELTLOG(INFO) << m_tag << "SLICE SLIDE detected from " << before << " to " << after
                  << " Syncing Flows in old slice =" << begin.engine_id();
    m_flowStore.reset();  // the flows of the old slice are complete
    m_slide = true;
  } else {
    m_slide = false;
  }
  // The slice left is flagged once no layer may write it again (other layers may still lag behind in it).
  const CSliceMarks::Left left{before, dueBefore >= 0 ? dueBefore : ts};
  const bool leftSlice = m_slide && MiscUtils::ValidDir(before);
  const std::vector<CSliceMarks::Mark> marks = SliceMarks().Flushed(
      m_marksId, m_layout->Instance(), after, ts, m_layout->policy.WindowSeconds(), leftSlice ? &left : nullptr);
  m_slideHeld = leftSlice && !FlagSlices(marks, before);
  m_flagged = !marks.empty();

  CloseEdgeList();
  // Opening a LevelDB store syncs its files (and makes them in a new slice): done beside the first groups,
  // which write other stores, instead of before them.
  if (FlushHandlers().openEdgeList)
    m_edgesOpening = std::async(std::launch::async, FlushHandlers().openEdgeList,
                                m_layout->CurrentLayerDir(kEdgeGroupGuid, "e-", ".SQT"), ts);
  m_flushed = 0;
}

void CLayerThread::OnEndEngineFlush(const Message& msg) {
  const auto edgesStart = std::chrono::steady_clock::now();
  // The flush's stores are all written and closed when its end is logged: a reader that waits for the line
  // may copy or open the edge store.
  CloseEdgeList();
  // Where an engine flush's end waits: what it shows of a slow end is disk syncs, not message work.
  VELTLOG(DEBUG) << m_tag << "engine flush end: waited " << std::fixed << std::setprecision(1)
                 << m_drainSeconds * 1e3 << " ms for the table writes and "
                 << std::chrono::duration<double>(std::chrono::steady_clock::now() - edgesStart).count() * 1e3
                 << " ms for the edge store" << std::defaultfloat;
  const FLUSHER::EndEngineFlush& end = msg.end_engine_flush();
  // The flush's records are found by their own times once its end is in the log.
  PublishDataSpan(false);
  // Stored now: its record goes before the line, so that a flush whose end is in the log is never said lost.
  if (end.engine_id() == m_instance) m_begun->Stored();
  VELTLOG(INFO) << m_tag << std::left << std::setw(20) << "END-ENGINE-FLUSH" << " n=" << end.engine_id()
                << ", timestamp= " << end.timestamp() << " msgts=" << TimeText(end.timestamp())
                << " messages=" << m_flushMessages;
  // Only the instance's own engine ends its flush: a foreign id signals nothing.
  if (OwnEngine(end.engine_id(), "END_ENGINE_FLUSH") && m_instance == 0 && m_scheduler) {
    m_scheduler->OnEndOfFlush();
    // The slice programs run once the slice left is flagged: at the slide, or later in the layer that flags it.
    const bool started = m_slide && m_scheduler->OnSliceSlide(!m_slideHeld);
    if (m_flagged && !started) m_scheduler->OnSlicesFlagged();
  }
  m_flagged = false;
  ResetState();
}
