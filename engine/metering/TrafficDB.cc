/*
 * Owns one engine's groups: loads them from the configuration database, routes pipeline records to
 * them and sends their data to the hub at each global flush. Init fills the group maps and then
 * the slot array, through which counter updates find their group; Execute picks the operation by
 * message type. GlobalFlush frames the groups' output between a begin and an end message, then
 * reloads threshold alerts if the configuration file has changed. Counter records also set
 * m_lastCounterUpdate, from which FlushTimeFor can derive a flush time when the caller gives none.
 */
#include "engine/metering/TrafficDB.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/AESCipher.h"
#include "common/KeyTexts.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/CounterGroupStatements.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/STDomains.h"
#include "engine/metering/TrafDBOwner.h"

using namespace veltor::metering;

namespace {

// One traffic database of the process reads the configuration database at a time: engine 0's write of its
// cardinality meter names then never waits on the other back ends' reads.
std::mutex g_configLoadMutex;

// Columns are read by position: LoadCounterGroups takes 1 as the GUID, 2 as the name and 9 as the
// row status, and CXCounterGroup::Load gets the same cursor. A column added anywhere but at the
// end shifts these numbers.
const char* const kCounterGroupSql =
    " SELECT id, CounterGUID, Name, Description, TopNCommitIntervalSecs,            BucketSizeMS, TrackHiWater, "
    "TrackLoWater, TailPruneFactor,            RowStatus , TopperTrafficOnly, CardinalityEstimateBits,          "
    "   EnableSliceKeys     FROM   VELTOR_COUNTER_GROUPS;";

std::string LocalStamp(const timeval& t) {
  const time_t secs = t.tv_sec;
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char buf[64];
  snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d-%06ld", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year + 1900,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<long>(t.tv_usec));
  return buf;
}

// Map orders of the broadcasts: the flush's and the metronome's.
constexpr EGroupKind kFlushOrder[] = {EGroupKind::Session, EGroupKind::Alert, EGroupKind::Resource, EGroupKind::FTS};
// Alert is left out because ForEachGroupMetronomeOrder visits the alert groups ahead of the
// counter groups; listed here as well, they would get each call twice.
constexpr EGroupKind kAfterCounters[] = {EGroupKind::Session, EGroupKind::Resource, EGroupKind::FTS};

}  // namespace

// Flushes the queued groups one after another on the calling thread. A std::exception ends only
// the group that threw it, and the result is false if there was one; an empty queue gives true.
// The queue holds borrowed pointers and is emptied at the end, while the counts stay readable
// until the next Run.
bool CFlushPool::Run(const timeval& flushTime) {
  m_processed = m_failed = 0;
  for (IFlushable* group : m_queue) {
    try {
      group->GlobalFlush(flushTime);
      ++m_processed;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "Flusher TBB Thread  Error  " << e.what();
      VELTLOG(ERROR) << "Error in GlobalFlush guid= " << group->GuidText << " name=" << group->Name;
      ++m_failed;
    }
  }
  m_queue.clear();
  if (m_processed > 0) VELTLOG(DEBUG) << "Thread " << 0 << " processed " << m_processed << " flush operations ";
  return m_failed == 0;
}

CXTrafDB::CXTrafDB(ITrafDBOwner* engine)
    : m_logPrefix("XTRFDB:" + engine->InstanceId() + " "), m_engine(engine),
      m_domainTracker(std::make_unique<CXSTDomains>(engine->ConfigFile(), engine)), m_ownProcess(getpid()) {
  // The capture disk's reads and writes are only reported: a configuration that does not name the disk
  // leaves them out instead of stopping the engine.
  try {
    m_diskStats = std::make_unique<CDiskIOStats>(CDiskIOStats::ForCaptureDisk(engine->ConfigFile()));
  } catch (const std::exception& e) {
    VELTLOG(WARN) << m_logPrefix << "Unable to find diskname for CAPS directory : " << e.what();
    m_diskStats = std::make_unique<CDiskIOStats>();
  }
  // A configuration database that cannot be read leaves no active groups; Init then reports it and fails.
  try {
    m_activeCounterGuids.LoadFromConfig(engine->ConfigFile());
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_logPrefix << "active groups not loaded: " << e.what();
  }
}

CXTrafDB::~CXTrafDB() = default;

// Loaders must be in place before Init: LoadConfig passes over a kind without one, and its group
// map stays empty. A second loader for the same kind replaces the first.
void CXTrafDB::AddGroupKind(EGroupKind kind, std::unique_ptr<IGroupKind> loader) {
  m_kinds[static_cast<int>(kind)] = std::move(loader);
}

