#pragma once
// One archiver pass over a probe's packet store: keeps each tier ("oper", "ref", "archive") within its
// configured slice count, moving the oldest slices beyond it into the next tier, or deleting them when that
// tier keeps none (slices leaving "archive" are always deleted). A pass rereads its settings, takes the
// LOCKS row of the slice database (a row of a process that still runs is left alone), handles at most 100
// slices per tier and removes its own row, also when it meets a database error.

#include <string>

namespace veltor::packetpipe {

// Whether a process with this id runs (its /proc entry exists).
bool ProcessRuns(long long pid);

class CRingArchiver {
 public:
  explicit CRingArchiver(std::string configFile) : m_configFile(std::move(configFile)) {}
  // One pass; logs what it did and never throws.
  void operator()() const;
  static bool ArchiveRelocate(const std::string& from, const std::string& to);
  static void LogFileStats(const std::string& path);

 private:
  std::string m_configFile;
};

}  // namespace veltor::packetpipe
