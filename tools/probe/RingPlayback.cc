#include "tools/probe/RingPlayback.h"

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::packetpipe {

namespace cfg = veltor::utils::config;

const FilterStatField CFilterRingPlayback::kFields[] = {{"packets", 8}, {nullptr, 0}};

CFilterRingPlayback::CFilterRingPlayback(const std::string& configFile, const CVeltTimeWindow& window,
                                         const BlockBitmapRuleList& rules, CPMSQueueArray* frontEnd,
                                         const std::string& siteRunState)
    : newpipe::filter(serial_in_order), m_window(window), m_frontEnd(frontEnd) {
  m_reader = std::make_unique<CRingRComplex>(configFile, rules);
  m_activeGuids.LoadFromConfig(configFile);
  m_grainSize = cfg::GetInt(configFile, "ZYDASurgeConfig/Tuning/GrainSize", 256);
  m_tokens = cfg::GetInt(configFile, "ZYDASurgeConfig/Tuning/InflightTokens", 8);
  // A slab must hold a datagram and the ring a slab, or the input could never move.
  if (m_grainSize < 1) m_grainSize = 1;
  if (m_tokens < 1) m_tokens = 1;
  VELTLOG(DEBUG) << "RingPlayback : Grain size = " << m_grainSize;
  VELTLOG(DEBUG) << "RingPlayback : Inflight size = " << m_tokens;
  m_plugins = std::make_unique<CXPlugInManager>(configFile, -1);
  m_plugins->SetSiteRunStateDirectory(siteRunState);
  m_ring = std::make_unique<CSlabRing>(m_tokens, m_plugins.get(), m_grainSize, 0, nullptr, m_frontEnd);
  if (m_frontEnd) m_frontEnd->DecHold();
  m_reader->LocateWindow(m_window);
}

CFilterRingPlayback::~CFilterRingPlayback() {
  m_reader.reset();
  m_ring.reset();
}

CPipeContext* CFilterRingPlayback::Finish(CPipeContext& slab) {
  m_finished = true;
  slab.SetEndOfInput();
  return &slab;
}

void* CFilterRingPlayback::operator()(void* item) {
  if (m_finished) return nullptr;
  CPipeContext& slab = item ? *static_cast<CPipeContext*>(item) : *m_ring->Take();
  m_inHand = &slab;
  // Any slab, not only the one at hand: the ring hands a slab out again only after every other one, and a
  // limit reached should not let a whole ring of slabs more through.
  bool stop = false;
  for (size_t i = 0; i < m_ring->size() && !stop; ++i) stop = (*m_ring)[i].StopRequested();
  if (stop) {
    VELTLOG(INFO) << "FilterRingPlayback : Downstream filter requested terminate";
    return Finish(slab);
  }
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  while (slab.DatagramCount() < static_cast<size_t>(m_grainSize)) {
    CXDatagram* d = m_reader->NextPacket(m_window, m_located, &m_activeGuids);
    if (!d) {
      VELTLOG(INFO) << "FilterRingPlayback: Reached End of Window. Stopping pipeline." << "Playedpkts=" << page[kPackets];
      return Finish(slab);
    }
    slab.PushDatagram(d);
    ++page[kPackets];
    ++m_played;
  }
  return &slab;
}

void* CFilterRingPlayback::recover_input(const char* what) {
  m_failure = what ? what : "unknown exception";
  VELTLOG(ERROR) << "FilterRingPlayback: reading the store failed, stopping pipeline: " << m_failure;
  if (m_finished || !m_inHand) {
    m_finished = true;
    return nullptr;
  }
  return Finish(*m_inHand);
}

}  // namespace veltor::packetpipe
