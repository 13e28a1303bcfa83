#pragma once
// The capture-file reader of the offline import: classic pcap files in either byte order, with micro- or
// nanosecond stamps, plain or compressed (gzip, bzip2, chosen by file name), and pcapng files. Records are
// handed out as a libpcap packet header plus the captured bytes, both in blocks of the scalable allocator
// (scalable_malloc) that the caller owns and frees with scalable_free. The same class writes a
// classic microsecond pcap file for the probe-side tools. Every failure is a false answer and one log line;
// nothing throws. A reader serves one file and one thread.

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/CaptureReaders.h"

class CImpex_Libpcap {
 public:
  // Longest record any accepted link type can hold (libpcap's bound); a file's snap length of 0 or above it
  // means this.
  static constexpr uint32_t kMaxRecordBytes = 262144;
  static constexpr uint32_t kWrittenSnapLength = 65535;

  CImpex_Libpcap() = default;
  // A writer of files of `linkType`.
  explicit CImpex_Libpcap(int linkType) : m_linkType(linkType) {}
  virtual ~CImpex_Libpcap();
  CImpex_Libpcap(const CImpex_Libpcap&) = delete;
  CImpex_Libpcap& operator=(const CImpex_Libpcap&) = delete;

  // True when the file is accepted (header, link type and first record checked) and positioned at its first
  // record.
  virtual bool Open(const char* path);
  // Releases the open file; safe to repeat.
  virtual void Close();
  // The next record: true with both blocks filled (the caller owns them); false at the end of the file or
  // on a read error (logged). A record longer than the file's snap length or the format allows is skipped
  // and counted in SkippedRecords(), never read into memory.
  virtual bool ReadPacket(pcap_pkthdr** header, unsigned char** data);
  // Right after Open: the first record's seconds in the low 32 bits, microseconds in the high 32 bits; all
  // ones when there is no record. The record is consumed: reopen the file to read packets.
  virtual uint64_t GetFirstPacketTime();

  int GetLinkType() const { return m_linkType; }
  // The longest record this file may hand out.
  uint32_t SnapLength() const { return m_snapLength; }
  uint64_t Packets() const { return m_packets; }
  uint64_t Bytes() const { return m_bytes; }
  uint64_t SkippedRecords() const { return m_skipped; }

  // Creates (truncating) a pcap file, mode 0600, and writes its header with this reader's link type.
  bool OpenIntermediateOutput(const char* path);
  // Appends one record: the header's times (low 32 bits) and lengths, then `length` bytes of `data`.
  bool CopyToIntermediate(const pcap_pkthdr* header, const unsigned char* data, uint32_t length);

  static void SwapFileHeader(pcap_file_header& header);
  static void SwapRecordHeader(uint32_t record[4]);

 private:
  // Opens the wrapper and reads the file header (the info line of its kind when `announce`); the wrapper
  // becomes the libpcap one for pcapng and nanosecond files. Logs and answers false on failure.
  bool OpenWrapper(const char* path, bool announce);
  // The next 16-byte record header in host order; false at the end or on an error (logged).
  bool ReadRecordHeader(uint32_t record[4]);
  // Reads `length` bytes of the current record; false, logged, when the file ends or fails first.
  bool ReadPayload(void* buffer, size_t length);
  bool SkipBytes(uint32_t length);
  std::string WrapperError() const;

  std::string m_path;
  int m_linkType = DLT_EN10MB;
  bool m_swapped = false;
  bool m_libpcap = false;  // the wrapper is the libpcap one (pcapng or nanosecond stamps)
  uint32_t m_snapLength = kMaxRecordBytes;
  std::unique_ptr<CIOWrap> m_wrapper;
  int m_output = -1;
  uint64_t m_packets = 0;
  uint64_t m_bytes = 0;
  uint64_t m_skipped = 0;
};
