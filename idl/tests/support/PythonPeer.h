#pragma once
// An outside peer for wire tests: a script run by Debian's /usr/bin/python3 (where python3-zmq and
// python3-protobuf live), with the generated Python classes on its module path.

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace veltor::test {

class CPythonPeer {
 public:
  // Starts the script with its arguments; PYTHONPATH is `modulePath`. Standard output and error are
  // collected. Throws std::runtime_error when the process cannot be started.
  CPythonPeer(const std::string& script, const std::vector<std::string>& args, const std::string& modulePath);
  // A peer still running is killed.
  ~CPythonPeer();
  CPythonPeer(const CPythonPeer&) = delete;
  CPythonPeer& operator=(const CPythonPeer&) = delete;

  // Waits for the script to end and returns its exit status (128 + signal when killed).
  int Wait();
  // What the script wrote, complete once Wait() has returned.
  const std::string& output() const { return m_output; }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_output;
  std::thread m_reader;
};

}  // namespace veltor::test
