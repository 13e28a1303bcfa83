#pragma once
// The input stage of the script-fed pipeline: an input-filter script fills each datagram of a slab with its
// `step`. Slabs hold 64 datagrams, three in a ring; a slab goes on when it is full or when the script ends
// its input (the last one carries the end mark, then the stage answers null). A step that raised an error
// costs its datagram (counted), never the run.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/WorkerGroup.h"

class CLuaSurrogateFilter;
class CXPlugInManager;
class CPMSQueueArray;

namespace veltor::packetpipe {

class CFilterLUA : public newpipe::filter {
 public:
  static constexpr const char* kPage = "FLUA";
  static const FilterStatField kFields[];
  enum Field { kPackets, kStepErrors, kTokensGen };
  static constexpr int kSlabCount = 3;
  static constexpr int kSlabDatagrams = 64;

  // Loads the script (`args` becomes T.args). Any failure throws std::domain_error
  // "LUA inputfilter script <path> error. Exiting err=<why>". `frontEnd` is lent and must outlive the stage.
  CFilterLUA(const std::string& configPath, const std::string& scriptPath, const std::string& args,
             CPMSQueueArray* frontEnd);
  ~CFilterLUA() override;

  void* operator()(void* item) override;
  // A call that threw ends the input: the slab in hand (or a free one) goes on as the end of input.
  void* recover_input(const char* what) override;
  const char* name() const override { return kPage; }

  // Over the whole run: datagrams handed on, and steps dropped for a Lua error.
  uint64_t Packets() const { return m_packets; }
  uint64_t StepErrors() const { return m_stepErrors; }
  CSlabRing* Ring() const { return m_ring.get(); }
  CLuaSurrogateFilter& Script() const { return *m_script; }

 private:
  void Prepare();
  CPipeContext* TakeFree();
  CPipeContext* EndOfInput(CPipeContext& slab);

  std::string m_configPath;
  std::string m_scriptPath;
  std::unique_ptr<CLuaSurrogateFilter> m_script;
  std::unique_ptr<CXPlugInManager> m_plugins;
  std::unique_ptr<CSlabRing> m_ring;
  CPMSQueueArray* m_frontEnd;
  CPipeContext* m_inHand = nullptr;
  bool m_firstCall = true;
  bool m_ended = false;
  uint64_t m_packets = 0;
  uint64_t m_stepErrors = 0;
  int64_t m_firstSeconds = 0;  // the packet times the script gave
  int64_t m_lastSeconds = 0;
};

}  // namespace veltor::packetpipe
