#pragma once
// The two ends of the capture converters: packets read from a pcap or ring file as engine datagrams, and
// datagrams appended to a pcap or ring file. A tool makes one reader and at most one writer, reads to the
// end, and destroys every datagram itself (destructor, then ScalableFree).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "engine/capture/CaptureFileReader.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/packetstore/RingWFileDMA.h"
#include "engine/packetstore/RingWriteChunk.h"
#include "tools/probe/RingRFile.h"

class CXDatagram;

namespace veltor::packetpipe {

class IPacketReader {
 public:
  virtual ~IPacketReader() = default;
  virtual bool Open(const std::string& path) = 0;
  // A new datagram, the caller's; null at the end of the data or on a read error.
  virtual CXDatagram* Next() = 0;
  virtual bool Close() = 0;
  // 0 when the format does not record it.
  virtual uint64_t TotalPackets() = 0;
  virtual uint64_t TotalBytes() = 0;
  // After the last Next: what kept the file from being read whole, a line each; none when it was.
  virtual std::vector<std::string> EndProblems() const { return {}; }
  // After a failed Open: why the file cannot be read, for the user.
  virtual std::string OpenFailure() const = 0;
};

class IPacketWriter {
 public:
  virtual ~IPacketWriter() = default;
  // Creates the file; false, with lines naming it and the reason on standard error, when it cannot.
  virtual bool Open(const std::string& path) = 0;
  // The same onto `fd`, a new empty file the caller made (a MiscUtils::PartialOutput's), which the writer
  // duplicates and never closes; `name` is the file as messages call it.
  virtual bool OpenOn(int fd, const std::string& name) = 0;
  // False once the output refused a packet (counted in NotWritten) or a write failed.
  virtual bool Write(CXDatagram* datagram) = 0;
  // Finishes the file; false when it is not whole: a packet could not be written, or a write failed.
  virtual bool Close() = 0;
  virtual uint64_t NotWritten() const { return 0; }
  // A write failed (a full disk, a file-size limit): nothing more reaches the file.
  virtual bool WriteFailed() const = 0;
  // Why the file is not whole, for the user ("cannot write X: No space left on device"); empty while it is.
  virtual std::string Problem() const = 0;
};

// "Unable to open output file <path>" and a "Reason : " line (its directory missing, else `why`), on
// standard error.
void SayOutputRefused(const std::string& path, const std::string& why);

// Ring files, every packet of every time.
class CRCFReader : public IPacketReader {
 public:
  explicit CRCFReader(const CRingKey& key);
  ~CRCFReader() override;
  bool Open(const std::string& path) override;
  CXDatagram* Next() override;
  bool Close() override;
  uint64_t TotalPackets() override;
  uint64_t TotalBytes() override;
  // A file never closed by its writer, and a read that ended before the tables' packets.
  std::vector<std::string> EndProblems() const override;
  std::string OpenFailure() const override;
  const CRingRFile* Ring() const { return m_ring.get(); }

 private:
  CRingKey m_key;
  BlockBitmapRuleList m_rules;
  CVeltTimeWindow m_window;
  CActiveGuidTable m_guids;
  std::unique_ptr<CRingRFile> m_ring;
};

class CPCAPReader : public IPacketReader {
 public:
  CPCAPReader();
  ~CPCAPReader() override;
  bool Open(const std::string& path) override;
  CXDatagram* Next() override;
  bool Close() override;
  uint64_t TotalPackets() override { return 0; }
  uint64_t TotalBytes() override { return m_size; }
  std::vector<std::string> EndProblems() const override;
  std::string OpenFailure() const override { return m_file.FailureText(); }

 private:
  CImpex_Libpcap m_file;
  std::string m_path;
  CActiveGuidTable m_guids;
  uint64_t m_size = 0;
  bool m_open = false;
};

// A new ring file (never an existing one) with a salt of its own and the store's default derivation count.
class CRCFWriter : public IPacketWriter {
 public:
  static constexpr uint32_t kChunkBytes = 100 * 2000;
  CRCFWriter(const CRingKey& key, uint64_t maxFileSize);
  ~CRCFWriter() override;
  bool Open(const std::string& path) override;
  bool OpenOn(int fd, const std::string& name) override;
  bool Write(CXDatagram* datagram) override;
  bool Close() override;
  uint64_t NotWritten() const override { return m_notWritten; }
  bool WriteFailed() const override { return WriteError() != 0; }
  std::string Problem() const override;

  // A file size whose blocks hold `recordBytes` of records in `records` records however chunks fall,
  // at least `atLeast`, at most the largest ring file.
  static uint64_t SizeFor(uint64_t recordBytes, uint64_t atLeast);

 private:
  bool Start(CDirectFile file, const std::string& name);
  bool Flush();
  int WriteError() const { return m_ring ? m_ring->WriteError() : m_writeError; }

  CRingKey m_key;
  uint64_t m_maxFileSize;
  std::string m_name;
  std::unique_ptr<CRingWriteChunk> m_chunk;
  std::unique_ptr<CRingWFileDMA> m_ring;
  uint64_t m_notWritten = 0;
  bool m_full = false;
  int m_writeError = 0;  // the closed writer's
};

class CPCAPWriter : public IPacketWriter {
 public:
  explicit CPCAPWriter(int linkType = 1);
  ~CPCAPWriter() override;
  bool Open(const std::string& path) override;
  bool OpenOn(int fd, const std::string& name) override;
  bool Write(CXDatagram* datagram) override;
  bool Close() override;
  bool WriteFailed() const override { return m_failed; }
  std::string Problem() const override;

 private:
  CImpex_Libpcap m_file;
  std::string m_name;
  bool m_failed = false;
};

// The pass phrase of a pass-phrase file, read as the packet store reads it; empty (with a message on
// standard error) for a file of 10,000 bytes or more, one that cannot be read, or one without a phrase.
CRingKey LoadRingKeyFromFile(const std::string& path);

// "Progress       : ", the bar of 20 marks, the percent, a carriage return; on standard output.
void PrintProgressBar(int percent);
std::string ProgressBarText(int percent);

// What cut the reading of the capture file `path` short, as lines for the user: the end inside a record or a
// read error (with the packets read before it), and records cut to the snap length. None when it was read whole.
std::vector<std::string> CaptureEndProblems(const CImpex_Libpcap& reader, const std::string& path);

// Destroys a datagram a reader made.
void FreeDatagram(CXDatagram* datagram);

}  // namespace veltor::packetpipe
