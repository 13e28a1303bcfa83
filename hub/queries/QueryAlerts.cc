#include "hub/queries/QueryAlerts.h"

#include <re2/re2.h>
#include <strings.h>

#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/queries/AlertFilter.h"
#include "hub/queries/BoundCursor.h"
#include "hub/queries/DottedId.h"
#include "idl/PBufUtils.h"

namespace {

constexpr const char* kSelectList =
    " id,BucketTS,SourceIP,SourcePort,DestIP,DestPort, SigID,Classification, "
    "Priority,  TacticID, TechniqueID, "
    "SubtechniqueID,  DispatchTime, DispatchMessage1, DispatchMessage2, "
    "AlertStatus, AcknowledgeFlag ";
constexpr const char* kGroupedSelectList =
    " MAX(id), BucketTS,SourceIP,SourcePort,DestIP,DestPort, "
    "SigID,Classification, Priority,  TacticID, "
    "TechniqueID, SubtechniqueID,  DispatchTime, DispatchMessage1, "
    "DispatchMessage2, AlertStatus, AcknowledgeFlag,  "
    "COUNT(*) ";

// The plain list's columns, for group-by names given as a column.
constexpr const char* kColumns[] = {
    "id",           "BucketTS",         "SourceIP",         "SourcePort",  "DestIP",         "DestPort",
    "SigID",        "Classification",   "Priority",         "TacticID",    "TechniqueID",    "SubtechniqueID",
    "DispatchTime", "DispatchMessage1", "DispatchMessage2", "AlertStatus", "AcknowledgeFlag"};

// A store that cannot be read fails the request with the store's text rather than answering a partial list.
std::domain_error StoreError(const std::exception& e) {
  VELTLOG(ERROR) << "[QALERT] DB Error querying alerts :  " << e.what();
  return std::domain_error(std::string("DB Error querying alerts : ") + e.what());
}

}  // namespace

CQueryAlerts::CQueryAlerts(const VRP::Message& request, const std::string& configFile, int32_t instance,
                           int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.query_alerts_request()) {}

const char* CQueryAlerts::ColumnForName(const std::string& name) {
  static const std::map<std::string, const char*> kNames = {{"source_ip", "SourceIP"},
                                                            {"source_port", "SourcePort"},
                                                            {"destination_ip", "DestIP"},
                                                            {"destination_port", "DestPort"},
                                                            {"sigid", "SigID"},
                                                            {"classification", "Classification"},
                                                            {"priority", "Priority"},
                                                            {"tactic_id", "TacticID"},
                                                            {"technique_id", "TechniqueID"},
                                                            {"subtechnique_id", "SubtechniqueID"}};
  const auto it = kNames.find(name);
  if (it != kNames.end()) return it->second;
  for (const char* column : kColumns)
    if (strcasecmp(column, name.c_str()) == 0) return column;
  return nullptr;
}

