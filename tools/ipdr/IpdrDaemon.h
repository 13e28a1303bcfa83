#pragma once
// veltor_ipdrd: watches the IPDR control database, settles cancel requests and hands every "NEW" request
// to an executor thread of its own, at most //IPDR/MaxRunningRequests at once.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace veltor::ipdr {

struct IpdrdSettings {
  // Fills the members from the hub configuration; throws the configuration reader's error for a missing
  // required key.
  void Load(const std::string& configFile);

  std::string ConfigFile;
  std::string PidFile;
  std::string LogDir;
  std::string LogFile;
  std::string LogLevel = "DEBUG";
  int LogRotateCount = 5;
  std::string ControlDB;
  std::string RunDirectory;
  // The two programs whose processes a cancel may interrupt live here.
  std::string BinDirectory;
  int MaxRunningRequests = 4;
};

// Settles every row whose CancelRequest is 1. Logs every database error; throws nothing.
void ProcessIPDRCancels(const std::string& controlDb, const std::string& runDirectory,
                        const std::string& binDirectory);

// A pidfd of the process that the PID file names (PidFromFile) when that process runs the export or the
// AAA-only program of `binDirectory` (its executable, not its command line), else -1; `pid` gets its id. The
// caller closes it.
int OpenQueryProcess(const std::string& pidFile, const std::string& binDirectory, pid_t* pid = nullptr);
bool IsQueryProcessAlive(const std::string& pidFile, const std::string& binDirectory);

int IpdrdMain(int argc, char** argv);

}  // namespace veltor::ipdr
