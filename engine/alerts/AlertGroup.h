#pragma once
// An alert group: the alerts of one configured kind that one back-end engine collected since its last global
// flush. The traffic database hands it the three alert records by the GUID they carry; the group keeps one
// item per record in arrival order, shows it to its alert monitors, copies it to syslog when configured,
// publishes new items to its real-time subscription on every metronome tick and sends the items to the hub
// at its global flush. The group with the disk-space GUID also checks the database root's file system there.
// Every operation runs on the engine's meter-pipe thread, the flush on a flush worker while that thread
// waits; no lock is taken.

#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/alerts/AlertItem.h"
#include "engine/alerts/AlertMonitor.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/EdgeTable.h"
#include "engine/metering/Flushable.h"
#include "idl/flusher.pb.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}

struct PMSDeleter {
  void operator()(PMS_BASE* rec) const { FreePMS(rec); }
};
using PMSPtr = std::unique_ptr<PMS_BASE, PMSDeleter>;

class CXAlertGroup : public IFlushable {
 public:
  // The built-in groups named by GUID.
  static constexpr const char* kThresholdGroup = "{03AC6B72-FDB7-44C0-9B8C-7A1975C1C5BA}";
  static constexpr const char* kFlowTrackerGroup = "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}";
  static constexpr const char* kThresholdBandGroup = "{0E7E367D-4455-4680-BC73-699D81B7CBE0}";
  static constexpr const char* kDiskGroup = "{B5F1DECB-51D5-4395-B71B-6FA730B772D9}";
  static constexpr const char* kDiskStatus = "DISK-SPACE-CRITICAL";

  explicit CXAlertGroup(ITrafDBOwner* owner);
  ~CXAlertGroup() override;

  // From a row of " SELECT id, AlertGUID, AlertClassGUID, Name, Description, CommitSecs, CommitHiWater,
  // SendToSyslog, RowStatus ..."; false (logged) when AlertGUID is no registry-form GUID.
  bool LoadFromDB(sqlite3x::sqlite3_cursor& row);
  bool Init(const GUID& guid, const std::string& name, const std::string& description);
  // The load's second stage: names the group's items "ALERTS". Always true.
  bool SetAlertsName(sqlite3x::sqlite3_connection& db);
  const std::string& AlertsName() const { return m_alertsName; }
  // SendToSyslog word to a syslog priority: 0 none, 1 to 7 LOG_ALERT to LOG_DEBUG, -1 for an unknown word.
  static int SyslogPriority(const std::string& word);

  // Add one alert each; the record stays the caller's. Always true.
  bool Update(const PMS_ALERT_UPDATE* rec);
  bool Update(const PMS_ALERT_UPDATE_BL* rec);
  bool Update(const PMS_ALERT_UPDATE_TCA* rec);

  void AddStabber(void* context);
  void DelStabber();
  void ClearStabbers();
  // Publishes " PUBLISH /stab/ag/<GUID>/channel " and the unpublished items' texts, each followed by "|";
  // true when there was nothing new or the publication was handed over.
  bool PublishNewAlerts();

  void InstallLuaMonitor(std::unique_ptr<IAlertMonitor> monitor);
  void UninstallLuaMonitor(const std::string& path);

  bool GlobalFlush(const timeval& flushTime) override;
  void OnMetronome(long now, long tick, long interval) override;
  void OnStateMessage(const std::string& id, const std::string& text) override;

  // The disk-space alert at this flush time, or null (red mark 0 or not exceeded, or no database root).
  PMSPtr CheckDiskSpace(const timeval& flushTime);
  struct DiskUsage {
    std::string fileSystem;
    int percent = 0;  // as df's "Use%" column; 0 when the path cannot be read
  };
  // Reads the use of the file system that holds `path` with statvfs, and its source from /proc/self/mounts;
  // runs no program.
  static DiskUsage QueryDiskUsage(const std::string& path);
  void ClearPending();

  size_t PendingCount() const { return m_items.size(); }
  const std::vector<std::unique_ptr<CXAlertItem>>& Items() const { return m_items; }
  int SyslogLevel() const { return m_syslogPriority; }
  bool Subscribed() const { return m_subscribed > 0; }
  uint32_t CommitSecs() const { return m_commitSecs; }
  uint32_t CommitHiWater() const { return m_commitHiWater; }

 private:
  void Add(std::unique_ptr<CXAlertItem> item, const char* syslogPrefix);
  void AccountFlow(const CXAlertItem& item, const timeval& flushTime);

  std::vector<std::unique_ptr<CXAlertItem>> m_items;
  std::string m_alertsName;
  // Per item: its edges and counter records were already given, by a flush whose sends then failed.
  std::vector<bool> m_accounted;
  uint32_t m_commitSecs = 10;
  uint32_t m_commitHiWater = 1;
  uint32_t m_subscribed = 0;
  uint64_t m_published = 0;
  int m_syslogPriority = -1;
  AlertMonitorList m_monitors;
  std::unique_ptr<CEdgeTable> m_edges;
  FLUSHER::Message m_msg;
};
