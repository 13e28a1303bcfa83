#include "engine/capture/OfflineImport.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "engine/capture/CaptureCounting.h"
#include "engine/capture/Decapsulation.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/PipeTunables.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::packetpipe {

const FilterStatField CFilterFilePcap::kFields[] = {
    {"packets", 8},      {"traf-wire-bps", 8}, {"bytes-wire", 8},   {"bytes-cap", 8},     {"tokens-gen", 8},
    {"firstts", 8},      {"lastts", 8},        {"elapsed", 8},      {"filter-bcast", 8},  {"len-0-128", 8},
    {"len-129-512", 8},  {"len-513-1024", 8},  {"len-1025-1514", 8}, {"len-1515-plus", 8}, {"bad-timestamp", 8},
    {"skipped", 8},      {nullptr, 0},
};

namespace {

constexpr const char* kTag = "[FFPCAP] ";
// Captured datagrams of the import; the datagram lives in a slab block.
constexpr uint32_t kCaptureFlags = 0x40000000;

int64_t SpanMicroseconds(const CVeltTimeWindow& window) {
  return (static_cast<int64_t>(window.to.tv_sec) - window.from.tv_sec) * 1000000 +
         (static_cast<int64_t>(window.to.tv_usec) - window.from.tv_usec);
}

}  // namespace

CFilterFilePcap::CFilterFilePcap(const std::string& configPath, const std::string& inputPath,
                                 CPMSQueueArray* frontEnd)
    : newpipe::filter(serial_in_order),
      m_configPath(configPath),
      m_inputPath(inputPath),
      m_settings(OfflineImportSettings::Load(configPath)),
      m_files(inputPath, m_settings),
      m_inputStats(CInputFilterStats::PathFor(
          veltor::utils::config::GetString(configPath, "//App/RunStateDirectory"), 0)),
      m_frontEnd(frontEnd) {
  // A stamp held at the end of a file is judged there: the next file is moved to follow the time line.
  m_files.FollowTimeLine(&m_line, [this] {
    while (m_candidate != Candidate::kNone) Decide(Evidence::kEndOfFile);
  });
  m_inputStats.Save();
}

CFilterFilePcap::~CFilterFilePcap() = default;

void CFilterFilePcap::Prepare() {
  if (!m_setupPending) return;
  m_plugins = std::make_unique<CXPlugInManager>(m_configPath, -1);
  m_ring = std::make_unique<CSlabRing>(m_settings.inflightTokens, m_plugins.get(), m_settings.grainSize, 0,
                                       "ffpcap", m_frontEnd);
  // SkipFirst counts on each slab's page, and its runs of discarded packets follow the ring's turn.
  m_ring->KeepOwnSlab(m_settings.skipFirst == 0);
  if (m_frontEnd != nullptr) m_frontEnd->DecHold();
  m_setupPending = false;
}

