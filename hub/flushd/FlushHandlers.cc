#include "hub/flushd/FlushHandlers.h"

#include <iomanip>
#include <vector>

#include "common/VeltLogger.h"
#include "hub/flushd/CounterGroupFlushes.h"
#include "hub/flushd/FlushScheduler.h"
#include "hub/flushd/LayerThread.h"

using FLUSHER::Message;

namespace {

// The alert group whose flushes carry the disk guard's checks.
constexpr const char* kDiskAlertGroupGuid = "{B5F1DECB-51D5-4395-B71B-6FA730B772D9}";

// The framing every group kind shares: Begin checks Stm_INIT and enters the kind's state, data in that
// state counts as flushed (else dropped or ignored, as the kind says), End checks the state and returns to
// Stm_INIT. A kind whose writer this build does not have enters its state without one, so that the order
// of its messages is still checked, and says that its records are not stored.
struct GroupKind {
  const char* label;
  int state;
  int begin;
  std::vector<int> data;
  int end;
  const char* beginTag;
  const char* endTag;
  bool dropRefused;                               // refused data counts as dropped, else it is ignored
  const std::string& (*beginGuid)(const Message&);  // null: the Begin names no group GUID
};

const std::string& FlowGuid(const Message& m) { return m.begin_ip_flow_flush().guid(); }
const std::string& TrackGuid(const Message& m) { return m.begin_ipf_track_flush().guid(); }
const std::string& ResGuid(const Message& m) { return m.begin_resource_flush().guid(); }
const std::string& AlertGuid(const Message& m) { return m.begin_alert_flush().guid(); }
const std::string& FtsGuid(const Message& m) { return m.begin_fts_flush().guid(); }

const std::vector<GroupKind>& GroupKinds() {
  static const std::vector<GroupKind> kinds = {
      {"IP_FLOW", CLayerThread::Stm_Flows, Message::BEGIN_IP_FLOW_FLUSH, {Message::IP_FLOW_FLUSH},
       Message::END_IP_FLOW_FLUSH, "beginipf", nullptr, true, FlowGuid},
      {"IPF-TRK", CLayerThread::Stm_FlowTracker, Message::BEGIN_IPF_TRACK_FLUSH, {Message::IPF_TRACK_FLUSH},
       Message::END_IPF_TRACK_FLUSH, "ipftrack", "ipftrack", true, TrackGuid},
      {"RES", CLayerThread::Stm_Resource, Message::BEGIN_RESOURCE_FLUSH, {Message::RESOURCE_FLUSH},
       Message::END_RESOURCE_FLUSH, "res", "endres", true, ResGuid},
      {"ALERT", CLayerThread::Stm_Alert, Message::BEGIN_ALERT_FLUSH, {Message::ALERT_FLUSH}, Message::END_ALERT_FLUSH,
       "alert", "endalt", true, AlertGuid},
      {"FTS", CLayerThread::Stm_Fts, Message::BEGIN_FTS_FLUSH, {Message::FTS_FLUSH}, Message::END_FTS_FLUSH, "fts",
       "endfts", true, FtsGuid},
      {"EDGE", CLayerThread::Stm_Edge, Message::BEGIN_EDGE_FLUSH, {Message::EDGE_FLUSH}, Message::END_EDGE_FLUSH, "edge",
       "endedge", true, nullptr},
  };
  return kinds;
}

void Begin(const GroupKind& kind, CLayerThread& layer, const Message& msg) {
  VELTLOG(DEBUG) << layer.Tag() << "BEGIN-" << kind.label << "-FLUSH";
  // A GUID becomes a directory name: a text that is not one is refused before anything else.
  if (kind.beginGuid != nullptr) GuidDirPart(kind.beginGuid(msg));
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), kind.beginTag);
  VELTLOG(WARN) << layer.Tag() << "BEGIN-" << kind.label << "-FLUSH no writer for this group kind: its records are not stored";
  layer.EnterGroup(kind.state, nullptr);
  layer.Flushed() = 0;
  layer.Dropped() = 0;
  if (kind.state == CLayerThread::Stm_Alert && msg.begin_alert_flush().guid() == kDiskAlertGroupGuid &&
      layer.InstanceNumber() == 0 && layer.LayerNumber() == 0)
    layer.CheckDiskUsage();
}

void Data(const GroupKind& kind, CLayerThread& layer) {
  if (layer.State() == kind.state) {
    ++layer.Flushed();
  } else if (kind.dropRefused) {
    ++layer.Dropped();
  }
}

void End(const GroupKind& kind, CLayerThread& layer) {
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << (std::string("END-") + kind.label + "-FLUSH")
                 << " flushed=" << layer.Flushed() << " dropped=" << layer.Dropped();
  if (kind.endTag == nullptr) {
    // The end of flows is taken in any state; a group of another kind still open is abandoned.
    if (layer.State() != kind.state) layer.ResetState();
  } else {
    layer.CheckState(kind.state, layer.State(), kind.endTag);
  }
  layer.LeaveGroup();
  layer.Flushed() = 0;
}

CFlushHandlers MakeFlushHandlers() {
  CFlushHandlers table;
  for (const GroupKind& kind : GroupKinds()) {
    const GroupKind* k = &kind;
    table.byCommand[kind.begin] = [k](CLayerThread& layer, const Message& msg) { Begin(*k, layer, msg); };
    for (int command : kind.data)
      table.byCommand[command] = [k](CLayerThread& layer, const Message&) { Data(*k, layer); };
    table.byCommand[kind.end] = [k](CLayerThread& layer, const Message&) { End(*k, layer); };
  }
  AddCounterGroupHandlers(table);
  table.makeScheduler = [](const std::string& configFile) -> std::unique_ptr<IPostFlushEvents> {
    return std::make_unique<CFlushScheduler>(configFile);
  };
  return table;
}

}  // namespace

const CFlushHandlers& FlushHandlers() {
  static const CFlushHandlers table = MakeFlushHandlers();
  return table;
}
