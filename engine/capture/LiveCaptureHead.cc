/*
 * Drives a live capture input from its first call to its end: BeginInvocation makes the slabs,
 * opens the input and supplies the slab to fill, RingDatagram and BuildDatagram put frames into
 * it, and HandOn passes it on or marks it as the last. The slab being filled sits in m_inHand, so
 * that recover_input can still hand it on after an exception. A lost interface is noticed by
 * CheckLink and waited for by AwaitLink, which share m_link. WatchLink has to run before either,
 * since they compare the interface with the socket and index it stores.
 */
#include "engine/capture/LiveCaptureHead.h"

#include <time.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "engine/capture/LiveStop.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::packetpipe {

namespace {

// Not moved by wall-clock changes, so the stop grace, the one-second wait and the logged durations
// stay right when the system time is set.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::string RunStateDirectory(const std::string& configPath) {
  return veltor::utils::config::GetString(configPath, "//App/RunStateDirectory");
}

// "1.234 s", or "0.312 ms" below a second.
std::string Duration(int64_t ns) {
  char text[32];
  // The unit is chosen before rounding: 999999999 ns still takes the millisecond branch and reads
  // "1000.000 ms".
  if (ns >= 1000000000LL)
    snprintf(text, sizeof(text), "%.3f s", static_cast<double>(ns) / 1e9);
  else
    snprintf(text, sizeof(text), "%.3f ms", static_cast<double>(ns) / 1e6);
  return text;
}

}  // namespace

CLiveCaptureHead::CLiveCaptureHead(const std::string& configPath, int instance, CPMSQueueArray* frontEnd)
    : CPacketFilter(serial_in_order),
      m_configPath(configPath),
      m_instance(instance),
      m_inputKey("inputfilter-" + std::to_string(instance)),
      m_stats(std::make_unique<CInputFilterStats>(CInputFilterStats::PathFor(RunStateDirectory(configPath), instance))),
      m_frontEnd(frontEnd),
      m_faultsPath(CaptureFaultsPath(RunStateDirectory(configPath), instance)) {}

// A derived head's own members are already gone here, so a head whose datagrams point into its
// ring must have called ReleaseSlabs in its own destructor; the call here then does nothing.
CLiveCaptureHead::~CLiveCaptureHead() {
  ReleaseSlabs();
  // What it said is about this run only.
  if (m_link.lost || m_startDrops > 0) WriteCaptureFaults(m_faultsPath, "");
}

void CLiveCaptureHead::ReleaseSlabs() { m_slabs.reset(); }

void CLiveCaptureHead::CreateSlabs(const std::string& prefix, int profileIndex) {
  // The ring is given this manager as a raw pointer, so the manager is made first, and it is
  // declared before m_slabs so that it is destroyed after them.
  m_manager = std::make_unique<CXPlugInManager>(m_configPath, profileIndex);
  m_slabs = std::make_unique<CSlabRing>(m_profile.inflight, m_manager.get(), m_profile.grain, m_instance,
                                        prefix.c_str(), m_frontEnd);
  if (m_frontEnd) m_frontEnd->DecHold();
}

CPipeContext& CLiveCaptureHead::SlabFor(CPipeContext* given) {
  // Stamped before Take, which may spin, so the stamp is never later than the start of the
  // reading. Until a stop is asked for it stays 0, which HandOn's grace test cannot accept.
  if (LiveStopRequested()) m_fillStartNs = MonotonicNs();
  m_inHand = given ? given : m_slabs->Take();
  return *m_inHand;
}

void* CLiveCaptureHead::recover_input(const char* what) {
  if (m_failure.empty()) m_failure = what;
  m_inputEnded = true;
  m_state.store(CaptureState::kFailed, std::memory_order_release);
  // A slab in hand may already hold datagrams, and they go on with it. A failure in OpenInput
  // comes before SlabFor, so a free slab is taken; a failure before the ring exists returns null.
  CPipeContext* slab = m_inHand ? m_inHand : (m_slabs ? m_slabs->Take() : nullptr);
  m_inHand = nullptr;
  VELTLOG(ERROR) << "Capture input " << m_instance << " : " << what << "; ending the input";
  if (slab == nullptr) return nullptr;
  slab->SetEndOfInput();
  return slab;
}

