// The plug-in context's registration of counter groups, session groups, protocols and script-declared
// groups in the configuration database. Rows that exist are never replaced, so operator edits survive.
#include <deque>
#include <map>
#include <memory>

#include "common/DBUtils.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/sqlite3x.h"
#include "engine/pluginhost/KovaPtr.h"
#include "engine/pluginhost/LuaSurrogates.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "sdk/VeltorIds.h"

using veltor::sdk::CKovaPtr;

namespace {

constexpr const char* kTag = "[PLUGMAN] ";

// The interface `iid` of a plug-in with the reference the query added; empty when it does not answer.
template <class I>
CKovaPtr<I> QueryRole(IVeltorPlugin* plugin, const IID& iid) {
  // A result other than KOVA_S_OK drops whatever the plug-in wrote to raw, so a pointer left by a
  // failed query is not held as a reference. Callers test the returned pointer and skip plug-ins
  // that do not play the role.
  void* raw = nullptr;
  if (plugin->QueryInterface(iid, &raw) != KOVA_S_OK) raw = nullptr;
  return CKovaPtr<I>(static_cast<I*>(raw));
}

// A text a plug-in allocated for the caller.
using PluginText = std::unique_ptr<char[]>;

// Lets the optional texts of a variable be null: they are stored as empty text, and the binds with
// length -1, which read up to the terminator, get a real string.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// What every group host must give before its rows are written.
struct GroupInfo {
  // The two texts are owned here and freed with the struct. vars is a plain pointer that nothing
  // in this struct frees. The track marks hold the defaults that are written when a host's getters
  // leave them alone.
  IID guid{};
  PluginText name, description;
  unsigned short count = 0;
  VARDEFS_T* vars = nullptr;
  unsigned int trackHi = 1000, trackLo = 300;
};

// Asks for the required values one after the other and stops at the first that is missing. After
// false, info may be partly filled, so callers return before they write a row. The track marks are
// not asked for here; the insert functions do that themselves.
bool RequiredGroupInfo(IVeltorGroupHost* host, GroupInfo& info) {
  if (host->get_GUID(&info.guid) != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "API Error : Required info from get_GUID() missing";
    return false;
  }
  char* text = nullptr;
  long hr = host->get_Name(&text);
  // Ownership is taken before the result is checked, so a text that comes with a failure code is
  // freed too. The release is delete[], so the plug-in must have allocated it with new[].
  info.name.reset(text);
  if (hr != KOVA_S_OK || !text) {
    VELTLOG(ERROR) << kTag << "API Error : Required info from get_Name() missing";
    return false;
  }
  // A group that declares no variables is refused as well, even when the call itself succeeds.
  if (host->GetVariableDefs(&info.count, &info.vars) != KOVA_S_OK || info.count == 0 || !info.vars) {
    VELTLOG(ERROR) << kTag << "API Error : Required info from GetVariableDefs() missing";
    return false;
  }
  // Without this reset, a get_Description that writes nothing would leave the name pointer in
  // text, and both info.name and info.description would free it.
  text = nullptr;
  hr = host->get_Description(&text);
  info.description.reset(text);
  if (hr != KOVA_S_OK || !text) {
    VELTLOG(ERROR) << kTag << "API Error : Required info from get_Description() missing";
    return false;
  }
  return true;
}

// One prepared statement serves a run of rows. All nine parameters are bound again on each call,
// so no value of an earlier row carries over into the next.
void InsertVariable(sqlite3x::sqlite3_command& insert, const std::string& guid, int subItem, int type, int topn,
                    int bottomn, const char* name, const char* description, const char* units) {
  insert.bind(1);
  insert.bind(2, guid);
  insert.bind(3, subItem);
  insert.bind(4, type);
  insert.bind(5, topn);
  insert.bind(6, bottomn);
  insert.bind(7, OrEmpty(name), -1);
  insert.bind(8, OrEmpty(description), -1);
  insert.bind(9, OrEmpty(units), -1);
  insert.executenonquery();
}

void InsertDeclared(sqlite3x::sqlite3_command& insert, const std::string& guid, const VARDEFS_T& v) {
  // The cast keeps SubItem within 0 to 65535: an index of -1 would be stored as 65535, not as a
  // negative number.
  InsertVariable(insert, guid, static_cast<uint16_t>(v.index), static_cast<int>(v.type), v.topn, v.bottomn, v.name,
                 v.description, v.units);
}

// The placeholders stand in the order in which InsertVariable binds them. Both the first
// registration and the later refresh of counter variables use this text, so a changed column must
// be changed in InsertVariable too.
const char* kCounterVarInsert =
    "INSERT INTO VELTOR_CTL_COUNTERVARS "
    " (id,ItemGUID,SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units)  "
    " VALUES (?,?,?  ,?,?,?,  ?,?,?);";

// `ran` tells a table without rows from a query that did not run, as the set is empty in both
// cases. A caller that takes a missing key as new needs that difference.
std::set<std::string> FirstColumnSet(sqlite3x::sqlite3_connection& db, const char* sql, bool& ran) {
  std::set<std::string> texts;
  ran = DBUtils::L_cursor(db, sql, [&](sqlite3x::sqlite3_cursor& row) {
    texts.insert(row.getstring(0));
    return true;
  });
  return texts;
}

}  // namespace

