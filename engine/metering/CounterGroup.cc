/*
 * Loads a counter group from its configuration row, keeps one item of meter buckets per key plus
 * one item of group totals, and manages subscriptions to keys and toppers. Load comes before Init,
 * which needs the GUID and bucket levels that Load sets. Update looks a key up among the live
 * items, then among the evicted ones, and makes a new item only when both fail. Labels and
 * attributes gather in pending containers. Subscriptions work through the suspended flag of the
 * flush routes and through ExpressActive, which makes Update run an express flush first.
 */
#include "engine/metering/CounterGroup.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <set>

#include <re2/re2.h>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"
#include "common/sqlite3x.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/BucketChainFlushers.h"
#include "engine/metering/CounterGroupStatements.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TopTracker.h"
#include "engine/metering/TopTrackerFlushers.h"
#include "engine/metering/TrafDBOwner.h"
#include "sdk/VeltorHash.h"

namespace veltor::metering {
const GUID kGroupMetricsGroup = MiscUtils::ParseGUIDString("{4D88CC23-2883-4DEA-A313-A23B60FE8BDA}");
const GUID kSessionMetricsGroup = MiscUtils::ParseGUIDString("{594606BD-EEB2-4E0B-BAC4-84B7057088C8}");
const GUID kKeyLabelGroup = MiscUtils::ParseGUIDString("{B91A8AD4-C6B6-4FBC-E862-FF94BC204A35}");
const GUID kSelfLinkedLabelGroup = MiscUtils::ParseGUIDString("{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}");
const GUID kRunStatsGroup = MiscUtils::ParseGUIDString("{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}");
}  // namespace veltor::metering

using namespace veltor::metering;

namespace {

constexpr uint32_t kKeySeed = 0x12107873;
constexpr int kSliceKeyBits = 524288;
constexpr int kSliceKeyHashes = 3;
const char* const kStatNames[] = {"update-mx", "update-card", "update-key", "master-size", "lo-water",
                                  "hi-water",  "mru-evict",   "mru-junk",   "new-insert",  "key-hits",
                                  "erases",    "load-factor", "flushed"};
const char* const kInternalHostsText = "{889900CC-0063-11A5-8380-FEBDBABBDBEA}";
// The order is a preference: FindParentGroup returns the first parent it finds, so a group listed
// in both the filter and the keyset table takes its filter parent.
const char* const kParentTables[][2] = {{"VELTOR_COUNTER_GROUP_FILTERS", "filtered"},
                                        {"VELTOR_COUNTER_GROUP_KEYSETS", "keyset"},
                                        {"VELTOR_COUNTER_GROUP_STATVALS", "statval"},
                                        {"VELTOR_COUNTER_GROUP_RULESETS", "ruleset"},
                                        {"VELTOR_COUNTER_GROUP_CROSSKEYS", "crosskeys"}};
static_assert(std::size(kParentTables) == CCounterGroupStatements::kSlotCount - CCounterGroupStatements::kParents,
              "a parent table's statement has a slot of its own");

}  // namespace

// The statistics go to the group's own storage until Load swaps in the array it gets from the
// owner.
CXCounterGroup::CXCounterGroup(ITrafDBOwner* owner)
    : IFlushable(owner),
      m_stats(m_ownStats),
      SliceKeys(std::make_unique<CBloomKeySet>(kSliceKeyBits, kSliceKeyHashes)),
      Edges(std::make_unique<CEdgeTable>(owner->HomeNetworks(), owner->ConfigFile())) {
  m_policy.Clear();
}

// Detaches the monitors while the list still owns them; the members, that list included, are
// destroyed only after this body.
CXCounterGroup::~CXCounterGroup() {
  ReleaseItems();
  LuaMonitors.ForEach([](ICGMonitor& m) { m.DetachSite(); });
}

// Items live in memory from ScalableMalloc, so they must go back through FreeItem and never
// through delete. A constructor that throws leaves raw memory behind, which is freed here before
// the exception goes on.
CXCounterItem* CXCounterGroup::NewItem(const char* key) {
  void* mem = veltor::ScalableMalloc(sizeof(CXCounterItem));
  if (mem == nullptr) throw std::bad_alloc();
  try {
    return new (mem) CXCounterItem(m_policy, key);
  } catch (...) {
    veltor::ScalableFree(mem);
    throw;
  }
}

