#include "engine/capture/FilterNetPcap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <oneapi/tbb/scalable_allocator.h>

#include "common/PrintErrno.h"
#include "common/ShmTrail.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

const FilterStatField CFilterNetPcap::kFields[] = {
    {"packets", 8},       {"bytes-wire", 8},   {"bytes-cap", 8},     {"tokens-gen", 8},    {"firstts", 8},
    {"lastts", 8},        {"elapsed", 8},      {"broadcast", 8},     {"len-0-128", 8},     {"len-129-512", 8},
    {"len-513-1024", 8},  {"len-1025-1514", 8}, {"len-1515-plus", 8}, {"pcap-recv", 8},    {"pcap-drop", 8},
    {"pcap-ifdrop", 8},   {"dispatches", 8},   {"drop-dispatch", 8}, {nullptr, 0}};

CFilterNetPcap::CFilterNetPcap(const std::string& configPath, int instance, CPMSQueueArray* frontEnd)
    : CLiveCaptureHead(configPath, instance, frontEnd) {
  m_profile = LoadPcapCaptureProfile(configPath, instance, m_trail);
  if (!m_adapter.Open(m_profile, instance)) {
    VELTLOG(FATAL) << "Quitting ! Could not setup adapter for capture. Check permissions  ";
    throw std::domain_error("An adapter could not be setup");
  }
  // libpcap's ring hands a block over at the latest when the read time-out passes.
  m_stopGraceMs = (m_profile.readTimeoutMs > 0 ? m_profile.readTimeoutMs : 1000) + kTimerSlackMs;
  std::string error;
  WatchLink(m_adapter.socket(), std::max(0, InterfaceIndex(m_adapter.socket(), m_profile.adapter, error)));
}

CFilterNetPcap::~CFilterNetPcap() {
  m_adapter.Close();
  ReleaseSlabs();
}

CPipeContext* CFilterNetPcap::Invoke(CPipeContext* given) {
  if (InputEnded()) return nullptr;
  // "lpcap" names the slab files of the first libpcap input; the others carry their instance, as the ring
  // heads' do, or two inputs would map each other's statistics pages and truncate each other's files.
  CPipeContext& slab = BeginInvocation(given, Instance() == 0 ? "lpcap" : "lpcap-" + std::to_string(Instance()));
  m_page = slab.GetFilterStats(kPage, kFields);
  if (!LinkIsLost() || AwaitLink()) Dispatch(slab);
  ++m_page[kTokensGen];
  return HandOn(slab);
}

void CFilterNetPcap::Dispatch(CPipeContext& slab) {
  ++m_page[kDispatches];
  m_filling = &slab;
  // Half the free slots leaves room for libpcap delivering more than asked; at least one, since a count of 0
  // would ask libpcap for everything it holds.
  const int count = std::max(1, (slab.BlockCount() - slab.BlocksUsed()) / 2);
  int socketError = 0;
  if (m_adapter.Dispatch(count, &CFilterNetPcap::PacketCallback, reinterpret_cast<u_char*>(this), socketError) == -1) {
    const std::string error = pcap_geterr(m_adapter.handle());
    if (!CheckLink(error, false)) VELTLOG(ERROR) << "pcap_dispatch()  " << error;
  }
  if (socketError != 0) CheckLink(CPrintErrno(socketError).text(), true);
  m_filling = nullptr;
}

void CFilterNetPcap::PacketCallback(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  reinterpret_cast<CFilterNetPcap*>(user)->OnPacket(*header, bytes);
}

void CFilterNetPcap::OnPacket(const pcap_pkthdr& header, const u_char* bytes) {
  if (m_stats->m_packets == 0)
    FirstPacketDump("DEBUG : Printing 64 bytes of first packet received\n", bytes,
                    std::min<uint32_t>(header.caplen, static_cast<uint32_t>(std::max(m_profile.snapLen, 0))));
  PcapPacket p{};
  switch (PreparePcapPacket(header, bytes, m_profile, m_adapter.linkType(), m_embeddedClock, p)) {
    case PcapVerdict::Giant:
      SURGELOG.warn("Ignoring giant packet > MAX_MTU 64K received len = %d", static_cast<int>(header.caplen));
      return;
    case PcapVerdict::BadEmbeddedTime:
      return;
    case PcapVerdict::Take:
      break;
  }
  uint64_t* page = m_page;
  StampTimes(page, kFirstTs, kLastTs, kElapsed, p.seconds);
  page[kBytesCap] += p.captureLength;
  ++page[kPackets];
  page[kBytesWire] += p.wireLength;
  ++page[kLen0_128 + LengthBucket(p.wireLength)];

  CPipeContext& slab = *m_filling;
  if (slab.BlocksUsed() >= slab.BlockCount()) {
    ++page[kDropDispatch];
    NoteLostFrames(1);
    pcap_breakloop(m_adapter.handle());
    VELTLOG(WARN) << "pcap_dispatch: trying to read more than requested packets (bug)   - breaking loop ";
    return;
  }
  // The datagram owns the copy and gives it back to the scalable allocator when released.
  auto* copy = static_cast<uint8_t*>(scalable_malloc(p.captureLength ? p.captureLength : 1));
  if (copy == nullptr) {
    NoteLostFrames(1);
    return;
  }
  memcpy(copy, p.data, p.captureLength);
  CXDatagram* datagram = BuildDatagram(slab, m_adapter.linkType(), m_instance, 0, copy, p.captureLength,
                                       p.wireLength, p.seconds, p.microseconds, true);
  if (datagram == nullptr) {
    NoteLostFrames(1);
    scalable_free(copy);
    return;
  }
  AppendToTrail(*datagram);
  m_stats->AddFrame(p.seconds, p.microseconds, p.wireLength, p.captureLength);
  if (!SaveDue(p.seconds)) return;
  pcap_stat counts{};
  if (pcap_stats(m_adapter.handle(), &counts) == 0) {
    page[kPcapRecv] = counts.ps_recv;
    page[kPcapDrop] = counts.ps_drop;
    page[kPcapIfDrop] = counts.ps_ifdrop;
    // libpcap counts from the opening of the handle.
    m_stats->m_droppedPcap = counts.ps_drop - m_stats->m_droppedPcapTotal;
    m_stats->m_droppedPcapTotal = counts.ps_drop;
    NoteStartDrops(m_stats->m_droppedPcap);
  }
  MeterDrops(*datagram, m_stats->m_droppedPcap, m_stats->m_packetGauge, m_stats->m_packetGauge, DropBounds::Any);
  m_stats->Save();
}

}  // namespace veltor::packetpipe