// Whole seconds only: 1500 ms gives a window of 1 s, and 999 ms gives 0, with which GlobalFlush
// does nothing but log. Clearing both times makes the next flush time independent of earlier
// windows and records.
void CXTrafDB::SetFlushWindow(uint32_t ms) {
  m_flushWindowMs = ms;
  m_flushWindowSecs = ms / 1000;
  m_windowStart = {0, 0};
  m_lastCounterUpdate = {0, 0};
}

// ---- Loading ---------------------------------------------------------------------------------------------

bool CXTrafDB::Init(const std::string& configDbPath) {
  if (!LoadConfig(configDbPath)) {
    VELTLOG(ERROR) << m_logPrefix << "Unable to initialize Traffic Database Manager due to previous errors";
    return false;
  }
  // Slots are filled only after loading, when groups that failed to initialize are already gone,
  // so no slot points to an erased group. A loaded group outside the active list gets no slot: it
  // is still flushed, but updates that go through the slots miss it.
  m_counterGroupSlots.fill(nullptr);
  for (auto& [guid, group] : m_counterGroups) {
    const int slot = m_activeCounterGuids.Lookup(guid);
    if (slot >= 0) m_counterGroupSlots[slot] = group.get();
  }
  m_edgeTable = std::make_unique<CEdgeTable>(m_engine->HomeNetworks(), m_engine->ConfigFile());
  return true;
}

// A missing table or a failed kind returns before the commit, so nothing engine 0 has written by
// then is kept. m_configDbPath is set only on success, and while it is empty GlobalFlush leaves
// out its check for changes.
bool CXTrafDB::LoadConfig(const std::string& path) {
  CScopedTimeLog timer(m_engine->EngineNumber(), "DBInit", "%s", path.c_str());
  std::lock_guard<std::mutex> lock(g_configLoadMutex);
  try {
    sqlite3x::sqlite3_connection db(path);
    // Set before the transaction starts, so that begin_immediate waits up to 5 seconds for another
    // process's write lock instead of failing at once.
    db.setbusytimeout(5000);
    // Only engine 0 writes (its groups' cardinality meter names): a read transaction that later wants to write
    // fails at once against another process's writer, where one that takes the write lock first waits for it.
    // The others only read.
    sqlite3x::sqlite3_transaction tx(db, false);
    if (m_engine->EngineNumber() == 0)
      tx.begin_immediate();
    else
      tx.begin();
    if (db.executeint("select count(*) from sqlite_master where name='VELTOR_COUNTER_GROUPS';") == 0) {
      VELTLOG(ERROR) << m_logPrefix << "Config Database Error : Table VELTOR_COUNTER_GROUPS not found, check DB";
      return false;
    }
    LoadCounterGroups(db);
    for (EGroupKind kind : kFlushOrder) {
      if (m_kinds[static_cast<int>(kind)] == nullptr) continue;
      if (!LoadGroups(kind, db)) {
        VELTLOG(ERROR) << m_kinds[static_cast<int>(kind)]->FailureMessage();
        return false;
      }
    }
    tx.commit();
    db.close();
    VELTLOG(INFO) << m_logPrefix << "Successfully loaded Traffic DB configuration from  = " << path;
    m_configDbPath = path;
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_logPrefix << "SQL Error Init Traffic DB Path = " << path << " Error : " << e.what();
    return false;
  }
}

// Works in two passes. The first builds a group from each active row and ends its cursor; the
// second runs the groups' own statements through Init. Failed groups are collected and erased
// afterwards, since erasing inside the range loop would invalidate its iterator.
bool CXTrafDB::LoadCounterGroups(sqlite3x::sqlite3_connection& db) {
  CScopedTimeLog timer(m_engine->EngineNumber(), "Proc_CG", "%s", "");
  {
    sqlite3x::sqlite3_command cmd(db, kCounterGroupSql);
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      if (LowerText(cur.getstring(9)) != "active") {
        VELTLOG(INFO) << m_logPrefix << "Skipping User Disabled Counter Group name=" << cur.getstring(2)
                      << " guid=" << cur.getstring(1);
        continue;
      }
      auto group = std::make_unique<CXCounterGroup>(m_engine);
      if (!group->Load(cur)) continue;
      const GUID guid = group->Guid;
      // The first row of a GUID wins: for a repeated one try_emplace does not take the pointer,
      // and the new group is destroyed at the end of this pass.
      m_counterGroups.try_emplace(guid, std::move(group));
    }
  }
  std::vector<GUID> failed;
  {
    CCounterGroupStatements statements(db);
    for (auto& [guid, group] : m_counterGroups) {
      if (group->Init(statements)) continue;
      VELTLOG(WARN) << m_logPrefix << "Counter Group initialize failed for name=" << group->Name;
      failed.push_back(guid);
    }
  }
  for (const GUID& guid : failed) {
    auto it = m_counterGroups.find(guid);
    VELTLOG(WARN) << m_logPrefix << "Removed counter group " << it->second->Name;
    m_counterGroups.erase(it);
  }
  // The hosts group's flushed items feed the domain tracker.
  static const GUID kHosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
  // Needs the map search, as Init fills the slots only after loading. If the hosts group is absent
  // or was removed above, the domain tracker gets no flushed items.
  if (CXCounterGroup* hosts = FindCounterGroup(kHosts)) hosts->SetFeedbackTarget(m_domainTracker.get());
  if (!failed.empty())
    VELTLOG(ERROR) << m_logPrefix << "Removed counter groups that failed to initialize. Count = " << failed.size();
  VELTLOG(INFO) << m_logPrefix << "Successfully Loaded Counter Groups from config DB";
  return true;
}

