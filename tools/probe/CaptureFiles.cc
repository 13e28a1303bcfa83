/*
 * Reads packets from ring and pcap files into datagrams, and appends datagrams to new files of
 * either kind. Both readers give out one datagram per Next, which FreeDatagram releases. The ring
 * writer gathers packets in a memory chunk and hands it to the ring when the next packet does not
 * fit, so a refusal can surface many packets later, or at Close. The pcap writer passes packets
 * straight to the capture layer. Failures are sticky in both writers until the next open, and the
 * result of Close, with Problem for the wording, tells whether the file is whole.
 */
#include "tools/probe/CaptureFiles.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include <oneapi/tbb/scalable_allocator.h>
#include "engine/packetstore/RingConfig.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/ToolChecks.h"

namespace veltor::packetpipe {

// Mirrors the placement new over scalable_malloc in CPCAPReader::Next: the destructor runs by hand
// and the block goes back to the same allocator, where a plain delete would use the wrong one.
// Null is accepted.
void FreeDatagram(CXDatagram* datagram) {
  if (!datagram) return;
  datagram->~CXDatagram();
  scalable_free(datagram);
}

void SayOutputRefused(const std::string& path, const std::string& why) {
  std::cerr << "Unable to open output file " << path << std::endl;
  if (const std::string reason = OutputProblem(path, why); !reason.empty())
    std::cerr << "Reason : " << reason << std::endl;
}

// ---- ring files ----

CRCFReader::CRCFReader(const CRingKey& key)
    : m_key(key), m_window(CVeltTime(0, 0), CVeltTime(UINT32_MAX, 999999)) {
  m_guids.Rebuild({});
}

CRCFReader::~CRCFReader() { Close(); }

bool CRCFReader::Open(const std::string& path) {
  // The old ring is destroyed first; assignment alone would build the new one while the old was
  // still open.
  m_ring.reset();
  m_ring = std::make_unique<CRingRFile>(path, m_key, m_rules);
  // A ring that failed to open is kept, because OpenFailure takes its reason from it.
  return m_ring->IsOpen();
}

CXDatagram* CRCFReader::Next() { return m_ring ? m_ring->NextPacket(m_window, &m_guids) : nullptr; }

bool CRCFReader::Close() {
  m_ring.reset();
  return true;
}

uint64_t CRCFReader::TotalPackets() { return m_ring ? m_ring->TotalPackets() : 0; }
uint64_t CRCFReader::TotalBytes() { return m_ring ? m_ring->TotalBytes() : 0; }

std::string CRCFReader::OpenFailure() const { return m_ring ? m_ring->LoadFailure() : "not opened"; }

std::vector<std::string> CRCFReader::EndProblems() const {
  std::vector<std::string> lines;
  // Close drops the ring and its findings with it, so ask before closing.
  if (!m_ring) return lines;
  const CRingRFile& ring = *m_ring;
  if (ring.Unclosed())
    lines.push_back("Input " + ring.Path() +
                    " was never closed by the program that wrote it (killed, or still writing it): its tables account"
                    " for " + std::to_string(ring.TotalPackets()) + " packets; the " +
                    std::to_string(ring.UnaccountedBytes()) + " bytes written after them cannot be read");
  if (!ring.ReadFailure().empty())
    lines.push_back("Input " + ring.Path() + " cut short after " + std::to_string(ring.Returned()) +
                    " packets: " + ring.ReadFailure());
  return lines;
}

CRCFWriter::CRCFWriter(const CRingKey& key, uint64_t maxFileSize) : m_key(key), m_maxFileSize(maxFileSize) {}

CRCFWriter::~CRCFWriter() { Close(); }

uint64_t CRCFWriter::SizeFor(uint64_t recordBytes, uint64_t atLeast) {
  // A block is closed when the next chunk does not fit, so each block may leave up to one chunk of the
  // largest kind unused.
  const uint64_t usable = kRingMaxChunk - (kRingMaxRecord + kRingRecordHeader);
  // Rounds up by always adding one: 0 bytes give 1 block, and exactly 3 * usable give 4.
  const uint64_t blocks = std::min<uint64_t>(recordBytes / usable + 1, kRingBlockCount);
  // The block table is counted at its full kRingBlockCount entries, however few blocks the data
  // needs.
  const uint64_t needed = PageSize() + uint64_t{kRingBlockCount} * sizeof(RingBlockMeta) + blocks * kRingBlockBytes;
  return std::min<uint64_t>(std::max(needed, atLeast), uint64_t{kRingBlockCount} * kRingBlockBytes);
}

bool CRCFWriter::Open(const std::string& path) {
  // Never through an existing file: the ring writer makes its file anew.
  CDirectFile file;
  if (!file.Create(path)) {
    SayOutputRefused(path, CPrintErrno(errno).text());
    return false;
  }
  return Start(std::move(file), path);
}

bool CRCFWriter::OpenOn(int fd, const std::string& name) {
  CDirectFile file;
  // The duplicate has a lifetime of its own, so the caller's descriptor stays open when the writer
  // closes, and close-on-exec keeps it out of programs started meanwhile.
  if (!file.Adopt(fcntl(fd, F_DUPFD_CLOEXEC, 0), name)) {
    SayOutputRefused(name, CPrintErrno(errno).text());
    return false;
  }
  return Start(std::move(file), name);
}

bool CRCFWriter::Start(CDirectFile file, const std::string& name) {
  m_name = name;
  m_chunk = std::make_unique<CRingWriteChunk>();
  m_chunk->InitBytes(kChunkBytes);
  m_ring.reset();
  m_notWritten = 0;
  m_full = false;
  m_writeError = 0;
  CRingKdf kdf;
  kdf.salt.assign(16, '\0');
  kdf.iterations = kRingDefaultKdfIterations;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(kdf.salt.data()), 16) != 1) {
    SayOutputRefused(name, "no random bytes for its salt");
    return false;
  }
  // At least one block, even for a maximum size of 0.
  const uint64_t size = std::max<uint64_t>(m_maxFileSize, kRingBlockBytes);
  m_ring = std::make_unique<CRingWFileDMA>(std::move(file), name, size, 20000, 0x100000, kRingCipherAES,
                                           m_key.ForNewFile(kdf), kdf);
  if (!m_ring->HasFile()) {
    // The error is read before the reset below destroys the ring that holds it.
    const int error = m_ring->WriteError();
    SayOutputRefused(name, error ? CPrintErrno(error).text() : "its header cannot be written");
    m_ring.reset();
    return false;
  }
  return true;
}

