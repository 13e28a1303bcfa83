#pragma once
// The last stage of veltor_greptool's pipeline before the janitor: writes the finds that the stream search
// stage hung on each slab, one line per find, and empties the slab's list. A line is the flow's start
// second, its key and the find's context, escaped so that a line holds one find whatever the bytes were.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/pipeline/GenericStages.h"

namespace veltor::packetpipe {

// One output line, newline included: "<seconds> <key> <context>"; context bytes outside 0x20..0x7E become
// "\x" and two upper-case hexadecimal digits, every other byte (the backslash too) stays as it is.
std::string FormatSearchLine(uint32_t seconds, std::string_view key, std::string_view context);

class CFilterSearchOutput final : public CPacketFilter {
 public:
  // Creates (mode 0600) or truncates the output (MiscUtils::OpenOutputFile: a FIFO, device or directory is
  // refused without waiting); throws std::domain_error "Error opening output file <path>: <why>" when it cannot.
  explicit CFilterSearchOutput(const std::string& path);
  ~CFilterSearchOutput() override;
  CFilterSearchOutput(const CFilterSearchOutput&) = delete;
  CFilterSearchOutput& operator=(const CFilterSearchOutput&) = delete;

  const char* name() const override { return "SearchOutput"; }
  // Serial, in slab order: lines appear in the order the search stage found them. Each line is flushed
  // as it is written, so a reader of a run in progress sees whole lines.
  CPipeContext* Process(CPipeContext& slab) override;
  // A line could not be written (logged once): the run must not end as a success.
  bool Failed() const { return !m_failure.empty(); }
  // "cannot write <path>: No space left on device"; empty while every line went out.
  const std::string& FailureText() const { return m_failure; }
  // Closes the file; true when every line and the close succeeded. Once only; the destructor calls it.
  bool Finish();

 private:
  std::string m_path;
  std::FILE* m_file = nullptr;
  std::string m_line;
  std::string m_failure;
};

}  // namespace veltor::packetpipe