void CXCounterGroup::FreeItem(CXCounterItem* item) {
  item->~CXCounterItem();
  veltor::ScalableFree(item);
}

// An item is in the live table or in the evicted one, not in both, so each is freed once. The
// totals item is in neither and is freed apart. Resetting the list ends, the count and GroupTotals
// leaves an empty group: the next Update makes a new totals item.
void CXCounterGroup::ReleaseItems() {
  AllItems.ForEach(FreeItem);
  m_evictees.ForEach(FreeItem);
  AllItems.clear();
  m_evictees.clear();
  MruHead = MruTail = nullptr;
  MruCount = 0;
  if (GroupTotals != nullptr) FreeItem(GroupTotals);
  GroupTotals = nullptr;
}

uint32_t CXCounterGroup::ItemHash(std::string_view key) {
  return ItemHashOfWord(veltor::KeyHashWord(key.data(), key.size()));
}

// A second hash, apart from the one the item tables use. It feeds the distinct-key estimate, and
// an item keeps it in estimateHash so that later hits need not hash the key again. The seed has to
// stay the same for one key to count once.
uint32_t CXCounterGroup::EstimateHash(std::string_view key) {
  return veltor::MurmurHash2(key.data(), key.size(), kKeySeed);
}

CXCounterItem* CXCounterGroup::FindItem(std::string_view key) const { return AllItems.Find(ItemHash(key), key); }

// ---- Loading ---------------------------------------------------------------------------------------------

bool CXCounterGroup::Load(sqlite3x::sqlite3_cursor& row) {
  // The GUID is the only thing that can make Load return false; it is checked before any level,
  // route or statistic is set up.
  const std::string guidText = row.getstring(1);
  if (!MiscUtils::ParseGUIDString(guidText, Guid)) {
    VELTLOG(ERROR) << "[CGLOAD] counter group " << row.getstring(2) << ": CounterGUID \"" << guidText
                   << "\" is not a registry-form GUID; group not loaded";
    return false;
  }
  GuidText = GUIDToString(Guid);
  Name = row.getstring(2);
  Description = row.getstring(3);
  // Column 5 is divided by 1000, so 60000 gives 60, while column 4 is taken as it stands. The last
  // level has a fixed length of 4.
  m_policy.AddLevel(row.getint(5) / 1000, -1, "TRFS");
  m_policy.AddLevel(row.getint(4), -1, "DUMMY");
  m_policy.AddLevel(4, 1, "3SEC");
  FlushRoutes.Add(0, 0x1011);
  FlushRoutes.Add(1, 0x1012);
  FlushRoutes.Add(2, 0x6022);
  FlushRoutes.Add(2, 0x6024);
  FlushRoutes.Add(0, 0x1048);

  TrackHiWater = static_cast<uint32_t>(row.getint64(6));
  TrackLoWater = static_cast<uint32_t>(row.getint64(7));
  // The high mark must be above the low mark and also above 9. Marks of 5 and 9 fail, since max(5,
  // 9) >= 9, and both become 1000; marks of 5 and 10 pass. The corrected marks are the ones
  // published in the statistics below.
  if (std::max<uint32_t>(TrackLoWater, 9) >= TrackHiWater) {
    VELTLOG(ERROR) << "Invalid values for track hi/lo watermark : " << Name << " Bad values lo=" << TrackLoWater
                   << " hi= " << TrackHiWater;
    TrackHiWater = TrackLoWater = 1000;
  }
  CardinalityBits = row.getint(11);
  // Must precede the two assignments after it, which would otherwise land in the group's own
  // storage.
  m_stats = Owner->GetFilterStats(GuidText, std::vector<const char*>(std::begin(kStatNames), std::end(kStatNames)));
  m_stats[kLoWater] = TrackLoWater;
  m_stats[kHiWater] = TrackHiWater;
  TopperTrafficOnly = LowerText(row.getstring(10)) == "true";
  VELTLOG(DEBUG) << "Successfully Loaded Counter Group from config DB : " << Name;
  EnableSliceKeys = !row.isnull(12) && row.getint(12) == 1;
  if (TopperTrafficOnly && EnableSliceKeys) VELTLOG(WARN) << "Enable Bloom while only commit toppers, may miss some keys ";

  const timeval zero{0, 0};
  Owner->Feedback().Push(NewPMS_CGUKY(&zero, &kGroupMetricsGroup, GuidText.c_str(), Name.c_str(), "monitor cg"));
  return true;
}

