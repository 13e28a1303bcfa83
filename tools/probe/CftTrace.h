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

  // Creates or truncates the file; whether that worked is Opened() (and the error Error()).
  explicit CFilterMsgTraceFileOutput(const std::string& path);
  ~CFilterMsgTraceFileOutput() override;
  CFilterMsgTraceFileOutput(const CFilterMsgTraceFileOutput&) = delete;
  CFilterMsgTraceFileOutput& operator=(const CFilterMsgTraceFileOutput&) = delete;

  bool Opened() const { return m_out != nullptr; }
  const std::string& Error() const { return m_error; }
  // False once a write failed (a full disk): the records after it are lost.
  bool WritesFailed() const { return m_writeFailed; }
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

 private:
  FILE* m_out = nullptr;
  std::string m_error;
  bool m_writeFailed = false;
};

class CCftHarness : public CPipeTunables {
 public:
  CCftHarness(const std::string& configFile, const std::string& captureFile, const std::string& traceFile);
  // Runs the capture through the pipeline into the trace file. Throws std::runtime_error when the trace file
  // cannot be created (before anything is read) or when a record could not be written, and passes on what
  // the stages throw while they are built (a capture that cannot be imported, a missing setting).
  void Run();

  std::string m_captureFile;
  std::string m_traceFile;
};

}  // namespace veltor::packetpipe
