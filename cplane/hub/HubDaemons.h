#pragma once
// The daemons of a hub context, in the order they are started and stopped, with what the agent knows of
// each: its program, the run_tool word that selects it, its PID file and how a running one is recognised
// (a stray, whatever its PID file says, is `program` run on the context's file: proc::ProcessesRunningOn).

#include <string>
#include <vector>

#include "cplane/TaskContext.h"

namespace veltor::domain::hub {

struct HubDaemon {
  std::string program;    // veltor_flushd
  std::string tool;       // "flushd"
  std::string label;      // "Flushd", for messages
  std::string command;    // full command line
  std::string pidFile;
  std::string pattern;    // RE2 on /proc/<pid>/cmdline: an argument ending in the program's name
  bool selected = false;
  std::string configFile;  // the context's file, which its daemons run on
  std::string lostOnKill;  // what a kill in the middle of its work may leave undone, for the stop's answer
};

// The three daemons of the context whose configuration file is `configFile`, selected by `runTool` (null:
// the whole context, the IPDR daemon only with an IP-call-log flow store). Throws the configuration reader's
// errors and "hub unknown runtool <value>" (logged) for a word that names no daemon.
std::vector<HubDaemon> ContextDaemons(const std::string& configFile, const std::string* runTool,
                                      const task_context_t& context);

// A live process of the daemon's program runs on the context's file, whatever its PID file holds (the account
// writes it: a file renamed, emptied or replaced must neither hide a running daemon, which a start would then
// start a second time, nor name another context's).
bool DaemonRunning(const HubDaemon& daemon);

}  // namespace veltor::domain::hub
