#include "engine/pipeline/GenericStages.h"

#include <cstring>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSDump.h"
#include "engine/messaging/PMSQueueArray.h"

namespace veltor::packetpipe {

const FilterStatField CFilterGCU::kFields[] = {{"packets", 8}, {"wire", 8}, {"cap", 8}, {nullptr, 0}};
const FilterStatField CFilterFBQ::kFields[] = {{"qsz", 8}, {"fullpulls", 8}, {"msgs", 8}, {nullptr, 0}};

CPipeContext* CFilterGPU::Process(CPipeContext& slab) {
  // Datagrams that parsing adds are not parsed by this call.
  const size_t n = slab.DatagramCount();
  for (size_t i = 0; i < n; ++i)
    if (CXDatagram* d = slab.DatagramAt(i)) d->Parse(&slab.PluginContext());
  return &slab;
}

CPipeContext* CFilterGCU::Process(CPipeContext& slab) {
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  ISlabStatsEngine* engine = slab.StatsEngine();
  // The count is read again after every datagram: meters may add datagrams, which are metered here too.
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & CXDatagram::kSkipMeters) continue;
    if (engine) {
      engine->SetDatagram(d);
      d->Count(&slab.PluginContext(), engine);
    }
    page[kPackets] += 1;
    page[kWire] += d->m_wireLength;
    page[kCap] += d->m_captureLength;
  }
  if (engine) engine->SetDatagram(nullptr);
  return &slab;
}

CFilterFBQ::CFilterFBQ(const std::string& /*configFile*/, CPMSQueue* queue, int drainChunk)
    : CPacketFilter(parallel), m_queue(queue), m_drainChunk(drainChunk) {}

CXDatagram* CFilterFBQ::GroupSetDatagram(CPipeContext& slab, const PMS_BASE* groupSet, uint32_t seconds,
                                         std::unique_ptr<ISlabStatsEngine>& engine) {
  const auto& make = GetSlabStatsEngineFactories().forDatagram;
  if (!make) return nullptr;
  CXDatagram* d = slab.NewDatagram();
  if (!d) return nullptr;
  d->SetTimestamp(seconds, 0);
  if (!engine) engine = make(*d, slab.Name());
  if (!engine) {
    d->~CXDatagram();
    scalable_free(d);
    return nullptr;
  }
  engine->SetDatagram(d);
  const auto* base = reinterpret_cast<const unsigned char*>(groupSet);
  const size_t total = groupSet->msgsize;
  constexpr size_t kFirst = sizeof(PMS_PM_GROUPSET);
  constexpr size_t kKeyAt = offsetof(PMS_COUNTER_GROUP_UPDATE_STAT, key);
  for (size_t at = kFirst; at + sizeof(PMS_BASE) <= total;) {
    // Embedded records are not aligned: read them by copy.
    PMS_BASE head;
    memcpy(&head, base + at, sizeof head);
    if (head.msgsize == 0 || at + head.msgsize > total) break;
    if (head.msgtype == PM_COUNTER_GROUP_UPDATE_STAT && head.msgsize > kKeyAt) {
      // Zeroed only past what the record holds: the copy is most of a group set's cost per key.
      PMS_COUNTER_GROUP_UPDATE_STAT rec;
      const size_t held = std::min<size_t>(head.msgsize, sizeof rec);
      memcpy(&rec, base + at, held);
      if (held < sizeof rec) memset(reinterpret_cast<char*>(&rec) + held, 0, sizeof rec - held);
      rec.key[sizeof rec.key - 1] = 0;
      const long value = static_cast<long>(rec.value);
      if (rec.key[0] != 0 && (rec.head.flags & PMS_KEYWORD_SET))
        engine->UpdateCounterHashed(rec.head.guid, rec.reserved, rec.key, rec.meter, value);
      else if (rec.key[0] != 0)
        engine->UpdateCounter(rec.head.guid, rec.key, rec.meter, value);
    }
    at += head.msgsize;
  }
  engine->SetDatagram(nullptr);
  return d;
}

CPipeContext* CFilterFBQ::Process(CPipeContext& slab) {
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  if (!m_queue) return &slab;
  page[kQueueSize] = static_cast<uint64_t>(m_queue->size() < 0 ? 0 : m_queue->size());
  if (m_drainChunk == 0) return &slab;
  // One worker drains at a time: workers popping the queue together spin on each other's tickets (one that
  // is preempted holds up the rest), and the records a slab leaves are the next slab's.
  if (m_draining.exchange(true, std::memory_order_acquire)) return &slab;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{m_draining};
  const uint32_t t = slab.SlabSeconds();
  int remaining = m_drainChunk;
  CXDatagram* carrier = nullptr;
  std::unique_ptr<ISlabStatsEngine> groupSetEngine;  // made at the first group set, then rebound to each
  bool chunkFull = false;
  // One record, alone (`owned`: ours to free or hand on) or inside a batch (copied where it is kept).
  auto take = [&](PMS_BASE* rec, bool owned) {
    if (rec->tv.tv_sec == 0) rec->tv = CVeltTime(static_cast<uint32_t>(t), 0);
    if (rec->msgtype == PM_BROADCAST_TO_CLSID) {
      if (CPMSQueueArray* frontEnd = slab.FrontEnd()) frontEnd->Broadcast(ClonePMS(rec));
      if (owned) FreePMS(rec);
    } else if (rec->msgtype == PM_PM_GROUPSET) {
      if (CXDatagram* d = GroupSetDatagram(slab, rec, t, groupSetEngine))
        slab.PushDatagram(d);
      else
        VELTLOG(ERROR) << "[FBQ] Group set dropped: no stats engine to meter it (lost="
                       << ++m_lostGroupSets << ")";
      if (owned) FreePMS(rec);
      if (--remaining == 0) chunkFull = true;
    } else {
      if (rec->msgtype == PM_ALERT_UPDATE) PMSCast<PMS_ALERT_UPDATE>(rec)->alert_time = CVeltTime(static_cast<uint32_t>(t), 0);
      if (!carrier) {
        carrier = slab.NewDatagram();
        if (carrier) carrier->SetTimestamp(t, 0);
      }
      // A record of our own moves into the carrier; one inside a batch is copied out of it.
      PMS_BASE* kept = owned ? rec : ClonePMS(rec);
      if (carrier && kept != nullptr)
        carrier->Records().push_back(kept);
      else if (kept != nullptr)
        FreePMS(kept);
      else
        VELTLOG(ERROR) << "[FBQ] " << PMSTypeName(rec) << " record of a batch dropped: no memory to copy it";
    }
  };
  PMS_BASE* rec = nullptr;
  while (!chunkFull && m_queue->try_pop(rec)) {
    if (rec->msgtype == PM_BATCH) {
      // A back end's packed feedback, metered whole in its order: the chunk may run over by a batch.
      PMSBatchForEach(PMSCast<PMS_BATCH>(rec), [&](PMS_BASE* inner) { take(inner, false); });
      FreePMS(rec);
    } else {
      take(rec, true);
    }
  }
  if (carrier) slab.PushDatagram(carrier);
  return &slab;
}

CPipeContext* CFilterJanitor::Process(CPipeContext& slab) {
  slab.ClearSlab();
  slab.MarkFree();
  return nullptr;
}

}  // namespace veltor::packetpipe
