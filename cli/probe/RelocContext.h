#pragma once
// "relocate context": moves a stopped probe context's data tree and log directory to another volume and
// points the context's configuration at the new place. The progress line and the directory size serve the
// hub shell's relocation too.

#include <cstdint>
#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_RelocContext : public CHandlerBase {
 public:
  explicit Cmd_RelocContext(Cmd_State* s) : CHandlerBase(s, R"(\s*relocate\s+context\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// du's summary of the directory in bytes; -1 when it gives none (a directory that does not exist).
long DirectorySizeBytes(const std::string& directory);

// The progress line after `done` of `total` files, ending in a carriage return; a total of 0 is 100 %.
std::string RelocProgressLine(uint64_t done, uint64_t total);

// The leading text two paths share, compared from their second character, without the character where they
// part (the whole text for equal paths).
std::string SharedRoot(const std::string& a, const std::string& b);

// The text with every path that is `from` or lies below it (the text followed by "/", "<", a blank, a quote
// or the end) made to begin with `to` instead; `from` is taken literally.
std::string ReplacePathPrefix(const std::string& text, const std::string& from, const std::string& to);

}  // namespace veltor::cli::probe
