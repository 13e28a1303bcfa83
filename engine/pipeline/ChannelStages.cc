/*
 * Passes queued broadcasts to channel listeners, and the records on datagrams to message monitors.
 * CFilterBCast drains the queue that belongs to the slab and frees what it pops, while CFilterMMON
 * only reads records, which stay on their datagrams. Both count on statistics pages indexed by
 * their Field enums and return the same slab for the next stage.
 */
#include "engine/pipeline/ChannelStages.h"

#include "engine/messaging/PMSQueueArray.h"
#include "engine/messaging/PMSRecords.h"
#include "sdk/VeltorPlugin.h"

namespace veltor::packetpipe {

// The order must match the Field enum, whose values index the page; the null name ends the list.
// The same holds for the table below.
const FilterStatField CFilterBCast::kFields[] = {{"broadcasts", 8}, {"discarded", 8}, {nullptr, 0}};
const FilterStatField CFilterMMON::kFields[] = {{"examined-msg", 8}, {"m-new-flow", 8},    {"m-new-flow-rec", 8},
                                                {"m-rgu", 8},        {"m-new-flwattr", 8}, {"datagrams", 8},
                                                {nullptr, 0}};

void CFilterBCast::Deliver(CPipeContext& slab, CPMSQueueArray& broadcasts, uint64_t* page) {
  // Null once the queue is empty, or while the array is still held.
  while (PMS_BASE* rec = broadcasts.TryPop(slab.FrontEndQueue())) {
    if (rec->msgtype == PM_BROADCAST_TO_CLSID) {
      auto* message = PMSCast<PMS_BROADCAST_TO_CLSID>(rec);
      slab.PluginContext().BroadcastToChannel(message->src_guid, message->msg_guid, message->payload_len,
                                              const_cast<uint8_t*>(message->payload));
      if (page) page[kBroadcasts] += 1;
    } else if (page) {
      page[kDiscarded] += 1;
    }
    // Popped records belong to this loop, whatever their type. Freeing comes last because the
    // broadcast call is given a pointer to the record's payload.
    FreePMS(rec);
  }
}

CPipeContext* CFilterBCast::Process(CPipeContext& slab) {
  Deliver(slab, m_broadcasts, slab.GetFilterStats(kPage, kFields));
  return &slab;
}

// Counters go up once per monitor, not per record: with two monitors, one new-flow record adds 2
// to "m-new-flow" and 1 to "examined-msg". Unlike in Deliver, page must not be null for the types
// handled here.
void CFilterMMON::Dispatch(const std::vector<IVeltorMessageMonitor*>& monitors, IVeltorStatsEngine* engine,
                           const PMS_BASE& rec, uint64_t* page) {
  PMS_BASE* r = const_cast<PMS_BASE*>(&rec);
  for (IVeltorMessageMonitor* monitor : monitors) {
    switch (rec.msgtype) {
      case PM_SESSION_GROUP_UPDATE_STAT: {
        // The short and the full form keep meter, value and key at the same offsets.
        auto* u = PMSCast<PMS_SESSION_GROUP_UPDATE_STAT>(r);
        monitor->OnFlowUpdate(engine, u->key, u->meter, static_cast<long>(u->value));
        // Flow updates are counted in the same field as flow attributes.
        page[kFlowAttribute] += 1;
        break;
      }
      case PM_RESOURCE_GROUP_UPDATE: {
        auto* u = PMSCast<PMS_RESOURCE_GROUP_UPDATE>(r);
        monitor->OnResourceUpdate(engine, &rec.guid, u->key, u->uri);
        page[kResourceUpdate] += 1;
        break;
      }
      case PM_NEW_FLOW:
        monitor->OnNewFlow(engine, PMSCast<PMS_NEW_FLOW>(r)->key);
        page[kNewFlow] += 1;
        break;
      case PM_NEW_FLOW_ATTRIBUTE: {
        auto* a = PMSCast<PMS_NEW_FLOW_ATTRIBUTE>(r);
        monitor->OnFlowAttribute(engine, a->key, a->name, reinterpret_cast<const unsigned char*>(a->value),
                                 a->value_len);
        page[kFlowAttribute] += 1;
        break;
      }
      case PM_NEW_FLOW_RECORD: {
        auto* f = PMSCast<PMS_NEW_FLOW_RECORD>(r);
        monitor->OnNewFlowRecord(engine, f->key, static_cast<unsigned int>(f->bytes_az),
                                 static_cast<unsigned int>(f->bytes_za), static_cast<unsigned int>(f->pkts_az),
                                 static_cast<unsigned int>(f->pkts_za));
        page[kNewFlowRecord] += 1;
        break;
      }
      default:
        // The type is the same for every monitor, so the first miss ends the whole loop.
        return;
    }
  }
}

CPipeContext* CFilterMMON::Process(CPipeContext& slab) {
  const std::vector<IVeltorMessageMonitor*>& monitors = slab.PluginContext().m_messageMonitors;
  // Leaves before GetFilterStats, so a context without monitors gets no page from this stage.
  if (monitors.empty()) return &slab;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  ISlabStatsEngine* engine = slab.StatsEngine();
  // Read once, so datagrams added to the slab during the loop are not visited.
  const size_t datagrams = slab.DatagramCount();
  for (size_t i = 0; i < datagrams; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    page[kDatagrams] += 1;
    // Binds the engine before any monitor runs, so that what they meter goes to this datagram.
    // Without an engine the monitors are still called, with a null one.
    if (engine) engine->SetDatagram(d);
    // Records that monitors append are not examined; the list is read afresh, as appending may move it.
    const size_t count = d->Records().size();
    for (size_t j = 0; j < count; ++j) {
      const auto* rec = static_cast<const PMS_BASE*>(d->Records()[j]);
      page[kExamined] += 1;
      Dispatch(monitors, engine, *rec, page);
    }
  }
  // Unbinds the last datagram, so the engine does not keep pointing at it after this stage.
  if (engine) engine->SetDatagram(nullptr);
  return &slab;
}

}  // namespace veltor::packetpipe
