#pragma once
// The IDS alert pipe: four serial stages (socket input, update, flow markers, output) on one worker thread
// of its own, so that nothing limits the rest of the process. An engine runs a copy of the object on a
// thread; copies share the stop request.

#include <memory>
#include <string>

#include "engine/capture/AlertInput.h"
#include "engine/capture/AlertStages.h"
#include "engine/messaging/PMSQueue.h"

namespace veltor::alertpipe {

struct AlertPipeOptions {
  bool overlay = false;       // 1000 ms poll time-out
  bool sendShutdown = true;   // the end of input sends "End of pipeline" to every queue
  AlertFilterLoader filters = nullptr;
};

template <typename Input>
class CPipeAlertT {
 public:
  // Stores the arguments; reads the configuration database path ("/ZYDASurgeConfig/App/ConfigDB", default
  // "Invalid.ERROR"). Throws nothing.
  CPipeAlertT(const std::string& configFile, int queueCount, CPMSQueue* queues, int liveTokens,
              AlertPipeOptions options = {});

  // The thread body: builds the stages and runs them until the input ends. 0 when the input ended by the
  // control datagram or a stop request, 1 when by a socket error. Throws what the stages' set-up throws.
  int operator()();

  // From any thread: the input ends at its next poll time-out.
  void RequestStop() { m_stop->requested.store(true); }
  // Also ends the input when `stopped` returns true at a poll time-out (the process's signal flag).
  void StopWhen(bool (*stopped)()) { m_stop->external = stopped; }

  const std::string& ConfigDB() const { return m_configDb; }

 private:
  std::string m_configFile;
  std::string m_configDb;
  int m_queueCount;
  CPMSQueue* m_queues;
  int m_liveTokens;  // one worker keeps one token in flight, within any limit of 1 or more
  AlertPipeOptions m_options;
  std::shared_ptr<CAlertStop> m_stop;
};

using CPipeAlert = CPipeAlertT<CFilterSnortUnsock>;
using CPipeAlertUnified2 = CPipeAlertT<CFilterUnified2Unsock>;

// True when the socket setting names a Barnyard2 (Unified2) source.
bool IsUnified2Source(const std::string& configFile);

}  // namespace veltor::alertpipe
