#pragma once
// The capture-file trace behind veltor_cft: the engine's front-end packet pipeline over one capture file,
// whose pipeline records end in a trace file instead of going to back-end engines.
//
// CFilterMsgTraceFileOutput takes every record of a slab's datagrams, writes it byte for byte (its own
// length field gives the count) to the trace file and frees it; no later stage sees them. The file has no
// header or separators: a reader walks it by the length at offset 2 of each record. Its page "MSGTRACE"
// counts datagrams, their captured and wire bytes, and the records and bytes written.
//
// CCftHarness builds the stages in the engine's front-end order around that stage and runs them on a
// worker group with //Tuning/InflightTokens workers.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/PipeTunables.h"

namespace veltor::packetpipe {

class CFilterMsgTraceFileOutput : public CPacketFilter {
 public:
  static constexpr const char* kPage = "MSGTRACE";
  static const FilterStatField kFields[];
  enum Field { kPackets, kBytesCap, kBytesWire, kMessages, kMessageBytes };

  // Creates or truncates the file (MiscUtils::OpenOutputFile: a FIFO, device or directory is refused without
  // waiting); whether that worked is Opened() (and the error Error()). `shownAs`: the file as messages call
  // it, when `path` is a descriptor's path.
  explicit CFilterMsgTraceFileOutput(const std::string& path, const std::string& shownAs = "");
  // Finish, unless it ran already.
  ~CFilterMsgTraceFileOutput() override;
  CFilterMsgTraceFileOutput(const CFilterMsgTraceFileOutput&) = delete;
  CFilterMsgTraceFileOutput& operator=(const CFilterMsgTraceFileOutput&) = delete;

  bool Opened() const { return m_out != nullptr; }
  const std::string& Error() const { return m_error; }
  // False once a write failed (a full disk): the records after it are lost.
  bool WritesFailed() const { return m_writeFailed; }
  // Closes the file; true when it was opened and every record and the close went out. Once only.
  bool Finish();
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

 private:
  FILE* m_out = nullptr;
  std::string m_shown;
  std::string m_error;
  bool m_writeFailed = false;
};

class CCftHarness : public CPipeTunables {
 public:
  // `traceShownAs`: the trace as messages call it, when `traceFile` is a descriptor's path.
  CCftHarness(const std::string& configFile, const std::string& captureFile, const std::string& traceFile,
              const std::string& traceShownAs = "");
  // Runs the capture through the pipeline into the trace file. Throws std::runtime_error when the trace file
  // cannot be created (before anything is read), when a record could not be written, when the capture could
  // not be read to its end or held no packet, and passes on what the stages throw while they are built (a
  // capture that cannot be imported, a missing setting).
  void Run();

  std::string m_captureFile;
  std::string m_traceFile;
  std::string m_traceShown;
};

}  // namespace veltor::packetpipe
