#pragma once
// The packet pipe of the script-fed run mode: an input-filter script produces the datagrams, which are then
// parsed and metered by the plug-ins as captured ones are, and the records go to the back ends' analysis
// queues. One worker carries each slab through every stage. The engine runs a copy of the object on a
// thread of its own; the queues are the engine's.

#include <string>

#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeTunables.h"

namespace veltor::packetpipe {

class CPipeLua {
 public:
  // Reads the pipeline tunables from the configuration file. `analysis`: `backendCount` adjacent queues.
  CPipeLua(const std::string& configFile, const std::string& script, const std::string& args, CPMSQueue* feedback,
           int backendCount, CPMSQueue* analysis);

  // The thread body: returns once the script's input has passed the pipeline and "End of pipeline" has gone
  // to every back end. Throws what building a stage throws (a script that cannot run: std::domain_error).
  void operator()() const;

  const CPipeTunables& Tunables() const { return m_tunables; }
  const std::string& Script() const { return m_script; }

 private:
  CPipeTunables m_tunables;
  std::string m_script;
  std::string m_args;
  CPMSQueue* m_feedback;
  CPMSQueue* m_analysis;
  int m_backendCount;
};

}  // namespace veltor::packetpipe
