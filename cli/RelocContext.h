#pragma once
// "relocate context" of both shells: moves a context's data tree and log directory to another volume and
// points the context's configuration at the new place. Each shell's Cmd_RelocContext is this command with
// the texts and the final step of its node kind.

#include <cstdint>
#include <ostream>
#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli {

// What the probe's and the hub's relocation differ in.
struct RelocNodeKind {
  const char* node;        // "probe" or "hub": the usage word and the node check's word
  const char* tree;        // "veltor-probe": the etc/, lib/ and log/ subtree of the node's files
  const char* configName;  // the context configuration file's name
  const char* bulk;        // the data subdirectory moved with the progress line
  const char* title;       // the title line of the location block
  const char* warning;     // the red line before the confirmation block
  const char* workload;    // printed while the bulk directory's files are counted
  const char* configLine;  // printed before the configuration directory moves
  const char* moveError;   // the error text of a failed data move
  const char* done;        // the end of the data move's line
  // A missing data directory is no error (size 0, nothing of it moved), and the hub's spacing and dots.
  bool dataDirMayBeMissing;
};

class CRelocContext : public CHandlerBase {
 public:
  bool execute(const char* line) final;

 protected:
  CRelocContext(Cmd_State* s, const RelocNodeKind& kind)
      : CHandlerBase(s, R"(\s*relocate\s+context\s*.*)"), m_kind(kind) {}
  // Runs after the configuration file names the new place, before the success line.
  virtual void Relocated(const std::string& nodeId) { (void)nodeId; }

 private:
  const RelocNodeKind& m_kind;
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

// Moves the tree `from` to `to` as MiscUtils::MoveOrCopy does, in one rename when `to` is missing or an
// empty directory on the same file system. With `progress`, the progress line goes there: once with
// `counted` files after a rename, or as the files land after they were counted anew for a copy (written
// only when its percent changes, the one thing in it that does). `copied`, when given, gets the number of
// files the source held as a copy begins (0 after a rename). Throws as MoveOrCopy does; a copy that fails
// leaves the source whole.
void RelocMoveTree(const std::string& from, const std::string& to, std::ostream* progress, uint64_t counted,
                   uint64_t* copied = nullptr);

}  // namespace veltor::cli
