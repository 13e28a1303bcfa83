/*
 * Adapts CXSessionGroup to the IGroupKind interface, so its caller can query, build and reload
 * session groups while holding them only as IFlushable. The adapter keeps no state of its own:
 * each call works on the row, group or connection passed in.
 */
#include "engine/sessions/SessionGroupKind.h"

#include <string>

#include "engine/sessions/SessionGroup.h"

namespace {

class CSessionGroupKind final : public IGroupKind {
 public:
  const char* TimerLabel() const override { return "Proc_SG"; }
  // 'active' as a string literal: a double-quoted one would need SQLite's legacy quoting.
  const char* Sql() const override {
    // LOWER makes the status match in any letter case, so 'Active' loads too; a NULL RowStatus
    // fails the comparison and its row is left out.
    return "SELECT id, SessionGUID, Name, Description, TimeoutSecs,       TrackHiWater, TrackLoWater, "
           "ActiveTrackingAgeLimit,        VolumeCutoffBytes, RowStatus, SKH, SKP, SKI, SKA0, SKA1, SKA2  FROM   "
           "VELTOR_SESSION_GROUPS  WHERE LOWER(RowStatus)='active';";
  }
  std::unique_ptr<IFlushable> Make(ITrafDBOwner* engine, sqlite3x::sqlite3_cursor& row) override {
    auto group = std::make_unique<CXSessionGroup>(engine);
    // A row with a malformed SessionGUID yields null, and the half-built group is freed on return.
    if (!group->LoadFromDB(row)) return nullptr;
    return group;
  }
  void SecondStage(IFlushable& group, sqlite3x::sqlite3_connection& db) override {
    // The cast is unchecked, here and in the two methods below, so the group must be one that Make
    // built.
    static_cast<CXSessionGroup&>(group).LoadTrackers(db);
  }
  std::string LoadedMessage(size_t groups) const override {
    return "Successfully Loaded " + std::to_string(groups) + " Session Groups from config DB";
  }
  const char* FailureMessage() const override { return "Error loading session groups from config DB"; }
  void ReloadTCAs(IFlushable& group, sqlite3x::sqlite3_connection& db) override {
    static_cast<CXSessionGroup&>(group).ReloadTCAs(db);
  }
  void ClearStabbers(IFlushable& group) override { static_cast<CXSessionGroup&>(group).ClearStabbers(); }
};

}  // namespace

std::unique_ptr<IGroupKind> MakeSessionGroupKind() { return std::make_unique<CSessionGroupKind>(); }
