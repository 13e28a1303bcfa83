#pragma once
// What start, stop and status domain do alike in both shells: the domain a line names, where an agent writes
// its PID file, and the error lines an agent logged while the command ran.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/ShellFramework.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

// The domain that group 1 of `argPattern` takes from the line, else the connected one; "" after the usage
// line of the `verb` ("start", "stop", "status") when there is neither.
std::string DomainOfCommand(const CHandlerBase& command, const char* line, const char* argPattern, const char* verb);

// Where the agent `id` of the domain file `cfg` writes the PID file of `program`; a backup agent writes its
// primary's.
std::string AgentPidFile(const std::string& cfg, const std::string& id, const std::string& program);

// The newest entry of `dir` whose name holds `prefix` (by whole seconds; the first listed wins), or "".
std::string NewestLog(const std::string& dir, const std::string& prefix);

// The account of the domain file `cfg` as root sees it: the owner of the file's directory (the domain's
// configuration tree) when the caller is root and that owner is not; none otherwise.
std::optional<uid_t> DomainFileAccount(const std::string& cfg);

// Opens a file of a tree the domain's account writes for reading: never through a final link, without
// blocking, a regular file only and, with `owner`, only one that user owns, so that root prints nothing
// the account could not read itself. -1 with errno set otherwise (EPERM for another owner).
int OpenAccountFile(const std::string& path, const std::optional<uid_t>& owner);

// The process id a PID file of a tree the domain's account writes holds, or 0: read once by the common
// reader (PidFromFile) with `owner` (the domain's account as root sees it, DomainFileAccount), so that
// neither a link nor a FIFO put at its name, nor a file of another user, gives root a number or holds it.
pid_t AccountPid(const std::string& pidFile, const std::optional<uid_t>& owner);
// Whether that PID file names a live process (no zombie) whose command line holds `program`: how start, stop
// and status domain tell a running agent.
bool AgentRuns(const std::string& pidFile, const std::string& program, const std::optional<uid_t>& owner);
// The number for the lines that name it ("" for none); the file itself is never printed.
std::string AgentPidText(const std::string& pidFile, const std::optional<uid_t>& owner);

// One agent that start domain started: how its start went, and the agent that start left running.
struct AgentStart {
  std::string program, id;
  std::string path;                                  // the program started
  veltor::utils::proc::DaemonStart start;
  veltor::utils::proc::CStartedProcess agent;        // none when the start left no agent running
  std::string pidFile;                               // where it records itself, and as whose file
  std::optional<uid_t> owner;
  std::string Name() const { return program + " " + id; }
};

// One row of start domain for `program`: "   * " and the program's column are printed at once, the rest once
// the start is known. The dots that show a long wait meanwhile (Tick) are for an operator at a terminal only,
// and Rest takes them back (the row written again from its start) before the rest follows, so the row reads
// the same on the screen as in a file or a pipe, however long the wait.
class CStartRow {
 public:
  explicit CStartRow(const std::string& program);
  void Tick();
  // Before the rest of the row, or its bare line end.
  void Rest();

 private:
  std::string m_head;
  bool m_terminal;
  bool m_dotted = false;
};

// Starts the agent `id` of `program` of the domain file `cfg` (StartDomainProgram with "-demon <cfg> <id>" and
// `extra`, `caps` its rights) and watches its start for `waitMs` at most; `tick` (may be empty) is called once a
// second meanwhile, and Ctrl-C ends the watch. Once its starter ended with 0 (the agent serves), `agent` is the
// agent its PID file names (read once as the account's file, AccountPid), else the one agent of this domain file
// and id that runs (an agent that restarted itself in the other mode), each admitted as this domain's agent
// running as the account through a handle taken before the look (AdmitAgent). Throws as StartDomainProgram.
AgentStart LaunchAgent(const Cmd_State& state, const std::string& cfg, const std::string& program,
                       const std::string& id, const std::vector<std::string>& extra, const std::vector<int>& caps,
                       int waitMs, const std::function<void()>& tick);
// Ends the agent's row: " started with new pid=<pid> public-key=<cert>" once the start left the agent running
// (`started`, when given, then takes it), true; else only the line end, false.
bool PrintStarted(AgentStart& agent, const std::string& cert, AgentStart* started);
// Why a start that left no agent running did not: the program ended during its start (with its status and
// what it said, when its starter ended so), did not start within `waitMs`, or ended once it had served, its
// PID file `pidFile` naming no running program.
std::string WhyNotRunning(const AgentStart& agent, const std::string& pidFile, int waitMs);
// Whether the agent a start left is still running (a start that left none: no).
bool StillRuns(const AgentStart& agent);
// The handles of the agents the starts left, readable once each ended: what WaitForRegistration watches.
std::vector<int> EndHandles(const std::vector<AgentStart>& started);
// The agents of `started` that no longer run, each said on standard error ("   ! <program> <id> (pid N) ended
// during its start"); true when every one runs. What a start answers is checked by it as it answers; an agent
// whose PID file no longer names it is ending (its record goes as it exits) and is waited for first.
bool PrintEndedAgents(const std::vector<AgentStart>& started);

// An agent's logs (the entries of `dir` whose names hold `prefix`) as a command found them before it started
// the agent: each one's device, inode and size by lstat, no link followed.
struct AgentLogMark {
  std::string agent;  // "<program> <id>", for the heading
  std::string dir, prefix;
  struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
  };
  std::map<std::string, Seen> before;
};
AgentLogMark MarkAgentLogs(const std::string& agent, const std::string& dir, const std::string& prefix);

// Prints the lines at least as severe as ERROR that the agent's logs gained since `mark` (the last 20 of each
// log; a log that is new or was replaced read whole), under a heading that names the agent and the log, so
// that errors of earlier runs and of earlier hours stay out. Nothing when there are none. Each log is opened by
// OpenAccountFile with `owner`, without blocking; false, with an error line naming the log, when one that
// changed is no regular file or cannot be read.
bool PrintErrorsSince(const AgentLogMark& mark, const std::optional<uid_t>& owner);

}  // namespace veltor::cli