// Returns the parent's GUID text from the first table that names one, or an empty string when none
// does. A missing table is normal here and counts as having no parent.
std::string CXCounterGroup::FindParentGroup(CCounterGroupStatements& statements, const std::string& guidText) {
  int slot = CCounterGroupStatements::kParents;
  for (const auto& [table, kind] : kParentTables) {
    std::string parent;
    try {
      // slot++ takes effect before Get runs, so a table that throws still uses up its slot and the
      // next table keeps its own.
      sqlite3x::sqlite3_command& cmd = statements.Get(
          slot++, std::string(" SELECT ParentCounterGUID   FROM   ") + table + "  WHERE\t CounterGUID  = ?;");
      cmd.bind(1, guidText);
      parent = cmd.executestring();
    } catch (const std::exception&) {
      continue;  // no such table or no row: no parent there
    }
    if (parent.empty()) continue;
    VELTLOG(DEBUG) << "Loading counter vars for " << kind << " counter group " << guidText << " from parent group "
                   << parent;
    return parent;
  }
  return {};
}

// Takes the meters from the group itself or, when it has none, from its parent or grandparent. It
// needs the levels and GuidText from Load, and returns false when the levels do not pass or no
// meters turn up. On return, alert rules and cross-key settings are loaded under this group's own
// GUID, whichever group supplied the meters.
bool CXCounterGroup::Init(CCounterGroupStatements& statements) {
  if (!m_policy.CheckLevels(Name)) return false;
  std::string g = GuidText;
  // Prepared only, and first, so that a table that cannot be read fails with the line it always did; the
  // first row of the meters' reading tells whether a group has any.
  statements.Get(CCounterGroupStatements::kMeterCount,
                 " SELECT COUNT(*) FROM   VELTOR_CTL_COUNTERVARS WHERE  ItemGUID  = ?;");
  sqlite3x::sqlite3_command& vars =
      statements.Get(CCounterGroupStatements::kVars,
                     " SELECT ItemGUID, SubItem, VarType, TopNCount , BottomNCount "
                     " FROM VELTOR_CTL_COUNTERVARS  WHERE  ItemGUID = ? ORDER BY SUBITEM ASC ;");
  // The root group is the first within three steps that has meters.
  bool found = false;
  // Step 0 asks for the group's own meters, step 1 for its parent's and step 2 for its
  // grandparent's.
  for (int climb = 0; climb < 3 && !found; ++climb) {
    vars.bind(1, g);
    sqlite3x::sqlite3_cursor cur = vars.executecursor();
    if (!cur.step()) {
      VELTLOG(DEBUG) << "CG : parent guid " << g << " not a root cg,  climbing up .. ";
      // The one prepared command serves each step, and SQLite refuses to bind a statement that is
      // still being stepped, so the cursor is closed before the next round binds the new GUID.
      cur.close();
      g = FindParentGroup(statements, g);
      continue;
    }
    found = true;
    do {
      const int meter = cur.getint(1);
      // The number indexes the policy's meter slots, so it is checked before SetType. In a
      // do-while loop, continue goes to the condition, so a rejected row still moves the cursor
      // on.
      if (meter < 0 || meter >= CBucketChainPolicy::kMaxMeters) {
        VELTLOG(ERROR) << "[CGLOAD] counter group " << Name << ": meter " << meter << " outside 0-"
                       << CBucketChainPolicy::kMaxMeters - 1 << " ignored";
        continue;
      }
      m_policy.SetType(meter, cur.getint(2));
      const int top = cur.getint(3), bottom = cur.getint(4);
      if (top > 0 || bottom > 0) FlushRoutes.SetTopBottom(1, meter, top, bottom);
    } while (cur.step());
  }
  if (!found) {
    VELTLOG(ERROR) << "Filtered CG Error : Cannot find base parent group for " << GuidText << " name=" << Name
                   << " max_depth =  " << 4;
    return false;
  }
  LoadItemTCAs(statements);
  CrossKeyBalance.Load(
      [&]() -> sqlite3x::sqlite3_command& {
        return statements.Get(CCounterGroupStatements::kCrossKeys, CCrossKeyBalancer::kSelectSql);
      },
      GuidText);

  // The rows written here belong to the configuration database and not to one engine, so engine 0
  // alone writes them. Both the lookup and the update use g, the group the meters came from, which
  // for a filtered group is its ancestor.
  if (Owner->EngineNumber() == 0) {
    sqlite3x::sqlite3_command& cards =
        statements.Get(CCounterGroupStatements::kCards,
                       "SELECT HostCounterGUID, CardID, Description "
                       " FROM VELTOR_CTL_CARDINALITYVARS   WHERE  HostCounterGUID  = ?;");
    cards.bind(1, g);
    sqlite3x::sqlite3_command& name =
        statements.Get(CCounterGroupStatements::kCardName,
                       " UPDATE VELTOR_CTL_COUNTERVARS  SET Description  = ? "
                       " WHERE ITEMGUID = ? AND SUBITEM = ? ; ");
    sqlite3x::sqlite3_cursor cur = cards.executecursor();
    while (cur.step()) {
      name.bind(1, cur.getstring(2));
      name.bind(2, g);
      // The row to rename is worked out from the meter count: with meterCount 10, card ids 1 and 2
      // name SUBITEM 9 and 10.
      name.bind(3, m_policy.meterCount + cur.getint(1) - 2);
      name.executenonquery();
    }
  }
  return true;
}

