#pragma once
// The generic stages of a packet pipeline, each parallel and stateless between slabs (all per-slab state
// lives in the slab), so one object serves every worker at once:
//   CFilterGPU      parse: every datagram of the slab through the protocol handlers of the slab's context;
//   CFilterGCU      meter: every datagram not marked kSkipMeters through its layers' meters (page "GCU");
//   CFilterFBQ      feedback: records the back end sends back become datagrams and broadcasts (page "FBQ");
//   CFilterJanitor  last: clears the slab and gives it back to its capture stage.

#include <atomic>
#include <cstdint>

#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::packetpipe {

// Base of the packet stages: the item is a CPipeContext.
class CPacketFilter : public newpipe::filter {
 public:
  using newpipe::filter::filter;
  void* operator()(void* item) override { return item ? Process(*static_cast<CPipeContext*>(item)) : nullptr; }
  // One slab in; the slab (or null) out.
  virtual CPipeContext* Process(CPipeContext& slab) = 0;
};

class CFilterGPU : public CPacketFilter {
 public:
  CFilterGPU() : CPacketFilter(parallel) {}
  const char* name() const override { return "GPU"; }
  CPipeContext* Process(CPipeContext& slab) override;
};

class CFilterGCU : public CPacketFilter {
 public:
  static constexpr const char* kPage = "GCU";
  static const FilterStatField kFields[];
  enum Field { kPackets, kWire, kCap };

  CFilterGCU() : CPacketFilter(parallel) {}
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
};

class CFilterFBQ : public CPacketFilter {
 public:
  static constexpr const char* kPage = "FBQ";
  static const FilterStatField kFields[];
  enum Field { kQueueSize, kFullPulls, kMessages };

  // `queue` is the processing engine's feedback queue (not owned); `drainChunk` bounds the group sets
  // metered into one slab (0: only the queue size is reported).
  CFilterFBQ(const std::string& configFile, CPMSQueue* queue, int drainChunk);
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
  // Group sets that could not be metered (no stats engine, no memory); each is logged and freed.
  uint64_t LostGroupSets() const { return m_lostGroupSets.load(std::memory_order_relaxed); }

  // A datagram in its own block bound to the slab's active GUIDs, with the counter updates of the group
  // set metered into it through `engine` (made on first use, then rebound to each group set's datagram);
  // null (nothing allocated) when no engine can be made. Embedded records are read up to the last whole one;
  // one that carries its key's hash word (PMS_KEYWORD_SET) is metered by it.
  static CXDatagram* GroupSetDatagram(CPipeContext& slab, const PMS_BASE* groupSet, uint32_t seconds,
                                      std::unique_ptr<ISlabStatsEngine>& engine);

 private:
  CPMSQueue* m_queue;
  int m_drainChunk;
  std::atomic<uint64_t> m_lostGroupSets{0};
  std::atomic<bool> m_draining{false};  // a worker is draining the queue
};

class CFilterJanitor : public CPacketFilter {
 public:
  CFilterJanitor() : CPacketFilter(parallel) {}
  const char* name() const override { return "Janitor"; }
  CPipeContext* Process(CPipeContext& slab) override;
};

}  // namespace veltor::packetpipe
