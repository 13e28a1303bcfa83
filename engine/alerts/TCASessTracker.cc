/*
 * Turns flow metrics above the configured high water into threshold-crossing records. OnFlow and
 * OnFlowKey fill one map during a flush, and CollectAlerts turns its entries into records and
 * empties it for the next flush.
 */
#include "engine/alerts/TCASessTracker.h"

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/sessions/SessItem.h"
#include "sdk/VeltorHash.h"

bool CXTCASessTracker::Configure(sqlite3x::sqlite3_connection&, sqlite3x::sqlite3_cursor& row) {
  // Columns are read by position, so the query's column order must match these indexes. A failure
  // keeps the fields read before it.
  try {
    alertId = static_cast<uint32_t>(row.getint(0));
    highWater = row.getint(4);
    name = row.getstring(1);
    subclassInt = row.getint(3);
    configString = row.getstring(6);
    disposalString = row.getstring(7);
    priority = static_cast<uint32_t>(row.getint(8));
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error initing TCA Sess Topper Tracker " << name << " err " << e.what();
    return false;
  }
}

bool CXTCASessTracker::OnFlow(CXSessItem* flow, int64_t metric) {
  if (metric <= highWater) return true;
  return OnFlowKey(flow->Key(), metric);
}

bool CXTCASessTracker::OnFlowKey(const std::string& key, int64_t metric) {
  // A metric equal to the high water is no crossing. With a high water of 100, readings of 150,
  // 120 and 90 leave 120 pending: the last one returns here and removes nothing.
  if (metric <= highWater) return true;
  // Keyed by the text itself: two flows whose keys share a hash are two alerts.
  const uint32_t hash = veltor::MurmurHash2(key.data(), key.size(), 0x132B607);
  m_crossings[{hash, key}] = metric;
  return true;
}

void CXTCASessTracker::CollectAlerts(const timeval&, std::vector<PMS_ALERT_UPDATE_TCA*>& out) {
  const GUID group = MiscUtils::ParseGUIDString(CXAlertGroup::kFlowTrackerGroup);
  // The builder gets a zero time instead of the flush time.
  const timeval zero{0, 0};
  for (const auto& [id, metric] : m_crossings) {
    const std::string text = "Flow ID  (" + id.second + ") flow metric is now " + std::to_string(metric) +
                             ", crossed " + std::to_string(highWater) + "[" + name + "|" + disposalString + "]";
    // Nothing here keeps or frees the records: they are the caller's once in out.
    out.push_back(reinterpret_cast<PMS_ALERT_UPDATE_TCA*>(NewPMS_AL_TCA(
        &zero, &group, static_cast<int32_t>(alertId), static_cast<int32_t>(priority), "ALARM", text.c_str())));
  }
  m_crossings.clear();
}
