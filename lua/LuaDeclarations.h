#pragma once
// Declaration scripts: a script's VeltorPlugin.alertgroup, .resourcegroup or .flowtracker `control` table
// declares a group for the engine. The hosts only read `control` (in the scratch state to accept the script,
// then in the script's own state); the plug-in context turns what they read into configuration rows.

#include <string>

#include "lua/LuaSurrogateBase.h"
#include "sdk/KovaBase.h"

// The alert and resource group declarations share their table: guid, name and description, all required.
class CLuaSurrogateDeclaredGroup : public CLuaSurrogateBase {
 public:
  ~CLuaSurrogateDeclaredGroup() override;
  // Reads `control` in the script's own state (no container). A field of the wrong type throws the table
  // reader's error.
  bool AttachSite(void* context);
  bool Attach(void* context) { return AttachSite(context); }
  bool DetachSite();

  const IID& GUID() const { return m_guid; }
  const std::string& Name() const { return m_groupName; }
  const std::string& GroupDescription() const { return m_groupDescription; }

 protected:
  // Throws std::invalid_argument `refusal` unless the script has `kind` with a valid control table.
  CLuaSurrogateDeclaredGroup(const std::string& scriptPath, const std::string& searchPath, const char* kind,
                             const char* refusal);

 private:
  const char* m_kind;
  IID m_guid{};
  std::string m_groupName, m_groupDescription;
};

class CLuaSurrogateAlertGroup final : public CLuaSurrogateDeclaredGroup {
 public:
  CLuaSurrogateAlertGroup(const std::string& scriptPath, const std::string& searchPath)
      : CLuaSurrogateDeclaredGroup(scriptPath, searchPath, "alertgroup", "Not a Alert Group LuaSurrogate") {}
};

class CLuaSurrogateResourceGroup final : public CLuaSurrogateDeclaredGroup {
 public:
  CLuaSurrogateResourceGroup(const std::string& scriptPath, const std::string& searchPath)
      : CLuaSurrogateDeclaredGroup(scriptPath, searchPath, "resourcegroup", "Not a Resource Group LuaSurrogate") {}
};

class CLuaSurrogateFlowTracker final : public CLuaSurrogateBase {
 public:
  static constexpr int kDefaultBucketSize = 300;
  static constexpr int kDefaultCount = 100;

  // Throws std::invalid_argument "Not a FlowTracker LuaSurrogate" unless the script has flowtracker.control.
  CLuaSurrogateFlowTracker(const std::string& scriptPath, const std::string& searchPath);
  ~CLuaSurrogateFlowTracker() override;
  // Reads `control`: name required, description, bucketsize and count when present; a field of the wrong
  // type throws the table reader's error. True otherwise, whatever the script's own state gave.
  bool AttachSite(void* context);
  bool Attach(void* context) { return AttachSite(context); }
  bool DetachSite();

  const std::string& Name() const { return m_trackerName; }
  const std::string& TrackerDescription() const { return m_trackerDescription; }
  int BucketSize() const { return m_bucketSize; }
  int Count() const { return m_count; }

 private:
  std::string m_trackerName, m_trackerDescription;
  int m_bucketSize = kDefaultBucketSize;
  int m_count = kDefaultCount;
};
