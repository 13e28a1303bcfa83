#include "engine/engines/EndOfRun.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSDump.h"
#include "engine/pipeline/MsgOutputStages.h"

namespace veltor::meterpipe {

namespace {
constexpr const char* kFlushMark = "Last flush of the input";
}  // namespace

CEndOfRun::CEndOfRun(CPMSQueue* feedback, CPMSQueue* analysis, int count)
    : m_feedback(feedback), m_analysis(analysis), m_count(count > 0 ? count : 0), m_started(m_count, false),
      m_reported(m_count, false), m_unstarted(m_count), m_waiting(m_count), m_done(m_count, false),
      m_open(m_count, nullptr) {
  for (int i = 0; i <= m_count; ++i) {
    PMS_BASE* mark = NewPMS_PIPE_SHUTDOWN(kFlushMark);
    if (mark == nullptr) {
      for (PMS_BASE* made : m_marks) FreePMS(made);
      throw std::bad_alloc();
    }
    mark->keyhash = static_cast<uint16_t>(i);
    m_marks.push_back(mark);
  }
}

CEndOfRun::~CEndOfRun() {
  for (PMS_BASE* mark : m_marks) FreePMS(mark);
  for (auto& waiting : m_waiting)
    for (PMS_BASE* rec : waiting) FreePMS(rec);
  for (PMS_BATCH* open : m_open)
    if (open != nullptr) FreePMS(&open->head);
}

bool CEndOfRun::IsFinal(const PMS_BASE* shutdown) {
  const auto* rec = reinterpret_cast<const PMS_PIPE_SHUTDOWN*>(shutdown);
  return strncmp(rec->reason, kEndOfRun, sizeof rec->reason) == 0;
}

bool CEndOfRun::IsMark(const PMS_BASE* rec) {
  return rec->msgtype == PM_PIPE_SHUTDOWN &&
         strncmp(reinterpret_cast<const PMS_PIPE_SHUTDOWN*>(rec)->reason, kFlushMark, sizeof(PMS_PIPE_SHUTDOWN::reason)) == 0;
}

void CEndOfRun::PushMark(int mark) {
  PMS_BASE* rec = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(rec, m_marks[mark]);
  }
  if (rec != nullptr) m_feedback->push(rec);
}

void CEndOfRun::LastFlushStarting(int index, int64_t flushSeconds) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_count || m_started[index]) return;
    m_started[index] = true;
    if (flushSeconds > m_latest) m_latest = flushSeconds;
    if (--m_unstarted > 0 || !m_routing) return;
  }
  PushMark(m_count);
}

void CEndOfRun::LastFlushDone(int index, int64_t flushSeconds) {
  bool lastStart = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_count || m_reported[index]) return;
    m_reported[index] = true;
    if (flushSeconds > m_latest) m_latest = flushSeconds;
    if (!m_started[index]) {
      m_started[index] = true;
      lastStart = --m_unstarted == 0;
    }
    if (!m_routing) return;  // Finish takes it from the state when it starts
  }
  if (lastStart) PushMark(m_count);
  PushMark(index);
}

void CEndOfRun::TakeMark(int mark) {
  ++m_marksTaken;
  if (mark == m_count) {
    // Every back end has started its last flush, so their times are in. Not under the lock while it
    // delivers: a failed back end's queue is drained only after its Abandon.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_at = CVeltTime(static_cast<uint32_t>(m_latest), 0);
    }
    m_stampKnown = true;
    for (int q = 0; q < m_count; ++q) Release(q);
  } else if (mark >= 0 && mark < m_count) {
    m_done[mark] = true;
    Release(mark);
  }
}

void CEndOfRun::Take(PMS_BASE* rec) {
  switch (rec->msgtype) {
    case PM_BROADCAST_TO_CLSID:
      ++m_dropped;
      FreePMS(rec);
      return;
    case PM_PM_GROUPSET:
      RouteGroupSet(rec);
      FreePMS(rec);
      return;
    case PM_BATCH:
      // A back end's packed feedback: its records in their order, each as if it had come alone.
      PMSBatchForEach(PMSCast<PMS_BATCH>(rec), [this](PMS_BASE* inner) {
        if (inner->msgtype == PM_PM_GROUPSET)
          RouteGroupSet(inner);
        else if (PMS_BASE* copy = ClonePMS(inner))
          Take(copy);
        else
          VELTLOG(ERROR) << "[OFFLINE] end of run: a " << PMSTypeName(inner)
                         << " record of a batch lost: no memory to copy it";
      });
      FreePMS(rec);
      return;
    case PM_CUSTOM_STATE_UPDATE:
      for (int q = 0; q < m_count; ++q)
        if (PMS_BASE* copy = ClonePMS(rec)) Deliver(q, copy);
      FreePMS(rec);
      return;
    default: {
      // As the packet pipe's output routes: all records of one key reach one back end.
      const bool pow2 = (m_count & (m_count - 1)) == 0;
      Deliver(pow2 ? (rec->keyhash & (m_count - 1)) : (rec->keyhash % m_count), rec);
    }
  }
}