CPipeContext* CLiveCaptureHead::HandOn(CPipeContext& slab) {
  // From here the slab belongs to the next stage; a pointer left behind would let a later
  // recover_input hand it on twice.
  m_inHand = nullptr;
  if (!LiveStopRequested()) return &slab;
  const int64_t nowNs = MonotonicNs();
  if (m_stopSeenNs == 0) m_stopSeenNs = nowNs;
  // An empty slab proves the kernel holds nothing more only when its reading began after the stop was seen
  // and after the kernel's own hold time had passed: a reading that came back empty just before a block
  // was handed over (or frames arrived) would otherwise drop what was captured before the stop.
  const int64_t graceNs = static_cast<int64_t>(m_stopGraceMs) * 1000000LL;
  // Without its interface nothing more can come.
  const bool emptyAfterGrace =
      slab.DatagramCount() == 0 && (m_link.lost || m_fillStartNs >= m_stopSeenNs + graceNs);
  // With a grace of 250 ms and the stop seen at 10.0 s, an empty slab begun at 10.1 s does not end
  // the input, one begun at 10.25 s does. On a busy link no slab may ever be empty, so after 11.25
  // s any slab ends it, frames or not.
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
    // Cleared before OpenInput, so a refused socket does not make the slabs again; they stay for
    // recover_input, which marks one of them as the end of input.
    m_firstCall = false;
    if (!OpenInput()) throw std::runtime_error("the capture socket cannot be opened to frames");
    m_takingSinceNs = MonotonicNs();
    VELTLOG(INFO) << "Capture input " << m_instance << " : takes frames from " << m_profile.adapter << ", "
                  << Duration(m_takingSinceNs - m_link.setUpNs) << " after its socket was set up";
    InputUp();
  }
  return SlabFor(given);
}

void CLiveCaptureHead::NoteStartDrops(uint64_t drops) {
  if (m_startReadings++ > 0) return;
  // The first reading comes with the first frame read: what the kernel dropped before it is the start's loss.
  const std::string after = Duration(MonotonicNs() - m_takingSinceNs);
  if (drops == 0) {
    VELTLOG(INFO) << "Capture input " << m_instance << " : first frame read " << after
                  << " after the capture began taking frames; the kernel dropped none before it";
    return;
  }
  // Stays set for the head's life, so SayFaults keeps naming the start loss even after a lost link
  // has come back.
  m_startDrops = drops;
  VELTLOG(WARN) << "Capture input " << m_instance << " : the kernel dropped " << drops
                << " frames before the capture read its first, " << after << " after it began taking frames";
  SayFaults();
}

// Rebuilds the whole text from the current state, so a fault that is over drops out at the next
// call; with none left, an empty text is written.
void CLiveCaptureHead::SayFaults() {
  std::string line;
  if (m_link.lost)
    line = "no interface " + m_profile.adapter + " since " + m_link.since + ": " + m_link.reason;
  if (m_startDrops > 0)
    line += (line.empty() ? "" : "; ") + std::string("the kernel dropped ") + std::to_string(m_startDrops) +
            " frames at the start";
  WriteCaptureFaults(m_faultsPath, line.empty() ? line : "capture input " + std::to_string(m_instance) + ": " + line);
}

void CLiveCaptureHead::WatchLink(int socket, int ifindex) {
  m_link.socket = socket;
  m_link.ifindex = ifindex;
  m_link.setUpNs = MonotonicNs();
}

bool CLiveCaptureHead::CheckLink(const std::string& reason, bool socketError) {
  // Already reported: the recorded time and reason keep describing the first loss until AwaitLink
  // clears the flag.
  if (m_link.lost) return true;
  int ifindex = 0;
  const LinkState state = InterfaceState(m_link.socket, m_profile.adapter, ifindex);
  const std::string& name = m_profile.adapter;
  // The index counts as well as the state: if the socket is bound to index 3 and the name now
  // belongs to index 5, the old interface is treated as gone even though the new one is up.
  if (state == LinkState::kUp && ifindex == m_link.ifindex) {
    // Down and up again before this look: the kernel took the socket back with it.
    if (socketError)
      VELTLOG(WARN) << "Capture input " << m_instance << " : its interface " << name << " went down (" << reason
                    << ") and is up again; what came while it was down was not captured";
    return false;
  }
  m_link.gone = state == LinkState::kGone || ifindex != m_link.ifindex;
  m_link.reason = (m_link.gone ? "it is gone (" : "it is down (") + reason + ")";
  if (m_link.gone && !CanRebind()) {
    VELTLOG(ERROR) << "Capture input " << m_instance << " : lost its interface " << name << ", which is gone ("
                   << reason << "); a fanout member cannot be bound to another interface, and a new capture "
                   << "socket needs the rights the engine gave up: the engine ends";
    // The request lets the other inputs end in order, while the exception ends this one through
    // recover_input.
    RequestLiveStop();
    throw std::runtime_error("its interface " + name + " is gone");
  }
  // The flag, time and reason are all set before SayFaults, which builds its text from them.
  m_link.lost = true;
  m_link.lostAtNs = MonotonicNs();
  m_link.since = CVeltTime::Now().to_s_zone();
  VELTLOG(ERROR) << "Capture input " << m_instance << " : lost its interface " << name << ", which is "
                 << (m_link.gone ? "gone" : "down") << " (" << reason
                 << "); the capture resumes once an interface of that name is up";
  SayFaults();
  return true;
}

