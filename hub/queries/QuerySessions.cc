/*
 * Answers a session query in two steps: operator() fills msgResponse with one instance's flows,
 * and reduce_to later moves them into the shared reply. A request with ids goes straight to an id
 * lookup; otherwise the filters become a template flow that is matched against the flow stores in
 * the window. Both paths end in the same response message, where labels are resolved once the
 * sessions have been added. The maximum bounds the store reads per slice, and reduce_to applies it
 * to the reply.
 */
#include "hub/queries/QuerySessions.h"

#include <algorithm>
#include <stdexcept>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/queries/SessionTemplate.h"
#include "idl/PBufUtils.h"

using dbz::bumpz::CYSessItem;

CQuerySessions::CQuerySessions(const VRP::Message& request, const std::string& configFile, int32_t instance,
                               int32_t instances)
    : CSessionQueryBase(request, configFile, instance, instances), m_req(request.query_sessions_request()) {}

void CQuerySessions::operator()() {
  CScopedTimeLog timer("Thr-Task - CQuerySessions");
  if (m_req.idlist_size() > 0) {
    // Other instances leave msgResponse without sessions, so reduce_to adds nothing for them and
    // an id is not answered twice.
    if (nOperInstance != 0) return;
    QueryByIDList();
    return;
  }
  if (!m_req.has_time_interval()) throw std::domain_error("QuerySessions: a time interval is required");
  CYSessItem t = BuildSessionTemplate(*this, m_req);
  // A session key replaces both end points, even those set from the address and port filters; the
  // remaining filters, such as protocol, still apply.
  if (m_req.has_session_key()) {
    const CYSessItem key(m_req.session_key().c_str());
    t.ip_a = key.ip_a;
    t.port_a = key.port_a;
    t.ip_z = key.ip_z;
    t.port_z = key.port_z;
  }
  t.SplitTags();
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  YSellColl flows = QueryFlowStores(t, window);
  msgResponse.set_command(VRP::Message::QUERY_SESSIONS_RESPONSE);
  VRP::QuerySessionsResponse* resp = msgResponse.mutable_query_sessions_response();
  resp->set_session_group(m_req.session_group());
  for (const auto& item : flows) FillSessionT(*resp->add_sessions(), item.get());
  if (m_req.resolve_keys()) ResolveSessionLabels(*resp->mutable_sessions());
}

YSellColl CQuerySessions::QueryFlowStores(const CYSessItem& tmpl, const CVeltTimeWindow& window) {
  CScopedTimeLog timer("QueryGeneric FlowStreamDB ");
  YSellColl result;
  result.SetMergeMode(true);
  const int32_t maxItems = static_cast<int32_t>(std::clamp<int64_t>(m_req.maxitems(), 0, INT32_MAX));
  ForEachFlowStore(window, m_req.session_group(), [&](int32_t sliceId, const std::string& dir, CFlowStreamerQ& store) {
    YSellColl slice(sliceId, LayerOfPath(dir));
    slice.AppendCopies(store.QueryFlowDB(tmpl, window, maxItems));
    result << slice;
    // The test is on this slice, not on the merged result: with a maximum of 100, slices of 80
    // flows keep the loop going, and one of 101 ends it after its flows were merged.
    if (static_cast<int64_t>(slice.size()) <= maxItems) return true;
    VELTLOG(WARN) << "FlowDBStreamer maxitems " << maxItems << " reached :  " << slice.size();
    return false;
  });
  return result;
}

void CQuerySessions::QueryByIDList() {
  CScopedTimeLog timer("Thr-Task - QueryByIDList  ");
  const std::vector<std::string> ids(m_req.idlist().begin(), m_req.idlist().end());
  msgResponse.set_command(VRP::Message::QUERY_SESSIONS_RESPONSE);
  VRP::QuerySessionsResponse* resp = msgResponse.mutable_query_sessions_response();
  resp->set_session_group(m_req.session_group());
  YSellColl flows = ItemsForSessionIds(ids, m_req.session_group());
  // Null entries are passed over, so the reply can hold fewer sessions than the request has ids.
  for (const auto& item : flows)
    if (item) FillSessionT(*resp->add_sessions(), item.get());
  if (m_req.resolve_keys()) ResolveSessionLabels(*resp->mutable_sessions());
}

void CQuerySessions::ThreadRun() {
  try {
    (*this)();
  } catch (const std::exception& e) {
    csErrorText = std::string("QuerySessions: ") + e.what();
  }
}

// Works when called once per instance on the same reply: a flow cut here already has enough larger
// ones before it. With a maximum of 2, held volumes 90 and 50 and new ones 70 and 10 leave 90 and
// 70.
void CQuerySessions::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::QUERY_SESSIONS_RESPONSE);
  VRP::QuerySessionsResponse* out = reply.mutable_query_sessions_response();
  out->set_session_group(m_req.session_group());
  for (const VRP::SessionT& s : msgResponse.query_sessions_response().sessions()) *out->add_sessions() = s;
  auto* list = out->mutable_sessions();
  // Two volumes near the 64-bit limit would overflow their sum: it is taken in 128 bits.
  auto volume = [](const VRP::SessionT& s) { return static_cast<__int128>(s.az_bytes()) + s.za_bytes(); };
  std::sort(list->begin(), list->end(),
            [&volume](const VRP::SessionT& a, const VRP::SessionT& b) { return volume(a) > volume(b); });
  // A negative maximum counts as 0 and empties the list.
  const int64_t keep = std::max<int64_t>(m_req.maxitems(), 0);
  if (list->size() > keep) list->DeleteSubrange(static_cast<int>(keep), list->size() - static_cast<int>(keep));
}
