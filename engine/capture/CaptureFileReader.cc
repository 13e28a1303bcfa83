#include "engine/capture/CaptureFileReader.h"

#include <byteswap.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace {

constexpr const char* kTag = "[PCAPFILE] ";

bool AcceptedLinkType(int linkType) {
  return linkType == 0 || linkType == DLT_EN10MB || linkType == 12 || linkType == 101 || linkType == 113;
}

bool WriteAll(int fd, const void* data, size_t length) {
  return MiscUtils::WriteAll(fd, static_cast<const char*>(data), length);
}

}  // namespace

CImpex_Libpcap::~CImpex_Libpcap() {
  Close();
  if (m_output >= 0) close(m_output);
}

void CImpex_Libpcap::SwapFileHeader(pcap_file_header& header) {
  header.magic = bswap_32(header.magic);
  header.version_major = bswap_16(header.version_major);
  header.version_minor = bswap_16(header.version_minor);
  header.thiszone = static_cast<bpf_int32>(bswap_32(static_cast<uint32_t>(header.thiszone)));
  header.sigfigs = bswap_32(header.sigfigs);
  header.snaplen = bswap_32(header.snaplen);
  header.linktype = bswap_32(header.linktype);
}

void CImpex_Libpcap::SwapRecordHeader(uint32_t record[4]) {
  for (int i = 0; i < 4; ++i) record[i] = bswap_32(record[i]);
}

std::string CImpex_Libpcap::WrapperError() const {
  if (!m_wrapper) return "no file";
  if (!m_wrapper->LastErrorText().empty()) return m_wrapper->LastErrorText();
  return CPrintErrno(m_wrapper->LastError()).text();
}

bool CImpex_Libpcap::OpenWrapper(const char* path, bool announce) {
  Close();
  m_path = path;
  m_swapped = false;
  m_libpcap = false;
  m_wrapper = NewStreamReader(path);
  errno = 0;
  if (!m_wrapper->Open(path, "rb")) {
    if (m_wrapper->LastError() == 0 && m_wrapper->LastErrorText().empty()) {
      VELTLOG(ERROR) << kTag << "Cant Open dump file " << path << " error = " << CPrintErrno(errno).text();
    } else {
      VELTLOG(ERROR) << kTag << "Cant Open dump file " << path << " error = " << WrapperError();
    }
    Close();
    return false;
  }
  pcap_file_header header;
  if (!m_wrapper->Read(&header, sizeof header)) {
    VELTLOG(ERROR) << kTag << "Cant read pcap header " << path;
    Close();
    return false;
  }
  switch (header.magic) {
    case kPcapMagic:
      if (announce) VELTLOG(INFO) << kTag << "Playing Little Endian (Most common type)  TCP Dump file";
      break;
    case kPcapMagicSwapped:
      if (announce) VELTLOG(INFO) << kTag << "Playing Big Endian TCP Dump file";
      m_swapped = true;
      SwapFileHeader(header);
      break;
    case kPcapNGMagic:
    case kPcapNanoMagic:
    case kPcapNanoMagicSwapped: {
      // libpcap reads these and hands out microsecond records in host order.
      if (announce) VELTLOG(INFO) << kTag << "Found a PCAP NG file - Switching IOWrap to PCAPNG";
      auto pcap = std::make_unique<CIOWrap_PcapNG>();
      if (!pcap->Open(std::move(m_wrapper),
                      std::string(reinterpret_cast<const char*>(&header), sizeof header))) {
        VELTLOG(ERROR) << kTag << "Cant Open dump PCAP NG file " << path << " error = " << pcap->LastErrorText();
        Close();
        return false;
      }
      header.linktype = static_cast<bpf_u_int32>(pcap->LinkType());
      header.snaplen = static_cast<bpf_u_int32>(pcap->SnapLength());
      m_wrapper = std::move(pcap);
      m_libpcap = true;
      break;
    }
    default: {
      char text[96];
      snprintf(text, sizeof text, "Unrecognized PCAP file format, bad magic number 0x%x : ", header.magic);
      VELTLOG(ERROR) << kTag << text << path;
      Close();
      return false;
    }
  }
  m_linkType = static_cast<int>(header.linktype);
  if (!AcceptedLinkType(m_linkType)) {
    VELTLOG(ERROR) << kTag << "Unsupported link type found " << m_linkType << " (must be ip,ethernet,linuxsll)";
    Close();
    return false;
  }
  m_snapLength = header.snaplen == 0 || header.snaplen > kMaxRecordBytes ? kMaxRecordBytes : header.snaplen;
  return true;
}

bool CImpex_Libpcap::Open(const char* path) {
  if (!OpenWrapper(path, true)) return false;
  uint32_t record[4];
  m_wrapper->Next();
  if (m_wrapper->Read(record, sizeof record)) {
    if (m_swapped) SwapRecordHeader(record);
    const uint32_t caplen = record[2], wirelen = record[3];
    const char* fault = nullptr;
    if (wirelen < caplen) {
      fault = "Corrupted PCAP file (Code 1)";
    } else if (static_cast<int32_t>(record[0]) < 0 || record[1] > 1000000) {
      fault = "Corrupted PCAP file (Code 2)";
    } else if (caplen > 65535) {
      fault = "Corrupted PCAP file (Code 3)";
    } else if (((caplen | wirelen) & ~0x3FFFu) != 0) {
      fault = "Corrupted PCAP file (Code 4)";
    }
    if (fault != nullptr) {
      VELTLOG(ERROR) << kTag << fault << " " << path;
      Close();
      return false;
    }
  }
  // Back to the first record. The file is opened again rather than rewound: the compressed kinds and
  // libpcap cannot seek.
  if (!OpenWrapper(path, false)) {
    VELTLOG(ERROR) << kTag << "Cannot set position at 1st packet past file header " << path;
    return false;
  }
  return true;
}

