#pragma once
// The thread of one back end's meter pipe: builds the four stages (input, execution, flush, janitor), runs
// them on one worker until the input stage has passed on the end of input (after PM_PIPE_SHUTDOWN and the
// final flush), then tears them down. The engine keeps one object per back end and runs a copy on a thread
// of its own; the queues are the engine's and outlive the thread.

#include <cstdio>
#include <string>

#include "engine/engines/CmdExec.h"
#include "engine/engines/EndOfRun.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/MeterFlusher.h"
#include "engine/engines/MeterInput.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::meterpipe {

template <typename Input>
class CPipeMeterT {
 public:
  // `feedback` may be null (engines without a packet pipe to feed back to). `runMode` is the process's
  // -mode text; `backends` builds the back-end engine inside the input stage's slab context. `endOfRun`,
  // the engine's, makes the first shutdown the last flush of the input only (see CEndOfRun).
  CPipeMeterT(CPMSQueue* analysis, CPMSQueue* feedback, std::string configFile, int index, bool overlay,
              std::string runMode, MeterBackendFactory backends, CEndOfRun* endOfRun = nullptr)
      : m_analysis(analysis),
        m_feedback(feedback),
        m_configFile(std::move(configFile)),
        m_name(std::to_string(index)),
        m_overlay(overlay),
        m_runMode(std::move(runMode)),
        m_backends(std::move(backends)),
        m_endOfRun(endOfRun) {}

  // The thread body. Throws what building the stages throws (the back end, the configuration).
  void operator()() const {
    Input input(m_name, m_configFile, m_analysis, m_feedback, m_overlay, m_backends, m_endOfRun);
    CFilterCmdExec exec(m_configFile);
    CFilterFlusher flusher(m_runMode);
    CFilterJanitor janitor;
    newpipe::worker_group group;
    for (newpipe::filter* stage : {static_cast<newpipe::filter*>(&input), static_cast<newpipe::filter*>(&exec),
                                   static_cast<newpipe::filter*>(&flusher), static_cast<newpipe::filter*>(&janitor)})
      group.add_filter(*stage);
    // One worker: the stages in order, one slab at a time.
    group.run(1);
    group.finalize();
  }

  const std::string& Name() const { return m_name; }
  CPMSQueue* Analysis() const { return m_analysis; }
  bool Overlay() const { return m_overlay; }

 private:
  CPMSQueue* m_analysis;
  CPMSQueue* m_feedback;
  std::string m_configFile;
  std::string m_name;
  bool m_overlay;
  std::string m_runMode;
  MeterBackendFactory m_backends;
  CEndOfRun* m_endOfRun;
};

}  // namespace veltor::meterpipe
