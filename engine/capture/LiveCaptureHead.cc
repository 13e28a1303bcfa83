#include "engine/capture/LiveCaptureHead.h"

#include <time.h>

#include <new>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"
#include "engine/capture/LiveStop.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::packetpipe {

CLiveCaptureHead::CLiveCaptureHead(const std::string& configPath, int instance, CPMSQueueArray* frontEnd)
    : CPacketFilter(serial_in_order),
      m_configPath(configPath),
      m_instance(instance),
      m_inputKey("inputfilter-" + std::to_string(instance)),
      m_stats(std::make_unique<CInputFilterStats>(CInputFilterStats::PathFor(
          veltor::utils::config::GetString(configPath, "//App/RunStateDirectory"), instance))),
      m_frontEnd(frontEnd) {}

CLiveCaptureHead::~CLiveCaptureHead() { ReleaseSlabs(); }

void CLiveCaptureHead::ReleaseSlabs() { m_slabs.reset(); }

void CLiveCaptureHead::CreateSlabs(const std::string& prefix, int profileIndex) {
  m_manager = std::make_unique<CXPlugInManager>(m_configPath, profileIndex);
  m_slabs = std::make_unique<CSlabRing>(m_profile.inflight, m_manager.get(), m_profile.grain, m_instance,
                                        prefix.c_str(), m_frontEnd);
  if (m_frontEnd) m_frontEnd->DecHold();
  m_state.store(CaptureState::kUp, std::memory_order_release);
}

namespace {
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}
}  // namespace

CPipeContext& CLiveCaptureHead::SlabFor(CPipeContext* given) {
  if (LiveStopRequested()) m_fillStartNs = MonotonicNs();
  m_inHand = given ? given : m_slabs->Take();
  return *m_inHand;
}

void* CLiveCaptureHead::recover_input(const char* what) {
  if (m_failure.empty()) m_failure = what;
  m_inputEnded = true;
  m_state.store(CaptureState::kFailed, std::memory_order_release);
  CPipeContext* slab = m_inHand ? m_inHand : (m_slabs ? m_slabs->Take() : nullptr);
  m_inHand = nullptr;
  VELTLOG(ERROR) << "Capture input " << m_instance << " : " << what << "; ending the input";
  if (slab == nullptr) return nullptr;
  slab->SetEndOfInput();
  return slab;
}

CPipeContext* CLiveCaptureHead::HandOn(CPipeContext& slab) {
  m_inHand = nullptr;
  if (!LiveStopRequested()) return &slab;
  const int64_t nowNs = MonotonicNs();
  if (m_stopSeenNs == 0) m_stopSeenNs = nowNs;
  // An empty slab proves the kernel holds nothing more only when its reading began after the stop was seen
  // and after the kernel's own hold time had passed: a reading that came back empty just before a block
  // was handed over (or frames arrived) would otherwise drop what was captured before the stop.
  const int64_t graceNs = static_cast<int64_t>(m_stopGraceMs) * 1000000LL;
  const bool emptyAfterGrace = slab.DatagramCount() == 0 && m_fillStartNs >= m_stopSeenNs + graceNs;
  if (emptyAfterGrace || nowNs - m_stopSeenNs > graceNs + 1000000000LL) {
    m_inputEnded = true;
    slab.SetEndOfInput();
    VELTLOG(INFO) << "Capture input " << m_instance << " : stop requested, ending the input";
    if (const uint64_t drops = KernelDropsAtEnd())
      VELTLOG(WARN) << "Capture input " << m_instance << " : the kernel dropped " << drops << " frames in this run";
  }
  return &slab;
}

CPipeContext& CLiveCaptureHead::BeginInvocation(CPipeContext* given, const std::string& prefix) {
  if (m_firstCall) {
    CreateSlabs(prefix, m_instance);
    m_firstCall = false;
  }
  return SlabFor(given);
}

void CLiveCaptureHead::HoldRingFrame(CXDatagram* datagram, const RingFrame& frame) {
  if (datagram == nullptr) {
    ++m_lostFrames;
    if (frame.status) StoreStatus(frame.status, TP_STATUS_KERNEL);
    return;
  }
  if (frame.status) datagram->BorrowRingFrame(frame.status, TP_STATUS_KERNEL);
  AppendToTrail(*datagram);
}

void CLiveCaptureHead::AppendToTrail(const CXDatagram& datagram) {
  if (!m_trail) return;
  const uint32_t time[2] = {static_cast<uint32_t>(datagram.m_seconds), static_cast<uint32_t>(datagram.m_microseconds)};
  m_trail->Append(time, datagram.m_captureLength, datagram.m_packet);
}

CXDatagram* CLiveCaptureHead::BuildDatagram(CPipeContext& slab, int linkType, int adapterIndex, uint32_t flags,
                                            const uint8_t* data, uint32_t captureLength, uint32_t wireLength,
                                            uint32_t seconds, uint32_t microseconds, bool ownsData) {
  void* block = slab.NextSlab();
  if (block == nullptr) return nullptr;
  pcap_pkthdr header{};
  header.ts.tv_sec = seconds;
  header.ts.tv_usec = microseconds;
  header.caplen = captureLength;
  header.len = wireLength;
  auto* datagram = new (block) CXDatagram(linkType, adapterIndex, flags | CPipeContext::kInBlock, header,
                                          const_cast<unsigned char*>(data), &slab.ActiveGuids());
  if (!ownsData) datagram->ClearFlags(static_cast<int>(CXDatagram::kOwnsPacket));
  slab.PushDatagram(datagram);
  return datagram;
}

CXDatagram* CLiveCaptureHead::RingDatagram(CPipeContext& slab, const PreparedFrame& f) {
  CXDatagram* datagram = BuildDatagram(slab, m_profile.linkType, m_instance, f.flags, f.data, f.captureLength,
                                       f.wireLength, f.seconds, f.microseconds, false);
  if (datagram && SaveDue(f.seconds)) {
    DropMonitor(*datagram);
    m_stats->Save();
  }
  return datagram;
}

void CLiveCaptureHead::MeterDrops(CXDatagram& datagram, uint64_t drops, uint64_t meteredPackets,
                                  uint64_t ratioPackets, DropBounds bounds) {
  CLocalStatsEngine meters(&datagram, "temp1");
  const DropVerdict verdict = JudgeDrops(drops, ratioPackets, bounds, m_inputKey);
  for (const char* key : {m_inputKey.c_str(), "inputfilter"}) {
    meters.UpdateCounter(kInputFilterCounterGroup, key, kMeterDrops, static_cast<long>(drops));
    meters.UpdateCounter(kInputFilterCounterGroup, key, kMeterPackets, static_cast<long>(meteredPackets));
    if (verdict.meterPercent)
      meters.UpdateCounter(kInputFilterCounterGroup, key, kMeterDropPercent, static_cast<long>(verdict.percent));
  }
  if (verdict.alert) {
    if (PMS_BASE* rec = NewPMS_ALERT_UPDATE_BL_NoFlow("PKTDROP", 1, verdict.message.c_str()))
      meters.AppendRecord(rec);
  }
}

}  // namespace veltor::packetpipe