// The caller has checked that the kind has a loader. A null from Make gives up the whole load,
// while a row refused by RowUsed is just skipped. SecondStage runs once the cursor is closed, so
// the groups' further queries do not overlap this one.
bool CXTrafDB::LoadGroups(EGroupKind kind, sqlite3x::sqlite3_connection& db) {
  IGroupKind& loader = *m_kinds[static_cast<int>(kind)];
  GroupMap& groups = m_groups[static_cast<int>(kind)];
  CScopedTimeLog timer(m_engine->EngineNumber(), loader.TimerLabel(), "%s", "");
  {
    sqlite3x::sqlite3_command cmd(db, loader.Sql());
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      if (!loader.RowUsed(cur, m_logPrefix)) continue;
      std::unique_ptr<IFlushable> group = loader.Make(m_engine, cur);
      if (group == nullptr) return false;
      const GUID guid = group->Guid;
      groups.try_emplace(guid, std::move(group));
    }
  }
  for (auto& [guid, group] : groups) loader.SecondStage(*group, db);
  VELTLOG(INFO) << m_logPrefix << loader.LoadedMessage(groups.size());
  return true;
}

// ---- Lookups ---------------------------------------------------------------------------------------------

CXCounterGroup* CXTrafDB::FindCounterSlot(const GUID& guid) const {
  // Null in two cases: the GUID is not in the active list (slot below 0), or it is listed but no
  // group was loaded for it.
  const int slot = m_activeCounterGuids.Lookup(guid);
  return slot < 0 ? nullptr : m_counterGroupSlots[slot];
}

CXCounterGroup* CXTrafDB::FindCounterGroup(const GUID& guid) const {
  auto it = m_counterGroups.find(guid);
  return it == m_counterGroups.end() ? nullptr : it->second.get();
}

IFlushable* CXTrafDB::FindGroup(EGroupKind kind, const GUID& guid) const {
  const GroupMap& groups = m_groups[static_cast<int>(kind)];
  auto it = groups.find(guid);
  return it == groups.end() ? nullptr : it->second.get();
}

void CXTrafDB::ListCounterGroups(std::vector<CXCounterGroup*>& out) const {
  for (const auto& [guid, group] : m_counterGroups) out.push_back(group.get());
}

// ---- Record operations -----------------------------------------------------------------------------------

void CXTrafDB::UpdateCounter(const GUID& guid, const char* key, const int* meters, const long* values, size_t count,
                             const timeval& t) {
  // Set before the lookup, so a record for an unknown or disabled group still moves the time that
  // FlushTimeFor starts from.
  m_lastCounterUpdate = t;
  const int slot = m_activeCounterGuids.Lookup(guid);
  if (slot < 0) return;
  CXCounterGroup* group = m_counterGroupSlots[slot];
  if (group == nullptr) {
    // The flag is shared with UpdateKey, so the two log one miss between them, whichever GUID it
    // was.
    if (!m_counterMissLogged)
      VELTLOG(WARN) << m_logPrefix << "TrafDB UpdateCounter : Counter GUID not found (user disabled?) " << GUIDToString(guid);
    m_counterMissLogged = true;
    return;
  }
  group->Update(key, meters, values, count, t);
}

void CXTrafDB::UpdateKey(const GUID& guid, const char* key, const char* label, const char* description) {
  const int slot = m_activeCounterGuids.Lookup(guid);
  if (slot < 0) return;
  CXCounterGroup* group = m_counterGroupSlots[slot];
  if (group == nullptr) {
    if (!m_counterMissLogged)
      VELTLOG(WARN) << m_logPrefix << "TrafDB UpdateKey : Counter GUID not found (user disabled?) " << GUIDToString(guid);
    m_counterMissLogged = true;
    return;
  }
  group->UpdateKey(key, label, description);
}

void CXTrafDB::SetKeyAttribute(const GUID& guid, const char* key, const char* name, const char* value) {
  if (CXCounterGroup* g = FindCounterSlot(guid)) g->SetKeyAttribute(key, name, value);
}