// Hands the gathered chunk to the ring but does not empty it: the caller must reinitialise or drop
// it, or the same packets would be written or counted again. A refusal sets m_full, after which no
// further chunk is offered, and adds the whole chunk to m_notWritten.
bool CRCFWriter::Flush() {
  if (!m_chunk || m_chunk->Count() == 0) return true;
  if (!m_full && m_ring && m_ring->WriteChunk(*m_chunk)) return true;
  m_full = true;
  m_notWritten += m_chunk->Count();
  return false;
}

// True means the packet is in the chunk, not yet in the file. If a flush then refuses a chunk of
// 100 packets, m_notWritten grows by 101: those and the packet that prompted it.
bool CRCFWriter::Write(CXDatagram* datagram) {
  if (!m_ring) return false;
  if (m_full) {
    ++m_notWritten;
    return false;
  }
  if (m_chunk->AddDatagram(*datagram)) return true;
  const bool flushed = Flush();
  // A packet larger than a chunk gets a chunk of its own size, as the store's writer does.
  m_chunk->InitBytes(std::max<uint64_t>(kChunkBytes, CRingWriteChunk::RecordBytes(*datagram)));
  if (!flushed) {
    ++m_notWritten;
    return false;
  }
  // Only this packet is lost here; m_full stays unset, so later ones are still taken.
  if (!m_chunk->AddDatagram(*datagram)) {
    ++m_notWritten;
    return false;
  }
  return true;
}

// The order matters: the last partial chunk goes out before Finish, and the error is copied after
// Finish but before the ring goes. A second call, such as the destructor's, returns the same
// result.
bool CRCFWriter::Close() {
  if (!m_ring) return m_notWritten == 0 && m_writeError == 0;
  Flush();
  m_chunk.reset();
  m_ring->Finish();
  m_writeError = m_ring->WriteError();
  m_ring.reset();
  return m_notWritten == 0 && m_writeError == 0;
}

std::string CRCFWriter::Problem() const {
  // Tested before the count, since a failed write also leaves packets uncounted for and would
  // otherwise be reported as a full output file.
  if (const int error = WriteError(); error != 0) return "cannot write " + m_name + ": " + CPrintErrno(error).text();
  if (m_notWritten > 0)
    return std::to_string(m_notWritten) + " packets could not be written: the output file " + m_name + " is full";
  return "";
}

// ---- pcap files ----

CPCAPReader::CPCAPReader() { m_guids.Rebuild({}); }

CPCAPReader::~CPCAPReader() { Close(); }

bool CPCAPReader::Open(const std::string& path) {
  const long size = MiscUtils::FileSize(path);
  // A negative size would turn into a huge unsigned total, so it becomes 0.
  m_size = size > 0 ? static_cast<uint64_t>(size) : 0;
  m_path = path;
  m_open = m_file.Open(path.c_str());
  return m_open;
}

