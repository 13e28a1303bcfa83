#pragma once
// The input of the "instant" run mode: every slab filled with copies of one synthetic SSDP frame stamped
// with the wall-clock time, so the pipeline behind it runs at full speed on known traffic. No adapter, no
// profile, no drop monitor, no statistics page; it never ends its pipe.

#include "engine/capture/LiveCaptureHead.h"

namespace veltor::packetpipe {

class CFilterInstant : public CLiveCaptureHead {
 public:
  // Builds the slabs at once (InflightTokens, default 3, of GrainSize datagrams, file prefix "instant").
  CFilterInstant(const std::string& configPath, int instance, CPMSQueueArray* frontEnd);
  const char* name() const override { return "Instant"; }

  CPipeContext* Process(CPipeContext& given) override { return Invoke(&given); }
  void* operator()(void* item) override { return Invoke(static_cast<CPipeContext*>(item)); }

 private:
  CPipeContext* Invoke(CPipeContext* given);
  // One synthetic packet into the slab; false when the slab has no block left.
  bool MakePacket(CPipeContext& slab, uint32_t& seconds, uint32_t& microseconds);
};

}  // namespace veltor::packetpipe