void CXTrafDB::SubscribeCounterItem(const GUID& guid, const char* key, void* context) {
  if (CXCounterGroup* g = FindCounterSlot(guid)) g->SubscribeKey(key, context);
}

void CXTrafDB::UnsubscribeCounterItem(const GUID& guid, const char* key) {
  if (CXCounterGroup* g = FindCounterSlot(guid)) g->UnsubscribeKey(key);
}

void CXTrafDB::SubscribeTopper(const GUID& guid, int meter, void* context) {
  if (CXCounterGroup* g = FindCounterSlot(guid)) g->SubscribeTopper(meter, context);
}

void CXTrafDB::UnsubscribeTopper(const GUID& guid, int meter) {
  if (CXCounterGroup* g = FindCounterSlot(guid)) g->UnsubscribeTopper(meter);
}

void CXTrafDB::UpdateCardinality(const GUID& guid, const char* key, int cardId, uint32_t hash) {
  if (CXCounterGroup* g = FindCounterGroup(guid)) g->UpdateCardinality(key, cardId, hash);
}

void CXTrafDB::AddEdge(const GUID& subject, const char* subjectKey, const GUID& vertex, const char* vertexKey) {
  if (m_edgeTable != nullptr) m_edgeTable->AddEdge(subject, subjectKey, vertex, vertexKey);
}

// Calls fn for the alert groups, the counter groups, then the session, resource and FTS groups.
// OnMetronome and UpdateCustomState share it, so both reach the groups in one order.
template <typename Fn>
void CXTrafDB::ForEachGroupMetronomeOrder(Fn&& fn) {
  for (auto& [guid, group] : m_groups[static_cast<int>(EGroupKind::Alert)]) fn(*group);
  for (auto& [guid, group] : m_counterGroups) fn(*group);
  for (EGroupKind kind : kAfterCounters)
    for (auto& [guid, group] : m_groups[static_cast<int>(kind)]) fn(*group);
}

void CXTrafDB::OnMetronome(long tick, long interval) {
  const long now = static_cast<uint32_t>(time(nullptr));
  ForEachGroupMetronomeOrder([&](IFlushable& g) { g.OnMetronome(now, tick, interval); });
  for (auto& m : m_luaTimers) m->OnMetronome(now, tick, interval);
  // Ticks 0, 60, 120 and so on refresh the run statistics; a false result is ignored, so a
  // database error does not stop the tick.
  if (tick % 60 == 0) m_engine->UpdateRunStats();
}

void CXTrafDB::UpdateCustomState(const GUID& guid, const timeval& t, uint32_t length, const void* payload) {
  // The domain tracker takes its plug-in's state first.
  static const GUID kDomainsPlugin = MiscUtils::ParseGUIDString("{081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C}");
  if (IsEqualIID(guid, kDomainsPlugin)) m_domainTracker->OnCustomState(t, length, payload);
  const std::string id = GUIDToString(guid);
  // Built with the explicit length, so the payload needs no terminating NUL and may contain NUL
  // bytes.
  const std::string text(static_cast<const char*>(payload), length);
  ForEachGroupMetronomeOrder([&](IFlushable& g) { g.OnStateMessage(id, text); });
  for (auto& m : m_luaTimers) m->OnMessage(id, text);
}

void CXTrafDB::ClearAllStabbers() {
  VELTLOG(INFO) << m_logPrefix << "CLEAR ALL STABBERS ";
  for (auto& [guid, group] : m_counterGroups) group->ClearAllStabbers();
  for (EGroupKind kind : {EGroupKind::Session, EGroupKind::Alert}) {
    IGroupKind* loader = m_kinds[static_cast<int>(kind)].get();
    if (loader == nullptr) continue;
    for (auto& [guid, group] : m_groups[static_cast<int>(kind)]) loader->ClearStabbers(*group);
  }
}

// Writes parallel arrays, for which the caller provides PMS_MX_SLOTS entries each, and returns how
// many are filled. With nslots 3 and mask 0b1011, bit 3 lies outside the slots, so meters becomes
// 0, 1 and the result is 2. A slot count of 0 or less gives 0.
size_t CXTrafDB::UnpackMultiplex(const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* r, int* meters, long* values) {
  size_t n = 0;
  const int slots = std::min<int>(static_cast<int>(r->nslots), PMS_MX_SLOTS);
  if (slots <= 0) return 0;
  // The set bits in ascending order: a record carries a few of its 32 meters.
  const uint32_t inSlots = slots >= 32 ? ~0u : (1u << slots) - 1;
  // bits &= bits - 1 clears the lowest set bit, so each pass handles one meter. The mask for 32
  // slots is written out above because shifting a 32-bit value by 32 is undefined.
  for (uint32_t bits = r->meter_mask & inSlots; bits != 0; bits &= bits - 1) {
    const int i = __builtin_ctz(bits);
    meters[n] = i;
    values[n++] = static_cast<long>(r->values[i]);
  }
  return n;
}