// Joins the text of the columns of the current row with '|'. The result is only compared for
// equality, to see whether a rule changed between two loads.
std::string ICounterItemTCA::RowSignature(sqlite3x::sqlite3_cursor& row) {
  std::string s;
  for (int i = 0, n = row.colcount(); i < n; ++i) {
    if (i > 0) s += '|';
    s += row.getstring(i);
  }
  return s;
}

// For a caller without prepared statements: they are made on this connection and last for this one
// call.
bool CXCounterGroup::LoadItemTCAs(sqlite3x::sqlite3_connection& db) {
  CCounterGroupStatements statements(db);
  return LoadItemTCAs(statements);
}

// Brings the rules in ItemTCAs into line with the table and can be run again at any time. An
// unchanged row keeps its object, a changed or new one gets a freshly configured object, and a row
// that is gone loses its object in the last loop. Without a factory there is nothing to do, which
// counts as success.
bool CXCounterGroup::LoadItemTCAs(CCounterGroupStatements& statements) {
  const auto& factory = Owner->ItemTCAs();
  if (!factory) return true;
  sqlite3x::sqlite3_connection& db = statements.Connection();
  sqlite3x::sqlite3_command& cmd =
      statements.Get(CCounterGroupStatements::kItemTCAs,
                     "SELECT id, Name, HandlerCLSID, TargetGUID, TargetKey, TargetStatID, HiWater, "
                     "HiWaterSus, LoWater, LoWaterSus, ConfigString, DisposalString, Priority "
                     "FROM VELTOR_CI_TCAS WHERE TargetGUID = ?;");
  cmd.bind(1, GuidText);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  std::set<int> seen;
  while (cur.step()) {
    const int id = cur.getint(0);
    // Noted before the signature check, because an unchanged rule skips the rest of the loop and
    // would otherwise be swept out below.
    seen.insert(id);
    const std::string signature = ICounterItemTCA::RowSignature(cur);
    auto it = ItemTCAs.find(id);
    if (it != ItemTCAs.end()) {
      // The existing object stays in place, and with it whatever it has gathered since it was
      // configured.
      if (it->second->signature == signature) continue;
      ItemTCAs.erase(it);
    }
    std::unique_ptr<ICounterItemTCA> tca = factory();
    if (!tca->Configure(db, cur)) {
      VELTLOG(ERROR) << "TCA : SQL Error initializing TCA , Alert will not fire ";
      return true;
    }
    tca->signature = signature;
    tca->SetMaxRangeAlerts(Owner->MaxTCARangeAlerts());
    ItemTCAs[id] = std::move(tca);
  }
  for (auto it = ItemTCAs.begin(); it != ItemTCAs.end();) {
    // erase returns the next iterator, so only the other branch advances.
    if (seen.count(it->first) == 0) it = ItemTCAs.erase(it);
    else ++it;
  }
  return true;
}

// ---- Updates ---------------------------------------------------------------------------------------------

