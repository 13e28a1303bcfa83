#include "hub/flushd/FlowFlushes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/FlowKeys.h"
#include "common/VeltLogger.h"
#include "hub/flushd/FrameBlocks.h"
#include "hub/flushd/LayerThread.h"
#include "hub/flushd/SliceTables.h"
#include "hub/stores/FlowStreamerDB.h"

using FLUSHER::Message;

// ---- CRunningSid ----

CRunningSid::CRunningSid(const std::string& path) : m_path(path) { m_counter = Load(); }

CRunningSid::~CRunningSid() { Save(); }

int64_t CRunningSid::Load() {
  try {
    const int64_t value = MiscUtils::File2Int(m_path);
    VELTLOG(INFO) << "SID resuming from " << value << " for n=" << m_path;
    return value;
  } catch (const std::exception&) {
    VELTLOG(WARN) << "runnig_sid file not found, starting from 0 " << m_path;
    return 0;
  }
}

void CRunningSid::Save() noexcept {
  const std::string next = m_path + ".new";
  try {
    MiscUtils::Int2File(static_cast<long>(m_counter), next);
    if (std::rename(next.c_str(), m_path.c_str()) != 0)
      throw std::runtime_error(std::string("rename failed: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Error saving sid  " << m_path << " e = " << e.what();
  }
}

namespace {

// What the flow stores of all layers hold before their writes, in bytes.
std::atomic<int64_t> gPendingFlowBytes{0};

// The flow store writers of a layer, one per session group, open from one engine flush to the next. Released
// as a whole at a slide, at OPEN_ENGINE and at the thread's end; each writes what it holds then. What they
// hold counts towards the daemon's bound for flows not yet written (//StatsEngine/PendingFlowsMBytes).
struct CFlowStores : IHeldStore {
  explicit CFlowStores(int64_t bound) : boundBytes(bound) {}
  ~CFlowStores() override {
    byGuid.clear();  // each writes what it holds
    gPendingFlowBytes -= accounted;
  }

  std::map<std::string, std::unique_ptr<FlowStreamerDB>> byGuid;
  FlowStreamerDB* current = nullptr;
  std::string currentGuid;
  // The groups whose counters restarted in this slice: a group may flush flows more than once in the first
  // engine flush of a slice, and only its first flush restarts the ids.
  std::set<std::string> restarted;
  int64_t boundBytes;
  int64_t accounted = 0;        // this layer's share of gPendingFlowBytes
  size_t currentBytes = 0;      // what the current store held when last counted
  int64_t othersBytes = 0;      // what the other stores of the layer hold

  void Release(const std::string& guid) {
    if (guid == currentGuid) current = nullptr;
    byGuid.erase(guid);
    Recount();
  }
  // Counts every store again; after a change to other stores than the current one.
  void Recount() {
    othersBytes = 0;
    currentBytes = 0;
    for (const auto& [g, db] : byGuid) {
      if (db.get() == current)
        currentBytes = db->HeldBytes();
      else
        othersBytes += static_cast<int64_t>(db->HeldBytes());
    }
    Publish();
  }
  // After a change to the current store alone.
  void RecountCurrent() {
    currentBytes = current != nullptr ? current->HeldBytes() : 0;
    Publish();
  }
  void Publish() {
    const int64_t now = othersBytes + static_cast<int64_t>(currentBytes);
    gPendingFlowBytes += now - accounted;
    accounted = now;
  }
  // Writes what every store of the layer holds, the current one's block and index block included, so that
  // the daemon's pending flows fall below their bound; false when they are still above it.
  bool WriteEarly(const std::string& tag) {
    const int64_t before = gPendingFlowBytes.load();
    const size_t stores = byGuid.size();
    const int64_t held = accounted;
    for (auto it = byGuid.begin(); it != byGuid.end();) {
      if (it->second.get() != current) {
        it = byGuid.erase(it);  // written as it is released
        continue;
      }
      try {
        current->force_flush();
        if (current->index_pending()) current->force_flush_bumpx();
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << tag << "early write of the flow store " << current->path() << " failed: " << e.what();
      }
      ++it;
    }
    Recount();
    // Once written, as every line that says a store is.
    VELTLOG(WARN) << tag << "flows held before their write reach " << before << " bytes, the bound is " << boundBytes
                  << ": this layer's " << stores << " flow stores written early (" << held << " bytes)";
    return gPendingFlowBytes.load() < boundBytes;
  }
};

int64_t PendingFlowsBound(const CLayerThread& layer) {
  const int64_t mbytes = veltor::utils::config::GetInt(layer.ConfigFile(), "//StatsEngine/PendingFlowsMBytes", 1024);
  return std::max<int64_t>(mbytes, 1) << 20;
}

CFlowStores* Stores(CLayerThread& layer) { return static_cast<CFlowStores*>(layer.FlowStore().get()); }
CRunningSid* FlowIds(CLayerThread& layer) { return static_cast<CRunningSid*>(layer.FlowIds().get()); }

void BeginFlows(CLayerThread& layer, const Message& msg) {
  const std::string& guid = msg.begin_ip_flow_flush().guid();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-IP_FLOW_FLUSH" << guid;
  GuidDirPart(guid);
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "beginipf");

  // The stores are released at a slide, so those of a new slice start here.
  if (!layer.FlowStore()) layer.FlowStore() = std::make_unique<CFlowStores>(PendingFlowsBound(layer));
  CFlowStores& stores = *Stores(layer);

  // The counter left by a Begin without its End is saved as it is released.
  layer.FlowIds().reset();
  auto ids = std::make_unique<CRunningSid>(layer.Layout()->BackendStatePath(guid, "running_sid"));
  if (layer.SlideFlag() && stores.restarted.insert(guid).second) ids->Reset();  // ids start again in a new slice
  layer.FlowIds() = std::move(ids);

  // Each group writes into its own store, however the groups of a flush interleave.
  std::unique_ptr<FlowStreamerDB>& db = stores.byGuid[guid];
  if (!db) {
    try {
      db = std::make_unique<FlowStreamerDB>(layer.Layout()->CurrentLayerDir(guid, "s-", ".SQT"));
    } catch (...) {
      stores.byGuid.erase(guid);
      throw;
    }
  }
  stores.current = db.get();
  stores.currentGuid = guid;
  stores.Recount();
  // A crash between a block's commit and the counter's save left the counter behind what the store holds.
  FlowIds(layer)->RaiseTo(db->max_stored_flow_id());

  layer.EnterGroup(CLayerThread::Stm_Flows, nullptr);
  layer.Flushed() = 0;
  layer.Dropped() = 0;
}

// The flows' item, reused: its texts keep their room from one flow to the next.
struct CFlowItem {
  dbz::bumpz::CYSessItem item;
  CSessKeyParser parser;
  std::string key;
};

void StoreFlow(CLayerThread& layer, const FlowFrame& f) {
  CRunningSid* ids = FlowIds(layer);
  if (layer.State() == CLayerThread::Stm_INIT || ids == nullptr) {
    ++layer.Dropped();
    return;
  }
  CFlowStores* stores = Stores(layer);
  if (stores == nullptr || stores->current == nullptr) {
    // Once per group flush: after a failed write every further flow of the group comes here.
    if (layer.Dropped()++ == 0)
      VELTLOG(WARN) << layer.Tag() << "IP_FLOW_FLUSH no streamer could result in db block gap ";
    return;
  }
  thread_local CFlowItem t_flow;
  dbz::bumpz::CYSessItem& item = t_flow.item;
  // The key up to its first zero byte, as its C text.
  t_flow.key.assign(f.key.data(), strnlen(f.key.data(), f.key.size()));
  CSessKeyParser& parser = t_flow.parser;
  parser.Parse(t_flow.key.c_str());
  item.SetKeyParts(parser);
  item.time_from_sec = static_cast<uint32_t>(f.startTime);
  item.time_to_sec = static_cast<uint32_t>(f.lastTime);
  item.az_bytes = static_cast<uint64_t>(f.azBytes);
  item.za_bytes = static_cast<uint64_t>(f.zaBytes);
  item.az_packets = static_cast<uint64_t>(f.azPackets);
  item.za_packets = static_cast<uint64_t>(f.zaPackets);
  item.az_payload_bytes = static_cast<uint64_t>(f.azPayloadBytes);
  item.za_payload_bytes = static_cast<uint64_t>(f.zaPayloadBytes);
  item.setup_rtt = static_cast<uint64_t>(f.setupRtt);
  item.retransmissions = static_cast<uint64_t>(f.retransmissions);
  const bool usec = layer.MicroSecondTimestamps();
  item.time_from_usec = usec ? static_cast<uint32_t>(f.startUsec) : 0;
  item.time_to_usec = usec ? static_cast<uint32_t>(f.lastUsec) : 0;
  item.flow_flags = f.hasStateFlags ? static_cast<uint16_t>(f.stateFlags) : 0;
  item.aux0.assign(f.hasAux0 ? f.aux0 : std::string_view());
  item.aux1.assign(f.hasAux1 ? f.aux1 : std::string_view());
  item.tags.assign(f.hasAux2 ? f.aux2 : std::string_view());
  // The layer that brings the daemon's pending flows to their bound writes what it holds at once. A flow that
  // finds them past it even so (other layers' writes failed) is refused, before it takes an id.
  if (gPendingFlowBytes.load(std::memory_order_relaxed) >= stores->boundBytes && !stores->WriteEarly(layer.Tag())) {
    if (layer.Dropped()++ == 0)
      VELTLOG(ERROR) << layer.Tag() << "IP_FLOW_FLUSH refused: the flows held before their write (" << gPendingFlowBytes
                     << " bytes) are past the bound of " << stores->boundBytes
                     << " bytes after this layer wrote its own; the group's further flows are counted as dropped";
    return;
  }
  item.flow_id = static_cast<uint64_t>(ids->Next());
  try {
    stores->current->Add(item);
  } catch (const std::exception& e) {
    // A block or index block that could not be written (a full disk) leaves the writer unable to write its
    // index again: it goes now, so that the group's next flush starts a writer that indexes what is stored.
    VELTLOG(ERROR) << layer.Tag() << "IP_FLOW_FLUSH dropping interval. Error in Add e=" << e.what();
    ++layer.Dropped();
    stores->Release(stores->currentGuid);
    return;
  }
  stores->RecountCurrent();
  ++layer.Flushed();
  if (gPendingFlowBytes.load(std::memory_order_relaxed) >= stores->boundBytes) stores->WriteEarly(layer.Tag());
}

void DataFlow(CLayerThread& layer, const Message& msg) { StoreFlow(layer, FlowFrameOf(msg.ip_flow_flush())); }

void EndFlows(CLayerThread& layer, const Message& msg) {
  const int kind = msg.end_ip_flow_flush().flush_type();
  CFlowStores* stores = Stores(layer);
  if (stores != nullptr && stores->current != nullptr) {
    const std::string guid = stores->currentGuid;
    switch (kind) {
      case FLUSHER::EndIPFlowFlush::FLUSH_FLOWBLOCK:
      case FLUSHER::EndIPFlowFlush::FLUSH_BUMPX:
        try {
          stores->current->force_flush();
          stores->RecountCurrent();
        } catch (const std::exception& e) {
          VELTLOG(ERROR) << layer.Tag() << "END-IPFLOW-FLUSH dropping interval. Error in force_flush e=" << e.what();
          stores->Release(guid);
        }
        break;
      case FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE:
        stores->Release(guid);
        break;
      default:
        break;
    }
    stores->current = nullptr;
  } else {
    VELTLOG(WARN) << layer.Tag() << "END-IPFLOW-FLUSH detected nullptr flowdb due to stale run. Skipping ";
  }
  layer.FlowIds().reset();  // saves the counter
  // Once the block and the counter are written: a reader that waits for the line finds the flows.
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-IPFLOW-FLUSH" << " cmd=" << kind
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped();
  VELTLOG(INFO) << layer.Tag() << std::left << std::setw(20) << "END-IPFLOW-FLUSH" << " flushed=" << layer.Flushed()
                << " dropped=" << layer.Dropped();
  layer.Flushed() = 0;
  // The end of flows is taken in any state; a group of another kind still open is abandoned.
  if (layer.State() != CLayerThread::Stm_Flows) layer.ResetState();
  layer.LeaveGroup();
}

// ---- Flow trackers ----

struct CTrackerWriter : IGroupWriter {
  CTrackerDBW w;
  void Abandon() noexcept override { w.Abandon(); }
};

void BeginTracker(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginIPFTrackFlush& b = msg.begin_ipf_track_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-IPF-TRK-FLUSH " << b.guid() << " "
                 << b.tracker_name() << " id=" << b.tracker_id();
  GuidDirPart(b.guid());
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "ipftrack");
  auto writer = std::make_unique<CTrackerWriter>();
  CTrackerDBW& w = writer->w;
  layer.EnterGroup(CLayerThread::Stm_FlowTracker, std::move(writer));
  w.Open(layer.Layout()->CurrentLayerDir(b.guid(), "s-", ".SQT").c_str());
  w.Prepare(static_cast<int32_t>(static_cast<uint32_t>(b.tracker_id())));
  layer.Flushed() = 0;
  layer.Dropped() = 0;
}

void DataTracker(CLayerThread& layer, const Message& msg) {
  if (layer.State() != CLayerThread::Stm_FlowTracker) {
    ++layer.Dropped();
    return;
  }
  static_cast<CTrackerWriter*>(layer.Writer())->w.Insert(msg.ipf_track_flush());
  ++layer.Flushed();
}

void EndTracker(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndIPFTrackFlush& e = msg.end_ipf_track_flush();
  layer.CheckState(CLayerThread::Stm_FlowTracker, layer.State(), "ipftrack");
  static_cast<CTrackerWriter*>(layer.Writer())->w.Close();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-IPF-TRK-FLUSH" << " tracker=" << e.tracker_id()
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped() << " " << e.tracker_name();
  layer.LeaveGroup();
  layer.Flushed() = 0;
}

}  // namespace

void AddFlowHandlers(CFlushHandlers& table) {
  table.byCommand[Message::BEGIN_IP_FLOW_FLUSH] = BeginFlows;
  table.byCommand[Message::IP_FLOW_FLUSH] = DataFlow;
  table.flowRecord = StoreFlow;
  table.byCommand[Message::END_IP_FLOW_FLUSH] = EndFlows;
  table.byCommand[Message::BEGIN_IPF_TRACK_FLUSH] = BeginTracker;
  table.byCommand[Message::IPF_TRACK_FLUSH] = DataTracker;
  table.byCommand[Message::END_IPF_TRACK_FLUSH] = EndTracker;
}