// Resolves group, key hash and key length before the record is executed. Other message types, and
// GUIDs without a loaded group, give an empty result, which sends Execute down the ordinary path.
// The result holds a group pointer and is valid only while the group lives and rec is unchanged.
CXTrafDB::SLookAhead CXTrafDB::LookAhead(const PMS_BASE* rec) const {
  const char* key;
  uint32_t word = 0;
  size_t room;  // key characters the record holds
  if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX) {
    auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
    key = r->key;
    word = r->keyword;
    room = PMS_MX_KEY_MAX;
  } else if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT) {
    // The flow feedback's updates carry their word; at the end of a run they come here without the packet
    // pipe's metering.
    auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT*>(rec);
    key = r->key;
    if (rec->flags & PMS_KEYWORD_SET) word = r->reserved;
    room = sizeof r->key - 1;
  } else {
    return {};
  }
  const int slot = m_activeCounterGuids.Lookup(rec->guid);
  if (slot < 0 || m_counterGroupSlots[slot] == nullptr) return {};
  // The low byte of a word is compared with the key length: for the key dns it must be 3, or the
  // word is computed anew. A key of 256 or more characters can never match and is always hashed
  // here.
  const std::string_view k(key, strlen(key));
  // The group keys an item by the record's text, up to its first NUL: the record's word serves only when it
  // is the word of that text, with nothing cut (a key of bytes with a NUL, one cut to the record's room, a
  // record made from a text key without a word).
  if (word == 0 || (word & 0xFF) != k.size() || k.size() >= room) word = veltor::KeyHashWord(k.data(), k.size());
  return {m_counterGroupSlots[slot], CXCounterGroup::ItemHashOfWord(word), static_cast<uint32_t>(k.size()),
          rec->tv.tv_sec};
}

// The look-ahead must come from LookAhead on this same record: the else branch relies on only two
// message types ever getting a group. m_lastCounterUpdate is set here because this path goes
// around UpdateCounter, which otherwise does so.
bool CXTrafDB::Execute(const PMS_BASE* rec, const SLookAhead& ahead) {
  if (ahead.group == nullptr) return Execute(rec);
  const timeval t{rec->tv.tv_sec, rec->tv.tv_usec};
  m_lastCounterUpdate = t;
  if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX) {
    auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
    int meters[PMS_MX_SLOTS];
    long values[PMS_MX_SLOTS];
    const size_t n = UnpackMultiplex(r, meters, values);
    ahead.group->Update({r->key, ahead.keyLength}, ahead.hash, meters, values, n, t);
  } else {
    auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT*>(rec);
    const int meter = r->meter;
    const long value = static_cast<long>(r->value);
    ahead.group->Update({r->key, ahead.keyLength}, ahead.hash, &meter, &value, 1, t);
  }
  return true;
}

// Returns true for each message type named here, even when no group took the record, so true does
// not mean that anything was counted.
bool CXTrafDB::Execute(const PMS_BASE* rec) {
  const timeval t{rec->tv.tv_sec, rec->tv.tv_usec};
  switch (rec->msgtype) {
    case PM_COUNTER_GROUP_UPDATE_STAT: {
      auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT*>(rec);
      UpdateCounter(rec->guid, r->key, r->meter, static_cast<long>(r->value), t);
      return true;
    }
    case PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX: {
      auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
      int meters[PMS_MX_SLOTS];
      long values[PMS_MX_SLOTS];
      const size_t n = UnpackMultiplex(r, meters, values);
      UpdateCounter(rec->guid, r->key, meters, values, n, t);
      return true;
    }
    case PM_COUNTER_GROUP_UPDATE_KEY: {
      auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_KEY*>(rec);
      UpdateKey(rec->guid, r->key, r->label, r->description);
      return true;
    }
    case PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE: {
      auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE*>(rec);
      SetKeyAttribute(rec->guid, r->key, r->name, r->value);
      return true;
    }
    case PM_CARDINALITY_UPDATE: {
      auto* r = reinterpret_cast<const PMS_CARDINALITY_UPDATE*>(rec);
      UpdateCardinality(rec->guid, r->key, r->meter, r->item_hash);
      return true;
    }
    case PM_METRONOME: {
      auto* r = reinterpret_cast<const PMS_METRONOME*>(rec);
      OnMetronome(static_cast<long>(r->tick), r->period);
      return true;
    }
    case PM_CUSTOM_STATE_UPDATE: {
      auto* r = reinterpret_cast<const PMS_CUSTOM_STATE_UPDATE*>(rec);
      UpdateCustomState(rec->guid, t, r->payload_len, r->data);
      return true;
    }
    case PM_STABBER_COUNTER_ITEM_ADD: {
      auto* r = reinterpret_cast<const PMS_STABBER_KEY*>(rec);
      SubscribeCounterItem(rec->guid, r->key, r->subscriber);
      return true;
    }
    case PM_STABBER_COUNTER_ITEM_DEL: {
      auto* r = reinterpret_cast<const PMS_STABBER_KEY*>(rec);
      UnsubscribeCounterItem(rec->guid, r->key);
      return true;
    }
    case PM_STABBER_TOPPER_ADD: {
      auto* r = reinterpret_cast<const PMS_STABBER_TOPPER*>(rec);
      SubscribeTopper(rec->guid, r->meter, r->subscriber);
      return true;
    }
    case PM_STABBER_TOPPER_DEL: {
      auto* r = reinterpret_cast<const PMS_STABBER_TOPPER*>(rec);
      UnsubscribeTopper(rec->guid, r->meter);
      return true;
    }
    case PM_STABBER_CLEAR_ALL:
      ClearAllStabbers();
      return true;
    case PM_EDGE1: {
      auto* r = reinterpret_cast<const PMS_EDGE1*>(rec);
      AddEdge(r->subject, r->subject_key, r->vertex, r->vertex_key);
      return true;
    }
    default:
      return ExecuteAlert(rec) || ExecuteSession(rec) || ExecuteResource(rec);
  }
}

