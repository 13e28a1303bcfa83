/*
 * Moves frames from a kernel packet ring into slabs as datagrams that refer to the ring's own
 * memory. An invocation points m_page at the current slab's statistics page; FillSlab then
 * alternates draining with poll until the slab gains a datagram or about a second has passed.
 * DrainRing turns each frame into a datagram through AddFrame and ties the two together with
 * HoldRingFrame. Code that writes through m_page, DropMonitor included, relies on Invoke having
 * set it for the slab in hand.
 */
#include "engine/capture/FilterRXRing.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

// One row per value of Field, in the same order, because the page is indexed with that enum; the
// null name ends the table. The five length rows must stay adjacent, as AddFrame adds a bucket
// number to kLen0_128.
const FilterStatField CFilterRXRing::kFields[] = {
    {"packets", 8},        {"traf-wire-bps", 8},    {"bytes-wire", 8},       {"tokens-gen", 8},
    {"firstts", 8},        {"lastts", 8},           {"elapsed", 8},          {"broadcast", 8},
    {"len-0-128", 8},      {"len-129-512", 8},      {"len-513-1024", 8},     {"len-1025-1514", 8},
    {"len-1515-plus", 8},  {"bad-timestamp", 8},    {"skipped", 8},          {"epolls", 8},
    {"epoll-timeouts", 8}, {"epoll-drains", 8},     {"sleep-drains", 8},     {"direct-drains", 8},
    {"tp-drops-gauge", 8}, {"tp-packets-gauge", 8}, {"spurious-poll", 8},    {"truncated", 8},
    {"pacer-yields", 8},   {nullptr, 0}};

CFilterRXRing::CFilterRXRing(const std::string& configPath, int instance, CPMSQueueArray* frontEnd)
    : CLiveCaptureHead(configPath, instance, frontEnd) {
  m_profile = LoadRingCaptureProfile(configPath, instance, CaptureHeadKind::RXRing, "", m_trail);
  if (!m_adapter.Open(m_profile, instance)) {
    VELTLOG(FATAL) << "RXR Quitting ! Unable to setup atleast one adapters : " << instance;
    throw std::domain_error("None of the adapters could be setup");
  }
  WatchLink(m_adapter.socket(), m_adapter.ifindex());
}

CFilterRXRing::~CFilterRXRing() {
  ReleaseSlabs();
  m_adapter.Close();
}

CPipeContext* CFilterRXRing::Invoke(CPipeContext* given) {
  if (InputEnded()) return nullptr;
  CPipeContext& slab = BeginInvocation(given, "rxring-" + std::to_string(m_instance));
  m_page = slab.GetFilterStats(kPage, kFields);
  // FillSlab recognises success by a growing datagram count. A slab already at its grain cannot
  // grow and would only sit out the wait, so it bypasses FillSlab and is handed on as it is.
  if (LinkIsLost() && !AwaitLink()) {
    DrainRing(slab);  // what the ring still holds from before the loss
  } else if (slab.DatagramCount() < static_cast<size_t>(m_profile.grain) && FillSlab(slab) == FillResult::Error) {
    VELTLOG(ERROR) << "Error acquiring packets from linux RX_RING ";
    // Ends the input with this slab (recover_input), so that nothing waits for it.
    throw std::runtime_error("the RX_RING cannot be read");
  }
  slab.SetAdapterIndex(m_instance);
  ++m_page[kTokensGen];
  return HandOn(slab);
}

