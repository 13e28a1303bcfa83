/*
 * Collects the alerts of one group between flushes, shows them to monitors and a live subscriber,
 * and sends them to the flush socket between a begin and an end message. The Update overloads turn
 * a record into an item and pass it to Add, which stores it, tells the monitors and may copy it to
 * syslog. OnMetronome publishes what is new, while GlobalFlush filters, accounts and sends the
 * pending items, then empties the list. m_items, m_accounted and m_published describe the same
 * list and must stay in step. LoadFromDB or Init has to set the GUID and name first, as the
 * messages carry both.
 */
#include "engine/alerts/AlertGroup.h"

#include <mntent.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/EngineGlobals.h"
#include "engine/alerts/AlertSyslog.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/HomeNetworks.h"
#include "engine/metering/TrafDBOwner.h"

namespace config = veltor::utils::config;

namespace {

// The first three serve as vertex groups for the edges AccountFlow adds; the last two are the
// counter groups it chooses between for each address.
const GUID kHosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
const GUID kApps = MiscUtils::ParseGUIDString("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
const GUID kExtraMessages = MiscUtils::ParseGUIDString("{B91A8AD4-C6B6-4FBC-E862-FF94BC204A35}");
const GUID kHomeHosts = MiscUtils::ParseGUIDString("{889900CC-0063-11A5-8380-FEBDBABBDBEA}");
const GUID kOtherHosts = MiscUtils::ParseGUIDString("{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}");

// With prefix "IDS Alert: ", probe "probe0" and context "context0" this gives "IDS Alert:
// probe0:context0:", and the alert text follows directly.
std::string SyslogHead(const std::string& prefix) { return prefix + g_strProbeID + ":" + g_strContextName + ":"; }

const char* TcaPrefix(const GUID& guid) {
  const std::string g = GUIDToString(guid);
  if (g == CXAlertGroup::kFlowTrackerGroup) return "FLOWTRACKER Alert: ";
  if (g == CXAlertGroup::kThresholdGroup) return "THRESHOLD CROSSING Alert: ";
  if (g == CXAlertGroup::kThresholdBandGroup) return "THRESHOLD BAND Alert: ";
  return "Alert: ";
}

}  // namespace

// A null owner is tolerated here only: the edge table then gets no home networks and an empty
// path, but a flush dereferences Owner.
CXAlertGroup::CXAlertGroup(ITrafDBOwner* owner)
    : IFlushable(owner),
      m_edges(std::make_unique<CEdgeTable>(owner ? owner->HomeNetworks() : nullptr,
                                           owner ? owner->ConfigFile() : std::string())) {}

CXAlertGroup::~CXAlertGroup() {
  // The monitors are taken out of the list first and each is detached while still alive; the
  // returned container destroys them after the loop.
  m_edges.reset();
  for (auto& m : m_monitors.RemoveIf([](IAlertMonitor&) { return true; })) m->DetachSite();
}

// ---- Loading ---------------------------------------------------------------------------------------------

int CXAlertGroup::SyslogPriority(const std::string& word) {
  // A word's position is its syslog severity, so "ERR" gives 3 and "DEBUG" 7. Callers send copies
  // only for values above 0, which makes both 0 for "DISABLED" and -1 for an unknown word mean no
  // copies.
  static const char* const kWords[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  if (word == "DISABLED") return 0;
  for (int i = 0; i < 8; ++i)
    if (word == kWords[i]) return i;
  return -1;
}

// Columns are read by position, so the query behind the cursor must keep its column order. A bad
// GUID returns false before the name, limits or priority are touched.
bool CXAlertGroup::LoadFromDB(sqlite3x::sqlite3_cursor& row) {
  const std::string guidText = row.getstring(1);
  if (!MiscUtils::ParseGUIDString(guidText, Guid)) {
    VELTLOG(ERROR) << "[AGLOAD] alert group " << row.getstring(3) << ": AlertGUID \"" << guidText
                   << "\" is not a registry-form GUID; group not loaded";
    return false;
  }
  // Rebuilt from the parsed value, not copied from the row, so that later text comparisons such as
  // the one with kDiskGroup see one spelling.
  GuidText = GUIDToString(Guid);
  Name = row.getstring(3);
  Description = row.getstring(4);
  m_commitSecs = static_cast<uint32_t>(row.getint(5));
  m_commitHiWater = static_cast<uint32_t>(row.getint(6));
  VELTLOG(INFO) << "Successfully Loaded Alert Group from config DB : " << Name;
  const std::string word = row.getstring(7);
  m_syslogPriority = SyslogPriority(word);
  // An unknown word turns the copies off; say so, as the operator meant some priority. A row without a word
  // (a group a plug-in registered) names none.
  if (m_syslogPriority < 0 && !word.empty())
    VELTLOG(WARN) << "[AGLOAD] alert group " << Name << ": SendToSyslog \"" << word
                  << "\" is no syslog priority word; no syslog copies";
  if (m_syslogPriority > 0) {
    veltor::alerts::WriteSyslog(m_syslogPriority, "Logging all " + Name + " alerts");
    VELTLOG(INFO) << "Sending all " << Name << " alerts to syslog also";
  }
  return true;
}

// Sets only the identity; commit limits and syslog priority keep the values they had.
bool CXAlertGroup::Init(const GUID& guid, const std::string& name, const std::string& description) {
  Guid = guid;
  GuidText = GUIDToString(guid);
  Name = name;
  Description = description;
  VELTLOG(INFO) << "Successfully Loaded Alert Group from config DB : " << Name;
  return true;
}

bool CXAlertGroup::SetAlertsName(sqlite3x::sqlite3_connection& db) {
  (void)db;
  m_alertsName = "ALERTS";
  return true;
}

// ---- Updates ---------------------------------------------------------------------------------------------

void CXAlertGroup::Add(std::unique_ptr<CXAlertItem> item, const char* syslogPrefix) {
  // The reference is taken before the move empties the pointer. It stays valid when the vector
  // grows, because only the pointers move, not the items.
  CXAlertItem& ref = *item;
  m_items.push_back(std::move(item));
  // Entry i belongs to m_items[i], so the two vectors must grow and be cleared together.
  m_accounted.push_back(false);
  m_monitors.ForEach([&](IAlertMonitor& m) { m.OnNewAlert(ref); });
  if (m_syslogPriority > 0) veltor::alerts::WriteSyslog(m_syslogPriority, SyslogHead(syslogPrefix) + ref.ToText());
}

bool CXAlertGroup::Update(const PMS_ALERT_UPDATE* rec) {
  Add(CXAlertItem::FromAlertUpdate(rec), "IDS Alert: ");
  return true;
}

bool CXAlertGroup::Update(const PMS_ALERT_UPDATE_BL* rec) {
  // The temporary string behind c_str() lives until the call to Add has returned, so Add may use
  // the prefix but must not keep the pointer.
  Add(CXAlertItem::FromAlertUpdateBL(rec), (Name + ": ").c_str());
  return true;
}

bool CXAlertGroup::Update(const PMS_ALERT_UPDATE_TCA* rec) {
  Add(CXAlertItem::FromAlertUpdateTCA(rec), TcaPrefix(rec->head.guid));
  return true;
}

// ---- Real-time subscription and broadcasts ----------------------------------------------------------------

void CXAlertGroup::AddStabber(void* context) {
  PubContext = context;
  // This is a flag, not a count: a repeated call replaces the context, and one DelStabber ends
  // publishing.
  m_subscribed = 1;
  VELTLOG(INFO) << "STABBER: Add Alert stabber =" << Name << " total=" << m_subscribed;
}

void CXAlertGroup::DelStabber() {
  m_subscribed = 0;
  VELTLOG(INFO) << "STABBER: Del  Alert stabber =" << Name;
}

void CXAlertGroup::ClearStabbers() {
  if (m_subscribed > 0) VELTLOG(INFO) << "STABBER: CLEAR  Alert stabber =" << Name << " count=" << m_subscribed;
  m_subscribed = 0;
}

bool CXAlertGroup::PublishNewAlerts() {
  std::string joined;
  // m_published is the index of the first item not yet published: at 2 with five items, items 2 to
  // 4 go out and it becomes 5. It stands still while nobody subscribes, so a new subscriber first
  // gets the backlog.
  for (size_t i = m_published; i < m_items.size(); ++i) {
    joined += m_items[i]->ToText();
    joined += '|';
  }
  if (joined.empty()) return true;
  // Advanced before the send, so these items are not offered again even when publishing fails.
  m_published = m_items.size();
  return PublishStabber(" PUBLISH /stab/ag/" + GuidText + "/channel " + joined) > 0;
}

void CXAlertGroup::OnMetronome(long now, long tick, long interval) {
  if (m_subscribed > 0) PublishNewAlerts();
  m_monitors.ForEach([&](IAlertMonitor& m) { m.OnMetronome(now, tick, interval); });
}

void CXAlertGroup::OnStateMessage(const std::string& id, const std::string& text) {
  m_monitors.ForEach([&](IAlertMonitor& m) { m.OnMessage(id, text); });
}

void CXAlertGroup::InstallLuaMonitor(std::unique_ptr<IAlertMonitor> monitor) {
  // Attached before it joins the list, so no callback reaches a monitor that has no site.
  monitor->AttachSite(Owner);
  m_monitors.Add(std::move(monitor));
  VELTLOG(INFO) << "LUA Alert  : INSTALL  " << Name;
}

void CXAlertGroup::UninstallLuaMonitor(const std::string& path) {
  // The removed monitors are owned by this local container, which keeps them alive through the
  // detach and the log line.
  auto removed = m_monitors.RemoveIf([&](IAlertMonitor& m) { return m.IsSameSource(path); });
  for (auto& m : removed) m->DetachSite();
  if (!removed.empty()) VELTLOG(INFO) << "LUA Alert  : UNINSTALL  " << Name << "f =" << path;
}

// ---- Global flush ----------------------------------------------------------------------------------------

void CXAlertGroup::ClearPending() {
  m_items.clear();
  m_accounted.clear();
}

void CXAlertGroup::AccountFlow(const CXAlertItem& item, const timeval& flushTime) {
  const CSessKeyParser& k = item.flowKey;
  const std::string& s = item.sigid;
  // The extra message is linked in one direction only; hosts and the port are linked both ways, so
  // either end can be looked up from the other.
  if (!item.extraMessage.empty()) m_edges->AddEdge(Guid, s, kExtraMessages, item.extraMessage);
  m_edges->AddEdge(Guid, s, kHosts, k.ipa);
  m_edges->AddEdge(Guid, s, kHosts, k.ipz);
  m_edges->AddEdge(kHosts, k.ipa, Guid, s);
  m_edges->AddEdge(kHosts, k.ipz, Guid, s);
  // Compares text, which picks the lower port number only when both have the same width: "0050"
  // comes before "C350".
  const char* port = strcmp(k.porta, k.portz) < 0 ? k.porta : k.portz;
  m_edges->AddEdge(Guid, s, kApps, port);
  m_edges->AddEdge(kApps, port, Guid, s);
  const CHomeNetworks* home = Owner->HomeNetworks();
  auto counter = [&](const std::string& address, int meter) {
    // Without home networks every address counts as an other host.
    const GUID& group = (home != nullptr && home->IsHomeKey(address.c_str())) ? kHomeHosts : kOtherHosts;
    Owner->Feedback().TryPush(NewPMS_CGU(&group, address.c_str(), meter, &flushTime, 1));
  };
  counter(item.sourceIP, 5);
  counter(item.destIP, 12);
}

bool CXAlertGroup::GlobalFlush(const timeval& flushTime) {
  CScopedTimeLog timer(Owner->EngineNumber(), "AG-Glob-Flush", "[%20s]", Name.c_str());
  ++FlushCount;
  // FlushCount has just been incremented, so the check runs on flushes 1, 61, 121 and so on, and
  // in instance "0" alone, which avoids one alert per instance. The item is added ahead of the
  // loop below and therefore leaves with this flush.
  if (Owner->InstanceId() == "0" && GuidText == kDiskGroup && FlushCount % 60 == 1)
    if (PMSPtr rec = CheckDiskSpace(flushTime)) {
      const auto* tca = reinterpret_cast<const PMS_ALERT_UPDATE_TCA*>(rec.get());
      auto item = CXAlertItem::FromAlertUpdateTCA(tca);
      // The record's status field holds 15 characters; this alert's word is longer.
      item->classification = kDiskStatus;
      Add(std::move(item), TcaPrefix(tca->head.guid));
    }
  m_monitors.ForEach([&](IAlertMonitor& m) { m.OnBeginFlush(flushTime.tv_sec); });

  void* socket = Owner->FlushSocket();
  auto* begin = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::BEGIN_ALERT_FLUSH).mutable_begin_alert_flush();
  begin->set_guid(GuidText);
  begin->set_timestamp(flushTime.tv_sec);
  begin->set_name(Name);
  veltor::metering::SendEnvelope(socket, m_msg);
  for (size_t i = 0; i < m_items.size(); ++i) {
    CXAlertItem& item = *m_items[i];
    if (!m_monitors.empty()) {
      bool pass = false;
      // FlushFilter stands left of the || so that every monitor is asked, even after one has
      // accepted. One acceptance is enough: false, true, false passes. A rejected item is neither
      // accounted nor sent, yet is cleared with the rest.
      m_monitors.ForEach([&](IAlertMonitor& m) { pass = m.FlushFilter(item) || pass; });
      if (!pass) continue;
      m_monitors.ForEach([&](IAlertMonitor& m) { m.OnFlush(item); });
    }
    // If a send fails, the items are visited again at the next flush; this mark keeps their edges
    // and counters from being added twice.
    if (item.HasFlow() && !m_accounted[i]) {
      AccountFlow(item, flushTime);
      m_accounted[i] = true;
    }
    item.SendAlertFlush(socket, m_msg);
  }
  timer.Note(" (%u) ", static_cast<unsigned>(m_items.size()));
  auto* end = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::END_ALERT_FLUSH).mutable_end_alert_flush();
  end->set_guid(GuidText);
  end->set_name(Name);
  veltor::metering::SendEnvelope(socket, m_msg);
  // Only now: a send that failed on the way leaves the items for the next flush, since the hub rolls an
  // unfinished group back.
  ClearPending();
  // The list is empty again, so the index must restart. Left at 5, it would hide the next five
  // alerts from the subscriber.
  m_published = 0;
  m_monitors.ForEach([&](IAlertMonitor& m) { m.OnEndFlush(flushTime.tv_sec); });

