/*
 * Runs a child with its output on a pipe that a reader thread drains, so that a talkative child
 * never blocks on a full pipe while the test waits. An end reported by waitpid goes through
 * Reaped, which joins the reader before it stores the status; m_status stays -1 until then.
 */
#include "idl/tests/support/PeerProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace veltor::test {

CPeerProcess::CPeerProcess(std::vector<std::string> argv, const std::string& modulePath, bool ownProcessGroup)
    : m_ownGroup(ownProcessGroup) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<std::string> env;
  if (!modulePath.empty()) env.push_back("PYTHONPATH=" + modulePath);
  // An inherited PYTHONPATH is dropped when a new one is given, so the child sees just one; 11 is
  // the length of "PYTHONPATH=".
  for (char** e = environ; *e != nullptr; ++e)
    if (modulePath.empty() || std::string_view(*e).substr(0, 11) != "PYTHONPATH=") env.emplace_back(*e);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    if (ownProcessGroup) setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execve(cargv[0], cargv.data(), cenv.data());
    // A failed execve shows up as exit status 127, not as an exception. _exit skips the exit
    // handlers copied from the parent.
    _exit(127);
  }
  // Set from both sides, so that the group exists whichever of the two runs first.
  if (ownProcessGroup) setpgid(m_pid, m_pid);
  // While the parent holds a write end, the reader would never see the end of the output.
  close(fds[1]);
  const int in = fds[0];
  m_reader = std::thread([this, in] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(in, buf, sizeof buf);
      if (n > 0) {
        m_output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(in);
  });
}

CPeerProcess::~CPeerProcess() {
  if (m_pid > 0 && m_status < 0) {
    // Not reaped yet, so the group's number is still its own.
    if (m_ownGroup) kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    Wait();
  }
  if (m_reader.joinable()) m_reader.join();
}

int CPeerProcess::Reaped(int status) {
  if (m_reader.joinable()) m_reader.join();
  // An exit with 3 gives 3, a SIGKILL gives 128 + 9 = 137.
  m_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return m_status;
}

int CPeerProcess::Wait() {
  if (m_status >= 0) return m_status;
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Reaped(status);
}

int CPeerProcess::WaitFor(int timeoutMs) {
  if (m_status >= 0) return m_status;
  int status = 0;
  if (Report(0, timeoutMs, status) != m_pid) return -1;
  return Reaped(status);
}

// Once reaped, the pid may belong to another process, hence the check of m_status.
bool CPeerProcess::Signal(int sig) { return m_status < 0 && m_pid > 0 && kill(m_pid, sig) == 0; }

bool CPeerProcess::Stop(int timeoutMs) {
  if (!Signal(SIGSTOP)) return false;
  int status = 0;
  if (Report(WUNTRACED, timeoutMs, status) != m_pid) return false;
  if (WIFSTOPPED(status)) return true;
  // waitpid has consumed the exit, so it is recorded here for a later Wait.
  Reaped(status);
  return false;
}

pid_t CPeerProcess::Report(int options, int timeoutMs, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t done = waitpid(m_pid, &status, options | WNOHANG);
    if (done != 0 && !(done < 0 && errno == EINTR)) return done;
    // Checked after the poll, so a time-out of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace veltor::test
