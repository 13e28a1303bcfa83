#include "engine/engines/TPEJobs.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"

CTPEInitDB::CTPEInitDB(const std::string& configFile, int backendCount, MeterBackendFactory backends)
    : m_configFile(configFile), m_backendCount(backendCount), m_backends(std::move(backends)) {}

bool CTPEInitDB::Start() {
  VELTLOG(INFO) << "TPEInitDB : Start - unprivileged run";
  std::vector<std::unique_ptr<IMeterBackend>> engines;
  // The back end's number is the one it announces to the hub, so each is named by its own.
  for (int j = 0; j < m_backendCount; ++j) engines.push_back(m_backends(m_configFile, std::to_string(j), nullptr));
  for (auto& engine : engines) engine.reset();
  return true;
}

CTPECrashPcap::CTPECrashPcap(const std::string& configFile)
    : m_keyPath(veltor::utils::config::GetString(configFile, "ZYDASurgeConfig/App/ConfigDB", ".")) {}

bool CTPECrashPcap::Start() {
  try {
    // Only the trail a live run left: attaching must neither make an empty one nor depend on its size.
    CShmTrail trail(m_keyPath, 0, SHMTRAIL_ATTACH_EXISTING);
    if (!trail.DumpPcap(kDumpFile)) throw std::runtime_error("Unable to write the crash pcap file");
    printf("Wrote crash pcap file to %s\n", kDumpFile);
    fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    printf("%s\n", e.what());
    fflush(stdout);
    return false;
  }
}