bool CLiveCaptureHead::AwaitLink() {
  // Looks about every 100 ms, at least once even when a stop is already asked for, and gives up
  // after a second so that the caller can hand on an empty slab and HandOn can act on a stop.
  const int64_t until = MonotonicNs() + 1000000000LL;
  const std::string& name = m_profile.adapter;
  for (;;) {
    int ifindex = 0;
    if (InterfaceState(m_link.socket, name, ifindex) == LinkState::kUp) {
      // An interface that was only down has the socket back with it; a new one (a new index) must be bound.
      const bool anew = m_link.gone || ifindex != m_link.ifindex;
      // Read before Rebind, so that the number covers frames which arrived before the socket was
      // bound.
      const int64_t before = anew ? InterfaceReceivedFrames(name) : 0;
      std::string error;
      if (anew && !Rebind(ifindex, error)) {
        VELTLOG(ERROR) << "Capture input " << m_instance << " : cannot take the new interface " << name << " ("
                       << error << "): the engine ends";
        RequestLiveStop();
        throw std::runtime_error("its interface " + name + " cannot be taken again: " + error);
      }
      // Left unread, that error would surface at a later call and send the head back into
      // CheckLink for a loss that is over.
      TakeSocketError(m_link.socket);  // what the loss left pending
      m_link.ifindex = ifindex;
      m_link.lost = false;
      std::string missed = "nothing arrives on an interface that is down";
      if (anew)
        missed = before < 0 ? std::string("what the new interface received before it is not known")
                            : "the new interface had received " + std::to_string(before) +
                                  " frames before it, which were not captured";
      VELTLOG(INFO) << "Capture input " << m_instance << " : capture resumed on " << name << ", "
                    << Duration(MonotonicNs() - m_link.lostAtNs) << " after it was lost; " << missed;
      SayFaults();
      return true;
    }
    if (LiveStopRequested() || MonotonicNs() >= until) return false;
    const timespec pause{0, 100000000};
    // A signal may cut the pause short; the loop then merely looks again sooner.
    nanosleep(&pause, nullptr);
  }
}

void CLiveCaptureHead::HoldRingFrame(CXDatagram* datagram, const RingFrame& frame) {
  if (datagram == nullptr) {
    ++m_lostFrames;
    // With no datagram to release it later, the frame must go back now or the kernel could not
    // reuse its place in the ring.
    if (frame.status) StoreStatus(frame.status, TP_STATUS_KERNEL);
    return;
  }
  // The frame is given back when the datagram is released, so its bytes stay valid for the trail
  // below and for the later stages.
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
  // On null nothing has been pushed or taken over, so the data stay with the caller even when
  // `ownsData` is set.
  void* block = slab.NextSlab();
  if (block == nullptr) return nullptr;
  pcap_pkthdr header{};
  header.ts.tv_sec = seconds;
  header.ts.tv_usec = microseconds;
  header.caplen = captureLength;
  header.len = wireLength;
  auto* datagram = new (block) CXDatagram(linkType, adapterIndex, flags | CPipeContext::kInBlock, header,
                                          const_cast<unsigned char*>(data), &slab.ActiveGuids());
  // Borrowed data, such as ring memory, must not be freed with the datagram.
  if (!ownsData) datagram->ClearFlags(static_cast<int>(CXDatagram::kOwnsPacket));
  slab.PushDatagram(datagram);
  return datagram;
}

CXDatagram* CLiveCaptureHead::RingDatagram(CPipeContext& slab, const PreparedFrame& f) {
  CXDatagram* datagram = BuildDatagram(slab, m_profile.linkType, m_instance, f.flags, f.data, f.captureLength,
                                       f.wireLength, f.seconds, f.microseconds, false);
  // The monitor needs a datagram to bind its meters to, so a due save waits for a frame that gets
  // one. It runs before Save, so that the drops it notes are in the saved file.
  if (datagram && SaveDue(f.seconds)) {
    DropMonitor(*datagram);
    m_stats->Save();
  }
  return datagram;
}

void CLiveCaptureHead::MeterDrops(CXDatagram& datagram, uint64_t drops, uint64_t meteredPackets,
                                  uint64_t ratioPackets, DropBounds bounds) {
  CLocalStatsEngine meters(&datagram, "temp1");
  // Judged once, ahead of the loop, so both keys get the same percentage and the alert is raised
  // once, not per key.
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
