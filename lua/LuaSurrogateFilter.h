#pragma once
// The input-filter script: the packet source of the script-fed run mode. Its `step` fills one empty
// datagram at a time; the pipeline's input stage owns the host and calls it on the pipeline thread only.

#include <string>

#include "lua/LuaSurrogateBase.h"

class IVeltorDatagram;

class CLuaSurrogateFilter : public CLuaSurrogateBase {
 public:
  // What a step gave.
  enum class StepResult { kPacket, kEnd, kError };

  // Loads the script in a scratch state and requires VeltorPlugin.inputfilter; without it (or when the
  // file does not load) throws std::invalid_argument "Error loading lua filter surrogate lasterror=...".
  CLuaSurrogateFilter(const std::string& scriptPath, const std::string& args, const std::string& searchPath,
                      int stage = 0);
  ~CLuaSurrogateFilter() override;

  // The script's own state over `container`: T.args, the packet and engine classes, `registerMore` for
  // classes of the engine's own (the back-end engine class), then `step`'s reference and onload.
  bool AttachSite(IVeltorContainer* container, const StateFn& registerMore = {});
  bool DetachSite();
  void DisableCalls() override;

  // One call of `step` on `datagram` with `engine` bound to it. A Lua error is logged (WARN) and answered
  // kError, so that the caller drops the datagram and goes on; false or nil ends the input.
  StepResult Step(IVeltorDatagram* datagram, IVeltorStatsEngine* engine);

  const std::string& Args() const { return m_args; }
  bool HasStep() const { return m_step >= 0; }

 private:
  int m_step = -1;
  std::string m_args;
};