// ---- Lua monitors ----------------------------------------------------------------------------------------

void CXTrafDB::AddLuaTimer(std::unique_ptr<IEngineMonitor> monitor) {
  monitor->AttachSite(m_engine);
  m_luaTimers.push_back(std::move(monitor));
  VELTLOG(INFO) << m_logPrefix << "LUA TIMER: AddLuaSurrogate " << ", count = " << m_luaTimers.size();
}

// Takes ownership either way: without a slot for target the monitor is destroyed when the method
// returns.
void CXTrafDB::InstallCGFMMonitor(const GUID& target, std::unique_ptr<ICGMonitor> monitor) {
  if (CXCounterGroup* g = FindCounterSlot(target)) {
    g->InstallLuaMonitor(std::move(monitor));
    return;
  }
  VELTLOG(WARN) << m_logPrefix << "LUA: no counter group " << GUIDToString(target) << ", monitor not installed";
}

void CXTrafDB::UninstallLuaMonitors(const std::string& path) {
  for (auto& [guid, group] : m_counterGroups) group->UninstallLuaMonitors(path);
  UninstallSessionMonitors(path);
  UninstallAlertMonitors(path);
  UninstallResourceMonitors(path);
  std::erase_if(m_luaTimers, [&](const std::unique_ptr<IEngineMonitor>& m) { return m->IsSameSource(path); });
}

// ---- Global flush ----------------------------------------------------------------------------------------

timeval CXTrafDB::FlushTimeFor(const timeval& t) {
  // M must not be 0, which GlobalFlush checks. floorTo rounds down to a window start: with M 60,
  // 125 becomes 120.
  const uint32_t M = m_flushWindowSecs;
  auto floorTo = [M](uint32_t s) { return static_cast<long>(M * (s / M)); };
  timeval T;
  // A time of -1, -1 asks for a flush ahead of the data: 300 seconds after the last counter update
  // while no window has started, otherwise 3600 seconds after the window start. With M 60 and a
  // start of 120 that gives a flush time of 3720, which is also the new start.
  if (t.tv_sec == -1 && t.tv_usec == -1) {
    const uint32_t base = (m_windowStart.tv_sec + m_windowStart.tv_usec == 0)
                              ? static_cast<uint32_t>(m_lastCounterUpdate.tv_sec + 300)
                              : static_cast<uint32_t>(m_windowStart.tv_sec + 3600);
    T = {static_cast<long>(base), 0};
    m_windowStart = {floorTo(base), 0};
  } else if (t.tv_sec == 0 && m_lastCounterUpdate.tv_sec > 0) {
    // A time of 0 closes the window of the last counter update: with M 60 and an update at 125,
    // the start is 120 and the flush time 180.
    m_windowStart = {floorTo(static_cast<uint32_t>(m_lastCounterUpdate.tv_sec)), 0};
    T = {m_windowStart.tv_sec + static_cast<long>(M), 0};
  } else {
    // A given time is used as it is, microseconds included, and only the window start is rounded.
    // A time of 0 with no counter update yet also ends here and stays 0.
    m_windowStart = {floorTo(static_cast<uint32_t>(t.tv_sec)), 0};
    T = t;
  }
  return T;
}

