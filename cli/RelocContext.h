#pragma once
// "relocate context" of both shells: moves a context's data tree and log directory to another volume and
// points the context's configuration at the new place. Each shell's Cmd_RelocContext is this command with
// the texts and the final step of its node kind.
//
// It runs as root on trees whose account writes the context file, so the data and log trees the file names
// are admitted only inside the domain's computed trees or the context's recorded place (RelocatedContexts.h),
// the new place comes from the operator, and the trees are handed to the domain's account as the file system
// shows it. The trees are copied whole into the new place first (hard links on one file system), the
// configuration then names the new place, and only then is the old place removed: a shell killed at any step
// leaves every file where the configuration names it.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "cli/ShellFramework.h"
#include "common/FileUtils.h"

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

// The leading whole components two absolute paths share ("/" when only that); the path itself for equal
// paths.
std::string SharedRoot(const std::string& a, const std::string& b);

// The text with every path that is `from` or lies below it (the text followed by "/", "<", a blank, a quote
// or the end) made to begin with `to` instead; `from` is taken literally.
std::string ReplacePathPrefix(const std::string& text, const std::string& from, const std::string& to);

// Copies the entry `name` of the directory open at `from` (its path `fromPath`) into the directory open at
// `to` (`toPath`) for a relocation: regular files hard-linked where the file system allows it and copied
// where it does not, links as links, nothing followed, every entry made given to `owner`'s uid and gid
// (MiscUtils::CopyTreeAt). The source stays whole. With `progress`, the progress line of `counted` files goes
// there as the files land (written only when its percent changes, the one thing in it that does) and full at
// the end; `landed`, when given, is called after each file. Throws std::domain_error; what was made stays.
void RelocCopyEntry(int from, const std::string& fromPath, int to, const std::string& toPath, const std::string& name,
                    std::ostream* progress, uint64_t counted, const MiscUtils::TreeCopy& owner,
                    const std::function<void()>& landed = nullptr);

}  // namespace veltor::cli
