#include "engine/pipeline/MsgSponge.h"

#include "common/SliceTime.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

struct CFilterMsgSponge::Scratch : CPipeContext::StageScratch {
  explicit Scratch(const CActiveGuidTable* guids) : table(guids) {}
  std::mutex mutex;
  CSlabMapTable table;
  int64_t slice = -1;  // the flush slice of what the table holds; -1 when it holds nothing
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

int64_t CFilterMsgSponge::SliceOf(int64_t seconds) const { return veltor::slicetime::SliceStart(seconds, m_slice); }

bool CFilterMsgSponge::OpensSlice(int64_t seconds, int64_t& open) {
  // Slices are aligned: a packet before the open slice's end cannot open a later one.
  if (seconds < open + m_slice) return false;
  const int64_t slice = SliceOf(seconds);
  while (slice > open && !m_openSlice.compare_exchange_weak(open, slice)) {
  }
  if (slice <= open) return false;  // another slab opened it first
  open = slice;
  return true;
}

void CFilterMsgSponge::SqueezeOthers(const Scratch& own, int64_t slice, CSlabMapTable::RecordList& out) {
  std::vector<Scratch*> others;
  {
    std::lock_guard<std::mutex> lock(m_scratchesMutex);
    others = m_scratches;
  }
  // One table lock at a time, and none of our own: a slab that waits here never holds what another waits for.
  for (Scratch* other : others) {
    if (other == &own) continue;
    std::lock_guard<std::mutex> otherLock(other->mutex);
    // Every slice (the end of input) takes every table, those of a sponge without slices (slice -1) too.
    if (slice != kEverySlice && (other->slice < 0 || other->slice >= slice)) continue;
    other->table.SqueezeAll(out);
    other->slice = -1;
  }
}

void CFilterMsgSponge::SqueezeIntoCarrier(CPipeContext& slab, Scratch& own, uint64_t* page,
                                          CSlabMapTable::RecordList* ahead) {
  ++page[kIdleCtxSqueezes];
  CXDatagram* carrier = slab.NewDatagram();
  if (carrier == nullptr) {
    // The table's records stay pending for the next squeeze of this slab context; those taken from other
    // tables still leave ahead of the slab's.
    VELTLOG(ERROR) << "[SPONGE] no memory for a carrier datagram; " << own.table.PendingCount() << " records wait";
    if (ahead != nullptr)
      for (void* rec : *ahead) slab.PushPending(static_cast<PMS_BASE*>(rec));
    return;
  }
  if (ahead != nullptr) carrier->Records().insert(carrier->Records().end(), ahead->begin(), ahead->end());
  own.table.SqueezeAll(carrier->Records());
  own.slice = -1;
  carrier->SetFlags(static_cast<int>(kCarrier));
  slab.PushDatagram(carrier);
}

CPipeContext* CFilterMsgSponge::Process(CPipeContext& slab) {
  bool lastEnd = false;
  CSlabRing* ring = slab.Ring();
  if (slab.EndOfInput()) {
    // Before any table lock: the pipeline's other slabs pass this stage first, so none soaks after the end.
    if (ring) ring->WaitOthersOut();
    lastEnd = m_inputsLeft.fetch_sub(1) == 1;
  } else if (m_slice > 0 && ring != nullptr && slab.DatagramCount() > 0) {
    // Slabs overtake one another between stages. One that brings a slice no slab has yet delivered waits,
    // before any table lock, for the slabs taken before it to be out: their records of the closing slice
    // reach the queues first, the tables hold all that is left of it, and this slab takes those ahead of
    // its own. Later slabs of the new slice wait for this one in turn, until it is out.
    const int64_t latest = SliceOf(static_cast<int64_t>(slab.TimeWindow().to.tv_sec));
    if (ring->LatestSecondsOut() < latest) ring->WaitEarlierOut(slab, latest);
  }
  Scratch& scratch = ScratchOf(slab);
  // The end of the last input: every other slab is out, so what the other tables still hold was soaked from
  // packets taken before this slab's, and leaves ahead of every record of this slab: behind the slab's first
  // datagram, a record of a later slice would reach a meter pipe first and file them under its slice.
  CSlabMapTable::RecordList earlier;
  if (lastEnd) SqueezeOthers(scratch, kEverySlice, earlier);
  std::unique_lock<std::mutex> lock(scratch.mutex);
  CSlabMapTable& table = scratch.table;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  ++page[kTokens];
  if (slab.DatagramCount() == 0) {
    SqueezeIntoCarrier(slab, scratch, page, &earlier);
  } else if (!earlier.empty()) {
    auto& first = slab.DatagramAt(0)->Records();
    first.insert(first.begin(), earlier.begin(), earlier.end());
  }
  page[kSpongeExpiry] = static_cast<uint64_t>(table.NextSqueeze());
  page[kSpongeSize] = table.PendingCount();

  CSlabMapTable::RecordList own;
  CXDatagram* opener = nullptr;  // the first datagram of a slice no slab opened before
  int64_t open = m_openSlice.load(std::memory_order_relaxed);
  const size_t count = slab.DatagramCount();
  for (size_t i = 0; i < count; ++i) {
    CXDatagram* dg = slab.DatagramAt(i);
    if (dg->Flags() & kCarrier) continue;
    const int64_t S = static_cast<int64_t>(dg->m_seconds);
    if (m_slice > 0 && OpensSlice(S, open) && opener == nullptr) opener = dg;
    const bool windowEnds = table.NextSqueeze() < S;
    const bool sliceEnds = m_slice > 0 && scratch.slice >= 0 && S >= scratch.slice + m_slice;
    if (windowEnds || sliceEnds) {
      // The held records, of earlier slices, go ahead of the datagram's own.
      auto& records = dg->Records();
      own.swap(records);
      records.clear();
      table.SqueezeAll(records);
      scratch.slice = -1;
      records.insert(records.end(), own.begin(), own.end());
      page[kMessagesOut] += own.size();
      own.clear();
      if (windowEnds) {
        table.SetNextSqueeze((table.NextSqueeze() != 0 ? table.NextSqueeze() : S) + m_window);
        ++page[kSqueezes];
        page[kDatagramTsTrigger] = static_cast<uint64_t>(S);
      }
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
    // After a squeeze of either kind the table holds this datagram's records alone: they are what the
    // slab that opens the next slice must find here.
    if (m_slice > 0 && scratch.slice < 0) scratch.slice = SliceOf(S);
    ++page[kSoaks];
  }
  // A later slab already opened a newer slice: what this table holds of an older one leaves with this slab,
  // which the output passes on before that later one.
  if (slab.EndOfInput() ||
      (m_slice > 0 && scratch.slice >= 0 && scratch.slice < m_openSlice.load() && table.PendingCount() > 0))
    SqueezeIntoCarrier(slab, scratch, page, nullptr);
  lock.unlock();
  if (opener != nullptr) {
    // What the other tables hold of the closing slices goes ahead of the opener's records (this slab is
    // still this worker's alone).
    CSlabMapTable::RecordList closing;
    SqueezeOthers(scratch, SliceOf(static_cast<int64_t>(opener->m_seconds)), closing);
    auto& records = opener->Records();
    records.insert(records.begin(), closing.begin(), closing.end());
  }
  return &slab;
}

}  // namespace veltor::packetpipe
