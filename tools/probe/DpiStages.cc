#include "tools/probe/DpiStages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

namespace {

constexpr size_t kPcapHeaderBytes = 24;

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

bool EndsWithPcap(const std::string& path) {
  return path.size() > 5 && path.compare(path.size() - 5, 5, ".pcap") == 0;
}

}  // namespace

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

CFilterDPIOutput::CFilterDPIOutput(const std::string& path, int64_t maxBytes)
    : CPacketFilter(serial_in_order), m_path(path), m_maxBytes(maxBytes) {
  OpenOutput(path);
}

void CFilterDPIOutput::OpenOutput(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    VELTLOG(ERROR) << "Cannot open filtered intermediate output  file : " << path << "Error no = " << err;
    return;
  }
  if (EndsWithPcap(path)) {
    unsigned char header[kPcapHeaderBytes];
    PcapFileHeader(header, 1);
    if (write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      VELTLOG(ERROR) << "Cant write pcap file header";
      close(fd);
      return;
    }
    m_header = true;
  }
  VELTLOG(DEBUG) << "FilterDPIOutput : Intermediate file open OK " << path;
  m_fd = fd;
}

CFilterDPIOutput::~CFilterDPIOutput() {
  VELTLOG(DEBUG) << "FilterDPIOutput[Stats] " << m_bytes;
  if (m_fd >= 0) {
    if (m_header) UpdateLinkType(m_fd, m_linkType);
    close(m_fd);
    m_fd = -1;
  }
}

CPipeContext* CFilterDPIOutput::Process(CPipeContext& slab) {
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    const CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & dpiflag::kSkip) continue;
    m_linkType = d->LinkType();
    if (!WriteRecord(static_cast<int64_t>(d->m_seconds), static_cast<int64_t>(d->m_microseconds), d->m_captureLength,
                     d->m_wireLength, d->m_packet)) {
      slab.RequestStop();
      break;
    }
  }
  // The slab's records are out: a meter of a later slab that waits for the broadcasts of earlier ones
  // (the flow decoders' templates) may go on.
  if (CSlabRing* ring = slab.Ring()) ring->PassedOutput(slab);
  return &slab;
}

void CFilterDPIOutput::LogWriteError(int err) const {
  VELTLOG(ERROR) << "Filter DPI : " << "Write Error to intermediate file : " << m_path << " Error = " << err
                 << " S = " << CPrintErrno(err).text();
}

bool CFilterDPIOutput::WriteRecord(int64_t seconds, int64_t microseconds, uint32_t captured, uint32_t wire,
                                   const unsigned char* bytes) {
  uint32_t header[4] = {static_cast<uint32_t>(seconds), static_cast<uint32_t>(microseconds), captured, wire};
  ssize_t n = write(m_fd, header, sizeof header);
  if (n < 0) {
    LogWriteError(errno);
    return false;
  }
  m_bytes += n;
  ++m_packets;
  n = write(m_fd, bytes, captured);
  if (n < 0) {
    LogWriteError(errno);
    return false;
  }
  m_bytes += n;
  if (m_maxBytes != -1 && m_bytes > m_maxBytes) {
    VELTLOG(ALERT) << "Filter DPI : " << "DPI results hit max limit, requesting pipeline termination : " << m_path
                   << " Max Bytes = " << m_maxBytes << " Current = " << m_bytes;
    return false;
  }
  return true;
}

bool CFilterDPIOutput::UpdateLinkType(int fd, uint32_t linkType) {
  VELTLOG(INFO) << "DPI DLT Update: New DLT = " << linkType;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    VELTLOG(ERROR) << "DPI DLT Update: Seek error " << CPrintErrno(errno).text();
    return false;
  }
  unsigned char header[kPcapHeaderBytes];
  if (read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    VELTLOG(ERROR) << "DPI DLT Update: Read error " << CPrintErrno(errno).text();
    return false;
  }
  memcpy(header + 20, &linkType, 4);
  lseek(fd, 0, SEEK_SET);
  if (write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    VELTLOG(ERROR) << "DPI DLT Update: write new DLT error " << CPrintErrno(errno).text();
    return false;
  }
  lseek(fd, 0, SEEK_END);
  return true;
}

}  // namespace veltor::packetpipe
