/*
 * Describes counter groups from the configuration database: identity, bucket settings, the parents
 * of a crosskey group and, if asked for, the meters. The groups are read first in one pass; the
 * meters follow in a second pass over the finished reply, each lookup on a connection of its own.
 * The time window comes from the catalogue and is the same for all groups.
 */
#include "hub/queries/QCounterGroupInfo.h"

#include <sqlite3.h>

#include "common/ScopedTimeLog.h"
#include "common/SliceTime.h"
#include "common/sqlite3x.h"
#include "idl/PBufUtils.h"

namespace {

// The configuration is only read here: a missing database must fail, not be created.
void OpenConfig(sqlite3x::sqlite3_connection& con, const std::string& path) {
  con.open(path, SQLITE_OPEN_READONLY);
  // Waits up to a second for a writer that holds the database before the read fails.
  con.setbusytimeout(1000);
}

}  // namespace

CQCounterGroupInfo::CQCounterGroupInfo(const VRP::Message& request, const std::string& configFile,
                                       int32_t instance, int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.counter_group_info_request()) {}

// Asks the catalogue for the time its slices cover. If the query returns no row, the window stays
// as its default constructor left it.
CVeltTimeWindow CQCounterGroupInfo::CatalogWindow() const {
  CVeltTimeWindow window;
  Proc_Cursor(CatalogPath(), veltor::slicetime::CSliceSpan::OfFile(CatalogPath()).CoverSql(),
              [&](sqlite3x::sqlite3_cursor& row) { window = CVeltTimeWindow(row.getint(0), row.getint(1)); });
  return window;
}

void CQCounterGroupInfo::operator()() {
  CScopedTimeLog timer("Thr-Task - CQCounterGroupInfo");
  // Only the columns the reply carries are read, so a configuration without the unused ones still answers.
  std::string sql = "SELECT CounterGUID, Name, TopNCommitIntervalSecs, BucketSizeMS FROM VELTOR_COUNTER_GROUPS";
  // The placeholder and the bind below depend on the same test and must change together, since a
  // bind without a placeholder is an error in SQLite.
  if (m_req.has_counter_group()) sql += " WHERE CounterGUID = ?";
  sql += ";";

  sqlite3x::sqlite3_connection con;
  OpenConfig(con, csConfigDB);
  // Groups and crosskeys are read in one transaction, so both come from the same state of the
  // configuration.
  sqlite3x::sqlite3_transaction trans(con);
  sqlite3x::sqlite3_command groups(con, sql);
  if (m_req.has_counter_group()) groups.bind(1, m_req.counter_group());
  // Prepared once and bound anew for each group.
  sqlite3x::sqlite3_command crosskeys(con,
                                      "SELECT CounterGUID,ParentCounterGUID,CrosskeyCounterGUID,"
                                      "CrosskeyThirdCounterGUID  FROM  VELTOR_COUNTER_GROUP_CROSSKEYS  "
                                      "WHERE CounterGUID=? LIMIT 1;");

  msgResponse.set_command(VRP::Message::COUNTER_GROUP_INFO_RESPONSE);
  VRP::CounterGroupInfoResponse* out = msgResponse.mutable_counter_group_info_response();
  const CVeltTimeWindow span = CatalogWindow();
  sqlite3x::sqlite3_cursor rows = groups.executecursor();
  while (rows.step()) {
    VRP::CounterGroupT* entry = out->add_groups();
    entry->set_guid(rows.getstring(0));
    entry->set_name(rows.getstring(1));
    entry->set_topper_commit_interval_secs(rows.getint(2));
    entry->set_bucket_size_ms(rows.getint(3));
    CPBufUtils::SetTimeInterval(entry->mutable_time_window(), span);
    crosskeys.bind(1, entry->guid());
    sqlite3x::sqlite3_cursor parents = crosskeys.executecursor();
    // A group without a crosskey row gets no crosskey field at all, rather than an empty one.
    if (parents.step()) {
      VRP::CounterGroupT::Crosskey* crosskey = entry->mutable_crosskey();
      crosskey->set_parent_guid(parents.getstring(1));
      crosskey->set_crosskey_guid(parents.getstring(2));
      crosskey->set_crosskey_third_guid(parents.getstring(3));
    }
    // Closed before the next round binds again: SQLite refuses a bind on a statement that is still
    // being stepped.
    parents.close();
  }
  rows.close();

  if (!m_req.get_meter_info()) return;
  for (VRP::CounterGroupT& entry : *out->mutable_groups()) {
    AddMeters(entry.guid(), entry);
    // A group without meters of its own shows those of the group that ResolverCounterGUID names
    // for it; they are added to the same entry, whose GUID does not change.
    if (entry.meters_size() == 0) AddMeters(ResolverCounterGUID(entry.guid()), entry);
  }
}

// Appends to the entry and clears nothing, which is why the caller makes the second call only when
// the first one found no meters.
void CQCounterGroupInfo::AddMeters(const std::string& group, VRP::CounterGroupT& entry) const {
  sqlite3x::sqlite3_connection con;
  OpenConfig(con, csConfigDB);
  sqlite3x::sqlite3_transaction trans(con);
  sqlite3x::sqlite3_command meters(con,
                                   "SELECT id, ItemGUID, SubItem, VarType, TopNCount, Name, Description, Units "
                                   "FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID = ? ORDER BY SubItem ASC;");
  meters.bind(1, group);
  sqlite3x::sqlite3_cursor rows = meters.executecursor();
  while (rows.step()) {
    VRP::MeterInfo* meter = entry.add_meters();
    // The meter id of the reply is the SubItem column, the number within the group, and not the id
    // column of the table.
    meter->set_id(rows.getint(2));
    const int type = rows.getint(3);
    // The enumeration setter refuses other values, so a type this build does not know goes out as invalid.
    meter->set_type(VRP::MeterInfo::MeterType_IsValid(type) ? static_cast<VRP::MeterInfo::MeterType>(type)
                                                              : VRP::MeterInfo::VT_INVALID);
    meter->set_topper_count(rows.getint(4));
    meter->set_name(rows.getstring(5));
    meter->set_description(rows.getstring(6));
    meter->set_units(rows.getstring(7));
  }
  rows.close();
}