// ---- Counter groups.

bool CXPlugInContext::InitCounterGroupHosts(const std::vector<IVeltorPlugin*>&) {
  ConfigConnection();  // opened before the known groups are read, as the step's own connection was
  // The three passes depend on their order. New groups get their rows first, so the last pass
  // finds them with a full set of variables and leaves them alone. The hosts come from m_plugins
  // by way of each_CounterGroupHost, not from the argument.
  each_new_CounterGroupHost([&](const IID&, const std::string&, IVeltorCounterGroupHost* host) {
    sqlite3x::sqlite3_connection& db = ConfigConnection();
    db.setbusytimeout(1000);  // the reading of the known groups left its own
    InsertCounterGroup(db, host);
  });
  each_CounterGroupHost([&](const IID&, const std::string&, IVeltorCounterGroupHost* host) {
    LoadGroupInitialData(host);
  });
  each_new_CounterVarRefresh([&](const std::string& guid, int stored, int declared, IVeltorCounterGroupHost* host) {
    RefreshCounterVars(guid, stored, declared, host);
  });
  return true;
}

// Calls fn once for each plug-in that hosts a counter group. The host pointer is lent for the
// call: the reference is dropped at the end of the iteration, so fn must not keep the pointer.
void CXPlugInContext::each_CounterGroupHost(const CounterGroupFn& fn) {
  for (IVeltorPlugin* plugin : m_plugins) {
    CKovaPtr<IVeltorCounterGroupHost> host = QueryRole<IVeltorCounterGroupHost>(plugin, IID_IVeltorCounterGroupHost);
    if (!host) continue;
    IID guid{};
    host->get_GUID(&guid);
    fn(guid, GUIDToString(guid), host.get());
  }
}

void CXPlugInContext::each_new_CounterGroupHost(const CounterGroupFn& fn) {
  bool ran = false;
  std::set<std::string> known =
      FirstColumnSet(ConfigConnection(), "SELECT COUNTERGUID FROM VELTOR_COUNTER_GROUPS", ran);
  // If the known groups could not be read, no host is reported. Going on with an empty set would
  // make every group look new.
  if (!ran) return;
  each_CounterGroupHost([&](const IID& guid, const std::string& text, IVeltorCounterGroupHost* host) {
    // The match is on the exact text, so stored GUIDs must have the form that GUIDToString gives.
    if (known.count(text)) return;
    fn(guid, text, host);
    // Added after the call, so a second plug-in with the same group GUID is passed over in this
    // run, whether or not fn wrote a row.
    known.insert(text);
  });
}