CPipeContext* CFilterFilePcap::EndOfInput(CPipeContext& slab) {
  // One line an operator (and the main job) reads for what was taken and what was not, and why; each refused
  // file was named with its reason when it was refused.
  const auto& refused = m_files.Refused();
  const auto uncounted = std::count_if(refused.begin(), refused.end(), [](const auto& r) { return !r.counted; });
  VELTLOG(INFO) << kTag << "Offline : imported " << m_totals.packets << " packets, " << m_totals.wireBytes
                << " bytes on the wire, first packet at " << m_totals.firstSeconds << ", last at " << m_totals.lastSeconds
                << "; dropped " << m_totals.backInTime << " stamped back in time (MaxJumpForwardSecs "
                << m_settings.maxJumpForwardSecs << "), " << BadStamps()
                << " with a bad stamp (far from the packets around them or outside 1970-2106), "
                << m_totals.emptyRecords << " records of length 0, " << m_totals.skippedFirst << " by SkipFirst; "
                << m_files.CutRecords() << " records cut to the snap length; " << m_files.CutShortFiles()
                << " files cut short, the record each ends in dropped; " << refused.size()
                << " files refused, holding " << m_files.RefusedPackets() << " packets"
                << (uncounted > 0 ? " (and " + std::to_string(uncounted) + " whose packets are unknown)" : "");
  if (Failed()) VELTLOG(ERROR) << kTag << "Offline : the import failed: " << FailureText();
  // The slabs in flight must have passed every stage before this one is marked: the sponge squeezes every
  // slab context into the last slab, and a slab soaked after that squeeze would lose its meters. So the end
  // waits for them and no longer: the settle time only bounds how long before a warning says they are late.
  const auto began = std::chrono::steady_clock::now();
  size_t inFlight = 0;
  if (m_ring) {
    for (size_t i = 0; i < m_ring->size(); ++i)
      if (&(*m_ring)[i] != &slab && !(*m_ring)[i].IsFree()) ++inFlight;
    const auto settle = began + std::chrono::seconds(m_settleSeconds);
    bool late = false;
    for (size_t i = 0; i < m_ring->size(); ++i) {
      CPipeContext& other = (*m_ring)[i];
      while (&other != &slab && !other.IsFree()) {
        if (!late && m_settleSeconds > 0 && std::chrono::steady_clock::now() > settle) {
          late = true;
          VELTLOG(WARN) << kTag << "Offline : end of input: slabs still in flight after the settle time of "
                        << m_settleSeconds << " s; waiting for them";
        }
        sched_yield();
      }
    }
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  VELTLOG(INFO) << kTag << "Offline : end of input, waited " << waited / 1000 << "." << (waited % 1000) / 100
                << " ms for " << inFlight << " slabs in flight (settle time at most " << m_settleSeconds << " s)";
  m_ended = true;
  slab.SetEndOfInput();
  SaveStats();
  return &slab;
}

void CFilterFilePcap::SaveStats() {
  m_inputStats.m_jumpAheads = static_cast<int64_t>(BadStamps());
  m_inputStats.Save();
}

// Per packet: kept small, so that it is inlined where the packets are judged.
inline CFilterFilePcap::Placed CFilterFilePcap::Place(const timeval& ts, uint64_t* page) {
  const int64_t tolerance = m_settings.maxJumpForwardSecs;
  if (!m_line.started || ts.tv_sec - m_line.seconds > tolerance) [[unlikely]] {
    m_candidate = m_line.started ? Candidate::kJump : Candidate::kFirst;
    return Placed::kCandidate;
  }
  if (ts.tv_sec + tolerance < m_line.seconds) [[unlikely]] {
    DropBackInTime(ts, page);
    return Placed::kBackInTime;
  }
  m_line = {ts.tv_sec, ts.tv_usec, true};
  return Placed::kTaken;
}

bool CFilterFilePcap::Accept(CPipeContext& slab, uint64_t* page, pcap_pkthdr& header, unsigned char* data) {
  if (page[kPackets] < static_cast<uint64_t>(m_settings.skipFirst)) {
    ++page[kPackets];
    ++m_totals.skippedFirst;
    return false;
  }
  if (header.caplen == 0 && header.len == 0) [[unlikely]] {
    if (++m_totals.emptyRecords == 1) {
      VELTLOG(WARN) << kTag << "Offline : dropping records of length 0 (nothing captured, nothing on the wire: no "
                    << "frame), the first stamped " << header.ts.tv_sec << " in " << m_files.CurrentFile();
    }
    return false;
  }
  const int linkType = m_files.LinkType();
  if (!m_files.Dated()) [[unlikely]] {
    // No time of its own: it takes the time of the packet taken last, after the candidate it follows. So many
    // of them behind a candidate end its wait: nothing dated came to refute it.
    if (m_candidate != Candidate::kNone) {
      if (m_heldEnd - m_readyEnd <= kUndatedBehindCandidate) {
        Hold(header, data, linkType, false);
        return false;
      }
      while (m_candidate != Candidate::kNone) Decide(Evidence::kNone);
    }
    header.ts.tv_sec = m_line.seconds;
    header.ts.tv_usec = m_line.microseconds;
  } else {
    // The held stamp is judged by this one, unless this one waits as its doubt; the packets held behind it
    // may leave another held stamp for this one to judge.
    while (m_candidate != Candidate::kNone) [[unlikely]] {
      if (!Judge(header.ts.tv_sec)) {
        Hold(header, data, linkType, true);
        m_doubt = true;
        m_doubtSeconds = header.ts.tv_sec;
        return false;
      }
    }
    switch (Place(header.ts, page)) {
      case Placed::kTaken:
        break;
      case Placed::kBackInTime:
        return false;
      case Placed::kCandidate:
        Hold(header, data, linkType, true);
        return false;
    }
  }
  // Behind packets that wait for room in a slab, it waits too.
  if (m_heldFirst < m_readyEnd) [[unlikely]] {
    Hold(header, data, linkType, true);
    m_readyEnd = m_heldEnd;
    return false;
  }
  return Stage(slab, page, header, data, linkType);
}

void CFilterFilePcap::DropBackInTime(const timeval& ts, uint64_t* page) {
  ++page[kBadTimestamp];
  ++m_inputStats.m_rewindTime;
  if (++m_totals.backInTime == 1) {
    VELTLOG(WARN) << kTag << "Offline : dropping packets stamped more than " << m_settings.maxJumpForwardSecs
                  << " s before the packets already taken (first at " << ts.tv_sec << " after " << m_line.seconds
                  << ")";
  }
}

bool CFilterFilePcap::Judge(int64_t next) {
  const int64_t at = m_held[m_readyEnd].header.ts.tv_sec;
  const int64_t far = CPipeTunables::kFarAheadSecs;
  // A packet that goes back from the held stamp leaves open which of the two is wrong: the one after it tells.
  // Going on near the held stamp, or beyond it, confirms it (a gap, a clock set forward), and the packet between
  // is then back in time; going back from it too makes it a lone bad stamp. Beyond a jump of more than the far
  // bound, the next must go on within that bound: two far stamps in a row do not confirm each other.
  const bool back = next + m_settings.maxJumpForwardSecs < at;
  if (back && !m_doubt) return false;
  const bool farBeyond = m_candidate == Candidate::kJump && at - m_line.seconds > far && next - at > far;
  Settle(!back && !farBeyond, m_doubt ? m_doubtSeconds : next);
  return true;
}

void CFilterFilePcap::Decide(Evidence evidence) {
  const int64_t at = m_held[m_readyEnd].header.ts.tv_sec;
  const int64_t far = CPipeTunables::kFarAheadSecs;
  if (m_doubt) {
    // No packet comes to tell which of the two is wrong: the doubt stands against a jump, which goes; the
    // import's first packet stands (the doubt is then back in time) unless the doubt lies far before it.
    Settle(m_candidate == Candidate::kFirst && m_doubtSeconds + far >= at, m_doubtSeconds);
    return;
  }
  // At the end of a file in append mode the next file is moved to follow, so its times say nothing: a jump is
  // taken there unless it is far. Nothing after the last packet says it is wrong.
  Settle(evidence == Evidence::kNone || m_candidate == Candidate::kFirst || at - m_line.seconds <= far, -1);
}

void CFilterFilePcap::Settle(bool taken, int64_t after) {
  HeldPacket& candidate = m_held[m_readyEnd];
  if (taken) {
    m_line = {candidate.header.ts.tv_sec, candidate.header.ts.tv_usec, true};
    ++m_readyEnd;
  } else {
    if (++m_totals.farAhead == 1) {
      std::string around = m_candidate == Candidate::kFirst
                               ? "the import's first, before packets at "
                               : "after the packet taken at " + std::to_string(m_line.seconds) +
                                     (after < 0 ? ", at the end of its file" : " and before one at ");
      if (after >= 0) around += std::to_string(after);
      VELTLOG(WARN) << kTag << "Offline : dropping packets with a stamp far from the packets around them (the "
                    << "first at " << candidate.header.ts.tv_sec << ", " << around << ")";
    }
    Release(m_readyEnd);
  }
  m_candidate = Candidate::kNone;
  m_doubt = false;
  // The packets read after it, in their order: the undated take the time line's time, the doubt is placed as
  // if it came now; once one is held again, the rest wait behind it.
  while (m_readyEnd < m_heldEnd && m_candidate == Candidate::kNone) {
    HeldPacket& held = m_held[m_readyEnd];
    if (!held.dated) {
      held.header.ts.tv_sec = m_line.seconds;
      held.header.ts.tv_usec = m_line.microseconds;
      ++m_readyEnd;
      continue;
    }
    switch (Place(held.header.ts, m_page)) {
      case Placed::kTaken:
        ++m_readyEnd;
        break;
      case Placed::kBackInTime:
        Release(m_readyEnd);
        break;
      case Placed::kCandidate:
        break;
    }
  }
  if (m_heldFirst == m_heldEnd) m_heldFirst = m_readyEnd = m_heldEnd = 0;
}

void CFilterFilePcap::Release(size_t index) {
  // Its slot, and the room its copy holds, go behind the packets that follow it.
  std::rotate(m_held.begin() + static_cast<std::ptrdiff_t>(index),
              m_held.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              m_held.begin() + static_cast<std::ptrdiff_t>(m_heldEnd));
  --m_heldEnd;
}

void CFilterFilePcap::Hold(const pcap_pkthdr& header, const unsigned char* data, int linkType, bool dated) {
  if (m_heldEnd == m_held.size()) m_held.emplace_back();
  HeldPacket& held = m_held[m_heldEnd++];
  held.header = header;
  held.linkType = linkType;
  held.dated = dated;
  held.bytes.assign(data, data + header.caplen);
}

void CFilterFilePcap::StageHeld(CPipeContext& slab, uint64_t* page) {
  HeldPacket& held = m_held[m_heldFirst];
  pcap_pkthdr header = held.header;
  unsigned char* room = slab.Packets().Take(header.caplen);
  if (room == nullptr) {
    VELTLOG(ERROR) << kTag << "Offline : out of memory for a packet of " << header.caplen << " bytes; it is lost";
  } else {
    // A record of no captured byte has no copy to take it from.
    if (header.caplen > 0) std::memcpy(room, held.bytes.data(), header.caplen);
    if (!Stage(slab, page, header, room, held.linkType)) slab.Packets().GiveBackLast();
  }
  if (++m_heldFirst == m_heldEnd) m_heldFirst = m_readyEnd = m_heldEnd = 0;
}

bool CFilterFilePcap::Stage(CPipeContext& slab, uint64_t* page, pcap_pkthdr& header, unsigned char* data,
                            int linkType) {
  if (m_settings.addEthernetFCS) header.len += 4;
  // Only an Ethernet frame can carry the tunnel; the bytes of a raw IP or cooked frame read as one could
  // be mistaken for it and cut.
  const uint32_t inner = linkType == DLT_EN10MB ? ErspanInnerOffset(data, header.caplen) : 0;
  if (inner > 0) {
    // The inner frame stays where it was read: the slab's arena holds the bytes either way.
    data += inner;
    header.caplen -= inner;
    header.len = header.len > inner ? header.len - inner : header.caplen;
  }
  // The worker that carries the slab builds the datagram (complete_input); the slab's arena holds the bytes.
  if (!slab.StagePacket(linkType, kCaptureFlags, header, data)) return false;

  const auto seconds = static_cast<uint64_t>(header.ts.tv_sec);
  if (m_totals.packets++ == 0) m_totals.firstSeconds = header.ts.tv_sec;
  m_totals.firstSeconds = std::min<int64_t>(m_totals.firstSeconds, header.ts.tv_sec);
  m_totals.lastSeconds = std::max<int64_t>(m_totals.lastSeconds, header.ts.tv_sec);
  m_totals.wireBytes += header.len;
  ++page[kPackets];
  page[kBytesWire] += header.len;
  page[kTrafWireBps] = page[kBytesWire];
  page[kBytesCap] += header.caplen;
  if (page[kFirstTs] == 0) page[kFirstTs] = seconds;
  page[kLastTs] = seconds;
  page[kElapsed] = page[kLastTs] - page[kFirstTs];
  ++page[kLen0To128 + LengthBucket(header.len)];

  if (m_filesSeen != m_files.FilesOpened()) {
    m_inputStats.m_capFile = m_files.CurrentFile();
    m_filesSeen = m_files.FilesOpened();
  }
  m_inputStats.AddFrame(header.ts.tv_sec, header.ts.tv_usec, header.len, header.caplen);
  // At most once a minute of packet time.
  if (header.ts.tv_sec > m_lastSaveSeconds + 60) {
    SaveStats();
    m_lastSaveSeconds = header.ts.tv_sec;
  }
  return true;
}

void* CFilterFilePcap::operator()(void* item) {
  if (m_ended) return nullptr;
  Prepare();
  m_inHand = item != nullptr ? static_cast<CPipeContext*>(item) : m_ring->Take();
  CPipeContext& slab = *m_inHand;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  m_page = page;
  while (slab.PacketCount() < static_cast<size_t>(m_settings.grainSize) &&
         SpanMicroseconds(slab.TimeWindow()) <= kSlabSpanMicroseconds) {
    if (m_heldFirst < m_readyEnd) [[unlikely]] {
      StageHeld(slab, page);
      continue;
    }
    pcap_pkthdr* header;
    unsigned char* data;
    if (!m_files.ReadPacket(&header, &data, &slab.Packets())) {
      if (m_candidate != Candidate::kNone) {
        Decide(Evidence::kNone);
        continue;
      }
      m_inHand = nullptr;
      return EndOfInput(slab);
    }
    if (!Accept(slab, page, *header, data)) slab.Packets().GiveBackLast();
  }
  ++page[kTokensGen];
  m_inHand = nullptr;
  SayOpened();
  return &slab;
}

void CFilterFilePcap::SayOpened() {
  if (m_opened != nullptr && m_files.FilesOpened() > 0) {
    m_opened->store(true, std::memory_order_release);
    m_opened = nullptr;
  }
}

void* CFilterFilePcap::complete_input(void* item) {
  if (item != nullptr) static_cast<CPipeContext*>(item)->BuildStaged();
  return item;
}

void* CFilterFilePcap::recover_input(const char* what) {
  if (m_failure.empty()) m_failure = what;
  CPipeContext* slab = m_inHand ? m_inHand : (m_ring ? m_ring->Take() : nullptr);
  m_inHand = nullptr;
  if (slab == nullptr) {
    m_ended = true;
    VELTLOG(ERROR) << kTag << "Offline : the import failed: " << m_failure;
    return nullptr;
  }
  return EndOfInput(*slab);
}

}  // namespace veltor::packetpipe
