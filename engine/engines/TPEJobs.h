#pragma once
// The single-job engines, whose work is done inside Start: "initdb" sets up every back end at the hub and
// closes it again without traffic; "crashpcap" writes the packet trail a killed live engine left behind to
// "veltcrash.pcap" in the working directory.

#include <string>

#include "engine/engines/MeterBackend.h"
#include "engine/engines/TPE.h"

class CTPEInitDB final : public CTPE {
 public:
  // `backends` builds each back end; back end j announces engine j.
  CTPEInitDB(const std::string& configFile, int backendCount, MeterBackendFactory backends);
  // Builds the n back ends (all alive at once), then destroys them in order. Throws what building one throws.
  bool Start() override;
  void Wait() override {}

 private:
  std::string m_configFile;
  int m_backendCount;
  MeterBackendFactory m_backends;
};

class CTPECrashPcap final : public CTPE {
 public:
  static constexpr const char* kDumpFile = "veltcrash.pcap";

  // The trail's key is the configuration database's path ("//App/ConfigDB", default "."), as on the
  // capture side.
  explicit CTPECrashPcap(const std::string& configFile);
  // False, with the reason on standard output, when no trail is left or the file cannot be written.
  bool Start() override;
  void Wait() override {}

 private:
  std::string m_keyPath;
};
