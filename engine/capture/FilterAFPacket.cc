#include "engine/capture/FilterAFPacket.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

const FilterStatField CFilterAFPacket::kFields[] = {
    {"packets", 8},         {"blocks", 8},          {"traf-wire-bps", 8},   {"bytes-wire", 8},
    {"bytes-cap", 8},       {"tokens-gen", 8},      {"firstts", 8},         {"lastts", 8},
    {"elapsed", 8},         {"epolls", 8},          {"epoll-timeouts", 8},  {"epoll-drains", 8},
    {"direct-drains", 8},   {"tp-drops", 8},        {"tp-packets", 8},      {"tp-freeze-q-cnt", 8},
    {"block-drops", 8},     {"block-pkt-drops", 8}, {"grain-size-blocks", 8}, {"empty-close-blocks", 8},
    {"truncated", 8},       {"pkt/blk-gauge", 8},   {"pkt/blk-max", 8},     {nullptr, 0}};

CFilterAFPacket::CFilterAFPacket(const std::string& configPath, int instance, CPMSQueueArray* frontEnd)
    : CLiveCaptureHead(configPath, instance, frontEnd), m_tag("[FILTER-AFPKT-" + std::to_string(instance) + "]") {
  m_profile = LoadRingCaptureProfile(configPath, instance, CaptureHeadKind::AFPacket, m_tag, m_trail);
  if (!m_adapter.Open(m_profile, instance, m_tag)) {
    VELTLOG(FATAL) << m_tag << "AFPACKET Quitting ! Unable to setup atleast one adapters : " << instance;
    throw std::domain_error("None of the adapters could be setup");
  }
  m_stopGraceMs = kAfpBlockRetireMs + kTimerSlackMs;
  WatchLink(m_adapter.socket(), m_adapter.ifindex());
}

CFilterAFPacket::~CFilterAFPacket() {
  ReleaseSlabs();
  m_adapter.Close();
}

CPipeContext* CFilterAFPacket::Invoke(CPipeContext* given) {
  if (InputEnded()) return nullptr;
  CPipeContext& slab = BeginInvocation(given, "afp-" + std::to_string(m_instance));
  m_page = slab.GetFilterStats(kPage, kFields);
  if (LinkIsLost() && !AwaitLink()) {
    DrainBlocks(slab);  // what the ring still holds from before the loss
  } else if (FillSlab(slab) == kRingFailed) {
    VELTLOG(FATAL) << m_tag << "Error acquiring packets from Linux TPACKET_V3 RX_RING with AF_PACKET ";
    // Ends the input with this slab (recover_input), so that nothing waits for it.
    throw std::runtime_error("the AF_PACKET ring cannot be read");
  }
  slab.SetAdapterIndex(m_instance);
  ++m_page[kTokensGen];
  return HandOn(slab);
}

int CFilterAFPacket::FillSlab(CPipeContext& slab) {
  for (int round = 0; round < 8; ++round) {
    DrainBlocks(slab);
    if (slab.DatagramCount() > 0) {
      ++m_page[kDirectDrains];
      return kSlabReady;
    }
  }
  ++m_page[kEpolls];
  pollfd p{m_adapter.socket(), POLLIN, 0};
  const int ready = poll(&p, 1, 1000);
  if (ready < 0) {
    if (errno != EINTR) {
      VELTLOG(ERROR) << m_tag << "AF_PACKET  Ring poll error = " << ErrnoText();
      return kRingFailed;
    }
    VELTLOG(WARN) << m_tag << "AF_PACKET  interrupted system call Ring poll warning = " << ErrnoText();
    return kIdle;
  }
  if (ready == 0) {
    ++m_page[kEpollTimeouts];
    return kIdle;
  }
  if (p.revents & POLLIN) {
    DrainBlocks(slab);
    ++m_page[kEpollDrains];
    // Blocks that slabs still hold keep the socket readable: wait for one to come back (up to the poll's
    // second) rather than hand on empty slabs as fast as they come free.
    for (int pause = 0; slab.DatagramCount() == 0 && m_adapter.ring().Full() && pause < 10000; ++pause) {
      const timespec wait{0, 100000};
      nanosleep(&wait, nullptr);
      DrainBlocks(slab);
    }
  }
  // The socket's interface went down or away: its error stays pending (and the poll ready) until taken.
  if ((p.revents & POLLERR) && slab.DatagramCount() == 0)
    CheckLink(CPrintErrno(TakeSocketError(m_adapter.socket())).text(), true);
  return kSlabReady;
}

void CFilterAFPacket::DrainBlocks(CPipeContext& slab) {
  const int used = slab.BlocksUsed();
  const uint32_t room = static_cast<uint32_t>(std::max(0, m_profile.grain - used));
  BlockWalkCounters c;
  c.pktPerBlockGauge = m_page[kPktBlkGauge];
  c.pktPerBlockMax = m_page[kPktBlkMax];
  m_adapter.ring().Drain(room, static_cast<uint32_t>(slab.DatagramCount()), c,
                         [&](const RingFrame& f) { HoldRingFrame(AddFrame(slab, f), f); });
  m_page[kBlocks] += c.blocks;
  m_page[kEmptyCloseBlocks] += c.emptyCloseBlocks;
  m_page[kBlockDrops] += c.blockDrops;
  m_page[kBlockPktDrops] += c.blockPktDrops;
  NoteLostFrames(c.blockPktDrops);
  m_page[kGrainSizeBlocks] += c.grainSizeBlocks;
  m_page[kTruncated] += c.truncated;
  m_page[kPktBlkGauge] = c.pktPerBlockGauge;
  m_page[kPktBlkMax] = c.pktPerBlockMax;
}

CXDatagram* CFilterAFPacket::AddFrame(CPipeContext& slab, const RingFrame& frame) {
  const PreparedFrame f = PrepareFrame(frame.data, frame.captureLength, frame.wireLength, frame.seconds,
                                       frame.nanoseconds, m_profile.addFcs, m_profile.erspan);
  if (m_stats->m_packets == 0) {
    const std::string line = "DEBUG : Printing 64 bytes of first packet received - " + m_tag + "\n";
    FirstPacketDump(line.c_str(), f.data, f.captureLength);
  }
  uint64_t* page = m_page;
  ++page[kPackets];
  page[kBytesWire] += f.wireLength;
  page[kTrafWireBps] = page[kBytesWire];
  page[kBytesCap] += f.captureLength;
  StampTimes(page, kFirstTs, kLastTs, kElapsed, f.seconds);
  m_stats->AddFrame(f.seconds, f.microseconds, f.wireLength, f.captureLength);
  return RingDatagram(slab, f);
}

uint64_t CFilterAFPacket::KernelDropsAtEnd() {
  tpacket_stats_v3 kernel{};
  if (ReadKernelCounts(m_adapter.socket(), kernel, m_tag)) NoteDrops(kernel.tp_drops);
  return m_stats->m_droppedPcapTotal;
}

void CFilterAFPacket::DropMonitor(CXDatagram& datagram) {
  tpacket_stats_v3 kernel{};
  if (!ReadKernelCounts(m_adapter.socket(), kernel, m_tag)) return;
  NoteDrops(kernel.tp_drops);
  NoteStartDrops(kernel.tp_drops);
  m_page[kTpDrops] += kernel.tp_drops;
  m_page[kTpPackets] += kernel.tp_packets;
  m_page[kTpFreezeQCnt] += kernel.tp_freeze_q_cnt;
  MeterDrops(datagram, kernel.tp_drops, kernel.tp_packets, kernel.tp_packets, DropBounds::Inclusive);
}

}  // namespace veltor::packetpipe
