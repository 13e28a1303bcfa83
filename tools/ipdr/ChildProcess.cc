#include "tools/ipdr/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "common/FileUtils.h"

namespace veltor::ipdr {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Only async-signal-safe calls: the parent may have other threads.
void ChildFailed(const char* what) {
  const int err = errno;
  const char* text = strerror(err);
  const char* parts[] = {"subprocess: ", what, " failed: ", text, "\n"};
  for (const char* p : parts) {
    ssize_t ignored = write(2, p, strlen(p));
    (void)ignored;
  }
  _exit(127);
}

}  // namespace

CPipeReader::~CPipeReader() {
  if (m_fd >= 0) close(m_fd);
}

bool CPipeReader::ReadLine(std::string& line) {
  for (;;) {
    const size_t end = m_buffer.find('\n');
    if (end != std::string::npos) {
      line.assign(m_buffer, 0, end);
      m_buffer.erase(0, end + 1);
      return true;
    }
    if (m_eof || m_fd < 0) {
      if (m_buffer.empty()) return false;
      line.swap(m_buffer);
      m_buffer.clear();
      m_tail = line;
      return true;
    }
    char chunk[4096];
    const ssize_t n = read(m_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_eof = true;
      continue;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args, bool discardOutput)
    : m_program(program), m_args(args) {
  for (int* p : {m_in, m_outPipe, m_errPipe}) {
    if (p == m_outPipe && discardOutput) continue;
    if (pipe2(p, O_CLOEXEC) != 0) {
      const int err = errno;
      for (int* q : {m_in, m_outPipe, m_errPipe}) {
        CloseFd(q[0]);
        CloseFd(q[1]);
      }
      throw std::system_error(err, std::system_category());
    }
  }
  Start(discardOutput);
}

void CChildProcess::Start(bool discardOutput) {
  std::vector<std::string> argv;
  argv.reserve(m_args.size() + 1);
  argv.push_back(m_program);
  argv.insert(argv.end(), m_args.begin(), m_args.end());
  // Built before the fork: the child must not allocate.
  std::vector<char*> vec;
  vec.reserve(argv.size() + 1);
  for (std::string& a : argv) vec.push_back(a.data());
  vec.push_back(nullptr);
  int devNull = -1;
  if (discardOutput) {
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
      const int err = errno;
      for (int* q : {m_in, m_outPipe, m_errPipe}) {
        CloseFd(q[0]);
        CloseFd(q[1]);
      }
      throw std::system_error(err, std::system_category());
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    for (int* q : {m_in, m_outPipe, m_errPipe}) {
      CloseFd(q[0]);
      CloseFd(q[1]);
    }
    CloseFd(devNull);
    throw std::system_error(err, std::system_category());
  }
  if (pid == 0) {
    if (dup2(m_in[0], 0) < 0) ChildFailed("dup2()");
    if (dup2(discardOutput ? devNull : m_outPipe[1], 1) < 0) ChildFailed("dup2()");
    if (dup2(m_errPipe[1], 2) < 0) ChildFailed("dup2()");
    // The daemon holds SIGTERM in every thread (its own stop is read from a descriptor): the program must not
    // inherit that, or the daemon's SIGTERM would not end it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors 0 to 2 are the only ones dup2 left without close-on-exec.
    execvp(vec[0], vec.data());
    ChildFailed("execvp()");
  }
  m_pid = pid;
  CloseFd(devNull);
  CloseFd(m_in[0]);
  CloseFd(m_outPipe[1]);
  CloseFd(m_errPipe[1]);
  m_inFd = m_in[1];
  m_in[1] = -1;
  m_out = new CPipeReader(m_outPipe[0]);
  m_outPipe[0] = -1;
  m_err = new CPipeReader(m_errPipe[0]);
  m_errPipe[0] = -1;
}

CChildProcess::~CChildProcess() {
  CloseFd(m_inFd);
  delete m_out;
  delete m_err;
}

bool CChildProcess::WriteInput(const std::string& data) {
  return m_inFd >= 0 && MiscUtils::WriteAll(m_inFd, data.data(), data.size());
}

void CChildProcess::CloseInput() { CloseFd(m_inFd); }

int CChildProcess::Wait() {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(m_pid, &status, 0);
    if (r == m_pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace veltor::ipdr