void CXCounterGroup::Update(const char* key, const int* meters, const long* values, size_t count, const timeval& ts) {
  const std::string_view k(key, strlen(key));
  Update(k, ItemHash(k), meters, values, count, ts);
}

// Adds one record to the item of its key and to the totals. `hash` must be ItemHash(k), as both
// tables are searched and filled with it. The monitors see each record first, even one that
// cross-key balancing then keeps from getting an item.
void CXCounterGroup::Update(std::string_view k, uint32_t hash, const int* meters, const long* values, size_t count,
                            const timeval& ts) {
  // A record's key is NUL-terminated: the monitors, the new item and the slice keys read it as text.
  const char* key = k.data();
  LuaMonitors.ForEach([&](ICGMonitor& m) { m.OnUpdate(key, ts, count, meters, values, m_policy.meterCount); });
  ++m_stats[kUpdateMx];
  // Made on the first record because an item is built from m_policy, whose levels and meter types
  // come from Load and Init.
  if (GroupTotals == nullptr) GroupTotals = NewItem("SYS:GROUP_TOTALS");
  ++SliceUpdates;
  // Runs before this record is added, so the express flush does not include its values.
  if (ExpressActive) ExpressFlush(ts);

  CXCounterItem* item = AllItems.Find(hash, k);
  if (item != nullptr) {
    // All three ways through this lookup feed KeyHLL, so a key that is refused an item still
    // counts as a distinct key.
    KeyHLL.Add(item->estimateHash);
    ++SliceHits;
    ++m_stats[kKeyHits];
    // A hit moves the item to the head, leaving the least recently used at the other end. An item
    // already at the head needs no relinking.
    if (item != MruHead) {
      Unlink(item);
      LinkHead(item);
    }
  } else {
    item = m_evictees.Find(hash, k);
    if (item != nullptr) {
      // Evicted before its buckets were flushed: it takes up where it left off.
      m_evictees.Erase(item);
      KeyHLL.Add(item->estimateHash);
    } else {
      const uint32_t estimateHash = EstimateHash(k);
      KeyHLL.Add(estimateHash);
      if (CrossKeyBalance.enabled) {
        // The admission check weighs the record by meter 0 alone: meters 0, 1, 0 with values 100,
        // 5, 40 give a volume of 140.
        int64_t volume = 0;
        for (size_t i = 0; i < count; ++i)
          if (meters[i] == 0) volume += values[i];
        if (!CrossKeyBalance.Admit(k, volume)) {
          // A refused key gets no item, but its values still reach the totals, which therefore can
          // exceed the sum of the items.
          GroupTotals->Update(m_policy, meters, values, count, ts);
          return;
        }
      }
      item = NewItem(key);
      item->estimateHash = estimateHash;
      // Without slice keys the condition stops at the flag, and no monitor hears of new keys.
      if (EnableSliceKeys && SliceKeys->Add(key, k.size()) != 0)
        LuaMonitors.ForEach([&](ICGMonitor& m) { m.OnNewKey(item->Key(), ts.tv_sec); });
    }
    // Counts each insertion into the live table, including an item brought back from the evicted
    // ones.
    ++SliceNewKeys;
    ++m_stats[kNewInsert];
    AllItems.Insert(hash, item);
    LinkHead(item);
  }
  CBucketChain::UpdatePair(m_policy, *item, *GroupTotals, meters, values, count, ts);
  // Checked last, so `item` is not used again once the trim has run. With a high mark of 1000, the
  // insertion that makes 1001 items sets it off.
  if (AllItems.size() > TrackHiWater) {
    BulkJunkToLoW();
    ++m_stats[kMruJunk];
  }
}

// Never creates an item: a hash for a key that is not in the live table is counted in the
// statistics and dropped, so Update has to have seen the key first.
void CXCounterGroup::UpdateCardinality(const char* key, int cardId, uint32_t hash) {
  ++m_stats[kUpdateCard];
  if (GroupTotals == nullptr) return;
  CXCounterItem* item = FindItem(key);
  if (item == nullptr) return;
  // From 1000 live items on, the sketch is asked for, whose size is fixed however many hashes it
  // takes; below that, the exact set, which grows with each new hash. A list keeps the kind of its
  // first node, so an item that began with a set does not change over when the table grows.
  if (AllItems.size() > 999) item->AddCardinalityHLL(cardId, hash);
  else item->AddCardinalitySet(cardId, hash);
}

