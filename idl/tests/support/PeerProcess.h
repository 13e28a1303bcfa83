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
  // A process still running is killed.
  ~CPeerProcess();
  CPeerProcess(const CPeerProcess&) = delete;
  CPeerProcess& operator=(const CPeerProcess&) = delete;

  // Waits for the process to end and returns its exit status (128 + signal when killed).
  int Wait();
  // Like Wait, but gives up after `timeoutMs` and returns -1 while the process still runs.
  int WaitFor(int timeoutMs);
  // Sends a signal to a process that has not been waited for; false when it could not be sent.
  bool Signal(int sig);
  pid_t pid() const { return m_pid; }
  // What the process wrote, complete once Wait() has returned.
  const std::string& output() const { return m_output; }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_output;
  std::thread m_reader;
};

}  // namespace veltor::test