  m_edges->Flush(socket, flushTime, Name);
  // A new table keeps sent edges from going out again, and takes the owner's current home networks
  // and configuration path.
  m_edges = std::make_unique<CEdgeTable>(Owner->HomeNetworks(), Owner->ConfigFile());
  return true;
}

// ---- Disk-space check ------------------------------------------------------------------------------------

CXAlertGroup::DiskUsage CXAlertGroup::QueryDiskUsage(const std::string& path) {
  // Every early return hands back what is known so far, so the percentage can be set while the
  // file system name is not.
  DiskUsage usage;
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return usage;
  // df's "Use%": used over what a non-root user could have, rounded up.
  const unsigned long long used = vfs.f_blocks - vfs.f_bfree;
  const unsigned long long total = used + vfs.f_bavail;
  // Adding total - 1 rounds up: 901 used of 1000 gives 91099 / 1000 = 91, while exactly 900 gives
  // 90. The block size cancels out.
  if (total > 0) usage.percent = static_cast<int>((used * 100 + total - 1) / total);

  char real[PATH_MAX];
  // Resolves symbolic links, since the mount table lists real paths and the prefix test below
  // would otherwise match the wrong mount.
  if (realpath(path.c_str(), real) == nullptr) return usage;
  const std::string dir = real;
  FILE* mounts = setmntent("/proc/self/mounts", "r");
  if (mounts == nullptr) return usage;
  size_t best = 0;
  struct mntent entry {};
  char buf[4096];
  // The longest mount point above the path; a later mount on the same point hides an earlier one.
  while (getmntent_r(mounts, &entry, buf, sizeof buf) != nullptr) {
    // Copied because the entry's strings lie in buf, which the next read overwrites.
    const std::string point = entry.mnt_dir;
    // The character after the prefix must be a slash, or "/data" would count as above "/database".
    // The root is tested apart, as its own slash is already part of the prefix.
    const bool above = point == "/" || (dir.compare(0, point.size(), point) == 0 &&
                                        (dir.size() == point.size() || dir[point.size()] == '/'));
    if (above && point.size() >= best) {
      best = point.size();
      usage.fileSystem = entry.mnt_fsname;
    }
  }
  endmntent(mounts);
  return usage;
}