// A null label or description is stored as an empty string. The edges are added in both
// directions, so the key can be reached from the label and the label from the key.
bool CXCounterGroup::UpdateKey(const char* key, const char* label, const char* description) {
  ++m_stats[kUpdateKey];
  const std::string l = label != nullptr ? label : "";
  const std::string d = description != nullptr ? description : "";
  // The latest label before the next key flush is the one the hub gets.
  PendingKeyUpdates.insert_or_assign(key, std::make_pair(l, d));
  Edges->AddEdge(kKeyLabelGroup, l, Guid, key);
  Edges->AddEdge(Guid, key, kKeyLabelGroup, l);
  // For this one group each key is also linked to the same text as a key of the group itself.
  if (IsEqualIID(Guid, kSelfLinkedLabelGroup)) {
    Edges->AddEdge(Guid, key, kSelfLinkedLabelGroup, key);
    Edges->AddEdge(kSelfLinkedLabelGroup, key, Guid, key);
  }
  return true;
}

// Queues an attribute change for a key. LatestKeyAttribute maps a key and attribute to the index
// of their newest entry in PendingKeyAttributes, so the two containers have to be emptied
// together. Values up, up, down, up for one attribute leave three entries: up, down, up.
void CXCounterGroup::SetKeyAttribute(const char* key, const char* attribute, const char* value) {
  ++m_stats[kKeyAttributes];
  // Only a repeat of the value now pending is dropped: the hub applies the attributes in order, so a value
  // that comes back after another must be sent again.
  KeyAttributeScratch.assign(key).push_back('\0');
  KeyAttributeScratch.append(attribute);
  // The current size is the index that the emplace_back at the end will fill. The NUL between key
  // and attribute keeps "ab" with "c" apart from "a" with "bc", as neither C string can contain
  // one.
  const auto [latest, added] = LatestKeyAttribute.try_emplace(KeyAttributeScratch, PendingKeyAttributes.size());
  if (!added) {
    if (std::get<2>(PendingKeyAttributes[latest->second]) == value) return;
    latest->second = PendingKeyAttributes.size();
  }
  PendingKeyAttributes.emplace_back(key, attribute, value);
}

// Takes back the key updates that were saved in a file named after the group's GUID without its
// braces. No file means nothing was pending, which is a success.
bool CXCounterGroup::LoadPendingKeyUpdates() {
  char name[32];
  snprintf(name, sizeof name, "[%20s]", Name.c_str());
  CScopedTimeLog timer(Owner->EngineNumber(), "LoadPendingKey ", "%s", name);
  std::string guid = GuidText;
  guid.erase(std::remove(guid.begin(), guid.end(), '{'), guid.end());
  guid.erase(std::remove(guid.begin(), guid.end(), '}'), guid.end());
  const std::string path = Owner->DBRoot() + "/run/persist/" + TypePrefix() + guid + ".SQT";
  if (!MiscUtils::ValidFile(path)) return true;
  VELTLOG(INFO) << "[CG][" << Name << "] " << "Loading PENDING KEY UPDATES from temp RUN file ";
  {
    // This block ends before the unlink so that cursor, command and connection are closed first.
    // try_emplace leaves a label that has arrived since the start in place, as it is newer than
    // the saved one.
    sqlite3x::sqlite3_connection db(path);
    db.setbusytimeout(5000);
    sqlite3x::sqlite3_command cmd(db, " SELECT KEY, USERLABEL, USERDESCRIPTION FROM KEYS ");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) PendingKeyUpdates.try_emplace(cur.getstring(0), cur.getstring(1), cur.getstring(2));
  }
  // Deleting the file keeps the next load from applying the same updates again.
  if (unlink(path.c_str()) != 0) VELTLOG(WARN) << "[CG][" << Name << "] cannot delete " << path << ": " << strerror(errno);
  return true;
}

void CXCounterGroup::InstallLuaMonitor(std::unique_ptr<ICGMonitor> monitor) {
  // Attached before it joins the list, so the monitor knows its engine before the first
  // notification reaches it.
  monitor->AttachSite(Owner);
  LuaMonitors.Add(std::move(monitor));
  VELTLOG(INFO) << "LUA CounterGroup   : INSTALL  " << Name;
}

