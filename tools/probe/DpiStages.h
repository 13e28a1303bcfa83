#pragma once
// The two stages the DPI tool adds near the end of a replay pipeline: the qualifier stage marks each
// datagram selected or skipped by the constraint string (after parsing and metering gave it its keys), and
// the output stage writes the selected ones as pcap records and asks the pipeline head to stop once the
// byte limit is exceeded.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/metering/KeyConstraints.h"
#include "engine/packetstore/RingDispose.h"
#include "engine/pipeline/GenericStages.h"

namespace veltor::packetpipe {

// Datagram flags of the DPI stages.
namespace dpiflag {
constexpr uint32_t kSkip = 0x1;
constexpr uint32_t kMatched = 0x80;
constexpr uint32_t kSelected = 0x400000;
constexpr uint32_t kNotSelected = 0x3000;  // 0x1000 and 0x2000, set on every datagram left unselected
}  // namespace dpiflag

// Marks datagrams with a clone of the caller's constraints; read only while matching, so the stage's
// workers share it without a lock.
class CQFilterDPI final : public CQFilter {
 public:
  explicit CQFilterDPI(const IConstraintsBase& constraints) : m_evaluator(constraints.Clone()) {}
  uint32_t Mark(CXDatagram& datagram) const override { return MarkDatagram(datagram); }
  uint32_t MarkDatagram(CXDatagram& datagram) const;

 private:
  std::unique_ptr<IConstraintsBase> m_evaluator;
};

class CFilterQFILT final : public CPacketFilter {
 public:
  explicit CFilterQFILT(const CQFilter* filter) : CPacketFilter(parallel), m_filter(filter) {}
  const char* name() const override { return "QFILT"; }
  CPipeContext* Process(CPipeContext& slab) override;

 private:
  const CQFilter* m_filter;
};

class CFilterDPIOutput final : public CPacketFilter {
 public:
  // Opens the output (MiscUtils::OpenOutputFile: a FIFO, device or directory is refused without waiting;
  // logged at ERROR when it cannot be opened; every write then fails and stops the pipeline). A name ending
  // in ".pcap" (and longer than that) gets the pcap file header. `maxBytes` -1: no limit. `shownAs`, when
  // given, is the file as messages call it and as the header rule reads it (`path` may be a
  // "/proc/self/fd/<n>" of a MiscUtils::PartialOutput).
  CFilterDPIOutput(const std::string& path, int64_t maxBytes, const std::string& shownAs = "");
  // Finish, unless it ran already.
  ~CFilterDPIOutput() override;
  const char* name() const override { return "DPIOUT"; }
  CPipeContext* Process(CPipeContext& slab) override;

  // One record (16-byte header of the low 32 bits of the times and the two lengths, then the bytes); false
  // when it failed or the limit is now exceeded (the record stays in the file).
  bool WriteRecord(int64_t seconds, int64_t microseconds, uint32_t captured, uint32_t wire, const unsigned char* bytes);
  // Writes the header again with `linkType` (the header the stage wrote; nothing is read back).
  bool UpdateLinkType(int fd, uint32_t linkType);
  // Sets the header's link type to the last packet's and closes the file; true when the file is whole: it
  // was opened, and every write and the close succeeded. Once only.
  bool Finish();
  // The output could not be opened or a write failed: the file lacks records; FailureText says why
  // ("cannot write /x/out.pcap: No space left on device").
  bool Failed() const { return !m_failure.empty(); }
  const std::string& FailureText() const { return m_failure; }

  int64_t BytesWritten() const { return m_bytes; }
  int64_t PacketsWritten() const { return m_packets; }

 private:
  void OpenOutput(const std::string& path);
  void LogWriteError(int err);

  std::string m_shown;
  int m_fd = -1;
  bool m_header = false;
  bool m_finished = false;
  int64_t m_maxBytes;
  int64_t m_bytes = 0;
  int64_t m_packets = 0;
  uint32_t m_linkType = 1;
  std::string m_failure;
};

}  // namespace veltor::packetpipe
