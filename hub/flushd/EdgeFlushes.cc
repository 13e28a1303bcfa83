/*
 * Writes the edge flushes of an engine into the layer's hourly edge store. A begin message opens a
 * batch and fixes the key prefix, data messages add vertices under prefixed keys, and the end
 * message commits the batch, so the three must come in that order. The store belongs to the layer,
 * not to the edge group, and may be absent; the group is then still entered and left, but its
 * edges are dropped.
 */
#include "hub/flushd/EdgeFlushes.h"

#include <iomanip>

#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "hub/flushd/LayerThread.h"

using FLUSHER::Message;

std::string CEdgeListW::StorePath(const std::string& dir, int64_t ts) {
  return dir + "/e-" + std::to_string(CVeltTime(static_cast<uint32_t>(ts), 0).hour_number()) + ".ldb";
}

// m_path is declared before m_store, so it is already set when the store opens from it.
CEdgeListW::CEdgeListW(const std::string& dir, int64_t ts) : m_path(StorePath(dir, ts)), m_store(m_path) {}

void CEdgeListW::BeginEdges(const FLUSHER::BeginEdgeFlush& begin) {
  m_prefix = begin.subject_guid();
  m_store.BeginBatch(begin.vertex_guid());
}

void CEdgeListW::AddEdges(const FLUSHER::EdgeFlush& edges) {
  // The prefix comes from the last BeginEdges: subject guid "{A}" and subject key "host1" give the
  // key "{A}/host1".
  const std::string key = m_prefix + "/" + edges.subject_key();
  // A subject already holding its most vertices keeps what it has.
  for (const std::string& vertex : edges.vertex_keys()) m_store.add_batch_item(key, vertex);
}

void CEdgeListW::EndEdges(const FLUSHER::EndEdgeFlush& end) { m_store.CommitBatch(end.timestamp()); }

namespace {

// The cast is unchecked and relies on the held store coming from the openEdgeList function set
// below.
CEdgeListW* Edges(CLayerThread& layer) { return static_cast<CEdgeListW*>(layer.EdgeList().get()); }

void BeginEdge(CLayerThread& layer, const Message& msg) {
  const FLUSHER::BeginEdgeFlush& b = msg.begin_edge_flush();
  VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "BEGIN-EDGE-FLUSH " << b.subject_guid() << " "
                 << b.owner_tag();
  layer.CheckState(CLayerThread::Stm_INIT, layer.State(), "edge");
  // No group writer is passed, since the edges go to the store that the layer holds.
  layer.EnterGroup(CLayerThread::Stm_Edge, nullptr);
  if (CEdgeListW* edges = Edges(layer)) {
    edges->BeginEdges(b);
  } else {
    VELTLOG(ERROR) << layer.Tag() << std::left << std::setw(20)
                   << "BEGIN-EDGE-FLUSH - no object spEdges. Ignoring this cycle" << b.subject_guid() << " "
                   << b.owner_tag();
  }
  layer.Flushed() = 0;
  layer.Vertices() = 0;
}

void DataEdge(CLayerThread& layer, const Message& msg) {
  CEdgeListW* edges = Edges(layer);
  if (edges == nullptr || layer.State() != CLayerThread::Stm_Edge) {
    ++layer.Dropped();
    return;
  }
  edges->AddEdges(msg.edge_flush());
  ++layer.Flushed();
  // Counts the vertices received, not those the store kept: a message with three vertex keys adds
  // one to Flushed and three to Vertices.
  layer.Vertices() += static_cast<uint64_t>(msg.edge_flush().vertex_keys_size());
}

void EndEdge(CLayerThread& layer, const Message& msg) {
  const FLUSHER::EndEdgeFlush& e = msg.end_edge_flush();
  layer.CheckState(CLayerThread::Stm_Edge, layer.State(), "endedge");
  if (CEdgeListW* edges = Edges(layer)) {
    edges->EndEdges(e);
    VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-EDGE-FLUSH " << e.subject_guid() << " "
                   << e.owner_tag() << " nodes=" << layer.Flushed() << " vertices=" << layer.Vertices()
                   << " drop=" << layer.Dropped();
  } else {
    VELTLOG(DEBUG) << layer.Tag() << std::left << std::setw(20) << "END-EDGE-FLUSH " << e.subject_guid() << " "
                   << e.owner_tag() << " ignoring this cycle, no object spEdges " << " drop=" << layer.Dropped();
  }
  // Runs with or without a store, so the state entered in BeginEdge is left either way.
  layer.LeaveGroup();
  layer.Flushed() = 0;
  layer.Vertices() = 0;
}

}  // namespace

void AddEdgeHandlers(CFlushHandlers& table) {
  table.byCommand[Message::BEGIN_EDGE_FLUSH] = BeginEdge;
  table.byCommand[Message::EDGE_FLUSH] = DataEdge;
  table.byCommand[Message::END_EDGE_FLUSH] = EndEdge;
  // A store another process holds (a graph query) costs this engine flush its edges, not its slice selection.
  table.openEdgeList = [](const std::string& dir, int64_t ts) -> std::unique_ptr<IHeldStore> {
    try {
      return std::make_unique<CEdgeListW>(dir, ts);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[EDGE] edge store not opened in " << dir << ", the edges of this flush are dropped: " << e.what();
      // The handlers above take a null store as a flush without edges.
      return nullptr;
    }
  };
}
