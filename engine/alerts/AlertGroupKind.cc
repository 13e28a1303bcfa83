/*
 * Supplies the query, the row filter and the constructor for loading alert groups, and lets a
 * caller that holds only an IFlushable reach the group's own calls. RowUsed and Make read the same
 * row, and SecondStage and ClearStabbers work on a group that Make returned. The kind keeps no
 * state.
 */
#include "engine/alerts/AlertGroupKind.h"

#include <string>

#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/alerts/AlertGroup.h"

namespace {

class CAlertGroupKind final : public IGroupKind {
 public:
  const char* TimerLabel() const override { return "Proc_AG"; }
  const char* Sql() const override {
    return " SELECT id, AlertGUID, AlertClassGUID, Name, Description, CommitSecs, CommitHiWater, SendToSyslog, "
           "RowStatus  FROM   VELTOR_ALERT_GROUPS;";
  }
  bool RowUsed(sqlite3x::sqlite3_cursor& row, const std::string& logPrefix) override {
    // Columns are read by position in the query: 8 is RowStatus, 3 Name and 1 AlertGUID, so
    // reordering the select list means changing these indexes too.
    std::string status = row.getstring(8);
    for (char& c : status) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (status == "active") return true;
    VELTLOG(INFO) << logPrefix << "Skipping User Disabled Alert Group name=" << row.getstring(3)
                  << " guid=" << row.getstring(1);
    return false;
  }
  std::unique_ptr<IFlushable> Make(ITrafDBOwner* engine, sqlite3x::sqlite3_cursor& row) override {
    auto group = std::make_unique<CXAlertGroup>(engine);
    if (!group->LoadFromDB(row)) return nullptr;
    return group;
  }
  void SecondStage(IFlushable& group, sqlite3x::sqlite3_connection& db) override {
    // The cast is unchecked, so only a group built by Make may be passed in.
    static_cast<CXAlertGroup&>(group).SetAlertsName(db);
  }
  std::string LoadedMessage(size_t) const override { return "Successfully Loaded Alert Groups from config DB"; }
  const char* FailureMessage() const override { return "Error loading alert groups from config DB"; }
  void ClearStabbers(IFlushable& group) override { static_cast<CXAlertGroup&>(group).ClearStabbers(); }
};

}  // namespace

std::unique_ptr<IGroupKind> MakeAlertGroupKind() { return std::make_unique<CAlertGroupKind>(); }
