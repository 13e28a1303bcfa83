#pragma once
// Two stages that connect a packet pipeline to the plug-ins outside the per-packet parsing path, both
// parallel and stateless (their counters live on the slab's statistics pages):
//   CFilterBCast  broadcasts: empties the slab's queue of the pipe's record-queue array and hands each
//                 channel message (PM_BROADCAST_TO_CLSID, posted by a plug-in of any pipeline with
//                 PostMessageFrontend) to the channel listeners of the slab's plug-in context. Page
//                 "BRDCAST": "broadcasts", and "discarded" for records of other types, freed unseen.
//   CFilterMMON   message monitors: shows the plug-in context's message monitors the flow and resource
//                 records that earlier stages left on each datagram, with the slab's stats engine bound to
//                 that datagram. Page "MMON" (only when the context has monitors): "examined-msg",
//                 "m-new-flow", "m-new-flow-rec", "m-rgu", "m-new-flwattr" (one per monitor call) and
//                 "datagrams". Records a monitor appends meanwhile are not examined.

#include <cstdint>
#include <vector>

#include "engine/pipeline/GenericStages.h"

class CPMSQueueArray;
class IVeltorMessageMonitor;
class IVeltorStatsEngine;

namespace veltor::packetpipe {

class CFilterBCast : public CPacketFilter {
 public:
  static constexpr const char* kPage = "BRDCAST";
  static const FilterStatField kFields[];
  enum Field { kBroadcasts, kDiscarded };

  // `broadcasts`: the pipe's record-queue array, not owned; each slab pops its own queue of it.
  explicit CFilterBCast(CPMSQueueArray& broadcasts) : CPacketFilter(parallel), m_broadcasts(broadcasts) {}
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
  // Hands what the slab's own queue of `broadcasts` holds to its context's listeners; `page` (may be null)
  // counts them. Also called from a meter that waits for its earlier slabs' broadcasts.
  static void Deliver(CPipeContext& slab, CPMSQueueArray& broadcasts, uint64_t* page);

 private:
  CPMSQueueArray& m_broadcasts;
};

class CFilterMMON : public CPacketFilter {
 public:
  static constexpr const char* kPage = "MMON";
  static const FilterStatField kFields[];
  enum Field { kExamined, kNewFlow, kNewFlowRecord, kResourceUpdate, kFlowAttribute, kDatagrams };

  CFilterMMON() : CPacketFilter(parallel) {}
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

  // Hands one record to every monitor in order; records of types the monitors do not see are left alone.
  static void Dispatch(const std::vector<IVeltorMessageMonitor*>& monitors, IVeltorStatsEngine* engine,
                       const PMS_BASE& rec, uint64_t* page);
};

}  // namespace veltor::packetpipe
