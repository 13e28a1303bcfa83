#pragma once
// Stages of the capture-file pipeline whose processors come with later work (IP flow tracking, TCP
// reassembly, the derived counter-group generators, remote offices, flow
// markers, the packet store). Each stands in its place in the fixed stage list as the stage with an absent
// processor does: it passes every slab on untouched. Parallel and stateless.

#include <string>

#include "engine/pipeline/GenericStages.h"

namespace veltor::packetpipe {

class CFilterAbsent : public CPacketFilter {
 public:
  // `stage`: the name of the stage this one stands for, for log lines.
  explicit CFilterAbsent(std::string stage) : CPacketFilter(parallel), m_stage(std::move(stage)) {}
  const char* name() const override { return m_stage.c_str(); }
  CPipeContext* Process(CPipeContext& slab) override { return &slab; }

 private:
  std::string m_stage;
};

}  // namespace veltor::packetpipe
