#pragma once
// A probe context for capture-head tests in a scratch directory: veltorProbeConfig.xml (ConfigDB, run-state
// directory, Tuning and Logging keys) and a configuration database holding VELTOR_CAPTURE_PROFILES.

#include <map>
#include <string>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {

struct ProfileRow {
  std::string name = "p";
  std::string rowStatus = "Active";
  std::string adapter;
  int snapLen = 65535;
  int readTimeoutMs = 100;
  std::string promiscuous = "true";
  std::string filter;
  std::string fakeTimestamp = "false";
  std::string addFcs = "false";
  int blockExponent = 4;
  int fanoutGroup = 0;
  std::string erspan = "false";
};

// VELTOR_CAPTURE_PROFILES of a configuration database made from the host's tables, with every column the
// capture heads read (an existing table is replaced), and one row of it.
void MakeCaptureProfileTable(const std::string& dbPath);
void AddCaptureProfile(const std::string& dbPath, const ProfileRow& row);

class CaptureContext {
 public:
  // `tuning`: extra elements of the Tuning section (name -> value); `trailMB` the PacketTrailMB key, when set.
  explicit CaptureContext(const std::map<std::string, std::string>& tuning = {}, const char* trailMB = nullptr);
  void AddProfile(const ProfileRow& row);
  void WriteInterfaceFile(const std::string& content);
  // An active row of VELTOR_COUNTER_GROUPS, so that slabs meter the group.
  void ActivateCounterGroup(const std::string& guid);

  const std::string& configPath() const { return m_config; }
  const std::string& configDB() const { return m_db; }
  std::string runDir() const { return m_dir.path() + "/run"; }
  std::string path(const std::string& name) const { return m_dir / name; }

 private:
  TempDir m_dir;
  std::string m_config;
  std::string m_db;
};

}  // namespace veltor::test