// Returns false when the host lacks required information, and true when the row was written or was
// there already. Database errors leave as exceptions, before the commit.
bool CXPlugInContext::InsertCounterGroup(sqlite3x::sqlite3_connection& db, IVeltorCounterGroupHost* host) {
  GroupInfo info;
  if (!RequiredGroupInfo(host, info)) return false;
  // The bucket size, track marks and resolver are optional: their results are not checked, and
  // 5000, 1000, 300 and an empty GUID stand when a getter writes nothing.
  unsigned int bucketMs = 5000;
  host->get_BucketSizeMS(&bucketMs);
  host->get_TrackHiWater(&info.trackHi);
  host->get_TrackLoWater(&info.trackLo);
  IID resolver{};
  host->get_ResolverGUID(&resolver);
  std::string guid = GUIDToString(info.guid);

  // Asked of the table itself, so the function keeps an existing row even when its caller has not
  // filtered the hosts.
  sqlite3x::sqlite3_command count(db, "SELECT COUNT(*) FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID = ?;");
  count.bind(1, guid);
  if (count.executeint() >= 1) return true;

  // The group row and its variables go in together: a group never stands with part of its variables.
  sqlite3x::sqlite3_transaction transaction(db);
  CVeltTime now;
  now.SetNow();
  sqlite3x::sqlite3_command insert(
      db, std::string("INSERT INTO VELTOR_COUNTER_GROUPS ") + " (id,         CounterGUID,        Name,      Description,  " +
              " TopNCommitIntervalSecs, BucketSizeMS," + " TrackHiWater, TrackLoWater, TailPruneFactor, " +
              " CardinalityEstimateBits, EnableSliceKeys, RowStatus, CreateTimestamp, ModifyTimestamp,ResolverCounterGUID )      " +
              " VALUES (?,?,?, ?,?,?, ?,?,?, ?,?,?, ?,?,?);");
  insert.bind(1);
  insert.bind(2, guid);
  insert.bind(3, info.name.get(), -1);
  insert.bind(4, info.description.get(), -1);
  insert.bind(5, 300);
  insert.bind(6, static_cast<int>(bucketMs));
  insert.bind(7, static_cast<int>(info.trackHi));
  insert.bind(8, static_cast<int>(info.trackLo));
  insert.bind(9, 11);
  insert.bind(10, 8);
  insert.bind(11, 1);
  insert.bind(12, "Active", -1);
  insert.bind(13, static_cast<long long>(now.tv_sec));
  insert.bind(14, static_cast<long long>(now.tv_sec));
  // A group without a resolver stores NULL and not the text of an empty GUID, so a query can tell
  // the two cases apart with IS NULL.
  if (IsNullIID(resolver)) {
    insert.bind(15);
  } else {
    insert.bind(15, GUIDToString(resolver));
  }
  insert.executenonquery();

  sqlite3x::sqlite3_command vars(db, kCounterVarInsert);
  for (unsigned i = 0; i < info.count; ++i) InsertDeclared(vars, guid, info.vars[i]);
  // Two extra rows follow the declared ones, at the next two SubItem values. With three declared
  // variables at 0 to 2 they take 3 and 4, which makes five rows. The refresh counts on this
  // surplus of two when it compares and shifts rows, so the number must stay the same in both
  // places.
  for (int extra = 0; extra < 2; ++extra) {
    InsertVariable(vars, guid, info.count + extra, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques ");
  }
  transaction.commit();
  return true;
}

void CXPlugInContext::LoadGroupInitialData(IVeltorCounterGroupHost* host) {
  IID guid{};
  host->get_GUID(&guid);
  // This runs for every counter group host, not just new ones; an existing key database is what
  // keeps the initial data from being loaded again over it.
  if (m_container->KeyDBExists(guid)) return;
  if (!m_container->OpenKeyDB(guid)) return;
  try {
    // The host writes its data through the container, so the key database has to be open and the
    // transaction begun before the call. A std::exception thrown on the way aborts the
    // transaction, and the close below is reached on both paths.
    if (m_container->BeginTransaction()) {
      host->LoadInitialData(m_container);
      m_container->CommitTransaction();
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "LoadInitialData: SQL Error " << " Error : " << e.what();
    m_container->AbortTransaction();
  }
  m_container->CloseKeyDB();
}

// Reports the hosts that declare more variables than the database holds for their group, going by
// row counts alone. Changed names or types with an equal count are not noticed.
void CXPlugInContext::each_new_CounterVarRefresh(const CounterVarFn& fn) {
  std::map<std::string, int> stored;
  bool ran = DBUtils::L_cursor(ConfigConnection(),
                               "SELECT ITEMGUID , COUNT(*) FROM VELTOR_CTL_COUNTERVARS  GROUP  BY ITEMGUID",
                               [&](sqlite3x::sqlite3_cursor& row) {
                                 stored[row.getstring(0)] = row.getint(1);
                                 return true;
                               });
  if (!ran) return;
  each_CounterGroupHost([&](const IID&, const std::string& text, IVeltorCounterGroupHost* host) {
    unsigned short declared = 0;
    VARDEFS_T* vars = nullptr;
    if (host->GetVariableDefs(&declared, &vars) != KOVA_S_OK || declared == 0 || !vars) return;
    // A group without stored rows gets an entry of 0 here and so counts as out of date.
    int& count = stored[text];
    // A complete group holds declared + 2 rows. With 6 declared, 8 stored rows pass as complete,
    // while 5 lead to a refresh. A larger stored count is left alone too, so rows are not removed
    // when a plug-in declares fewer variables than before.
    if (count > declared + 1) return;
    fn(text, count, declared, host);
    // Noted as complete after the call, so another host of the same GUID with no more variables
    // does not shift the rows a second time.
    count = declared + 2;
  });
}

// Makes room in front of the two extra rows and puts the newly declared variables there, for the
// group and for all groups derived from it. `stored` was counted for the group itself but is
// applied to the derived ones too, which presumes that they hold the same number of rows.
void CXPlugInContext::RefreshCounterVars(const std::string& guid, int stored, int declared,
                                         IVeltorCounterGroupHost* host) {
  VELTLOG(INFO) << kTag << "Refreshing counter variables for " << guid << " existing_nvars: " << stored
                << " nvars: " << declared;
  std::vector<std::string> groups = GetDerivedCounterGroups(m_configDB, guid);
  groups.push_back(guid);
  for (const std::string& group : groups) {
    unsigned short count = 0;
    VARDEFS_T* vars = nullptr;
    if (host->GetVariableDefs(&count, &vars) != KOVA_S_OK || count == 0 || !vars) {
      VELTLOG(ERROR) << kTag << "API Error : Required info from GetVariableDefs() missing";
      return;
    }
    // Each group has its own connection and transaction, so groups already committed keep their
    // new rows if a later one throws.
    sqlite3x::sqlite3_connection db(m_configDB);
    db.setbusytimeout(1000);
    sqlite3x::sqlite3_transaction transaction(db);
    sqlite3x::sqlite3_command shift(db,
                                    "UPDATE VELTOR_CTL_COUNTERVARS SET SubItem = SubItem+? WHERE ItemGUID = ? AND "
                                    "SubItem >= ?;");
    // The extra rows start at SubItem stored - 2 and move up by the number of missing rows. With 5
    // stored and 6 declared, rows 3 and 4 move by 3 to 6 and 7, and variables 3, 4 and 5 fill the
    // gap, giving 8 rows. This fits when each variable's index equals its place in the array. The
    // shift has to come before the inserts, or it would move the new rows too.
    shift.bind(1, declared + 2 - stored);
    shift.bind(2, group);
    shift.bind(3, stored - 2);
    shift.executenonquery();
    // No row was moved, so the group has nothing to extend. It is left as it was, and the
    // transaction ends without a commit.
    if (sqlite3_changes(db.db()) == 0) continue;
    // A stored count below 2 with shifted rows would start before the array: append from its start.
    int first = stored >= 2 ? stored - 2 : 0;
    sqlite3x::sqlite3_command insert(db, kCounterVarInsert);
    // The second bound keeps the loop inside the array fetched just now, should the host give
    // fewer variables than the count it declared earlier.
    for (int i = first; i < declared && i < count; ++i) InsertDeclared(insert, group, vars[i]);
    transaction.commit();
  }
}

// Walks the derivation tree breadth first, from parent to children over all five tables. If B
// derives from A and C from B, the result for A is B, C; A itself is not in it. After a database
// error the groups found so far are returned.
std::vector<std::string> CXPlugInContext::GetDerivedCounterGroups(const std::string& configDB,
                                                                  const std::string& guid) {
  static const char* const kTables[] = {"VELTOR_COUNTER_GROUP_FILTERS", "VELTOR_COUNTER_GROUP_KEYSETS",
                                        "VELTOR_COUNTER_GROUP_STATVALS", "VELTOR_COUNTER_GROUP_RULESETS",
                                        "VELTOR_COUNTER_GROUP_CROSSKEYS"};
  std::vector<std::string> derived;
  try {
    sqlite3x::sqlite3_connection db(configDB);
    // Starting with the group itself ends the walk when groups derive from each other in a circle.
    // The set also keeps a child found in several tables from being listed twice.
    std::set<std::string> seen{guid};
    std::deque<std::string> queue{guid};
    while (!queue.empty()) {
      std::string parent = queue.front();
      queue.pop_front();
      for (const char* table : kTables) {
        // A table name cannot be a bound parameter, so it is joined into the text from the fixed
        // list above. The join with VELTOR_COUNTER_GROUPS leaves out children that have no group
        // row of their own.
        sqlite3x::sqlite3_command query(db, std::string("SELECT dg.CounterGUID, cg.Name  FROM   ") + table +
                                                " dg, VELTOR_COUNTER_GROUPS cg  WHERE dg.ParentCounterGUID = ? AND "
                                                "dg.CounterGUID = cg.CounterGUID");
        query.bind(1, parent);
        sqlite3x::sqlite3_cursor row = query.executecursor();
        while (row.step()) {
          std::string child = row.getstring(0);
          if (!seen.insert(child).second) continue;
          queue.push_back(child);
          derived.push_back(child);
          VELTLOG(INFO) << kTag << "Counter GUID derived " << row.getstring(1) << " guid=" << child;
        }
      }
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Migration " << "Error getting derived CG e=" << e.what();
  }
  return derived;
}

// ---- Session groups.

bool CXPlugInContext::InitSessionGroupHosts(const std::vector<IVeltorPlugin*>& plugins) {
  sqlite3x::sqlite3_connection& db = ConfigConnection();
  db.setbusytimeout(5000);
  for (IVeltorPlugin* plugin : plugins) {
    CKovaPtr<IVeltorSessionGroupHost> host = QueryRole<IVeltorSessionGroupHost>(plugin, IID_IVeltorSessionGroupHost);
    if (!host) continue;
    IID guid{};
    host->get_GUID(&guid);
    std::string text = GUIDToString(guid);
    // Asked anew for each plug-in, so a second plug-in with the same GUID sees the row that the
    // first one committed in this run.
    sqlite3x::sqlite3_command count(db, "SELECT COUNT(*) FROM VELTOR_SESSION_GROUPS WHERE SessionGUID = ? ; ");
    count.bind(1, text);
    if (count.executeint() != 0) continue;
    // The try block is inside the loop, so a group whose insert throws is logged and the next
    // plug-in still gets its turn.
    try {
      sqlite3x::sqlite3_transaction transaction(db);
      if (InsertSessionGroup(db, host.get())) {
        transaction.commit();
      } else {
        VELTLOG(ERROR) << kTag << "Skipping session group due to error : " << text;
      }
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kTag << "Skipping session group due to error : " << text << " Error : " << e.what();
    }
  }
  return true;
}

// Opens no transaction: the caller must have begun one and commits on true only. All refusals come
// before the first insert, while errors between the group row and its variables are undone by the
// caller's transaction.
bool CXPlugInContext::InsertSessionGroup(sqlite3x::sqlite3_connection& db, IVeltorSessionGroupHost* host) {
  GroupInfo info;
  if (!RequiredGroupInfo(host, info)) return false;
  unsigned int timeout = 0, cutoff = 0;
  // Unlike the track marks below, the timeout and the volume cutoff have no default, so a host
  // that does not give them is refused.
  if (host->get_TimeoutSecs(&timeout) != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "API Error : Required info from get_TimeoutSecs() missing";
    return false;
  }
  if (host->get_VolumeCutoffBytes(&cutoff) != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "API Error : Required property VolumeCutoffBytes not provided by plugin ";
    return false;
  }
  host->get_TrackHiWater(&info.trackHi);
  host->get_TrackLoWater(&info.trackLo);
  std::string guid = GUIDToString(info.guid);
  sqlite3x::sqlite3_command insert(
      db, std::string("INSERT INTO VELTOR_SESSION_GROUPS ") + " (id,            SessionGUID,        Name," +
              " Description,    " + " TimeoutSecs," + " TrackHiWater,   TrackLoWater," +
              " ActiveTrackingAgeLimit, VolumeCutoffBytes , RowStatus,  " + " SKH, SKP, SKI, SKA0, SKA1, SKA2 )      " +
              " VALUES (?,?,?, ?,?,?, ?,?,?, ?, ?,?,?,?,?,? );");
  // In the order of the SQL columns from TimeoutSecs to VolumeCutoffBytes, which are parameters 5
  // to 9. The 300 goes to ActiveTrackingAgeLimit and does not depend on the host.
  const int numbers[] = {static_cast<int>(timeout), static_cast<int>(info.trackHi), static_cast<int>(info.trackLo),
                         300, static_cast<int>(cutoff)};
  insert.bind(1);
  insert.bind(2, guid);
  insert.bind(3, info.name.get(), -1);
  insert.bind(4, info.description.get(), -1);
  for (int i = 0; i < 5; ++i) insert.bind(5 + i, numbers[i]);
  insert.bind(10, "Active", -1);
  // Values for SKH to SKA2 in column order, parameters 11 to 16, the same for every session group.
  // Parameter 10 between the two runs is the row status.
  const int keyShape[] = {12, 8, 8, 6, 2, 8};
  for (int i = 0; i < 6; ++i) insert.bind(11 + i, keyShape[i]);
  insert.executenonquery();
  sqlite3x::sqlite3_command vars(db, std::string("INSERT INTO VELTOR_CTL_COUNTERVARS ") +
                                         " (id,ItemGUID,SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units)  " +
                                         " VALUES (?,?,?,   ?,?,?,   ?,?,?);");
  // Session groups get just their declared variables, without the two extra rows of a counter
  // group, though both kinds share this table and are told apart by ItemGUID.
  for (unsigned i = 0; i < info.count; ++i) InsertDeclared(vars, guid, info.vars[i]);
  return true;
}

// ---- Protocols.

bool CXPlugInContext::InitProtocolHandlers(const std::vector<IVeltorPlugin*>& plugins) {
  sqlite3x::sqlite3_connection& db = ConfigConnection();
  // Read before the transaction begins, as the reading is a transaction of its own; the deferred begin
  // takes no lock, so the order changes nothing another connection sees.
  bool ran = false;
  std::set<std::string> known = FirstColumnSet(db, "SELECT GUID FROM VELTOR_PROTOCOLS", ran);
  db.setbusytimeout(1000);
  sqlite3x::sqlite3_transaction transaction(db);
  // When the known protocols could not be read, nothing is inserted, but the slots are still built
  // below.
  if (ran) {
    for (IVeltorPlugin* plugin : plugins) {
      CKovaPtr<IVeltorProtHandler> handler = QueryRole<IVeltorProtHandler>(plugin, IID_IVeltorProtHandler);
      if (!handler) continue;
      IID protocol{};
      char* name = nullptr;
      handler->GetProtID(&protocol, &name);
      // Just the GUID matters here, but the name was allocated for the caller and has to be freed.
      // InsertProtocol asks for both again.
      delete[] name;
      // Two handlers of one new protocol both insert: the set holds what was there before this run.
      if (!known.count(GUIDToString(protocol))) InsertProtocol(db, handler.get());
    }
  }
  transaction.commit();
  // Built from all the plug-ins and not from the inserted rows, so a handler that InsertProtocol
  // refused still gets considered. An exception from the database above would leave before this
  // point.
  BuildProtocolSlots(plugins);
  return true;
}

bool CXPlugInContext::InsertProtocol(sqlite3x::sqlite3_connection& db, IVeltorProtHandler* handler) {
  IID protocol{};
  char* raw = nullptr;
  long hr = handler->GetProtID(&protocol, &raw);
  // Taken over before the result is looked at, so the name is freed on every return.
  PluginText name(raw);
  if (hr != KOVA_S_OK) {
    VELTLOG(ERROR) << kTag << "API Error : Required info from get_GUID() missing";
    return false;
  }
  if (!name) {
    // A protocol without a name cannot be shown to an operator; the handler still parses.
    VELTLOG(ERROR) << kTag << "API Error : Required info from GetProtID() name missing " << GUIDToString(protocol);
    return false;
  }
  sqlite3x::sqlite3_command insert(db, std::string("INSERT INTO VELTOR_PROTOCOLS  ") + " (id,         guid,        Name   )     " +
                                           " VALUES (?,?,?);");
  insert.bind(1);
  insert.bind(2, GUIDToString(protocol));
  insert.bind(3, name.get(), -1);
  insert.executenonquery();
  return true;
}

// ---- Groups declared by Lua scripts.

namespace {

// `open` gives the context's configuration connection.
template <class Open>
void RegisterLuaGroups(const Open& open, const std::vector<veltor::sdk::LuaDeclaredGroup>& groups,
                       const char* countSql, const char* insertSql, const char* errorText) {
  // Shared by alert and resource groups, so both statements must keep the same parameters: the
  // GUID for the count, then GUID, name, description and status for the insert. A std::exception
  // is logged and goes no further, and the open transaction takes back all groups of this call,
  // not just the failing one.
  try {
    sqlite3x::sqlite3_connection& db = open();
    sqlite3x::sqlite3_transaction transaction(db);
    db.setbusytimeout(1000);
    for (const auto& group : groups) {
      std::string text = GUIDToString(group.guid);
      sqlite3x::sqlite3_command count(db, countSql);
      count.bind(1, text);
      // The count runs inside the transaction and sees the rows inserted by earlier turns, so a
      // GUID declared by two scripts is stored once, with the first one's name.
      if (count.executeint() != 0) continue;
      sqlite3x::sqlite3_command insert(db, insertSql);
      insert.bind(1, text);
      insert.bind(2, group.name);
      insert.bind(3, group.description);
      insert.bind(4, "Active", -1);
      insert.executenonquery();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[PIM] " << errorText << e.what();
  }
}

}  // namespace

bool CXPlugInContext::InitAlertGroups_LUA() {
  RegisterLuaGroups([this]() -> sqlite3x::sqlite3_connection& { return ConfigConnection(); },
                    veltor::sdk::LoadLuaAlertGroups(m_container->ConfigFile()),
                    "SELECT COUNT(*) FROM VELTOR_ALERT_GROUPS WHERE ALERTGUID = ?",
                    " INSERT INTO VELTOR_ALERT_GROUPS (ALERTGUID, NAME, DESCRIPTION, ROWSTATUS)  VALUES (?,?,?,?); ",
                    "InitAlertGroups LUA : Error ");
  // The result is true even when the registration failed; the log is the one place where that
  // shows.
  return true;
}

bool CXPlugInContext::InitResourceGroups_LUA() {
  RegisterLuaGroups([this]() -> sqlite3x::sqlite3_connection& { return ConfigConnection(); },
                    veltor::sdk::LoadLuaResourceGroups(m_container->ConfigFile()),
                    "SELECT COUNT(*) FROM VELTOR_RESOURCE_GROUPS  WHERE RESOURCEGUID  = ?",
                    " INSERT INTO VELTOR_RESOURCE_GROUPS (RESOURCEGUID, NAME, DESCRIPTION, ROWSTATUS)  VALUES (?,?,?,?); ",
                    "InitResourceGroups_LUA LUA : Error ");
  return true;
}

bool CXPlugInContext::InitFlowTrackers_LUA() {
  bool ran = false;
  // Script trackers have no GUID to compare, so the script path in CONFIGSTRING identifies them. A
  // script that was moved to another path is therefore registered as a new tracker. The class ID
  // in the condition is the one the insert writes.
  std::set<std::string> known = FirstColumnSet(
      ConfigConnection(),
      "SELECT CONFIGSTRING FROM VELTOR_SESS_TRACKER_POLICIES WHERE TRACKERCLSID='{00000000-0000-0000-0000-00000000000A}'",
      ran);
  try {
    sqlite3x::sqlite3_connection& db = ConfigConnection();
    sqlite3x::sqlite3_transaction transaction(db);
    db.setbusytimeout(1000);
    // The scripts are loaded inside the try block, so a std::exception from the loader is logged
    // like a database error, and none of this run's trackers are kept.
    for (const auto& tracker : veltor::sdk::LoadLuaFlowTrackers(m_container->ConfigFile())) {
      if (known.count(tracker.scriptPath)) {
        VELTLOG(DEBUG) << "[PIM] " << "InitFlowTrackers LUA : skipping LUA source, already exists " << tracker.scriptPath;
        continue;
      }
      // No columns are named, so the ten values must match the table's columns in number and
      // order; a column added to the table needs a value here too. The last placeholder holds the
      // script path that the query above reads back.
      sqlite3x::sqlite3_command insert(
          db, " INSERT INTO VELTOR_SESS_TRACKER_POLICIES VALUES(NULL,'{00000000-0000-0000-0000-00000000000A}',"
              "'{99A78737-4B41-4387-8F31-8077DB917336}', ?, ?, ?, ?, 'Active', 0,0 );");
      insert.bind(1, tracker.name);
      insert.bind(2, tracker.bucketSize);
      insert.bind(3, tracker.count);
      insert.bind(4, tracker.scriptPath);
      insert.executenonquery();
      VELTLOG(DEBUG) << "[PIM] " << "InitFlowTrackers LUA : Loaded New LUA based flow tracker " << tracker.scriptPath;
    }
    transaction.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[PIM] " << "InitFlowTrackers  LUA : Error " << e.what();
  }
  return true;
}