// Sends the begin or the end message of the engine frame. The begin call stores the envelope count
// before its own message goes out and the end call subtracts it, so each end needs its begin
// first.
void CXTrafDB::SendEngineFrame(bool begin, const timeval& T) {
  FLUSHER::Message msg;
  if (begin) {
    m_flushSentFrom = EnvelopesSent();
    auto* b = StartEnvelope(msg, FLUSHER::Message::BEGIN_ENGINE_FLUSH).mutable_begin_engine_flush();
    b->set_engine_id(m_engine->EngineNumber());
    b->set_timestamp(T.tv_sec);
    SendEnvelope(m_engine->FlushSocket(), msg);
    return;
  }
  auto* e = StartEnvelope(msg, FLUSHER::Message::END_ENGINE_FLUSH).mutable_end_engine_flush();
  e->set_engine_id(m_engine->EngineNumber());
  e->set_timestamp(T.tv_sec);
  // The begin message is already in the difference and the + 1 adds the end, which is not sent
  // yet: 40 envelopes before the frame and 99 now give 60.
  const uint64_t messages = EnvelopesSent() - m_flushSentFrom + 1;
  m_engine->SendFlushEnd(msg, "engine flush at " + LocalStamp(T) + " (" + std::to_string(messages) + " messages)",
                         messages);
  // The flush daemon logs what it took of each engine flush: the two counts tell whether anything was lost.
  VELTLOG(INFO) << m_logPrefix << "ENGINE FLUSH SENT [" << m_engine->EngineNumber() << "] " << messages
                << " messages";
}

// Returns true at both exits, also when the flush was skipped or groups failed; failed groups show
// only in the log and in the put-off configuration check. Groups and edges must be sent between
// the two SendEngineFrame calls, as the end message reports a count that has to cover them.
bool CXTrafDB::GlobalFlush(const timeval& t) {
  VELTLOG(INFO) << m_logPrefix << "GLOBALFLUSH [" << m_engine->InstanceId() << "] at " << LocalStamp(t);
  CScopedTimeLog timer(m_engine->EngineNumber(), "GLOBALFLUSH", "%s", "");
  timer.priority = VeltLogger::INFO;
  if (m_flushWindowSecs == 0) {
    VELTLOG(ERROR) << m_logPrefix << "GLOBALFLUSH skipped: no flush window set (at least one second)";
    return true;
  }
  const timeval T = FlushTimeFor(t);
  // The flow feedback packed before the flush goes ahead of the flush's own records.
  SendPackedFeedback();
  for (auto& m : m_luaTimers) m->DrainAsyncResponses();
  for (auto& m : m_luaTimers) m->OnBeginFlush(T.tv_sec);
  // The engine flush goes out in runs, its end included (SendEngineFrame counts what joined the runs).
  auto batch = std::make_unique<CFlusherBatch>(m_engine->FlushSocket());
  SendEngineFrame(true, T);

  CFlushPool pool;
  for (auto& [guid, group] : m_counterGroups) pool.Add(group.get());
  for (EGroupKind kind : kFlushOrder)
    for (auto& [guid, group] : m_groups[static_cast<int>(kind)]) pool.Add(group.get());
  VELTLOG(INFO) << m_logPrefix << "GLOBALFLUSH POOL Run  [" << m_engine->InstanceId() << "] at " << LocalStamp(T);
  // A group whose flush fails loses that group's slice only: the others are flushed and the engine flush
  // is closed, so that the hub does not wait on it.
  const bool flushed = pool.Run(T);
  if (!flushed)
    VELTLOG(ERROR) << m_logPrefix << "SQL Error flushing time buckets to database See flusher thread error above "
                   << "(" << pool.Failed() << " of " << pool.Failed() + pool.Processed() << " groups failed)";

  if (m_edgeTable != nullptr) m_edgeTable->Flush(m_engine->FlushSocket(), T, m_logPrefix);
  // A fresh table after each flush, so edges already sent are not sent again.
  m_edgeTable = std::make_unique<CEdgeTable>(m_engine->HomeNetworks(), m_engine->ConfigFile());
  // The end goes after everything of the flush, on its own: the engine follows it out of its socket.
  batch.reset();
  SendEngineFrame(false, T);
  m_engine->ReloadLuaPlugins();
  for (auto& m : m_luaTimers) m->OnEndFlush(T.tv_sec);
  for (auto& m : m_luaTimers) m->DrainAsyncResponses();

  // What the flush packed (the flows it closed) goes before the end of run's mark that follows the flush.
  SendPackedFeedback();
  // Logged before the reset, so the figures cover the time since the previous flush. The record
  // pushed by PushRunStats comes after the reset and falls into the next period.
  m_engine->Feedback().LogStats("Post Flush FBQ: ");
  m_engine->Feedback().ResetStats();
  PushRunStats(T, timer);

  // A flush that lost a group's data leaves the configuration check to the next one.
  if (flushed && !m_configDbPath.empty()) {
    // The stored hash moves on only if the reload succeeds, so a failed one is tried again at the
    // next flush without failed groups.
    const std::string hash = SHA1HexOfFile(m_configDbPath);
    if (hash != m_configHash && CheckConfigReload()) m_configHash = SHA1HexOfFile(m_configDbPath);
  }
  return true;
}

