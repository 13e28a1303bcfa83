#pragma once
// The head of the packet pipelines of the packet-store tools: in place of capture it replays the stored
// packets of one time window, slab by slab, into the stages behind it. It owns the store reader and a
// fixed ring of InflightTokens slabs of GrainSize datagrams; the janitor gives each slab back. The input
// ends at the end of the window, or when a later stage asked for a stop on a slab (an output that reached
// its limit): the slab at hand then goes down the pipeline marked last, and every later call returns null.

#include <cstdint>
#include <memory>
#include <string>

#include "common/VeltTimeWindow.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/GenericStages.h"
#include "tools/probe/RingRComplex.h"

class CXPlugInManager;
class CPMSQueueArray;

namespace veltor::packetpipe {

class CFilterRingPlayback : public newpipe::filter {
 public:
  static constexpr const char* kPage = "RPLAYBK";
  static const FilterStatField kFields[];
  enum Field { kPackets };

  // Reads GrainSize (default 256) and InflightTokens (default 8) of //Tuning, builds the slabs and locates
  // the window. Throws what the reader throws: std::domain_error for ring settings that cannot be loaded,
  // std::domain_error "No slice of the packet store ... holds the window of seconds ..." for a window that no slice
  // overlaps. `frontEnd` is lent; one hold of it is released. The tools only read the context: the slabs keep
  // their statistics in memory
  // (no "frplay" files in its run-state directory), and the sites of the plug-ins report `siteRunState`
  // (a CToolRunState's) as theirs when it is not empty.
  CFilterRingPlayback(const std::string& configFile, const CVeltTimeWindow& window, const BlockBitmapRuleList& rules,
                      CPMSQueueArray* frontEnd, const std::string& siteRunState = "");
  ~CFilterRingPlayback() override;

  void* operator()(void* item) override;
  // A read that threw (the slices database gone or locked) ends the input as a failure: the slab being
  // filled goes on marked last, so that the stages behind finish and give it back.
  void* recover_input(const char* what) override;
  const char* name() const override { return kPage; }
  // Whether the input ended on a failed read, and what it threw.
  bool Failed() const { return !m_failure.empty(); }
  const std::string& FailureText() const { return m_failure; }

  int GrainSize() const { return m_grainSize; }
  int Tokens() const { return m_tokens; }
  bool Finished() const { return m_finished; }
  // Datagrams handed on over every slab.
  uint64_t Played() const { return m_played; }
  CSlabRing& Ring() { return *m_ring; }

 private:
  CPipeContext* Finish(CPipeContext& slab);

  CVeltTimeWindow m_window;
  int m_located = 0;
  std::unique_ptr<CRingRComplex> m_reader;
  bool m_finished = false;
  CActiveGuidTable m_activeGuids;
  int m_grainSize = 256;
  int m_tokens = 8;
  std::unique_ptr<CXPlugInManager> m_plugins;  // the slabs' plug-in contexts refer to it
  std::unique_ptr<CSlabRing> m_ring;
  CPMSQueueArray* m_frontEnd;
  uint64_t m_played = 0;
  CPipeContext* m_inHand = nullptr;  // the slab the running call fills
  std::string m_failure;
};

}  // namespace veltor::packetpipe
