/*
 * Marks each datagram of a slab as selected or skipped by the constraints and writes those not
 * skipped as pcap records. CFilterQFILT runs in parallel and sets flags through the CQFilter it
 * was given; CFilterDPIOutput runs serially and in order, so its file position, counters and
 * failure text need no lock. The link between the two is the kSkip flag, which the output tests. A
 * failed write or a passed byte limit ends in RequestStop on the slab, and Finish later completes
 * the pcap header and closes the file.
 */
#include "tools/probe/DpiStages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

namespace {

constexpr size_t kPcapHeaderBytes = 24;

// Fills the 24 bytes in the machine's own byte order, which pcap readers learn from the magic
// number.
void PcapFileHeader(unsigned char out[kPcapHeaderBytes], uint32_t linkType) {
  const uint32_t magic = 0xA1B2C3D4, zone = 0, accuracy = 0, snap = 65535;
  const uint16_t major = 2, minor = 4;
  memcpy(out, &magic, 4);
  memcpy(out + 4, &major, 2);
  memcpy(out + 6, &minor, 2);
  memcpy(out + 8, &zone, 4);
  memcpy(out + 12, &accuracy, 4);
  memcpy(out + 16, &snap, 4);
  memcpy(out + 20, &linkType, 4);
}

// The name must hold something before the suffix: "a.pcap" counts, ".pcap" alone does not.
bool EndsWithPcap(const std::string& path) {
  return path.size() > 5 && path.compare(path.size() - 5, 5, ".pcap") == 0;
}

}  // namespace

// kSkip and kSelected are kept opposite: each branch clears one and sets the other, so a flag left
// from before cannot contradict the new mark.
uint32_t CQFilterDPI::MarkDatagram(CXDatagram& datagram) const {
  if (m_evaluator->Match(datagram.Meters())) {
    datagram.ClearFlags(static_cast<int>(dpiflag::kSkip));
    datagram.SetFlags(static_cast<int>(dpiflag::kMatched | dpiflag::kSelected));
  } else {
    datagram.ClearFlags(static_cast<int>(dpiflag::kSelected));
    datagram.SetFlags(static_cast<int>(dpiflag::kSkip));
  }
  return datagram.Flags();
}

CPipeContext* CFilterQFILT::Process(CPipeContext& slab) {
  const size_t n = slab.DatagramCount();
  for (size_t i = 0; i < n; ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    const uint32_t flags = m_filter->Mark(*d);
    if (!(flags & dpiflag::kSelected)) d->SetFlags(static_cast<int>(dpiflag::kNotSelected));
  }
  return &slab;
}

CFilterDPIOutput::CFilterDPIOutput(const std::string& path, int64_t maxBytes, const std::string& shownAs)
    : CPacketFilter(serial_in_order), m_shown(shownAs.empty() ? path : shownAs), m_maxBytes(maxBytes) {
  OpenOutput(path);
}

void CFilterDPIOutput::OpenOutput(const std::string& path) {
  std::string why;
  const int fd = MiscUtils::OpenOutputFile(path, true, 0600, why);
  if (fd < 0) {
    // Copied before the logging, which may change errno.
    const int err = errno;
    VELTLOG(ERROR) << "Cannot open filtered intermediate output  file : " << m_shown << "Error no = " << err << " ("
                   << why << ")";
    m_failure = "cannot open " + m_shown + ": " + why;
    return;
  }
  if (EndsWithPcap(m_shown)) {
    unsigned char header[kPcapHeaderBytes];
    PcapFileHeader(header, 1);
    if (!MiscUtils::WriteAll(fd, reinterpret_cast<const char*>(header), sizeof header)) {
      const int err = errno;
      VELTLOG(ERROR) << "Cant write pcap file header";
      m_failure = "cannot write " + m_shown + ": " + CPrintErrno(err).text();
      // m_fd stays -1 on this path, so Finish leaves the closed descriptor alone and still reports
      // the failure.
      close(fd);
      return;
    }
    m_header = true;
  }
  VELTLOG(DEBUG) << "FilterDPIOutput : Intermediate file open OK " << m_shown;
  m_fd = fd;
}

