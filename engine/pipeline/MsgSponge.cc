#include "engine/pipeline/MsgSponge.h"

#include "common/VeltLogger.h"

namespace veltor::packetpipe {

struct CFilterMsgSponge::Scratch : CPipeContext::StageScratch {
  explicit Scratch(const CActiveGuidTable* guids) : table(guids) {}
  std::mutex mutex;
  CSlabMapTable table;
};

const FilterStatField CFilterMsgSponge::kFields[] = {
    {"soaks", 8},  {"squeezes", 8},        {"key-squeezes", 8},  {"idle-ctx-squeezes", 8},   {"messages-out", 8},
    {"tokens", 8}, {"cpu-ticks-token", 8}, {"sponge-expiry", 8}, {"sponge-size", 8}, {"datagram-ts-trigger", 8},
    {nullptr, 0}};

CFilterMsgSponge::Scratch& CFilterMsgSponge::ScratchOf(CPipeContext& slab) {
  auto& scratch = slab.Scratch();
  if (!scratch) {
    auto made = std::make_unique<Scratch>(&slab.ActiveGuids());
    std::lock_guard<std::mutex> lock(m_scratchesMutex);
    m_scratches.push_back(made.get());
    scratch = std::move(made);
  }
  return static_cast<Scratch&>(*scratch);
}

CSlabMapTable& CFilterMsgSponge::TableOf(CPipeContext& slab) { return ScratchOf(slab).table; }

void CFilterMsgSponge::SqueezeIntoCarrier(CPipeContext& slab, Scratch& own, uint64_t* page, bool others) {
  ++page[kIdleCtxSqueezes];
  CXDatagram* carrier = slab.NewDatagram();
  if (carrier == nullptr) {
    // The records stay pending for the next squeeze of this slab context.
    VELTLOG(ERROR) << "[SPONGE] no memory for a carrier datagram; " << own.table.PendingCount() << " records wait";
    return;
  }
  own.table.SqueezeAll(carrier->Records());
  if (others) {
    // No later datagram will come to the other slab contexts: what they hold leaves with this last slab.
    std::lock_guard<std::mutex> lock(m_scratchesMutex);
    for (Scratch* other : m_scratches) {
      if (other == &own) continue;
      std::lock_guard<std::mutex> otherLock(other->mutex);
      other->table.SqueezeAll(carrier->Records());
    }
  }
  carrier->SetFlags(static_cast<int>(kCarrier));
  slab.PushDatagram(carrier);
}

CPipeContext* CFilterMsgSponge::Process(CPipeContext& slab) {
  bool lastEnd = false;
  if (slab.EndOfInput()) {
    // Before any table lock: the pipeline's other slabs pass this stage first, so none soaks after the end.
    if (CSlabRing* ring = slab.Ring()) ring->WaitOthersOut();
    lastEnd = m_inputsLeft.fetch_sub(1) == 1;
  }
  Scratch& scratch = ScratchOf(slab);
  std::lock_guard<std::mutex> lock(scratch.mutex);
  CSlabMapTable& table = scratch.table;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  ++page[kTokens];
  if (slab.DatagramCount() == 0) SqueezeIntoCarrier(slab, scratch, page, lastEnd);
  page[kSpongeExpiry] = static_cast<uint64_t>(table.NextSqueeze());
  page[kSpongeSize] = table.PendingCount();

  CSlabMapTable::RecordList own;
  const size_t count = slab.DatagramCount();
  for (size_t i = 0; i < count; ++i) {
    CXDatagram* dg = slab.DatagramAt(i);
    if (dg->Flags() & kCarrier) continue;
    const int64_t S = static_cast<int64_t>(dg->m_seconds);
    if (table.NextSqueeze() < S) {
      auto& records = dg->Records();
      own.swap(records);
      records.clear();
      table.SqueezeAll(records);
      records.insert(records.end(), own.begin(), own.end());
      page[kMessagesOut] += own.size();
      own.clear();
      table.SetNextSqueeze((table.NextSqueeze() != 0 ? table.NextSqueeze() : S) + m_window);
      ++page[kSqueezes];
      page[kDatagramTsTrigger] = static_cast<uint64_t>(S);
    }
    if (dg->Flags() & kFlowState) {
      auto& records = dg->Records();
      // Squeezed records go behind the ones already there; only those are looked at.
      const size_t before = records.size();
      for (size_t r = 0; r < before; ++r) {
        const auto* rec = static_cast<const PMS_BASE*>(records[r]);
        if (rec->msgtype != PM_SESSION_GROUP_SET_STATE) continue;
        ++page[kKeySqueezes];
        table.SqueezeKey(rec->guid, reinterpret_cast<const PMS_SESSION_GROUP_SET_STATE*>(rec)->key, records);
      }
    }
    const timeval tv{static_cast<time_t>(dg->m_seconds), static_cast<suseconds_t>(dg->m_microseconds)};
    table.Soak(tv, dg->Meters());
    ++page[kSoaks];
  }
  if (slab.EndOfInput()) SqueezeIntoCarrier(slab, scratch, page, lastEnd);
  return &slab;
}

}  // namespace veltor::packetpipe