void CEndOfRun::RouteGroupSet(const PMS_BASE* groupSet) {
  // The packet pipe meters a group set's counter updates; here they go to their back ends as they are, at the
  // stamp (a time of 0 is stamped on delivery).
  const auto* base = reinterpret_cast<const unsigned char*>(groupSet);
  const size_t total = groupSet->msgsize;
  for (size_t offset = sizeof(PMS_PM_GROUPSET); offset + sizeof(PMS_BASE) <= total;) {
    PMS_BASE head;
    memcpy(&head, base + offset, sizeof head);
    if (head.msgsize < sizeof(PMS_BASE) || offset + head.msgsize > total) break;
    if (head.msgtype == PM_COUNTER_GROUP_UPDATE_STAT && head.msgsize == sizeof(PMS_COUNTER_GROUP_UPDATE_STAT))
      if (PMS_BASE* update = ClonePMS(reinterpret_cast<const PMS_BASE*>(base + offset), &m_updates)) {
        update->tv = CVeltTime(0, 0);
        Take(update);
      }
    offset += head.msgsize;
  }
}

void CEndOfRun::Deliver(int q, PMS_BASE* rec) {
  if (!m_stampKnown || !m_done[q] || !m_waiting[q].empty()) {
    m_waiting[q].push_back(rec);
    return;
  }
  if (rec->tv.tv_sec == 0) rec->tv = m_at;
  if (rec->msgtype == PM_ALERT_UPDATE) PMSCast<PMS_ALERT_UPDATE>(rec)->alert_time = m_at;
  ++m_routed;
  // One push per record met the back ends' pops on the queue's lines, the whole end long.
  constexpr uint32_t kPackBytes = packetpipe::CFilterMsgOutput::kPackBytes;
  if (const uint32_t size = packetpipe::CFilterMsgOutput::PackedSize(rec, kPackBytes); size != 0) {
    PMS_BATCH*& open = m_open[q];
    if (open != nullptr && open->used + size > open->capacity) SendOpenBatch(q);
    if (open == nullptr) open = NewPMS_BATCH(kPackBytes, &m_batches);
    if (open != nullptr && PMSBatchAppend(open, rec)) {
      FreePMS(rec);
      return;
    }
  }
  // Alone (or with no memory for a batch), behind what is packed already.
  SendOpenBatch(q);
  m_analysis[q].push(rec);
}

void CEndOfRun::SendOpenBatch(int q) {
  PMS_BATCH* open = m_open[q];
  if (open == nullptr) return;
  m_open[q] = nullptr;
  if (open->count > 0)
    m_analysis[q].push(&open->head);
  else
    FreePMS(&open->head);
}

void CEndOfRun::SendOpenBatches() {
  for (int q = 0; q < m_count; ++q) SendOpenBatch(q);
}

void CEndOfRun::Release(int q) {
  if (!m_stampKnown || !m_done[q]) return;
  std::vector<PMS_BASE*> waiting;
  waiting.swap(m_waiting[q]);
  for (PMS_BASE* rec : waiting) Deliver(q, rec);
}

void CEndOfRun::Finish() {
  // A done mark per back end and the start mark, m_count + 1 in all. What was reported before Finish began
  // is taken from the state: a mark pushed earlier could have reached the packet pipe, which feeds the
  // queue back to the back ends while it runs (a meter pipe that fails during the import is abandoned).
  std::vector<int> reported;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routing = true;
    for (int i = 0; i < m_count; ++i)
      if (m_reported[i]) reported.push_back(i);
    if (m_count > 0 && m_unstarted == 0) reported.push_back(m_count);
  }
  for (int mark : reported) TakeMark(mark);
  // Waits for the marks still to come; then what is left came before the last of them.
  PMS_BASE* rec = nullptr;
  while (m_count > 0) {
    if (!m_feedback->try_pop(rec)) {
      if (m_marksTaken > m_count) break;
      // Nothing to add for now: what is packed goes, so that a back end that is done is not kept waiting.
      SendOpenBatches();
      m_feedback->pop(rec);
    }
    if (IsMark(rec)) {
      const int mark = rec->keyhash;
      FreePMS(rec);
      TakeMark(mark);
    } else {
      Take(rec);
    }
  }
  SendOpenBatches();
  if (m_dropped > 0)
    VELTLOG(WARN) << "[OFFLINE] end of run: " << m_dropped << " broadcast records dropped, no packet pipe takes them";
  VELTLOG(INFO) << "[OFFLINE] end of run: " << m_routed << " feedback records of the last flush to the back ends";
  for (int q = 0; q < m_count; ++q)
    if (PMS_BASE* end = NewPMS_PIPE_SHUTDOWN(kEndOfRun)) m_analysis[q].push(end);
  m_finished = true;
}

uint64_t CEndOfRun::DiscardRest() {
  std::map<std::string, uint64_t> kinds;
  uint64_t n = 0;
  PMS_BASE* rec = nullptr;
  while (m_feedback->try_pop(rec)) {
    if (rec->msgtype == PM_BATCH) {
      PMSBatchForEach(PMSCast<PMS_BATCH>(rec), [&](PMS_BASE* inner) {
        ++kinds[PMSTypeName(inner)];
        ++n;
      });
    } else {
      ++kinds[PMSTypeName(rec)];
      ++n;
    }
    FreePMS(rec);
  }
  if (n > 0) {
    std::string text;
    for (const auto& [kind, count] : kinds) text += " " + kind + "=" + std::to_string(count);
    VELTLOG(INFO) << "[OFFLINE] end of run: " << n << " records of the final flush not metered:" << text;
  }
  return n;
}

}  // namespace veltor::meterpipe