// The earliest failure text is the one kept, and m_finished lets the destructor call this again
// without a second close.
bool CFilterDPIOutput::Finish() {
  if (m_finished) return !Failed();
  m_finished = true;
  VELTLOG(DEBUG) << "FilterDPIOutput[Stats] " << m_bytes;
  if (m_fd < 0) return !Failed();
  if (m_header && !UpdateLinkType(m_fd, m_linkType) && m_failure.empty())
    m_failure = "cannot write the header of " + m_shown + ": " + CPrintErrno(errno).text();
  if (close(m_fd) != 0 && m_failure.empty()) m_failure = "cannot write " + m_shown + ": " + CPrintErrno(errno).text();
  m_fd = -1;
  return !Failed();
}

CFilterDPIOutput::~CFilterDPIOutput() { Finish(); }

CPipeContext* CFilterDPIOutput::Process(CPipeContext& slab) {
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    const CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & dpiflag::kSkip) continue;
    // A datagram without a frame carries records only (the TCP stage's flows left at the end of the input,
    // pushed in a slab that held no packet): it is no packet of the store.
    if (d->m_packet == nullptr) continue;
    m_linkType = d->LinkType();
    if (!WriteRecord(static_cast<int64_t>(d->m_seconds), static_cast<int64_t>(d->m_microseconds), d->m_captureLength,
                     d->m_wireLength, d->m_packet)) {
      // False also means that the byte limit was passed. The rest of the slab stays unwritten, but
      // the loop is left by break so that PassedOutput below still runs for it.
      slab.RequestStop();
      break;
    }
  }
  // The slab's records are out: a meter of a later slab that waits for the broadcasts of earlier ones
  // (the flow decoders' templates) may go on.
  if (CSlabRing* ring = slab.Ring()) ring->PassedOutput(slab);
  return &slab;
}

void CFilterDPIOutput::LogWriteError(int err) {
  VELTLOG(ERROR) << "Filter DPI : " << "Write Error to intermediate file : " << m_shown << " Error = " << err
                 << " S = " << CPrintErrno(err).text();
  if (m_failure.empty()) m_failure = "cannot write " + m_shown + ": " + CPrintErrno(err).text();
}

bool CFilterDPIOutput::WriteRecord(int64_t seconds, int64_t microseconds, uint32_t captured, uint32_t wire,
                                   const unsigned char* bytes) {
  uint32_t header[4] = {static_cast<uint32_t>(seconds), static_cast<uint32_t>(microseconds), captured, wire};
  // Whole or failed: a short write is gone on with, so the disk's own error (ENOSPC, EFBIG) is what ends it.
  if (!MiscUtils::WriteAll(m_fd, reinterpret_cast<const char*>(header), sizeof header)) {
    LogWriteError(errno);
    return false;
  }
  // m_bytes counts record headers and packet bytes but not the file header: a 60-byte packet adds
  // 76.
  m_bytes += static_cast<int64_t>(sizeof header);
  ++m_packets;
  if (!MiscUtils::WriteAll(m_fd, reinterpret_cast<const char*>(bytes), captured)) {
    LogWriteError(errno);
    return false;
  }
  m_bytes += captured;
  // Tested after the write, so the file may pass the limit by part of one record: with a limit of
  // 100, a first record of 76 bytes goes on, and a second brings 152 and stops.
  if (m_maxBytes != -1 && m_bytes > m_maxBytes) {
    VELTLOG(ALERT) << "Filter DPI : " << "DPI results hit max limit, requesting pipeline termination : " << m_shown
                   << " Max Bytes = " << m_maxBytes << " Current = " << m_bytes;
    return false;
  }
  return true;
}

bool CFilterDPIOutput::UpdateLinkType(int fd, uint32_t linkType) {
  VELTLOG(INFO) << "DPI DLT Update: New DLT = " << linkType;
  unsigned char header[kPcapHeaderBytes];
  PcapFileHeader(header, linkType);
  // pwrite does not move the descriptor's file offset, and a short write counts as a failure.
  if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    VELTLOG(ERROR) << "DPI DLT Update: write new DLT error " << CPrintErrno(errno).text();
    return false;
  }
  return true;
}

}  // namespace veltor::packetpipe