void CXCounterGroup::UninstallLuaMonitors(const std::string& path) {
  auto removed = LuaMonitors.RemoveIf([&](const ICGMonitor& m) { return m.IsSameSource(path); });
  if (!removed.empty())
    VELTLOG(INFO) << " CG-" << Owner->EngineNumber() << "-" << Name << " UNINSTALL   " << path;
}

void CXCounterGroup::OnMetronome(long now, long tick, long interval) {
  LuaMonitors.ForEach([&](ICGMonitor& m) { m.OnMetronome(now, tick, interval); });
}

void CXCounterGroup::OnStateMessage(const std::string& id, const std::string& text) {
  LuaMonitors.ForEach([&](ICGMonitor& m) { m.OnMessage(id, text); });
}

// ---- Subscriptions ---------------------------------------------------------------------------------------

std::string CXCounterGroup::StabPrefix() const { return "Engine-" + Owner->InstanceId() + " CG:" + Name + " "; }

// Subscriptions are counted per key: a key subscribed twice needs two UnsubscribeKey calls. The
// context of the latest subscriber replaces the one before. The logged total is the number of
// distinct keys, not of subscribers.
void CXCounterGroup::SubscribeKey(const char* key, void* context) {
  ++KeyStabbers[key];
  FlushRoutes.ClearFlags(3, kRouteSuspended);
  ExpressActive = true;
  PubContext = context;
  VELTLOG(INFO) << StabPrefix() << "STABBER: Subscribe real time request key=" << key << " total=" << KeyStabbers.size();
}

void CXCounterGroup::UnsubscribeKey(const char* key) {
  auto it = KeyStabbers.find(key);
  if (it == KeyStabbers.end()) VELTLOG(WARN) << StabPrefix() << "STABBER: Unsubscribe non existing stabber k=" << key;
  else if (it->second == 1) KeyStabbers.erase(it);
  else --it->second;
  VELTLOG(INFO) << StabPrefix() << "STABBER: Unsubscribe real time request cg=" << " key=" << key
                << " remaining =" << KeyStabbers.size();
  if (!KeyStabbers.empty()) {
    DumpStabbers();
    return;
  }
  // Reached only when no key has a subscriber left; it undoes the two switches that SubscribeKey
  // set.
  FlushRoutes.SetFlags(3, kRouteSuspended);
  ExpressActive = false;
  VELTLOG(INFO) << StabPrefix() << "STABBER: Removed all stabbers and express flush route ";
}

// Meters 0 to 31 have a counter each, and another number is logged and ignored. Each subscription
// asks for the top 20 keys of the meter and no bottom list.
void CXCounterGroup::SubscribeTopper(int meter, void* context) {
  if (meter < 0 || meter > 31) {
    VELTLOG(ERROR) << "STABBER: Topper SUB  Out of Range =" << meter << " max=" << 32;
    return;
  }
  VELTLOG(INFO) << "STABBER: Subscribe TOPPER =" << Name << " meterid=" << meter << " engine=" << Owner->InstanceId();
  PubContext = context;
  ExpressActive = true;
  ++TopperStabbers[meter];
  FlushRoutes.SetTopBottom(2, meter, 20, 0);
  FlushRoutes.ClearFlags(2, kRouteSuspended);
}

void CXCounterGroup::UnsubscribeTopper(int meter) {
  if (meter < 0 || meter > 31) {
    VELTLOG(ERROR) << "STABBER: Topper UNSUB Meter Out of Range =" << meter << " max=" << 32
                   << " engine=" << Owner->InstanceId();
    return;
  }
  VELTLOG(INFO) << "STABBER: Unsubscribe TOPPER =" << Name << " meterid=" << meter << " engine=" << Owner->InstanceId();
  // The counters are unsigned, so an unsubscribe without a matching subscribe must not take one
  // below zero.
  if (TopperStabbers[meter] > 0) --TopperStabbers[meter];
  VELTLOG(INFO) << "STABBER: Unsubscribe TOPPER = stabbers count for meter = " << TopperStabbers[meter];
  // The list of a meter is dropped with its last subscriber; the route itself is suspended only
  // when no meter has one.
  if (TopperStabbers[meter] == 0) FlushRoutes.SetTopBottom(2, meter, 0, 0);
  uint64_t sum = 0;
  for (uint32_t c : TopperStabbers) sum += c;
  if (sum == 0) {
    FlushRoutes.SetFlags(2, kRouteSuspended);
    VELTLOG(INFO) << "STABBER: Unsubscribe TOPPER  All SUBSCRIBERS quit; disabling " << Name
                  << " engine=" << Owner->InstanceId();
  }
}

