#include "engine/engines/EndOfRun.h"

#include <cstring>
#include <map>
#include <string>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSDump.h"

namespace veltor::meterpipe {

CEndOfRun::CEndOfRun(CPMSQueue* feedback, CPMSQueue* analysis, int count)
    : m_feedback(feedback), m_analysis(analysis), m_count(count), m_reported(count > 0 ? count : 0, false),
      m_pending(count > 0 ? count : 0) {}

bool CEndOfRun::IsFinal(const PMS_BASE* shutdown) {
  const auto* rec = reinterpret_cast<const PMS_PIPE_SHUTDOWN*>(shutdown);
  return strncmp(rec->reason, kEndOfRun, sizeof rec->reason) == 0;
}

void CEndOfRun::LastFlushDone(int index, int64_t flushSeconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (index < 0 || index >= m_count || m_reported[index]) return;
  m_reported[index] = true;
  if (flushSeconds > m_latest) m_latest = flushSeconds;
  if (--m_pending == 0) m_flushed.notify_all();
}

void CEndOfRun::Route(PMS_BASE* rec) {
  // As the packet pipe's output routes: all records of one key reach one back end.
  const bool pow2 = (m_count & (m_count - 1)) == 0;
  const int q = pow2 ? (rec->keyhash & (m_count - 1)) : (rec->keyhash % m_count);
  m_analysis[q].push(rec);
  ++m_routed;
}

void CEndOfRun::RouteGroupSet(const PMS_BASE* groupSet, const CVeltTime& at) {
  // The packet pipe meters a group set's counter updates; here they go to their back ends as they are.
  const auto* base = reinterpret_cast<const unsigned char*>(groupSet);
  const size_t total = groupSet->msgsize;
  for (size_t offset = sizeof(PMS_PM_GROUPSET); offset + sizeof(PMS_BASE) <= total;) {
    PMS_BASE head;
    memcpy(&head, base + offset, sizeof head);
    if (head.msgsize < sizeof(PMS_BASE) || offset + head.msgsize > total) break;
    if (head.msgtype == PM_COUNTER_GROUP_UPDATE_STAT && head.msgsize == sizeof(PMS_COUNTER_GROUP_UPDATE_STAT))
      if (PMS_BASE* update = ClonePMS(reinterpret_cast<const PMS_BASE*>(base + offset))) {
        update->tv = at;
        Route(update);
      }
    offset += head.msgsize;
  }
}

void CEndOfRun::Finish() {
  int64_t latest = 0;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_flushed.wait(lock, [this] { return m_pending == 0; });
    latest = m_latest;
  }
  if (m_count > 0) {
    const CVeltTime at(static_cast<int32_t>(latest), 0);
    PMS_BASE* rec = nullptr;
    while (m_feedback->try_pop(rec)) {
      if (rec->tv.tv_sec == 0) rec->tv = at;
      switch (rec->msgtype) {
        case PM_BROADCAST_TO_CLSID:
          ++m_dropped;
          FreePMS(rec);
          break;
        case PM_PM_GROUPSET:
          RouteGroupSet(rec, at);
          FreePMS(rec);
          break;
        case PM_CUSTOM_STATE_UPDATE:
          for (int q = 0; q < m_count; ++q)
            if (PMS_BASE* copy = ClonePMS(rec)) {
              m_analysis[q].push(copy);
              ++m_routed;
            }
          FreePMS(rec);
          break;
        default:
          if (rec->msgtype == PM_ALERT_UPDATE) PMSCast<PMS_ALERT_UPDATE>(rec)->alert_time = at;
          Route(rec);
      }
    }
  }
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
    ++kinds[PMSTypeName(rec)];
    ++n;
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