void CImpex_Libpcap::Close() {
  if (m_wrapper) m_wrapper->Close();
  m_wrapper.reset();
}

bool CImpex_Libpcap::ReadRecordHeader(uint32_t record[4]) {
  m_wrapper->Next();
  if (!m_wrapper->Read(record, 4 * sizeof(uint32_t))) {
    if (m_wrapper->Eof()) {
      VELTLOG(INFO) << kTag << "Reached EOF for this IOW " << m_path << " pkts=" << m_packets << ",bytes=" << m_bytes;
    } else {
      VELTLOG(ERROR) << kTag << "Error reading pcap header " << m_path << " error = " << WrapperError();
    }
    return false;
  }
  if (m_swapped) SwapRecordHeader(record);
  return true;
}

bool CImpex_Libpcap::ReadPayload(void* buffer, size_t length) {
  if (length == 0 || m_wrapper->Read(buffer, length)) return true;
  if (m_wrapper->Eof()) {
    VELTLOG(DEBUG) << kTag << "Offline : Finished with current pcap file";
  } else {
    VELTLOG(ERROR) << kTag << "Error reading pcap payload  " << m_path << " error = " << WrapperError();
  }
  return false;
}

bool CImpex_Libpcap::SkipBytes(uint32_t length) {
  std::array<unsigned char, 16384> scratch;
  while (length > 0) {
    const uint32_t n = length < scratch.size() ? length : static_cast<uint32_t>(scratch.size());
    if (!ReadPayload(scratch.data(), n)) return false;
    length -= n;
  }
  return true;
}

bool CImpex_Libpcap::ReadPacket(pcap_pkthdr** header, unsigned char** data) {
  *header = nullptr;
  *data = nullptr;
  if (!m_wrapper) return false;
  uint32_t record[4];
  for (;;) {
    if (!ReadRecordHeader(record)) return false;
    if (record[2] <= m_snapLength) break;
    // The length comes from the file alone: never allocate it, step over the record instead.
    ++m_skipped;
    if (m_skipped == 1 || m_skipped % 1000 == 0) {
      VELTLOG(WARN) << kTag << "Skipping record of " << record[2] << " captured bytes beyond the snap length "
                    << m_snapLength << " in " << m_path << " (" << m_skipped << " skipped)";
    }
    if (!SkipBytes(record[2])) return false;
  }
  const uint32_t caplen = record[2];
  auto* bytes = static_cast<unsigned char*>(scalable_malloc(caplen > 0 ? caplen : 1));
  auto* packet = static_cast<pcap_pkthdr*>(scalable_malloc(sizeof(pcap_pkthdr)));
  if (bytes == nullptr || packet == nullptr || !ReadPayload(bytes, caplen)) {
    if (bytes == nullptr || packet == nullptr) VELTLOG(ERROR) << kTag << "Out of memory reading " << m_path;
    scalable_free(bytes);
    scalable_free(packet);
    return false;
  }
  packet->ts.tv_sec = static_cast<int32_t>(record[0]);
  packet->ts.tv_usec = static_cast<int32_t>(record[1]);
  packet->caplen = caplen;
  packet->len = record[3];
  ++m_packets;
  m_bytes += caplen;
  *header = packet;
  *data = bytes;
  return true;
}

uint64_t CImpex_Libpcap::GetFirstPacketTime() {
  uint32_t record[4];
  if (!m_wrapper) return ~uint64_t{0};
  m_wrapper->Next();
  if (!m_wrapper->Read(record, sizeof record)) return ~uint64_t{0};
  if (m_swapped) SwapRecordHeader(record);
  return uint64_t{record[0]} | (uint64_t{record[1]} << 32);
}

bool CImpex_Libpcap::OpenIntermediateOutput(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    VELTLOG(ERROR) << kTag << "Cannot open filtered intermediate output  file : " << path << " Error no = " << e;
    return false;
  }
  pcap_file_header header{};
  header.magic = kPcapMagic;
  header.version_major = PCAP_VERSION_MAJOR;
  header.version_minor = PCAP_VERSION_MINOR;
  header.snaplen = kWrittenSnapLength;
  header.linktype = static_cast<bpf_u_int32>(m_linkType);
  if (!WriteAll(fd, &header, sizeof header)) {
    VELTLOG(ERROR) << kTag << "Cant write pcap file header " << path;
    close(fd);
    return false;
  }
  if (m_output >= 0) close(m_output);
  m_output = fd;
  return true;
}

bool CImpex_Libpcap::CopyToIntermediate(const pcap_pkthdr* header, const unsigned char* data, uint32_t length) {
  const uint32_t record[4] = {static_cast<uint32_t>(header->ts.tv_sec), static_cast<uint32_t>(header->ts.tv_usec),
                              header->caplen, header->len};
  if (m_output < 0 || !WriteAll(m_output, record, sizeof record) || !WriteAll(m_output, data, length)) {
    const int e = m_output < 0 ? EBADF : errno;
    VELTLOG(ERROR) << kTag << "Write Error to intermediate file : " << " Error = " << e
                   << " S = " << CPrintErrno(e).text();
    return false;
  }
  ++m_packets;
  m_bytes += header->caplen;
  return true;
}
