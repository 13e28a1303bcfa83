// The session group's flush: the flow walk from the least recently updated end, what it writes to the hub
// and removes, the trackers' and monitors' flush hooks, the statistics and the edges.

#include <exception>

#include "common/KeyTexts.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/sessions/SessionGroup.h"

namespace {
const GUID kAggregates = MiscUtils::ParseGUIDString("{393B5EBC-AB41-4387-8F31-8077DB917336}");
}

bool CXSessionGroup::PollFlushFilters(CXSessItem& flow) {
  if (m_monitors.empty()) return true;
  bool pass = false;
  m_monitors.ForEach([&](ISGMonitor& m) { pass = (m.HasFlushFilter() ? m.FlushFilter(flow) : true) || pass; });
  return pass;
}

void CXSessionGroup::WriteFlow(CXSessItem& flow) {
  m_monitors.ForEach([&](ISGMonitor& m) { m.OnFlush(flow); });
  if (m_halfNat != nullptr) m_halfNat->MapFlow(flow);
  flow.Flush(Owner->FlushSocket(), m_meterDefs, m_flowRecord);
  m_trackers.UpdateItem(&flow);
}

void CXSessionGroup::WriteAndRemove(CXSessItem* flow, const timeval& t, Removal why, FlushCounts& n) {
  if (flow->HasBucket() && flow->Volume() < static_cast<int64_t>(m_volumeCutoff))
    ++n.failvol;
  else if (!m_anyFlushFilter || PollFlushFilters(*flow))
    WriteFlow(*flow);
  if (!Owner->Config().m_bDisableFlowTupleFeedback) CountClosedFlow(flow->Key(), t);
  DeleteItem(flow);
  ++m_stats[kFlushed];
  switch (why) {
    case Removal::Term: ++n.term; break;
    case Removal::Timeout: ++n.timeout; ++m_stats[kExpired]; break;
    case Removal::Shutdown: ++n.shutdown; break;
  }
}

