#pragma once
// The probe shell's commands on one probe node: the engine's state and counts (probe stats), the slices of a
// context's packet store (pcapslices), a search of it (grep) and the extraction of a capture (pcap).

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_PrbStats : public CHandlerBase {
 public:
  // Blanks may end the line: every piece of an inline list ends in one.
  explicit Cmd_PrbStats(Cmd_State* s) : CHandlerBase(s, R"(\s*probe\s*stats*\s*$)") {}
  bool execute(const char* line) override;
  // Whether the engine ran at the last answer; the importers poll it.
  bool running = false;
  // Whether the last request got no answer in time (running then keeps its value).
  bool timed_out = false;
};

class Cmd_PcapSlice : public CHandlerBase {
 public:
  explicit Cmd_PcapSlice(Cmd_State* s) : CHandlerBase(s, R"(\s*pcapslices\s.*$)") {}
  bool execute(const char* line) override;
};

class Cmd_NodeGrep : public CHandlerBase {
 public:
  explicit Cmd_NodeGrep(Cmd_State* s) : CHandlerBase(s, R"(\s*grep\s.*$)") {}
  bool execute(const char* line) override;
};

class Cmd_NodePcap : public CHandlerBase {
 public:
  explicit Cmd_NodePcap(Cmd_State* s) : CHandlerBase(s, R"(\s*pcap\s.*$)") {}
  bool execute(const char* line) override;
};

}  // namespace veltor::cli::probe