void CXTrafDB::SendPackedFeedback() { m_engine->Feedback().SendPacked(); }

// Reports the cost of this flush and the state of the machine and the process as a counter update,
// under a key made of engine- and the instance id. The record goes through the feedback queue and
// so reaches the counter groups by way of the pipeline, after this flush.
void CXTrafDB::PushRunStats(const timeval& T, CScopedTimeLog& timer) {
  const CProcStatReader::Ticks cpu = m_procStat.ReadCPUTicks();
  uint64_t memTotal = 0, memFree = 0;
  m_procStat.ReadMemInfo(memTotal, memFree);
  m_ownProcess.Refresh();
  const std::string key = "engine-" + m_engine->InstanceId();
  PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec = NewPMS_CGUMX(&kRunStatsGroup, &T, key.c_str());
  rec->meter_mask = 0x1FF;
  // The mask 0x1FF marks meters 0 to 8. Meter 0 is cut to 32 bits, enough for about 2147 seconds
  // in microseconds; meter 8 carries the elapsed time uncut.
  rec->values[0] = static_cast<int32_t>(timer.ElapsedMicros());
  rec->values[1] = static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN) * (cpu.user + cpu.nice + cpu.system));
  rec->values[2] = static_cast<int64_t>(m_ownProcess.UserPercent() + m_ownProcess.SystemPercent());
  rec->values[3] = static_cast<int64_t>(memTotal);
  rec->values[4] = static_cast<int64_t>(memTotal - memFree);
  rec->values[5] = static_cast<int64_t>(m_ownProcess.ResidentBytes());
  rec->values[8] = timer.ElapsedMicros();
  uint64_t reads, writes;
  // reads and writes have no value until Read returns true, so it is tested last. Meters 12 and 13
  // join the mask only then: 0x1FF plus 0x3000 is 0x31FF. Engines other than 0 leave them out.
  if (m_engine->EngineNumber() == 0 && m_diskStats != nullptr && m_diskStats->Read(reads, writes)) {
    rec->values[12] = static_cast<int64_t>(reads);
    rec->values[13] = static_cast<int64_t>(writes);
    rec->meter_mask = 0x31FF;
  }
  SetPMSKeyHash(rec);
  m_engine->Feedback().Push(&rec->head);
}

// False means either an empty table or one that could not be read; readable, which may be null,
// tells the two apart.
bool CXTrafDB::HasCITCAs(sqlite3x::sqlite3_connection& db, bool* readable) {
  try {
    if (readable != nullptr) *readable = true;
    return db.executeint("SELECT COUNT(*) FROM VELTOR_CI_TCAS;") > 0;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_logPrefix << "Config Database Error : Cant get TCA count" << e.what();
    if (readable != nullptr) *readable = false;
    return false;
  }
}

// Holds the same process-wide lock as LoadConfig. The result decides whether GlobalFlush stores
// the new hash: false makes a later flush repeat the whole reload.
bool CXTrafDB::CheckConfigReload() {
  CScopedTimeLog timer("Reload-Config-" + m_logPrefix);
  VELTLOG(INFO) << m_logPrefix << "Config file hash changed, reloading config TCAs, Start  ";
  std::lock_guard<std::mutex> lock(g_configLoadMutex);
  try {
    sqlite3x::sqlite3_connection db(m_configDbPath);
    sqlite3x::sqlite3_transaction tx(db);
    db.setbusytimeout(5000);
    // An unreadable alert table leaves the counter groups' alerts to the next flush's retry.
    bool complete = true;
    const bool counted = HasCITCAs(db, &complete);
    if (counted)
      for (auto& [guid, group] : m_counterGroups) group->ReloadItemTCAs(db);
    // Does not depend on the counter alerts: session groups are reloaded even when the counter
    // alert table could not be read, and the next try reloads them again.
    if (IGroupKind* sessions = m_kinds[static_cast<int>(EGroupKind::Session)].get())
      for (auto& [guid, group] : m_groups[static_cast<int>(EGroupKind::Session)]) sessions->ReloadTCAs(*group, db);
    tx.commit();
    return complete;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_logPrefix << "SQL Error refreshing TCAs for counters and flows - database Err: " << e.what();
    return false;
  }
}