bool CXSessionGroup::GlobalFlush(const timeval& flushTime) {
  ++FlushCount;
  CScopedTimeLog timer(Owner->EngineNumber(), "SG-Thr-Prune-Flush", "%.63s", Name.c_str());
  timer.Note(" (all=%u,mru=%u) ", static_cast<unsigned>(m_flows.size()), static_cast<unsigned>(m_mruCount));
  for (CFlowStabber& s : m_stabbers) s.Reset();
  m_stats[kMasterSize] = static_cast<int64_t>(m_flows.size());
  m_stats[kMruSize] = static_cast<int64_t>(m_mruCount);

  m_anyFlushFilter = false;
  m_monitors.ForEach([&](ISGMonitor& m) { m_anyFlushFilter = m_anyFlushFilter || m.HasFlushFilter(); });
  m_monitors.ForEach([](ISGMonitor& m) { m.DrainAsyncResponses(); });
  m_monitors.ForEach([&](ISGMonitor& m) { m.OnBeginFlush(flushTime.tv_sec); });

  VELTLOG(DEBUG) << "Establishing ZMQ channel for Flow Flushes [" << Owner->InstanceId() << "] "
                 << " at " << flushTime.tv_sec;
  void* socket = Owner->FlushSocket();
  m_flowRecord = veltor::metering::CRecordWriter(FLUSHER::Message::IP_FLOW_FLUSH);
  auto* begin = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::BEGIN_IP_FLOW_FLUSH).mutable_begin_ip_flow_flush();
  begin->set_guid(GuidText);
  veltor::metering::SendEnvelope(socket, m_msg);

  // Once the input has ended no packet can add to a flow, so every open flow is written whole now, in the
  // slice of the input's last flush: the feedback that follows only reaches counter groups, and the final
  // flush after it would put the flows into a later slice.
  const bool final = Owner->InputEnded();
  // Time-outs and trackers are judged by the flush's due time: after a gap in the input, a flow that timed
  // out in it is written now, in the slice of its packets, as a live run's flushes through the gap would.
  const timeval due = Owner->FlushDueTime(flushTime);
  FlushCounts n;
  try {
    m_trackers.BeginBatchUpdate(flushTime);
    const int64_t now = due.tv_sec;
    for (CXSessItem* flow = m_tail; flow != nullptr;) {
      CXSessItem* toward = flow->prev;
      if (flow->flags & kFlowTerminated) {
        WriteAndRemove(flow, flushTime, Removal::Term, n);
      } else if (now - static_cast<int64_t>(m_timeout) > static_cast<int64_t>(flow->window.to.tv_sec) + 1) {
        flow->flags |= kFlowTimedOut;
        WriteAndRemove(flow, flushTime, Removal::Timeout, n);
      } else if (final) {
        WriteAndRemove(flow, flushTime, Removal::Shutdown, n);
      } else if (m_ageLimit == 0) {
        ++n.pass;
      } else if (flow->age > m_ageLimit) {
        if (flow->HasBucket() && flow->Volume() < static_cast<int64_t>(m_volumeCutoff))
          ++n.failvol;
        else if (!m_anyFlushFilter || PollFlushFilters(*flow))
          WriteFlow(*flow);
        ++n.active;
        flow->age = 2;
        ++m_stats[kFlushed];
        ++m_stats[kFlushedActive];
      } else {
        ++flow->age;
        ++n.pass;
      }
      flow = toward;
    }
    veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::END_IP_FLOW_FLUSH)
        .mutable_end_ip_flow_flush()
        ->set_flush_type(FLUSHER::EndIPFlowFlush::FLUSH_FLOWBLOCK);
    veltor::metering::SendEnvelope(socket, m_msg);
    VELTLOG(DEBUG) << "Sent FLUSH_FLOW_BLOCK to flushd [" << Owner->EngineNumber() << "] ";
    m_trackers.EndBatchUpdate();
    m_trackers.FlushTrackers(GuidText, socket, flushTime, due);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Error flushing sessions :  " << Name << " code :  " << e.what();
    timer.Note("STATE: (all=%u,mru=%u) ", static_cast<unsigned>(m_flows.size()), static_cast<unsigned>(m_mruCount));
    return false;
  }
  FlushTCAs(flushTime);
  m_monitors.ForEach([](ISGMonitor& m) { m.OnEndFlush(); });
  VELTLOG(DEBUG) << "Session Group : Flushed " << n.term + n.timeout + n.active + n.shutdown << " flows (term=" << n.term
                 << ",timeout=" << n.timeout << ",active=" << n.active << ",shutdown=" << n.shutdown
                 << ",pass=" << n.pass << ",failvol=" << n.failvol << ")";
  m_stats[kFlushUSecs] = static_cast<int32_t>(timer.ElapsedMicros());
  PostMetaCounters(flushTime);
  m_stats.fill(0);
  timeval at = flushTime;
  Owner->Feedback().TryPush(NewPMS_CGU(&kAggregates, "TOTALBW", 2, &at, m_flows.size()));
  m_edges->Flush(socket, flushTime, "XSessionGroup");
  m_edges = std::make_unique<CEdgeTable>(Owner->HomeNetworks(), Owner->ConfigFile());
  if (m_halfNat != nullptr) m_halfNat->Flush(flushTime);
  return true;
}

void CXSessionGroup::FlushTCAs(const timeval& t) {
  std::vector<PMS_BASE*> alerts;
  m_trackers.CollectTCAAlerts(t, alerts);
  for (PMS_BASE* rec : alerts) Owner->Feedback().TryPush(rec);
}

void CXSessionGroup::PostMetaCounters(const timeval& t) {
  const timeval at{t.tv_sec + 10, t.tv_usec};
  PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec = NewPMS_CGUMX(&veltor::metering::kSessionMetricsGroup, &at, GuidText.c_str());
  if (rec == nullptr) return;
  rec->meter_mask = 0x3FFF;
  for (int i = 0; i < kStats; ++i) rec->values[i] = m_stats[i];
  SetPMSKeyHash(rec);
  Owner->Feedback().TryPush(&rec->head);
}