CXDatagram* CPCAPReader::Next() {
  if (!m_open) return nullptr;
  pcap_pkthdr* header = nullptr;
  unsigned char* data = nullptr;
  // End of data and a read error both give null; EndProblems tells them apart.
  if (!m_file.ReadPacket(&header, &data)) return nullptr;
  void* block = scalable_malloc(CXDatagram::kBlockSize);
  return new (block) CXDatagram(m_file.PacketLinkType(), 0, 0, *header, data, &m_guids);
}

std::vector<std::string> CPCAPReader::EndProblems() const { return CaptureEndProblems(m_file, m_path); }

bool CPCAPReader::Close() {
  if (m_open) m_file.Close();
  m_open = false;
  return true;
}

CPCAPWriter::CPCAPWriter(int linkType) : m_file(linkType) {}

CPCAPWriter::~CPCAPWriter() { Close(); }

bool CPCAPWriter::Open(const std::string& path) {
  m_name = path;
  m_failed = false;
  if (m_file.OpenIntermediateOutput(path.c_str())) return true;
  // The capture layer's reason goes to a log the tools may not keep: the user is told here.
  SayOutputRefused(path, m_file.OutputFailureText());
  return false;
}

// For descriptor 7 the capture layer opens /proc/self/fd/7, so `fd` must be open during this call;
// messages use `name` instead of that link.
bool CPCAPWriter::OpenOn(int fd, const std::string& name) {
  m_name = name;
  m_failed = false;
  // Through the process's own link to the descriptor: the capture layer opens outputs by path.
  if (m_file.OpenIntermediateOutput(("/proc/self/fd/" + std::to_string(fd)).c_str())) return true;
  SayOutputRefused(name, m_file.OutputFailureText());
  return false;
}

bool CPCAPWriter::Write(CXDatagram* d) {
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(d->m_seconds);
  h.ts.tv_usec = static_cast<suseconds_t>(d->m_microseconds);
  // Both lengths are kept: 96 bytes captured of a 1500-byte frame stay caplen 96, len 1500.
  h.caplen = d->m_captureLength;
  h.len = d->m_wireLength;
  if (m_failed) return false;
  if (!m_file.CopyToIntermediate(&h, d->m_packet, d->m_captureLength)) m_failed = true;
  return !m_failed;
}

bool CPCAPWriter::Close() {
  if (!m_file.CloseIntermediateOutput()) m_failed = true;
  return !m_failed && m_file.OutputFailureText().empty();
}

std::string CPCAPWriter::Problem() const {
  const std::string& why = m_file.OutputFailureText();
  return why.empty() ? "" : "cannot write " + m_name + ": " + why;
}

// ---- shared helpers ----

std::vector<std::string> CaptureEndProblems(const CImpex_Libpcap& reader, const std::string& path) {
  std::vector<std::string> lines;
  const std::string after = " cut short after " + std::to_string(reader.Packets()) + " packets: ";
  // One line at most for an early end, a read error taking precedence; cut records are reported
  // independently below.
  if (reader.Failed())
    lines.push_back("Input " + path + after + reader.FailureText());
  else if (reader.CutShort())
    lines.push_back("Input " + path + after + reader.CutShortText());
  if (reader.CutRecords() > 0)
    lines.push_back("Input " + path + ": " + std::to_string(reader.CutRecords()) +
                    " records longer than its snap length were cut to it");
  return lines;
}

CRingKey LoadRingKeyFromFile(const std::string& path) {
  // A FIFO would hold the read for ever.
  if (const std::string why = MiscUtils::RegularFileError(path); !why.empty()) {
    std::cerr << "Cant find passphrase in file " << path << " : " << why << std::endl;
    return {};
  }
  // Checked before reading, so a capture passed by mistake is not loaded: 9999 bytes pass, 10000
  // do not.
  if (MiscUtils::FileSize(path) >= 10000) {
    std::cerr << "Passphrase too big, have you swapped capfile? " << path << std::endl;
    return {};
  }
  std::string phrase;
  if (!ReadPassphrase(path, phrase)) {
    std::cerr << "Cant find passphrase in file " << path << std::endl;
    return {};
  }
  return CRingKey(phrase);
}

// One mark per full 5 percent: 47 gives 9 bars and 11 dashes. The closing carriage return lets the
// next call overwrite the line.
std::string ProgressBarText(int p) {
  std::string line = "Progress       : ";
  if (p > 4) line.append(static_cast<size_t>(p / 5), '|');
  // Above 100 the count could go negative and become an enormous size_t; the test prevents that.
  if (p < 100) line.append(static_cast<size_t>(20 - p / 5), '-');
  line += "  " + std::to_string(p) + "%\r";
  return line;
}

void PrintProgressBar(int percent) {
  fputs(ProgressBarText(percent).c_str(), stdout);
  // The text has no newline, so a line-buffered terminal would not show it without the flush.
  fflush(stdout);
}

}  // namespace veltor::packetpipe
