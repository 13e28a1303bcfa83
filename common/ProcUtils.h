#pragma once
// veltor::utils::proc: running child programs, PID files and process lookup, daemon detaching, and path
// helpers with directory walks. Writing a PID file: CPidFile (common/PidFile.h).
//
// Command-line forms: the shell form goes to /bin/sh as it stands. The normalised token form (RunExecvp,
// RunExecvp2) turns every run of white space into one blank and splits at blanks; the plain token form
// (RunPopen2) splits at blanks only, so a tab stays inside its token. Neither token form has quoting, so an
// argument cannot hold a blank. Token 0 is looked up in PATH.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Platform.h"

namespace veltor::utils::proc {

// ---- Child processes. All block the calling thread; none kills the child. ----

// Runs a shell command and collects its standard output (standard error is not captured). Returns the wait
// status, or -1 (out unchanged) when the shell could not be started.
int RunPopen(const std::string& cmd, std::string& out);
// Runs a shell command that backgrounds itself. True whenever it returns, whatever the command's exit
// code; throws std::runtime_error when the shell cannot be run.
bool StartProc(const std::string& cmd);
// Runs a command line (plain token form) without a shell. Returns the exit code with out = standard output
// for 0 and standard error otherwise; -1 when the child was killed (out = standard error) or the run
// failed.
int RunPopen2(const std::string& cmdline, std::string& out);
// The same for a ready argument vector, so that arguments may hold blanks.
int RunPopen2(const std::vector<std::string>& args, std::string& out);
// The same run in the working directory `workDir` (the child's own; the caller's stays as it is), so that a
// relative program or argument is taken from there.
int RunPopen2(const std::vector<std::string>& args, std::string& out, const std::string& workDir);
// Starts a command line (normalised token form) without a shell and watches its standard error for up to
// half a second. Returns the child's id when it runs or exited with 0, -1 when it exited otherwise or was
// killed; throws std::runtime_error holding exactly the error text when more than 10 bytes of it arrived,
// or the system text and a step tag when pipe, fork or read fail; a child that still runs then is reaped when
// it ends (ReapWhenEnded). The child inherits standard input and output and no other descriptor.
int RunExecvp(const std::string& cmdline);
// The same for a ready argument vector (argument 0 the program), so that arguments may hold blanks.
int RunExecvp(const std::vector<std::string>& args);
// The same, with the watch ended as soon as `started(child id)` is true: a child that says by itself that
// its early start is done is not waited for the whole half second (the half second stays the bound). The
// program keeps `ambientCaps` (see veltor::platform::ChildSetup). With `errorFd` (a file or /dev/null, open
// for reading and writing) the child's standard error is that descriptor for good and the watch reads what
// the child adds to it, so that a child that keeps its standard error never writes into a pipe nobody reads
// once the watch is over; one that cannot be read back (the caller's own standard error on a terminal or a
// pipe) is handed on all the same, and the watch then sees only whether the child ended.
int RunExecvp(const std::vector<std::string>& args, const std::function<bool(pid_t)>& started,
              const std::vector<int>& ambientCaps = {}, int errorFd = -1);
// The same executed from the program's descriptor `execFd` (args[0] only names it) and, with `identity`,
// switched to that user before the exec, `ambientCaps` its only rights (see veltor::platform::ChildSetup).
int RunExecvp(const std::vector<std::string>& args, const std::function<bool(pid_t)>& started,
              const std::vector<int>& ambientCaps, int execFd, const platform::ChildIdentity* identity,
              int errorFd = -1);
// Reaps the caller's child `pid` once it ends, on a thread of its own that waits through a handle on it: for a
// child nobody else waits for (RunExecvp's that said it failed, a daemon's starter), which would otherwise stay a
// zombie of a caller that does not ignore SIGCHLD. Does nothing for a process gone or reaped already.
void ReapWhenEnded(pid_t pid);
// Like RunExecvp, with the child's standard error kept in a file under /tmp. Returns the child's id when it
// still runs after half a second or exited with 0; throws std::runtime_error naming the exit code or signal
// and the captured error text otherwise.
int RunExecvp2(const std::string& cmdline);

// ---- Programs a starter started: their start, and whether they still run ----
//
// A program that detaches (daemonize) is started through a process that waits for the daemon's word that it
// serves and then exits 0, or ends as the daemon did when that ended first. Its starter knows the daemon's
// status only in that second case; once the daemon serves, its parent is init, and of its end only that it
// ended can be known. A start's answer is checked against what still runs when it is given (CStartedProcess).

// " with status 3", " by signal 15 (Terminated)": how a wait status says a process ended.
std::string WaitStatusText(int status);

// How the start of a program that detaches went, as the process started showed it.
struct DaemonStart {
  pid_t starter = -1;     // the process started
  bool ended = false;     // it ended within the watch: the start is over, one way or the other
  int status = 0;         // its wait status, once ended
  std::string errorText;  // what reached its standard error meanwhile (at most kMaxStartErrorBytes)
  // The starter ended otherwise than with 0: the program ended during its start, before it served (or could
  // not be run).
  bool Failed() const;
  // "<program> ended during its start with status 1: <what it said>", for a failed start.
  std::string FailureText(const std::string& program) const;
  // "<program> ended during its start: its PID file <pidFile> names no running <program's base name>", for a
  // start whose starter ended with 0 while the PID file, filled before a daemon says it serves, names nothing.
  static std::string UnrecordedText(const std::string& program, const std::string& pidFile);
};
constexpr size_t kMaxStartErrorBytes = 4096;

struct DaemonStartOptions {
  std::chrono::milliseconds wait{5000};  // how long the start is watched at most
  std::function<bool()> settled;         // asked every 10 ms: true ends the watch early (a Ctrl-C, a start
                                         // far enough along that the caller must not wait on)
  std::vector<int> ambientCaps;          // as for RunExecvp
  int execFd = -1;
  const platform::ChildIdentity* identity = nullptr;
  int errorFd = -1;
};

// Starts a program that detaches (argument 0 the program, as RunExecvp with the same descriptor, identity,
// rights and standard error) and watches it until its starter ends, `settled` says so, or `wait` has passed,
// with SIGCHLD at its default meanwhile, so that the starter's status is had even in a daemon that ignores
// SIGCHLD. Throws std::runtime_error (the system's text and a step tag) when pipe or fork fail.
DaemonStart StartDaemon(const std::vector<std::string>& args, const DaemonStartOptions& options);
// The same for a command line in the normalised token form.
DaemonStart StartDaemon(const std::string& cmdline, const DaemonStartOptions& options);

// A process a starter started, held by a handle (pidfd) taken while it was known to be that process, so that
// whether it still runs, and how it ended, are asked of that very process and never of an id reused since.
// Move-only; one thread at a time.
class CStartedProcess {
 public:
  CStartedProcess() = default;  // none: nothing was found running
  // Takes the handle `pidfd` (OpenRecordedProcess, AdmitProcess) on the process `pid`; -1 holds none.
  CStartedProcess(int pidfd, pid_t pid);
  // The live process the PID file records whose command line matches `pattern` (OpenRecordedProcess).
  static CStartedProcess Recorded(const std::string& pidFile, const std::string& pattern);