CFilterRXRing::FillResult CFilterRXRing::FillSlab(CPipeContext& slab) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  size_t before = slab.DatagramCount();
  for (;;) {
    // Several passes over the ring come first, so frames that arrive meanwhile cost no poll call.
    for (int round = 0; round < 8; ++round) {
      DrainRing(slab);
      if (slab.DatagramCount() != before) {
        ++m_page[kDirectDrains];
        return FillResult::GotPackets;
      }
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 5.9 s to 6.1 s this gives 1000 - 800 = 200 ms,
    // which leaves poll 800 ms.
    const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed > 999) {
      ++m_page[kEpollTimeouts];
      return FillResult::TimedOut;
    }
    const int timeout = elapsed < 0 ? 1000 : static_cast<int>(1000 - elapsed);
    ++m_page[kEpolls];
    pollfd p{m_adapter.socket(), POLLIN, 0};
    const int ready = poll(&p, 1, timeout);
    if (ready < 0) {
      // A signal only restarts the loop; start is kept, so interruptions do not lengthen the total
      // wait.
      if (errno == EINTR) continue;
      VELTLOG(ERROR) << "RX Ring poll error = " << ErrnoText();
      return FillResult::Error;
    }
    if (ready == 0) {
      ++m_page[kEpollTimeouts];
      return FillResult::TimedOut;
    }
    ++m_page[kEpollDrains];
    DrainRing(slab);
    if (slab.DatagramCount() != before) {
      ++m_page[kPacerYields];
      return FillResult::GotPackets;
    }
    // The socket's interface went down or away: its error stays pending (and the poll ready) until taken.
    if ((p.revents & POLLERR) && CheckLink(CPrintErrno(TakeSocketError(m_adapter.socket())).text(), true))
      return FillResult::TimedOut;
    m_adapter.ring().ReleaseEmptyFrame();
    ++m_page[kSpuriousPoll];
    // Poll reported the socket ready but no datagram came of it; the pause of 100 microseconds
    // keeps a repeat of this from spinning the CPU.
    const timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
    before = slab.DatagramCount();
  }
}

void CFilterRXRing::DrainRing(CPipeContext& slab) {
  const size_t grain = static_cast<size_t>(m_profile.grain);
  const size_t held = slab.DatagramCount();
  // Also protects the unsigned subtraction below: a grain of 64 with 60 held asks for 4 frames,
  // but more held than the grain would wrap to a huge count.
  if (held >= grain) return;
  uint64_t malformed = 0;
  m_adapter.ring().Drain(static_cast<uint32_t>(grain - held), malformed, [&](const RingFrame& f) {
    if (f.truncated) ++m_page[kTruncated];
    HoldRingFrame(AddFrame(slab, f), f);
  });
  m_page[kSkipped] += malformed;
  NoteLostFrames(malformed);
}

CXDatagram* CFilterRXRing::AddFrame(CPipeContext& slab, const RingFrame& frame) {
  const PreparedFrame f = PrepareFrame(frame.data, frame.captureLength, frame.wireLength, frame.seconds,
                                       frame.nanoseconds, m_profile.addFcs, m_profile.erspan);
  if (m_stats->m_packets == 0) FirstPacketDump("DEBUG : Printing 64 bytes of first packet received\n", f.data,
                                               f.captureLength);
  uint64_t* page = m_page;
  ++page[kPackets];
  page[kBytesWire] += f.wireLength;
  page[kTrafWireBps] = page[kBytesWire];
  StampTimes(page, kFirstTs, kLastTs, kElapsed, f.seconds);
  ++page[kLen0_128 + LengthBucket(f.wireLength)];
  m_stats->AddFrame(f.seconds, f.microseconds, f.wireLength, f.captureLength);
  return RingDatagram(slab, f);
}

// Picks up the drops since the last reading, so that the final total includes them; if the read
// fails, the total known so far is returned. It leaves m_page alone and so needs no current slab.
uint64_t CFilterRXRing::KernelDropsAtEnd() {
  tpacket_stats kernel{};
  if (ReadKernelCounts(m_adapter.socket(), kernel, "[RXRING]")) NoteDrops(kernel.tp_drops);
  return m_stats->m_droppedPcapTotal;
}

void CFilterRXRing::DropMonitor(CXDatagram& datagram) {
  tpacket_stats kernel{};
  if (!ReadKernelCounts(m_adapter.socket(), kernel, "[RXRING]")) return;
  // The kernel clears these counters on every read, so tp_drops is an increment. Each reading has
  // to reach NoteDrops, or its drops are missing from the total.
  NoteDrops(kernel.tp_drops);
  NoteStartDrops(kernel.tp_drops);
  m_page[kTpDropsGauge] = kernel.tp_drops;
  m_page[kTpPacketsGauge] = kernel.tp_packets;
  MeterDrops(datagram, kernel.tp_drops, m_stats->m_packetGauge, kernel.tp_packets, DropBounds::Exclusive);
}

}  // namespace veltor::packetpipe