PMSPtr CXAlertGroup::CheckDiskSpace(const timeval& flushTime) {
  // A null result means there is nothing to report. A red mark of 0, also the default, turns the
  // check off.
  const std::string& file = Owner->ConfigFile();
  const int redMark = config::GetInt(file, "ZYDASurgeConfig/App/UsageRedMark", 0);
  if (redMark == 0) return nullptr;
  std::string root;
  try {
    // A missing root is caught here so that it skips only this check and the alert flush goes on.
    root = config::GetString(file, "ZYDASurgeConfig/App/DBRoot");
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[AG] disk-space check skipped: no database root (" << e.what() << ")";
    return nullptr;
  }
  const DiskUsage usage = QueryDiskUsage(root);
  // Only usage strictly above the mark alerts: with a mark of 90, 90% is silent and 91% is
  // reported.
  if (redMark >= usage.percent) return nullptr;
  const std::string text = "Disk usage is " + std::to_string(usage.percent) + "%" + " over red line " +
                           std::to_string(redMark) + "% " + " Filesystem:" + usage.fileSystem + " DBRoot:" + root;
  const GUID disk = MiscUtils::ParseGUIDString(kDiskGroup);
  return PMSPtr(NewPMS_AL_TCA(&flushTime, &disk, 1, 1, kDiskStatus, text.c_str()));
}