  bool Held() const { return m_fd.valid(); }
  pid_t Pid() const { return m_pid; }
  // Readable once the process has ended, for a wait's poll set; -1 when none is held.
  int Fd() const { return m_fd.get(); }
  // Held, and not ended (a zombie has ended).
  bool Running() const;
  // Whether it ends within `limit` (at once when none is held).
  bool EndsWithin(std::chrono::milliseconds limit) const;
  // Once it ended: how (WaitStatusText) when it is the caller's own child, which is left unreaped for whoever
  // reaps it; "" for any other process, whose status only its parent may know.
  std::string HowEnded() const;
  // "<program> (pid N) ended during its start[ with status 3]".
  std::string EndedText(const std::string& program) const;

 private:
  platform::UniqueFd m_fd;
  pid_t m_pid = 0;
};

// ---- PID files and process lookup. No state; race with the processes they look at. ----
//
// A PID file is read by PidFromFile alone (PidFromDescriptor for a descriptor the caller opened), once, and
// the process it names is checked and signalled through a handle on it. None of these throws for a file
// that is missing, malformed, or not a regular file: such a file names no process.

// The process id a PID file records, or 0 when it records none. The file is opened once, without following
// a link at its name and without waiting (a FIFO put there is never waited on), and read only when that
// descriptor is a regular file (of `owner`, when given) of at most kMaxPidFileBytes: the decimal id with
// blanks before it and a line end (any white space) after it. 0 for anything else: no file, a link, a FIFO,
// a directory, an empty file, no number, text after the number, a sign, a number below 2 (0 and negative
// ones name process groups, 1 is init) or beyond any process id. Whether that process lives is not looked at.
pid_t PidFromFile(const std::string& pidFile, const std::optional<uid_t>& owner = std::nullopt);
// The same number read from a descriptor the caller opened and checked (a regular file it holds locked,
// say), from its current offset.
pid_t PidFromDescriptor(int fd);
constexpr size_t kMaxPidFileBytes = 64;
// A handle (pidfd, close-on-exec; the caller owns it) on the live process the PID file records whose command
// line (arguments NUL-separated, so "name\\0" matches an argument that ends in name) matches the RE2
// pattern anywhere; -1 otherwise, a pattern RE2 refuses included. The handle is taken before the command line
// is read and the process is still alive after, so it is the process that matched. `pid` gets its id.
int OpenRecordedProcess(const std::string& pidFile, const std::string& pattern, pid_t* pid = nullptr);
// A daemon's single-instance check: the id of a process other than the caller that the PID file records and
// whose command line matches, still after up to `seconds` one-second waits for it to end (the file is read
// again after each, and a wait ends when the process does); 0 when there is none, at the first look that
// finds none.
pid_t RecordedInstance(const std::string& pidFile, const std::string& pattern, int seconds);

// The file records a live process (one of another user counts).
bool IsPIDLive(const std::string& pidFile);
// The file records the caller's own id.
bool IsSelfPID(const std::string& pidFile);
// OpenRecordedProcess finds the process.
bool IsPIDMatchCmdline(const std::string& pidFile, const std::string& pattern);
// False as soon as the recorded process no longer matches; true when it still matches after `seconds`
// one-second waits (at once, without a look, for 0).
bool IsPIDMatchCmdline_Poll(const std::string& pidFile, const std::string& pattern, int seconds);
// Sends SIGKILL, through its handle, to the recorded process when it matches: true when sent (or when it
// ended meanwhile), false when it did not match. Throws std::runtime_error when the kill is refused.
bool StopProc(const std::string& pidFile, const std::string& pattern);
// SIGTERM, a wait for the process's end bounded by `termWait`, then SIGKILL and a wait bounded by `killWait`.
// "" once it has ended (a zombie its parent has yet to reap counts as ended, and so does a process already
// gone), else why not: the system's text of a refused signal, or "still running after SIGKILL". The signals
// and the waits go through a handle on the process, so an id reused meanwhile is neither signalled nor
// waited for. `killed`, when given, tells whether it came to SIGKILL.
std::string TerminateProcess(pid_t pid, std::chrono::milliseconds termWait = std::chrono::seconds(5),
                             std::chrono::milliseconds killWait = std::chrono::seconds(2), bool* killed = nullptr);
// The same through a handle on the process (pidfd) the caller opened and keeps, so that the process signalled
// is the one the caller checked.
std::string TerminateProcessByHandle(int pidfd, std::chrono::milliseconds termWait = std::chrono::seconds(5),
                                     std::chrono::milliseconds killWait = std::chrono::seconds(2),
                                     bool* killed = nullptr);
// The arguments of a process as /proc holds them (each whole, whatever it holds but a NUL); empty when it has
// none or is gone.
std::vector<std::string> ProcessArguments(pid_t pid);
// Whether the live process runs `program` on `file`, as /proc shows its arguments: the base name of its first
// argument is `program` (or of its second, a script of that name run by its interpreter), and one argument
// after that is `file`, spelt exactly so. How a program's instance on one configuration file is known whatever
// its PID file says (removed, emptied, replaced by a FIFO, a link or another id).
bool RunsProgramOn(pid_t pid, const std::string& program, const std::string& file);
// The same with the file told by `isFile`, given each argument after the program (another spelling of one
// path, say).
bool RunsProgramWith(pid_t pid, const std::string& program,
                     const std::function<bool(const std::string& arg)>& isFile);
// Every live process but the caller that runs `program` on `file`, in the order /proc lists them.
std::vector<pid_t> ProcessesRunningOn(const std::string& program, const std::string& file);
// The live processes but the caller that run `program` (as RunsProgramOn tells it), with their arguments, as one
// walk of /proc found them: which of them run on a file is then asked of that look, however many files are
// asked about, without walking /proc again.
class CProgramProcesses {
 public:
  explicit CProgramProcesses(const std::string& program);
  // ProcessesRunningOn(program, file) as of the walk.
  std::vector<pid_t> On(const std::string& file) const;

