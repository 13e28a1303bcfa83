#pragma once
// The sponge stage, last before the output stage of a packet pipe: it soaks the pending meter updates of
// every datagram (its accumulator) into one pending multi-meter record per group and key of the slab
// context, and squeezes them into the pipeline once the sponge window has passed in packet time, ahead of
// the records of the datagram that ended the window. A flow whose state changes has its pending record
// squeezed right behind the state record; an empty slab, and the last slab of the input, get a carrier
// datagram with everything pending, so that nothing is lost at the end of an import.
//
// The order rule, which the meter pipes' slicing relies on: every record of a flush slice reaches each meter
// pipe before any record of a later slice, whichever slab context holds it and whatever order the workers
// finish in. So a table is squeezed before it soaks a datagram of a later slice; a slab of a ring that
// brings a slice not yet delivered waits until the slabs taken before it have passed the output stage; the
// first slab of a slice then takes, ahead of that slice's records, what every other table holds of the
// closing one (a slab still holding some after that squeezes them into a carrier of its own); and the last
// slab of the input, once every other slab is out, puts what every other table still holds ahead of all of
// its own records, its carrier taking only what its own table holds. Parallel: each table is per slab
// context, which one worker holds at a time; its lock is taken once per slab, and the other tables' locks,
// one at a time and never beside its own, by the slab that opens a flush slice and by the last slab.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/SlabMapTable.h"

namespace veltor::packetpipe {

class CFilterMsgSponge : public CPacketFilter {
 public:
  static constexpr const char* kPage = "SPONGE";
  static const FilterStatField kFields[];
  enum Field { kSoaks, kSqueezes, kKeySqueezes, kIdleCtxSqueezes, kMessagesOut, kTokens, kCpuTicksToken,
               kSpongeExpiry, kSpongeSize, kDatagramTsTrigger };
  static constexpr uint32_t kCarrier = 0x1000;     // a datagram that only carries records
  static constexpr uint32_t kFlowState = 0x2000000;  // the datagram carries flow-state records

  // `window`: seconds of packet time between two squeezes ("ZYDASurgeConfig/Tuning/SpongeWindow").
  // `slice`: the meter pipes' flush slice in seconds; 0 keeps no slices.
  explicit CFilterMsgSponge(int32_t window, int32_t slice = 0)
      : CPacketFilter(parallel), m_window(window), m_slice(slice) {}
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
  // The number of pipelines that share the stage, 1 unless set: the last of their ends takes what every slab
  // context still holds, once each pipeline's own slabs are out.
  void ExpectInputs(int inputs) { m_inputsLeft.store(inputs < 1 ? 1 : inputs); }

  // The slab's table, made on first use.
  CSlabMapTable& TableOf(CPipeContext& slab);

 private:
  struct Scratch;
  Scratch& ScratchOf(CPipeContext& slab);
  // A carrier datagram in the slab with `ahead` (when given) and then `own`'s pending records; without memory
  // for it, `own`'s stay pending and `ahead` goes to the slab's pending records, which leave first.
  void SqueezeIntoCarrier(CPipeContext& slab, Scratch& own, uint64_t* page, CSlabMapTable::RecordList* ahead);
  int64_t SliceOf(int64_t seconds) const;
  // True when a packet at `seconds` opens a later flush slice than any slab before (`open`, the latest
  // known, is brought up to date).
  bool OpensSlice(int64_t seconds, int64_t& open);
  // Appends what every table but `own` holds of slices before `slice` (of every slice: kEverySlice); takes
  // one table lock at a time, and the caller must hold none.
  static constexpr int64_t kEverySlice = INT64_MAX;
  void SqueezeOthers(const Scratch& own, int64_t slice, CSlabMapTable::RecordList& out);

  int32_t m_window;
  int32_t m_slice;
  std::atomic<int> m_inputsLeft{1};
  std::atomic<int64_t> m_openSlice{0};  // start of the latest flush slice a slab has opened
  std::mutex m_scratchesMutex;    // taken when a slab context is first met, and to list the tables
  std::vector<Scratch*> m_scratches;  // owned by their slab contexts, which outlive the pipeline's run
};

}  // namespace veltor::packetpipe
