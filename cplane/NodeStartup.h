#pragma once
// The start-up that the router and the agents share, in the order they all follow: the command line, the
// backup-mode lines, then (once the program has read its configuration and made its own checks) the
// privilege drop, the -demon check, the single-instance check, the PID file, detaching and the log. Each
// program's main keeps only what is its own: its configuration, its checks and what it runs afterwards.

#include <functional>
#include <string>
#include <vector>

// What a program tells the shared steps about itself.
struct NodeProgram {
  const char* name;        // "veltor_cp_probe": the single-instance pattern and the standard-error texts
  const char* syslogName;  // "PROBE": the "veltor: CP PROBE ..." system-log texts
  int major, minor, build;
  void (*usage)();
  bool pauseInBackup = true;  // a backup agent lets the process it replaces go first
};

struct NodeCommandLine {
  std::string mode;  // "-demon" or "-nodemon", checked by StartNodeProcess
  std::string configFile;
  std::string nodeId;
  bool backupHa = false;
};

// Accepts 1, 3 or 4 arguments: "--version" or "--help" first, or mode, configuration file (an existing
// regular file), node id and optionally "backup-ha"; any other last word is refused like a wrong count.
// Returns -1 to go on with `line` filled, or the exit status after the version, the usage or the refusal
// has been written. Sleeps a second in backup mode when the program asks for it.
int ParseNodeCommandLine(const NodeProgram& program, int argc, char** argv, NodeCommandLine& line);

// The command line that starts the program again in the other mode after a high-availability switch: the
// program, mode, configuration file and node id as they were given, each one argument, with "backup-ha"
// added or dropped.
std::vector<std::string> HaRestartArguments(const char* program, const NodeCommandLine& line);

// The text of a setting the node cannot run without; std::invalid_argument naming the key and the file when
// it is missing or empty.
std::string RequiredNodeSetting(const std::string& configFile, const char* xpath);

// The end of a high-availability switch of an agent, once its framework has ended: when `respawn` and the
// agent is not ending on SIGTERM, ends its tree removals (veltor::cplane::EndTreeRemovals); logs `exitLine`;
// then, on the same condition, starts the program again in the other mode (HaRestartArguments), logging its
// command line first and a start that fails after. The new agent's standard error is this one's, and the PID
// file is left to it: this agent's end, however late, leaves it alone, and the new one does not wait for it.
void HaSwitchRespawn(const char* program, const NodeCommandLine& line, const std::string& nodeId,
                     const char* exitLine, bool respawn);

// The three standard-output lines of a node started in backup mode.
void PrintHaEndpoints(const std::string& nodeId, const std::string& frontendBackup, const std::string& backendBackup);

struct NodeRunFiles {
  std::string user;     // "user.group" to run as when started as root
  std::string pidFile;  // its directory is made
  std::string logFile;  // the rotated name's pattern; its directory is made
  std::string logLevel;
  int logRotateCount = 3;
  std::string banner;                   // logged before the version line; empty for none
  std::vector<std::string> startLines;  // logged after the version line
  std::string runningSyslog;            // replaces "veltor: CP <name> running : <node id>"
  std::string pidShownAs;               // the refusal's second standard-error line, before the PID file's text;
                                        // empty for the system-log text
  std::string pidErrorSeparator = " e=";  // between the PID file and the system error that kept it unwritten
  std::function<bool()> beforeDetach;     // a last check before detaching; false ends the start (said by it)
  std::vector<int> keptCapabilities;      // kept through the drop from root for the programs the node starts
  // With -demon, SIGTERM ends the node in order from its own loops (veltor::utils::proc::WatchStopSignal) and
  // the PID file goes at its end; a node that ends at once on SIGTERM (the router) clears it.
  bool stopInOrder = true;
};

// Drops to the run-as user when started as root (the owner of the domain file's directory when that is not
// root, else `files.user`; a shell starts a domain's agents already as that owner), checks the mode word, makes the PID file's and the log's directories, refuses
// when another instance runs, makes the PID file (common/PidFile.h), detaches with -demon and opens the log
// with its first lines. False when the start ends here (the reason written, exit 255); `logFile` gets the log
// opened. With -demon the starter waits until NodeServes, or until the node ends first. The PID file is made
// here and, with `files.stopInOrder`, removed when the process ends (exit, not _exit).
bool StartNodeProcess(const NodeProgram& program, const NodeCommandLine& line, const NodeRunFiles& files,
                      std::string& logFile);

// Once the node serves (its threads started): fills the PID file with this process's id and lets a starter
// waiting for the detach go (veltor::utils::proc::ReportDaemonReady). A PID file that cannot be written ends
// the process with status 255, said on standard error. Does nothing without StartNodeProcess.
void NodeServes();
