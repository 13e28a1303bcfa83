#pragma once
// The engine of the run modes "offline" and "offlineoverlay": imports capture files. One packet-pipe thread
// reads them and routes the pipeline records to one meter pipe per back end (CTPEBatch: at most
// MAX_QBACKENDS, the end of run, failed threads).

#include <atomic>
#include <memory>
#include <string>

#include "engine/capture/PipeCapfile.h"
#include "engine/engines/TPEBatch.h"

class CTPEOffline final : public CTPEBatch {
 public:
  // Checks the back-end count (at most MAX_QBACKENDS: std::runtime_error after a FATAL line) and the input
  // (empty: std::domain_error) before it builds anything; then builds the queues, the packet pipe and the
  // meter pipes. `runMode` is the -mode text; `backends` builds each back end on its meter-pipe thread.
  CTPEOffline(const std::string& configFile, const std::string& input, int backendCount, bool overlay,
              const std::string& runMode, MeterBackendFactory backends);

  // Until the first file of the input has opened, or the import has ended (then whether it succeeded): a
  // detached import says it runs only once its input has come up, so that a start whose file cannot be read
  // fails as a start.
  bool WaitForInput() override;

 private:
  void RunPacketPipe() override;

  std::atomic<bool> m_opened{false};
  std::unique_ptr<veltor::packetpipe::CPipeCapfile> m_packetPipe;
};
