/*
 * Reads capture files record by record in classic, nanosecond and pcapng form, and writes filtered
 * packets to a classic file. OpenWrapper recognises the format by its magic and sets m_kind, on
 * which NextRecord and ReadPacket branch; Open adds a check of the first record and then reopens
 * the file. Reading can stop in two ways that are kept apart: Fail records an error, while
 * EndInsideRecord marks a file that merely stops too early. CountRecords walks a file with the
 * same steps but quietly. The output side has its own descriptor, buffer and failure text, yet
 * shares m_packets and m_bytes with reading.
 */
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

using veltor::packetpipe::CPcapNGReader;

namespace {

constexpr const char* kTag = "[PCAPFILE] ";
// Why a file this reader reads byte by byte ended inside a record.
constexpr const char* kEndsInsideRecord = "the file ends inside a record";

bool AcceptedLinkType(int linkType) {
  return linkType == 0 || linkType == DLT_EN10MB || linkType == 12 || linkType == 101 || linkType == 113;
}

bool WriteAll(int fd, const void* data, size_t length) {
  return MiscUtils::WriteAll(fd, static_cast<const char*>(data), length);
}

// The fraction of a nanosecond file's first record as stored, read past libpcap, which hands it on in
// microseconds cut from a signed field (2^32 - 1 ns would read as 0 µs). False for a file without a record.
bool FirstNanoseconds(const char* path, uint32_t& fraction) {
  std::unique_ptr<CIOWrap> stream = NewStreamReader(path);
  pcap_file_header header;
  uint32_t record[4];
  if (!stream->Open(path, "rb") || !stream->Read(&header, sizeof header) || !stream->Read(record, sizeof record))
    return false;
  // The magic is compared as stored, so it also tells whether the record's fields need swapping.
  fraction = header.magic == kPcapNanoMagicSwapped ? bswap_32(record[1]) : record[1];
  return true;
}

}  // namespace

