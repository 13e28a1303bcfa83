#include "engine/sessions/ContentGroupKinds.h"

#include <string>

#include "common/sqlite3x.h"
#include "engine/sessions/FTSGroup.h"
#include "engine/sessions/ResourceGroup.h"

namespace {

class CResourceGroupKind final : public IGroupKind {
 public:
  const char* TimerLabel() const override { return "Proc_RG"; }
  const char* Sql() const override {
    return " SELECT id, ResourceGUID, Name, Description  FROM   VELTOR_RESOURCE_GROUPS  WHERE "
           "LOWER(RowStatus)=\"active\";";
  }
  std::unique_ptr<IFlushable> Make(ITrafDBOwner* engine, sqlite3x::sqlite3_cursor& row) override {
    auto group = std::make_unique<CXResourceGroup>(engine);
    if (!group->LoadFromDB(row)) return nullptr;
    return group;
  }
  std::string LoadedMessage(size_t) const override { return "Successfully Loaded Resource groups from config DB"; }
  const char* FailureMessage() const override { return "Error loading resource  groups from config DB"; }
};

class CFTSGroupKind final : public IGroupKind {
 public:
  const char* TimerLabel() const override { return "Proc_FG"; }
  const char* Sql() const override {
    return " SELECT id, FTSGUID, Name, Description  FROM   VELTOR_FTS_GROUPS  WHERE LOWER(RowStatus)=\"active\";";
  }
  std::unique_ptr<IFlushable> Make(ITrafDBOwner* engine, sqlite3x::sqlite3_cursor& row) override {
    auto group = std::make_unique<CXFTSGroup>(engine);
    if (!group->LoadFromDB(row)) return nullptr;
    return group;
  }
  std::string LoadedMessage(size_t groups) const override {
    return "Successfully Loaded FTS groups from config DB count=" + std::to_string(groups);
  }
  const char* FailureMessage() const override { return "Error loading fts groups from config DB"; }
};

}  // namespace

std::unique_ptr<IGroupKind> MakeResourceGroupKind() { return std::make_unique<CResourceGroupKind>(); }
std::unique_ptr<IGroupKind> MakeFTSGroupKind() { return std::make_unique<CFTSGroupKind>(); }