void CQueryAlerts::operator()() {
  CScopedTimeLog timer("Thr-Task - CQueryAlerts");
  if (m_req.idlist_size() > 0) {
    if (nOperInstance == 0) QueryByIDList();
    return;
  }
  if (!m_req.has_time_interval()) throw std::domain_error("Need time_interval for QueryAlerts using parameters ");
  if (m_req.approx_count_only()) {
    GetApproxCount();
    return;
  }
  CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  window.Expand(60);

  CAlertFilter filter(*this);
  filter.Window(window);
  filter.KeyRoles(m_req);
  filter.HostPair(m_req.ip_pair());
  if (m_req.has_tactic_id()) filter.Text("TacticID", szTacticGUID, m_req.tactic_id());
  if (m_req.has_technique_id()) filter.Text("TechniqueID", szTechniqueGUID, m_req.technique_id());
  if (m_req.has_subtechnique_id()) filter.Text("SubtechniqueID", szSubtechniqueGUID, m_req.subtechnique_id());

  const bool grouped = m_req.has_group_by();
  const bool pattern = !grouped && m_req.has_message_regex();
  const std::string limit = " LIMIT " + std::to_string(m_req.maxitems()) + ";";
  std::string sql = " SELECT  ";
  if (grouped) {
    const char* column = ColumnForName(m_req.group_by());
    if (column == nullptr) throw std::domain_error("Unknown group_by name for QueryAlerts: " + m_req.group_by());
    sql += std::string(kGroupedSelectList) + "," + column + " FROM ALERTS " + filter.Where() + " GROUP BY " + column +
           limit;
  } else if (pattern) {
    // The pattern runs inside SQLite (RE2, as the check below), so only matching rows are read out.
    sql += std::string(kSelectList) + " FROM ALERTS " + filter.Where() + " AND DispatchMessage1 REGEXP ?" + limit;
  } else {
    sql += std::string(kSelectList) + " FROM ALERTS " + filter.Where() + limit;
  }
  std::vector<std::string> values = filter.Values();
  if (pattern) {
    const RE2 regex(m_req.message_regex(), RE2::Quiet);
    if (!regex.ok())
      throw std::domain_error("Invalid message_regex for QueryAlerts: " + m_req.message_regex() + ": " + regex.error());
    values.push_back(m_req.message_regex());
  }

  msgResponse.set_command(VRP::Message::QUERY_ALERTS_RESPONSE);
  VRP::QueryAlertsResponse* resp = msgResponse.mutable_query_alerts_response();
  resp->set_alert_group(m_req.alert_group());

  const int64_t cap = m_req.maxitems();
  bool full = false;
  try {
    for (const auto& [sliceId, dir] : DBFilesForInterval(window, m_req.alert_group())) {
      if (resp->alerts_size() >= cap) {
        full = true;
        break;
      }
      const std::string path = dir + "/0.alert";
      if (!PathMatchesProbe(*pProbeFilter, path)) continue;
      const int32_t layer = LayerOfPath(path);
      const std::string probe = ProbeForLayer(layer);
      const int32_t slice = sliceId;
      BoundCursorWhile(path, kSliceBusyMs, sql, values, pattern, [&](sqlite3x::sqlite3_cursor& row) {
        if (resp->alerts_size() >= cap) {
          full = true;
          return false;
        }
        VRP::AlertT* alert = resp->add_alerts();
        FillAlertT(*alert, row);
        alert->set_alert_id(MakeDottedId(slice, layer, row.getint64(0)));
        alert->set_probe_id(probe);
        if (grouped) {
          alert->set_group_count(row.getint64(17));
          alert->set_group_value(row.getstring(18));
        }
        return true;
      });
    }
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
  if (full || resp->alerts_size() >= cap) VELTLOG(DEBUG) << "[QALERT] Max items reached " << cap;
  if (m_req.resolve_keys()) ResolveLabels(*resp);
}

void CQueryAlerts::QueryByIDList() {
  // slice -> (layer, row) in request order
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> bySlice;
  for (const std::string& id : m_req.idlist()) {
    const std::vector<uint64_t> n = veltor::queries::ParseDottedId(id, 3);
    bySlice[n[0]].emplace_back(n[1], n[2]);
  }
  msgResponse.set_command(VRP::Message::QUERY_ALERTS_RESPONSE);
  VRP::QueryAlertsResponse* resp = msgResponse.mutable_query_alerts_response();
  resp->set_alert_group(m_req.alert_group());

  try {
    for (const auto& [sliceId, ids] : bySlice) {
      if (sliceId > INT32_MAX) continue;  // no slice carries such an id
      for (const auto& [slice, dir] : DBFilesForSliceId(static_cast<int32_t>(sliceId), m_req.alert_group())) {
        const std::string path = dir + "/0.alert";
        const int32_t layer = LayerOfPath(path);
        std::string list;
        for (const auto& [idLayer, row] : ids)
          if (idLayer == static_cast<uint64_t>(layer)) list += std::to_string(row) + ",";
        list += "0";
        const std::string probe = ProbeForLayer(layer);
        BoundCursor(path, kSliceBusyMs,
                    std::string(" SELECT  ") + kSelectList + " FROM   ALERTS  WHERE  id IN (" + list + ") ;", {}, false,
                    [&](sqlite3x::sqlite3_cursor& row) {
                      VRP::AlertT* alert = resp->add_alerts();
                      FillAlertT(*alert, row);
                      alert->set_alert_id(MakeDottedId(slice, layer, row.getint64(0)));
                      alert->set_probe_id(probe);
                    });
      }
    }
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
  if (m_req.resolve_keys()) ResolveLabels(*resp);
}

void CQueryAlerts::GetApproxCount() {
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  msgResponse.set_command(VRP::Message::QUERY_ALERTS_RESPONSE);
  VRP::QueryAlertsResponse* resp = msgResponse.mutable_query_alerts_response();
  resp->set_alert_group(m_req.alert_group());
  int64_t total = 0;
  try {
    for (const auto& [sliceId, dir] : DBFilesForInterval(window, m_req.alert_group())) {
      const std::string path = dir + "/0.alert";
      if (!PathMatchesProbe(*pProbeFilter, path)) continue;
      BoundCursor(path, kSliceBusyMs, " SELECT IFNULL(MAX(ID), 0), IFNULL(MIN(ID), 0) FROM ALERTS ", {}, false,
                  [&](sqlite3x::sqlite3_cursor& row) {
                    const int64_t max = row.getint64(0), min = row.getint64(1);
                    if (max != 0 || min != 0) total += max - min + 1;
                  });
    }
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
  resp->set_approx_count(total);
}

void CQueryAlerts::FillAlertT(VRP::AlertT& alert, sqlite3x::sqlite3_cursor& row) const {
  CPBufUtils::SetTimestamp(alert.mutable_time(), CVeltTime(row.getint(1), 0));
  alert.mutable_source_ip()->set_key(row.getstring(2));
  alert.mutable_source_port()->set_key(row.getstring(3));
  alert.mutable_destination_ip()->set_key(row.getstring(4));
  alert.mutable_destination_port()->set_key(row.getstring(5));
  alert.mutable_sigid()->set_key(row.getstring(6));
  alert.mutable_classification()->set_key(row.getstring(7));
  alert.mutable_priority()->set_key(row.getstring(8));
  alert.set_tactic_id(row.getstring(9));
  alert.set_technique_id(row.getstring(10));
  alert.set_subtechnique_id(row.getstring(11));
  CPBufUtils::SetTimestamp(alert.mutable_dispatch_time(), CVeltTime(row.getint(12), 0));
  alert.set_dispatch_message1(row.getstring(13));
  alert.set_dispatch_message2(row.getstring(14));
  alert.set_alert_status(row.getstring(15));
  alert.set_ack_flag(row.getint(16));
}

void CQueryAlerts::ResolveLabels(VRP::QueryAlertsResponse& resp) {
  LabelMap hosts, apps, sigs, classes, prios;
  for (const VRP::AlertT& a : resp.alerts()) {
    hosts[a.source_ip().key()];
    hosts[a.destination_ip().key()];
    apps[a.source_port().key()];
    apps[a.destination_port().key()];
    sigs[a.sigid().key()];
    classes[a.classification().key()];
    prios[a.priority().key()];
  }
  if (resp.alerts_size() == 0) return;
  ResolveKeyLabels(szHostsGUID, hosts);
  ResolveKeyLabels(szAppsGUID, apps);
  ResolveKeyLabels(szAlertSigsGUID, sigs);
  ResolveKeyLabels(szAlertClassGUID, classes);
  ResolveKeyLabels(szAlertPrioGUID, prios);
  for (VRP::AlertT& a : *resp.mutable_alerts()) {
    SetReadableLabel(*a.mutable_source_ip(), hosts);
    SetReadableLabel(*a.mutable_destination_ip(), hosts);
    SetReadableLabel(*a.mutable_source_port(), apps);
    SetReadableLabel(*a.mutable_destination_port(), apps);
    SetReadableLabel(*a.mutable_sigid(), sigs);
    SetReadableLabel(*a.mutable_classification(), classes);
    SetReadableLabel(*a.mutable_priority(), prios);
  }
}

void CQueryAlerts::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::QUERY_ALERTS_RESPONSE);
  VRP::QueryAlertsResponse* out = reply.mutable_query_alerts_response();
  const VRP::QueryAlertsResponse& own = msgResponse.query_alerts_response();
  out->set_alert_group(m_req.alert_group());
  if (own.has_approx_count()) out->set_approx_count(out->approx_count() + own.approx_count());
  if (!m_req.has_group_by() || m_req.idlist_size() > 0) {
    for (const VRP::AlertT& a : own.alerts()) *out->add_alerts() = a;
    return;
  }
  // Only the rows already merged are indexed: equal values that one instance read from two stores stay apart.
  std::unordered_map<std::string, int> index;
  for (int i = 0; i < out->alerts_size(); ++i) index.emplace(out->alerts(i).group_value(), i);
  for (const VRP::AlertT& a : own.alerts()) {
    const auto it = index.find(a.group_value());
    if (it == index.end()) {
      *out->add_alerts() = a;
    } else {
      VRP::AlertT* merged = out->mutable_alerts(it->second);
      merged->set_group_count(merged->group_count() + a.group_count());
    }
  }
}