// Drops the subscriptions whatever their counts, unlike the Unsubscribe calls, which take off one
// at a time.
void CXCounterGroup::ClearAllStabbers() {
  if (!KeyStabbers.empty()) ClearKeyStabbers();
  ClearTopperStabbers();
}

void CXCounterGroup::ClearKeyStabbers() {
  VELTLOG(INFO) << StabPrefix() << "STABBER: CLEAR stabbers active items  =" << KeyStabbers.size();
  KeyStabbers.clear();
  FlushRoutes.SetFlags(3, kRouteSuspended);
  ExpressActive = false;
  VELTLOG(INFO) << StabPrefix() << "STABBER: Removed all stabbers and express flush route ";
}

void CXCounterGroup::ClearTopperStabbers() {
  uint64_t sum = 0;
  for (uint32_t c : TopperStabbers) sum += c;
  if (sum > 0)
    VELTLOG(INFO) << "STABBER: CLEAR TOPPER =" << Name << " engine=" << Owner->InstanceId() << " Count=" << sum;
  for (int m = 0; m < 32; ++m) {
    TopperStabbers[m] = 0;
    FlushRoutes.SetTopBottom(2, m, 0, 0);
  }
  FlushRoutes.SetFlags(2, kRouteSuspended);
}

void CXCounterGroup::DumpStabbers() {
  VELTLOG(DEBUG) << StabPrefix() << "STABBER : Dump count = " << KeyStabbers.size();
  for (const auto& [key, n] : KeyStabbers) VELTLOG(DEBUG) << StabPrefix() << "STABBER : key = " << key << " count=" << n;
}

// Builds the command line without running it. The filter is the address if there is one, else a
// positive app number, else a positive AS number; with none of them the report is unfiltered.
std::string CXCounterGroup::DDosReportCommand(long t, const std::string& name, const std::string& address, int app,
                                              int asNumber) const {
  namespace cfg = veltor::utils::config;
  const std::string& file = Owner->ConfigFile();
  const std::string bin = cfg::GetString(file, "//App/BinDirectory", "/usr/local/bin");
  const int top = cfg::GetInt(file, "//IDSAlerts/DDosReportTopCount", 10);
  const int past = cfg::GetInt(file, "//IDSAlerts/DDosReportWindow/PastSeconds", 120);
  const int future = cfg::GetInt(file, "//IDSAlerts/DDosReportWindow/FutureSeconds", 60);
  auto when = [](long s) {
    const time_t tt = s;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[32];
    // Local time cut to the minute. With the default window, an event at 12:00:30 gives 11:58 to
    // 12:01.
    strftime(buf, sizeof buf, "%d-%m-%Y-%H:%M", &tmv);
    return std::string(buf);
  };
  std::string cmd = bin + "/veltor_nfdump " + " -c " + file + " " + " -f " + when(t - past) + " " + " -t " +
                    when(t + future) + " " + " -m " + std::to_string(top) + " -r " + name;
  if (!address.empty()) cmd += " -i " + address + " ";
  else if (app > 0) cmd += " --app " + std::to_string(app) + " ";
  else if (asNumber > 0) cmd += " --asnumber " + std::to_string(asNumber) + " ";
  return cmd;
}

// Does nothing unless the configuration turns these reports on; the default is off.
void CXCounterGroup::SpawnDDosReport(long t, const std::string& name, const std::string& address, int app,
                                     int asNumber) {
  if (!veltor::utils::config::GetBool(Owner->ConfigFile(), "//IDSAlerts/GenerateDDosReport", false)) {
    VELTLOG(DEBUG) << "GEN_DDOS_REPORT: disabled due to user option IDSAlerts>GenerateDDosReport";
    return;
  }
  const std::string cmd = DDosReportCommand(t, name, address, app, asNumber);
  VELTLOG(INFO) << "[SPAWNDDOSREPORT]" << " Spawning cmd=" << cmd;
  veltor::utils::proc::RunExecvp(cmd);
}
