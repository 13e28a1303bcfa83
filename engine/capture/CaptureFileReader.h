#pragma once
// The capture-file reader of the offline import: classic pcap files in either byte order, with micro- or
// nanosecond stamps, and pcapng files, plain or compressed (gzip, bzip2, told by the file's first bytes).
// Records are handed out as a libpcap packet header plus the captured bytes, both in blocks of the scalable
// allocator (scalable_malloc) that the caller owns and frees with scalable_free; a record longer than its snap
// length is cut to it, as tcpdump reads it. The same class writes a classic microsecond pcap file for the
// probe-side tools. Every failure is a false answer and one log line; nothing throws. A reader serves one file
// and one thread.

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/CaptureReaders.h"
#include "engine/capture/PcapNGReader.h"
#include "engine/pipeline/PacketArena.h"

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
  // record; false, logged and Failed(), otherwise.
  virtual bool Open(const char* path);
  // Releases the open file; safe to repeat.
  virtual void Close();
  // The next record: true with the header (this reader's, valid until the next call) and the bytes (the
  // caller's, from scalable_malloc) filled; false at the end of the file or on a read error (logged,
  // Failed()). A record longer than its snap length is cut to it and counted in CutRecords(); one longer
  // than any accepted link type allows is a read error and never read into memory.
  // A file that ends inside its last record (cut short, in any form: its bytes or a compressed stream in it
  // ending too soon) ends after its whole records, not as a failure: CutShort(), and one WARN line that names
  // the file and why. With `room`, the bytes go into it instead (the caller frees nothing; a record that fails
  // gives its room back).
  virtual bool ReadPacket(pcap_pkthdr** header, unsigned char** data,
                          veltor::packetpipe::CPacketArena* room = nullptr);
  // Right after Open: the first record's seconds in the low 32 bits, microseconds in the high 32 bits; all
  // ones when there is no record. The record is consumed: reopen the file to read packets.
  virtual uint64_t GetFirstPacketTime();

  // How many records a refused file holds, read past the checks that refused it (its link type, its first
  // record), as capinfos counts them; false when that cannot be told: the file is not one this reader can walk
  // (no capture file, a damaged header) or a record cannot be read. Logs nothing.
  static bool CountRecords(const char* path, uint64_t& records);

  // The file's link type (a pcapng file's first interface's).
  int GetLinkType() const { return m_linkType; }
  // The link type of the last record handed out: a pcapng file's interfaces may differ.
  int PacketLinkType() const { return m_packetLinkType; }
  // The longest record this file may hand out (a pcapng file's first interface's).
  uint32_t SnapLength() const { return m_snapLength; }
  // Whether the last record handed out carries a time of its own: a pcapng simple packet block does not, and
  // takes the time of the record before it.
  bool RecordDated() const { return m_dated; }
  // Records of a pcapng file passed over for a time outside 1970 to 2106 (its interface's offset or
  // resolution taking it there), which are never wrapped into the 32-bit seconds.
  uint64_t OutOfRangeStamps() const { return m_kind == Kind::kPcapNG ? m_ng.OutOfRange() : 0; }
  uint64_t Packets() const { return m_packets; }
  uint64_t Bytes() const { return m_bytes; }
  uint64_t CutRecords() const { return m_cut; }
  // True once the file was refused or could not be read to its end; FailureText() is the logged reason.
  bool Failed() const { return m_failed; }
  const std::string& FailureText() const { return m_failure; }
  // True once the file ended inside a record (its header or its bytes): read as the end, but the last record
  // is lost. CutShortText() says why: "the file ends inside a record", or the text of libpcap, the pcapng
  // reader or the decompressor ("truncated dump file; ...", "gzip data cut short").
  bool CutShort() const { return m_cutShort; }
  const std::string& CutShortText() const { return m_cutShortText; }
  // Whether a failure is logged (at ERROR) as well as kept in FailureText(); true by default. A caller that
  // says its readers' failures itself (the sort, which refuses such a file with a warning) turns it off.
  void SayFailures(bool say) { m_sayFailures = say; }

  // Creates (truncating) a pcap file, mode 0600, and writes its header with this reader's link type. A name
  // that holds a FIFO, device or directory is refused without waiting (MiscUtils::OpenOutputFile).
  bool OpenIntermediateOutput(const char* path);
  // Appends one record: the header's times (low 32 bits) and lengths, then `length` bytes of `data`. Records
  // are buffered (two system calls per record made big merges slow); the buffer reaches the file when full, at
  // CloseIntermediateOutput and in the destructor.
  bool CopyToIntermediate(const pcap_pkthdr* header, const unsigned char* data, uint32_t length);
  // Writes what is buffered and closes the output; false, logged, when a write or the close failed.
  bool CloseIntermediateOutput();
  // Why the output could not be made or written ("not a regular file", the system's text: "No space left on
  // device"); empty while it could. The first failure is kept.
  const std::string& OutputFailureText() const { return m_outputFailure; }

  static void SwapFileHeader(pcap_file_header& header);
  static void SwapRecordHeader(uint32_t record[4]);

 private:
  enum class Kind { kClassic, kLibpcap, kPcapNG };
  enum class Next { kRecord, kEnd, kError };

  // Opens the wrapper and reads the file header (the info line of its kind when `announce`); nanosecond files
  // are read through libpcap, pcapng files by the block reader. Logs and answers false on failure.
  bool OpenWrapper(const char* path, bool announce);
  bool AcceptLinkType(int linkType);
  // The next record header in host order, {seconds, microseconds, stored length, wire length}; a pcapng
  // record's bytes wait in m_ngPacket. The end and errors are logged here.
  Next NextRecord(uint32_t record[4]);
  // Reads `length` bytes of the current record; false, logged, when the file ends or fails first.
  bool ReadPayload(void* buffer, size_t length);
  bool SkipBytes(uint32_t length);
  std::string WrapperError() const;
  // Logs the error line and marks the file failed.
  bool Fail(const std::string& line);
  // The file ends inside a record, for `why`: the end of its records, not a failure.
  void EndInsideRecord(const std::string& why);
  // ReadPacket's false at the end of the records: the first time after a cut, the WARN line that says it.
  bool EndOfRecords();

  std::string m_path;
  int m_linkType = DLT_EN10MB;
  int m_packetLinkType = DLT_EN10MB;
  bool m_swapped = false;
  Kind m_kind = Kind::kClassic;
  uint32_t m_snapLength = kMaxRecordBytes;
  std::unique_ptr<CIOWrap> m_wrapper;
  veltor::packetpipe::CPcapNGReader m_ng;
  veltor::packetpipe::CPcapNGReader::Packet m_ngPacket;
  pcap_pkthdr m_header{};
  bool FlushOutput();

  static constexpr size_t kOutputBufferBytes = 1 << 18;
  int m_output = -1;
  std::unique_ptr<unsigned char[]> m_outBuffer;
  size_t m_outUsed = 0;
  uint64_t m_packets = 0;
  uint64_t m_bytes = 0;
  uint64_t m_cut = 0;
  bool m_failed = false;
  bool m_cutShort = false;
  bool m_cutShortSaid = false;
  std::string m_cutShortText;
  bool m_sayFailures = true;
  bool m_dated = true;
  bool m_countOnly = false;  // a walk of CountRecords: any link type, nothing logged
  std::string m_failure;
  std::string m_outputFailure;
  // Keeps the first output failure's reason; false.
  bool OutputFailed(const std::string& why);
};