// Closing the output here still flushes buffered records, but a failure can then only be logged.
// Whoever needs the result calls CloseIntermediateOutput first.
CImpex_Libpcap::~CImpex_Libpcap() {
  Close();
  if (m_output >= 0) CloseIntermediateOutput();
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

// The stream's own text is preferred, as it can say more than an error number.
std::string CImpex_Libpcap::WrapperError() const {
  if (!m_wrapper) return "no file";
  if (!m_wrapper->LastErrorText().empty()) return m_wrapper->LastErrorText();
  return CPrintErrno(m_wrapper->LastError()).text();
}

// Keeps the first failure, so a later and vaguer one cannot hide the cause. Returning false lets
// callers end with `return Fail(...)`.
bool CImpex_Libpcap::Fail(const std::string& line) {
  if (!m_countOnly && m_sayFailures) VELTLOG(ERROR) << kTag << line;
  if (!m_failed) m_failure = line;
  m_failed = true;
  return false;
}

// Counting accepts any link type: a file refused for its link type still has records to count.
bool CImpex_Libpcap::AcceptLinkType(int linkType) {
  if (m_countOnly || AcceptedLinkType(linkType)) return true;
  return Fail("Unsupported link type found " + std::to_string(linkType) + " (must be ip,ethernet,linuxsll)");
}

// Leaves the stream just past the file header, at the first record, with the state of the format
// set anew. On failure no stream stays open.
bool CImpex_Libpcap::OpenWrapper(const char* path, bool announce) {
  Close();
  m_path = path;
  m_swapped = false;
  m_kind = Kind::kClassic;
  m_dated = true;
  m_wrapper = NewStreamReader(path);
  // Cleared so that an errno left by earlier work is not reported when the stream gives no error
  // of its own.
  errno = 0;
  if (!m_wrapper->Open(path, "rb")) {
    const std::string error = m_wrapper->LastError() == 0 && m_wrapper->LastErrorText().empty()
                                  ? CPrintErrno(errno).text()
                                  : WrapperError();
    Close();
    return Fail(std::string("Cant Open dump file ") + path + " error = " + error);
  }
  pcap_file_header header;
  if (!m_wrapper->Read(&header, sizeof header)) {
    // The text is copied before Close() destroys the stream that holds it.
    const std::string error = m_wrapper->LastErrorText();
    Close();
    return Fail(std::string("Cant read pcap header ") + path + (error.empty() ? "" : " error = " + error));
  }
  switch (header.magic) {
    case kPcapMagic:
      if (announce) VELTLOG(INFO) << kTag << "Playing Little Endian (Most common type)  TCP Dump file";
      break;
    case kPcapMagicSwapped:
      if (announce) VELTLOG(INFO) << kTag << "Playing Big Endian TCP Dump file";
      // NextRecord uses this flag to swap each record header; packet bytes are left as they are.
      m_swapped = true;
      SwapFileHeader(header);
      break;
    case kPcapNGMagic: {
      if (announce) VELTLOG(INFO) << kTag << "Found a PCAP NG file - Switching IOWrap to PCAPNG";
      // The bytes already read as a file header are the start of the first pcapng block, so they
      // are passed along instead of rewinding the stream. m_wrapper remains the stream's owner.
      if (!m_ng.Open(m_wrapper.get(), std::string(reinterpret_cast<const char*>(&header), sizeof header),
                     kMaxRecordBytes)) {
        Close();
        return Fail(std::string("Cant Open dump PCAP NG file ") + path + " error = " + m_ng.Error());
      }
      header.linktype = static_cast<bpf_u_int32>(m_ng.FirstLinkType());
      header.snaplen = m_ng.FirstSnapLength();
      m_kind = Kind::kPcapNG;
      break;
    }
    case kPcapNanoMagic:
    case kPcapNanoMagicSwapped: {
      // libpcap reads these and hands out microsecond records in host order.
      auto pcap = std::make_unique<CIOWrap_PcapNG>();
      if (!pcap->Open(std::move(m_wrapper), std::string(reinterpret_cast<const char*>(&header), sizeof header))) {
        const std::string error = pcap->LastErrorText();
        Close();
        return Fail(std::string("Cant Open dump file ") + path + " error = " + error);
      }
      header.linktype = static_cast<bpf_u_int32>(pcap->LinkType());
      header.snaplen = static_cast<bpf_u_int32>(pcap->SnapLength());
      // The libpcap stream takes the raw one's place, so NextRecord can read it like a classic
      // file. m_swapped stays false, as the fields arrive in host order.
      m_wrapper = std::move(pcap);
      m_kind = Kind::kLibpcap;
      break;
    }
    default: {
      char text[96];
      snprintf(text, sizeof text, "Unrecognized PCAP file format, bad magic number 0x%x : ", header.magic);
      Close();
      return Fail(text + std::string(path));
    }
  }
  m_linkType = m_packetLinkType = static_cast<int>(header.linktype);
  if (!AcceptLinkType(m_linkType)) {
    Close();
    return false;
  }
  // A snap length of 0 or one above the limit gives no usable bound, so the limit itself is used.
  // ReadPacket cuts classic and nanosecond records to this length.
  m_snapLength = header.snaplen == 0 || header.snaplen > kMaxRecordBytes ? kMaxRecordBytes : header.snaplen;
  return true;
}

// Only the first record is examined; damage further on shows up during reading. A file without
// records opens with success and then yields nothing, and so does one that ends inside its first
// record.
bool CImpex_Libpcap::Open(const char* path) {
  m_failed = false;
  m_cutShort = m_cutShortSaid = false;
  m_cutShortText.clear();
  m_failure.clear();
  if (!OpenWrapper(path, true)) return false;
  uint32_t record[4];
  switch (NextRecord(record)) {
    case Next::kError:
      Close();
      return false;
    case Next::kEnd:
      break;
    case Next::kRecord: {
      const uint32_t caplen = record[2], wirelen = record[3];
      // The seconds are unsigned: every value is a time (up to 2106). A fraction of a whole second or more is
      // damage, in micro- and nanosecond files alike.
      uint32_t nanoseconds = 0;
      // In a microsecond file 999999 passes and 1000000 is refused; in a nanosecond file the
      // stored 1500000000 is refused.
      const bool fractionTooLong = m_kind == Kind::kLibpcap
                                       ? FirstNanoseconds(path, nanoseconds) && nanoseconds >= 1000000000
                                       : record[1] >= 1000000;
      const char* fault = nullptr;
      // More bytes captured than were on the wire is impossible: 1514 captured of 60 gives Code 1.
      // The tests run in order, so a record with several faults reports the first.
      if (wirelen < caplen) {
        fault = "Corrupted PCAP file (Code 1)";
      } else if (fractionTooLong) {
        fault = "Corrupted PCAP file (Code 2)";
      } else if (caplen > kMaxRecordBytes) {
        // A longer record is cut to the snap length; only one beyond any accepted link type's bound is damage.
        fault = "Corrupted PCAP file (Code 3)";
      }
      if (fault != nullptr) {
        Close();
        return Fail(std::string(fault) + " " + path);
      }
      break;
    }
  }
  // Back to the first record. The file is opened again rather than rewound: the compressed kinds and
  // libpcap cannot seek. A cut the check met is met again by the reads.
  m_cutShort = false;
  m_cutShortText.clear();
  if (!OpenWrapper(path, false)) {
    // OpenWrapper has already set the failure, so FailureText() keeps the underlying reason and
    // this line can only add to the log.
    return Fail(std::string("Cannot set position at 1st packet past file header ") + path);
  }
  return true;
}

// May be called again without harm, and leaves the failure text and counters for the owner to read
// afterwards.
void CImpex_Libpcap::Close() {
  if (m_wrapper) m_wrapper->Close();
  m_wrapper.reset();
}

// Fills `record` with seconds, microseconds, stored length and wire length, in host order. For a
// classic or nanosecond file the payload is still in the stream, so the caller must consume it
// before asking for the next classic record. Ends and errors are told apart here, which is why a
// truncated file returns kEnd with m_cutShort set.
CImpex_Libpcap::Next CImpex_Libpcap::NextRecord(uint32_t record[4]) {
  if (m_kind == Kind::kPcapNG) {
    switch (m_ng.Next(m_ngPacket)) {
      case CPcapNGReader::Result::kPacket:
        m_dated = m_ngPacket.dated;
        record[0] = static_cast<uint32_t>(m_ngPacket.seconds);
        record[1] = static_cast<uint32_t>(m_ngPacket.microseconds);
        record[2] = m_ngPacket.storedLength;
        record[3] = m_ngPacket.wireLength;
        return Next::kRecord;
      case CPcapNGReader::Result::kEnd:
        break;
      case CPcapNGReader::Result::kError:
        if (!m_ng.CutShort()) {
          Fail("Error reading pcap header " + m_path + " error = " + m_ng.Error());
          return Next::kError;
        }
        EndInsideRecord(m_ng.Error());
        break;
    }
  } else {
    m_wrapper->Next();
    if (m_wrapper->Read(record, 4 * sizeof(uint32_t))) {
      if (m_swapped) SwapRecordHeader(record);
      return Next::kRecord;
    }
    if (m_wrapper->Eof()) {
      // Running out exactly between records is the regular end. If, say, 7 of the 16 header bytes
      // were there, the file stopped inside a record.
      if (m_wrapper->ShortRead() > 0) EndInsideRecord(kEndsInsideRecord);
    } else if (m_wrapper->CutShort()) {
      // libpcap's file (a nanosecond one) or a compressed stream that ends inside a record.
      EndInsideRecord(WrapperError());
    } else {
      Fail("Error reading pcap header " + m_path + " error = " + WrapperError());
      return Next::kError;
    }
  }
  // A counting walk stays silent, so the summary and warnings below belong to real reads.
  if (m_countOnly) return Next::kEnd;
  VELTLOG(INFO) << kTag << "Reached EOF for this IOW " << m_path << " pkts=" << m_packets << ",bytes=" << m_bytes;
  if (m_cut > 0) {
    VELTLOG(WARN) << kTag << m_cut << " records longer than their snap length were cut to it in " << m_path;
  }
  if (OutOfRangeStamps() > 0) {
    char first[64];
    snprintf(first, sizeof first, "%.0Lf", m_ng.FirstOutOfRange());
    VELTLOG(WARN) << kTag << OutOfRangeStamps() << " records stamped outside 1970-2106 were dropped in " << m_path
                  << " (the first at " << first << " s)";
  }
  return Next::kEnd;
}

// Only notes the cut; EndOfRecords gives the warning. The checks in Open and GetFirstPacketTime
// can therefore meet a cut without announcing it.
void CImpex_Libpcap::EndInsideRecord(const std::string& why) {
  m_cutShort = true;
  m_cutShortText = why;
  if (!m_countOnly) VELTLOG(DEBUG) << kTag << "Offline : Finished with current pcap file";
}

// Warns once per Open, even if ReadPacket is called again after the end. The constant false is
// ReadPacket's own result.
bool CImpex_Libpcap::EndOfRecords() {
  if (m_cutShort && !m_cutShortSaid && !m_countOnly) {
    m_cutShortSaid = true;
    VELTLOG(WARN) << kTag << "Offline : " << m_path << " is cut short after " << m_packets << " whole records ("
                  << m_cutShortText << "); the record it ends in is dropped";
  }
  return false;
}

// A length of 0 does not touch the stream, so an empty record at the very end of a file counts as
// whole. On false, m_cutShort tells a truncated file from a read error, which goes through Fail.
bool CImpex_Libpcap::ReadPayload(void* buffer, size_t length) {
  if (length == 0 || m_wrapper->Read(buffer, length)) return true;
  if (m_wrapper->Eof() || m_wrapper->CutShort()) {
    EndInsideRecord(m_wrapper->Eof() ? std::string(kEndsInsideRecord) : WrapperError());
    return false;
  }
  return Fail("Error reading pcap payload  " + m_path + " error = " + WrapperError());
}

// Skips by reading, since the streams cannot seek. 40000 bytes go in steps of 16384, 16384 and
// 7232.
bool CImpex_Libpcap::SkipBytes(uint32_t length) {
  std::array<unsigned char, 16384> scratch;
  while (length > 0) {
    const uint32_t n = length < scratch.size() ? length : static_cast<uint32_t>(scratch.size());
    if (!ReadPayload(scratch.data(), n)) return false;
    length -= n;
  }
  return true;
}

// The length is settled and bounded before any memory is taken, and the counters move only once
// the record is complete. A false result may mean the end, a cut or a failure.
bool CImpex_Libpcap::ReadPacket(pcap_pkthdr** header, unsigned char** data, veltor::packetpipe::CPacketArena* room) {
  *header = nullptr;
  *data = nullptr;
  if (!m_wrapper) return false;
  uint32_t record[4];
  if (NextRecord(record) != Next::kRecord) return EndOfRecords();
  const uint32_t stored = record[2];
  uint32_t caplen = stored;
  if (m_kind == Kind::kPcapNG) {
    caplen = m_ngPacket.captureLength;
    // Interfaces of a pcapng file can differ in link type, so the check is repeated whenever the
    // type changes from the previous packet's.
    if (m_ngPacket.linkType != m_packetLinkType) {
      if (!AcceptLinkType(m_ngPacket.linkType)) return false;
      m_packetLinkType = m_ngPacket.linkType;
    }
  } else if (stored > m_snapLength) {
    // The length comes from the file alone: never allocate beyond what a link type allows.
    if (stored > kMaxRecordBytes) {
      return Fail("Error reading pcap payload  " + m_path + " error = invalid packet capture length " +
                  std::to_string(stored) + ", bigger than maximum of " + std::to_string(kMaxRecordBytes));
    }
    caplen = m_snapLength;
  }
  if (caplen < stored) {
    // Each cut is counted but only the first is logged here; NextRecord gives the total at the end
    // of the file.
    ++m_cut;
    if (m_cut == 1) {
      VELTLOG(WARN) << kTag << "Cutting a record of " << stored << " captured bytes to the snap length " << caplen
                    << " in " << m_path;
    }
  }
  // At least one byte is requested, so that a null pointer means lack of memory and not an empty
  // packet.
  auto* bytes = room != nullptr ? room->Take(caplen) : static_cast<unsigned char*>(scalable_malloc(caplen > 0 ? caplen : 1));
  pcap_pkthdr* packet = &m_header;
  bool read = bytes != nullptr;
  if (!read) {
    Fail("Out of memory reading " + m_path);
  } else if (m_kind == Kind::kPcapNG) {
    memcpy(bytes, m_ngPacket.data, caplen);
  } else {
    // The cut part has to be read too, or the next record header would be taken from the middle of
    // this payload. With a snap length of 96 and 150 bytes stored, 96 are kept and 54 skipped.
    read = ReadPayload(bytes, caplen) && SkipBytes(stored - caplen);
  }
  if (!read) {
    if (room == nullptr) {
      scalable_free(bytes);
    } else if (bytes != nullptr) {
      // Returns the space just taken, so a record that failed halfway uses up nothing in the
      // arena.
      room->GiveBackLast();
    }
    return EndOfRecords();
  }
  // Unsigned seconds, widened: a stamp from 2038 on stays after the ones before it.
  packet->ts.tv_sec = static_cast<time_t>(record[0]);
  packet->ts.tv_usec = static_cast<int32_t>(record[1]);
  packet->caplen = caplen;
  // The wire length stays as the file gave it, even when the bytes were cut.
  packet->len = record[3];
  ++m_packets;
  m_bytes += caplen;
  *header = packet;
  *data = bytes;
  return true;
}

// Uses a reader of its own, so it disturbs no read in progress. `records` is 0 whenever the result
// is false, because a partial count is never stored.
bool CImpex_Libpcap::CountRecords(const char* path, uint64_t& records) {
  records = 0;
  CImpex_Libpcap walker;
  walker.m_countOnly = true;
  if (!walker.OpenWrapper(path, false)) return false;
  for (;;) {
    uint32_t record[4];
    switch (walker.NextRecord(record)) {
      case Next::kError:
        return false;
      case Next::kEnd:
        // A pcapng time outside 1970-2106 is passed over by the reader, but it is a record of the file.
        records = walker.m_packets + walker.OutOfRangeStamps();
        return true;
      case Next::kRecord:
        break;
    }
    // A pcapng record's bytes came with its block and a nanosecond one's with libpcap's record; a record longer
    // than any link type allows is not read.
    if (walker.m_kind == Kind::kClassic && (record[2] > kMaxRecordBytes || !walker.SkipBytes(record[2]))) {
      // SkipBytes also fails on a read error, which leaves m_cutShort unset and makes the count
      // unknown. An overlong record is not skipped at all, as the length test comes first.
      if (!walker.m_cutShort || record[2] > kMaxRecordBytes) return false;
      // A last record cut short ends the file, as it ends the import of one.
      records = walker.m_packets;
      return true;
    }
    ++walker.m_packets;
  }
}

// Call it directly after Open: it takes the next record, whichever that is, and in a classic file
// leaves the stream before that record's payload, so ReadPacket must not follow. The all-ones
// value means no record; Open's bound on the fraction keeps a real time from matching it.
uint64_t CImpex_Libpcap::GetFirstPacketTime() {
  uint32_t record[4];
  if (!m_wrapper) return ~uint64_t{0};
  if (NextRecord(record) != Next::kRecord) return ~uint64_t{0};
  return uint64_t{record[0]} | (uint64_t{record[1]} << 32);
}

// The first reason stays until another output is opened, and makes CloseIntermediateOutput return
// false.
bool CImpex_Libpcap::OutputFailed(const std::string& why) {
  if (m_outputFailure.empty()) m_outputFailure = why;
  return false;
}

bool CImpex_Libpcap::OpenIntermediateOutput(const char* path) {
  m_outputFailure.clear();
  std::string why;
  const int fd = MiscUtils::OpenOutputFile(path, true, 0600, why);
  if (fd < 0) {
    // Saved at once, as logging may change errno.
    const int e = errno;
    VELTLOG(ERROR) << kTag << "Cannot open filtered intermediate output  file : " << path << " Error no = " << e
                   << " (" << why << ")";
    return OutputFailed(why);
  }
  pcap_file_header header{};
  header.magic = kPcapMagic;
  header.version_major = PCAP_VERSION_MAJOR;
  header.version_minor = PCAP_VERSION_MINOR;
  header.snaplen = kWrittenSnapLength;
  // The link type comes from the input opened last, so the input has to be opened before the
  // output.
  header.linktype = static_cast<bpf_u_int32>(m_linkType);
  if (!WriteAll(fd, &header, sizeof header)) {
    const int e = errno;
    VELTLOG(ERROR) << kTag << "Cant write pcap file header " << path << ": " << CPrintErrno(e).text();
    close(fd);
    return OutputFailed(CPrintErrno(e).text());
  }
  // The earlier output is closed only when the new one is ready, and before m_output changes, so
  // its buffered records reach their own file.
  if (m_output >= 0) CloseIntermediateOutput();
  m_output = fd;
  return true;
}

// `length` must equal header->caplen: the record header states caplen, and a reader of the file
// steps by it to the next record.
bool CImpex_Libpcap::CopyToIntermediate(const pcap_pkthdr* header, const unsigned char* data, uint32_t length) {
  const uint32_t record[4] = {static_cast<uint32_t>(header->ts.tv_sec), static_cast<uint32_t>(header->ts.tv_usec),
                              header->caplen, header->len};
  const size_t need = sizeof record + length;
  bool ok = m_output >= 0;
  if (ok && !m_outBuffer) m_outBuffer = std::make_unique<unsigned char[]>(kOutputBufferBytes);
  if (ok && m_outUsed + need > kOutputBufferBytes) ok = FlushOutput();
  // A record larger than the whole buffer is written directly. The flush above has emptied the
  // buffer by then, so the order of records holds.
  if (ok && need > kOutputBufferBytes) {
    ok = WriteAll(m_output, record, sizeof record) && WriteAll(m_output, data, length);
  } else if (ok) {
    memcpy(m_outBuffer.get() + m_outUsed, record, sizeof record);
    memcpy(m_outBuffer.get() + m_outUsed + sizeof record, data, length);
    m_outUsed += need;
  }
  if (!ok) {
    const int e = m_output < 0 ? EBADF : errno;
    VELTLOG(ERROR) << kTag << "Write Error to intermediate file : " << " Error = " << e
                   << " S = " << CPrintErrno(e).text();
    return OutputFailed(CPrintErrno(e).text());
  }
  ++m_packets;
  m_bytes += header->caplen;
  return true;
}

bool CImpex_Libpcap::FlushOutput() {
  if (m_outUsed == 0) return true;
  const bool ok = WriteAll(m_output, m_outBuffer.get(), m_outUsed);
  // Reset even after a failed write, so the same bytes are not sent a second time by a later flush
  // or close.
  m_outUsed = 0;
  return ok;
}

bool CImpex_Libpcap::CloseIntermediateOutput() {
  if (m_output < 0) return true;
  bool ok = FlushOutput();
  int e = ok ? 0 : errno;
  // close runs even when the flush failed, so the descriptor is released; the flush's error is the
  // one reported then.
  if (close(m_output) != 0 && ok) {
    ok = false;
    e = errno;
  }
  m_output = -1;
  if (!ok) {
    VELTLOG(ERROR) << kTag << "Write Error to intermediate file : " << " Error = " << e
                   << " S = " << CPrintErrno(e).text();
    OutputFailed(CPrintErrno(e).text());
  }
  // A record that failed earlier leaves the file incomplete however the close went.
  return ok && m_outputFailure.empty();
}
