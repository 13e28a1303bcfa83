#pragma once
// `tcpdump -w /dev/null` on a capture end beside a capture under measurement, and the counts of its summary
// lines ("N packets captured", "M packets dropped by kernel").

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/tests/support/TestSupport.h"

namespace veltor::bench {

class TcpdumpSide {
 public:
  // Started and listening when the constructor returns (bounded wait); its messages go to `saidFile`.
  TcpdumpSide(const std::string& captureEnd, const std::string& saidFile) : m_said(saidFile) {
    // Made anew before the fork: the wait below must read this tcpdump's line, not one an earlier run left.
    const int err = open(m_said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(err, 2);
      execlp("tcpdump", "tcpdump", "-n", "-B", "16384", "-i", captureEnd.c_str(), "-w", "/dev/null", nullptr);
      _exit(127);
    }
    if (err >= 0) close(err);
    for (int i = 0; i < 2000 && Said().find("listening on") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TcpdumpSide() { Stop(); }

  // SIGINT, then its exit: the summary is written.
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGINT);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  std::string Said() const { return veltor::test::ReadFile(m_said); }
  long long Captured() const { return Count(" packets captured"); }
  long long Dropped() const { return Count(" packets dropped by kernel"); }

 private:
  // The number that begins the summary line holding `what`; -1 without one.
  long long Count(const std::string& what) const {
    const std::string text = Said();
    const size_t at = text.find(what);
    if (at == std::string::npos) return -1;
    const size_t begin = text.rfind('\n', at);
    long long n = -1;
    sscanf(text.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%lld", &n);
    return n;
  }

  std::string m_said;
  pid_t m_pid = -1;
};

}  // namespace veltor::bench