 private:
  struct Found {
    pid_t pid;
    size_t program;  // where the program stands in args
    std::vector<std::string> args;
  };
  std::vector<Found> m_found;
};
// The same with the file told by `isFile`, given each argument after the program (another spelling of one
// path, say).
std::vector<pid_t> ProcessesRunningOn(const std::string& program,
                                      const std::function<bool(const std::string& arg)>& isFile);
// The id of a live process but the caller that runs `program` on `file` (RunsProgramOn), still after up to
// `seconds` of waiting for it to end; 0 when there is none. How a starter knows a daemon of one configuration
// file runs, whatever the daemon's PID file holds.
pid_t InstanceOn(const std::string& program, const std::string& file, int seconds = 0);
// A daemon's single-instance check whatever its PID file holds: the id of another live process of `program` on
// `file` (spelt as given or by another path to it; a relative name is taken in that process's working
// directory) that started before the caller, still after up to `seconds` of waiting for it to end; 0 when there
// is none. The caller's ancestors (the starter a detached daemon waits in, a sudo) are none. Of instances
// started together the oldest goes on: one started after the caller is left to the PID file, which it meets too
// after seeing the caller.
pid_t EarlierInstanceOn(const std::string& program, const std::string& file, int seconds = 0);
// Every process but the caller (and init) that `match(pid)` takes, in the order /proc lists them.
std::vector<pid_t> ProcessesWhere(const std::function<bool(pid_t)>& match);
// A handle (pidfd, close-on-exec; the caller owns it) on the process `pid` once `admit(pid)` took it: the
// process is opened first and looked at (its /proc entries) only then, and is still alive after the look,
// so the handle is the process that was looked at. -1 for an id of 1 or below, a process gone, or one not
// admitted.
int AdmitProcess(pid_t pid, const std::function<bool(pid_t)>& admit);
// Every user id of the process (real, effective, saved, file system) is `uid`.
bool ProcessRunsAs(pid_t pid, uid_t uid);
// pgrep -f: whether some process's full command line matches / the id of each one. The pattern goes to
// pgrep as one argument, never through a shell. False when pgrep is missing or cannot be run.
bool Pgrep_Match(const std::string& pattern);
bool Pgrep(const std::string& pattern, const std::function<void(int)>& callback);

// ---- Daemons ----

// Detaches: fork, new session, standard input and output on /dev/null, umask 027, working directory /tmp,
// SIGTSTP, SIGTTOU, SIGTTIN and SIGCHLD ignored, signal_handler for SIGHUP and SIGTERM (a SIGTERM that comes
// to the child before its handler is in place waits for it, rather than ending it). Returns in the child
// only. The parent stays until the child calls ReportDaemonReady (then exits 0) or ends first (then exits
// with the child's status, or 128 + the signal that ended it, said on standard error), and passes on to its
// own standard error what the child writes to its until then: a start that fails after the detach reaches
// the starter's terminal and status. Returns at once in a process whose parent is init (and
// ReportDaemonReady does nothing there). Any failure ends the process with status 1.
void daemonize();
// In a daemonized child that has not reported yet: flushes standard error, points it at /dev/null and lets
// the waiting parent exit 0 after it wrote `toStarter` (at most a line or two) on its standard output. Call it
// once the daemon serves (sockets bound, PID file filled). Does nothing in any other process, so a daemon run
// in the foreground may call it too.
void ReportDaemonReady(const std::string& toStarter = "");
// The file-creation mask a detached daemon runs with; a daemon that makes a file before it detaches sets it
// first, so the file is made as it would be after.
constexpr unsigned kDaemonUmask = 027;
// SIGTERM: in a program that ends in order by itself (WatchStopSignal) held, never handled (StopRequested,
// StopSignalFd); in any other the process ends at once with status 0, without exit handlers (_exit), since
// they would run on whatever thread the signal interrupted while the others go on. Any other signal (SIGHUP)
// is ignored. Async-signal-safe.
void signal_handler(int sig);
// Declares that the program ends in order on SIGTERM from its own loops: from here on SIGTERM is held in the
// calling thread and in every thread started after it (they inherit that), so that no thread takes it, whichever
// the kernel would pick, and it waits as the process's pending signal, which StopSignalFd shows. Call on the
// main thread before daemonize (a SIGTERM right after the detach is then the daemon's too; its starter takes
// SIGTERM as before) and before any other thread exists. The programs the daemon starts must not inherit the
// hold: platform::Spawn, and so every starter of veltor::utils::proc, clears it in the child. In the foreground no
// handler is installed: SIGTERM keeps its default effect. Throws std::runtime_error when the descriptor cannot
// be made.
void WatchStopSignal();
// Whether a SIGTERM came to the process since WatchStopSignal.
bool StopRequested();
// A descriptor that is readable from the first SIGTERM on and stays so (a signalfd, never read), for the poll
// sets of every wait that must end on the stop (on any thread); close-on-exec. -1 before WatchStopSignal.
int StopSignalFd();
// Waits at most `timeout` for the stop (a pause that ends on it); true when it was requested.
bool WaitForStop(std::chrono::milliseconds timeout);

// ---- Paths ----

std::string Dirname(const std::string& path);   // POSIX dirname of a copy
std::string Basename(const std::string& path);  // POSIX basename of a copy
// The parts joined with "/", with runs of slashes made single; a leading "/" is kept.
std::string MkPath(const std::vector<std::string>& parts);
// Canonical absolute path; throws std::domain_error "realpath() cannot convert to canonical: <path>
// err=<n> m=<text>".
std::string RealPath(const std::string& path);

// Calls `callback` with the path of every regular file and socket whose name matches the RE2 pattern
// anywhere, descending `depth` levels (negative: no limit; 0: this directory only); a matching directory
// is reported after its contents. Links are followed, but a directory already being walked is not entered
// again. False when the directory cannot be opened or the pattern is invalid.
bool L_files_in_directory(const std::string& dir, const std::string& pattern, int depth,
                          const std::function<bool(const std::string&)>& callback);
// Like L_files_in_directory, but a matching directory is reported instead of walked, sockets are not
// reported, and failures are logged.
bool L_files_in_directory_log(const std::string& dir, const std::string& pattern, int depth,
                              const std::function<bool(const std::string&)>& callback);

}  // namespace veltor::utils::proc
