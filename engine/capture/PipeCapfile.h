#pragma once
// The packet pipe of the offline engine: imports the capture files of one input (a file or a directory),
// parses and meters every frame and routes the pipeline records to the back ends' analysis queues, waiting
// out their global flushes. The stage list is fixed; stages whose processors are not part of this build
// pass every slab on (AbsentStages.h). The engine runs a copy of the object on a thread of its own; the
// queues are the engine's.

#include <atomic>
#include <string>

#include "engine/capture/PacketStages.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeTunables.h"

namespace veltor::packetpipe {

class CPipeCapfile {
 public:
  // Builds the pipe's flow stages; the benchmarks swap in the stand-in layout.
  using FlowLayout = CFlowStages (*)(const std::string& config, newpipe::filter& broadcast);

  // Reads the pipeline tunables from the configuration file. `analysis`: `backendCount` adjacent queues.
  CPipeCapfile(const std::string& configFile, const std::string& input, CPMSQueue* feedback, int backendCount,
               CPMSQueue* analysis, FlowLayout flowLayout = &CFlowStages::Capfile);

  // The thread body: returns once the whole input has passed the pipeline and "End of pipeline" has gone to
  // every back end; false when a file of the input was refused or could not be read to its end (the import
  // stage logged why). Throws what building a stage throws (the stages built so far are destroyed first).
  bool operator()() const;

  // `opened` is set once the first file of the input has opened (CFilterFilePcap::SignalOpened); lent.
  void SignalOpened(std::atomic<bool>* opened) { m_opened = opened; }

  const CPipeTunables& Tunables() const { return m_tunables; }
  const std::string& Input() const { return m_input; }

 private:
  CPipeTunables m_tunables;
  std::string m_input;
  CPMSQueue* m_feedback;
  CPMSQueue* m_analysis;
  int m_backendCount;
  FlowLayout m_flowLayout;
  std::atomic<bool>* m_opened = nullptr;
};

}  // namespace veltor::packetpipe
