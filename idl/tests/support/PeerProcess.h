#pragma once
// A child process that runs beside the test, such as an outside peer on the other end of a socket: a
// script of Debian's /usr/bin/python3 (where python3-zmq and python3-protobuf live) or a tool like protoc.

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace veltor::test {

class CPeerProcess {
 public:
  // Starts argv[0] (a path) with the arguments; PYTHONPATH is `modulePath` when that is not empty. Standard
  // output and error are collected. Throws std::runtime_error when the process cannot be started.
  // `ownProcessGroup` puts the process in a group of its own: a test that stops it (SIGSTOP) must, since the
  // kernel hangs up on a group with a stopped member once that group is orphaned, and the test's group is
  // ctest's, orphaned whenever the shell that started ctest ends first.
  explicit CPeerProcess(std::vector<std::string> argv, const std::string& modulePath = "",
                        bool ownProcessGroup = false);
  // A process still running is killed, with what is left of its group when it has one of its own.
  ~CPeerProcess();
  CPeerProcess(const CPeerProcess&) = delete;
  CPeerProcess& operator=(const CPeerProcess&) = delete;

  // Waits for the process to end and returns its exit status (128 + signal when killed).
  int Wait();
  // Like Wait, but gives up after `timeoutMs` and returns -1 while the process still runs.
  int WaitFor(int timeoutMs);
  // Sends a signal to a process that has not been waited for; false when it could not be sent.
  bool Signal(int sig);
  // SIGSTOP, then waits until the process stands still, every thread of it (as waitpid reports a stop), so
  // that nothing it was about to do can still happen; false when it ended or did not stop within `timeoutMs`.
  // The signal alone does not stop it at once: a thread that has not yet run since may still take and act
  // on what comes meanwhile.
  bool Stop(int timeoutMs = 20000);
  pid_t pid() const { return m_pid; }
  // What the process wrote, complete once Wait() has returned.
  const std::string& output() const { return m_output; }

 private:
  // Its status from waitpid's, kept once the output is whole.
  int Reaped(int status);
  // waitpid with `options` until it reports the process or `timeoutMs` pass: waitpid's result, 0 on time-out.
  pid_t Report(int options, int timeoutMs, int& status);

  pid_t m_pid = -1;
  int m_status = -1;
  bool m_ownGroup = false;
  std::string m_output;
  std::thread m_reader;
};

}  // namespace veltor::test
