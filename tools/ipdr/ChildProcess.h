#pragma once
// One program started without a shell, with a pipe on each of its standard streams. The program text and
// every argument reach execvp unchanged, each as one argument; argument zero is the program text as passed.
// Every pipe is close-on-exec, so a child started by one thread never holds another child's pipe ends. The
// runner neither waits for nor signals the child: the caller reads the streams to their end and then waits
// for ProcessId.

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltor::ipdr {

// Lines from a pipe's read end; the last line is delivered even without a line end.
class CPipeReader {
 public:
  explicit CPipeReader(int fd) : m_fd(fd) {}
  ~CPipeReader();
  CPipeReader(const CPipeReader&) = delete;
  CPipeReader& operator=(const CPipeReader&) = delete;
  // The next line without its line feed; false at end of file (or a read error) with nothing left.
  bool ReadLine(std::string& line);
  // The last line when the stream ended without a line end, else empty.
  const std::string& Tail() const { return m_tail; }

 private:
  int m_fd;
  std::string m_buffer;
  std::string m_tail;
  bool m_eof = false;
};

class CChildProcess {
 public:
  // `discardOutput` gives the child /dev/null as its standard output in place of a pipe (OutStream() then
  // reads end of file at once), for children whose output nobody reads and that could fill a pipe. Throws
  // std::system_error when a pipe or the fork fails; no process exists then.
  CChildProcess(const std::string& program, const std::vector<std::string>& args, bool discardOutput = false);
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  pid_t ProcessId() const { return m_pid; }
  // Writes every byte to the child's standard input; false when the pipe refuses.
  bool WriteInput(const std::string& data);
  // Ends the child's standard input.
  void CloseInput();
  CPipeReader& OutStream() { return *m_out; }
  CPipeReader& ErrStream() { return *m_err; }
  // waitpid on the child; its raw status, or -1 when the wait failed. Call once, after reading.
  int Wait();

 private:
  void Start(bool discardOutput);

  std::string m_program;
  std::vector<std::string> m_args;
  pid_t m_pid = -1;
  int m_in[2] = {-1, -1}, m_outPipe[2] = {-1, -1}, m_errPipe[2] = {-1, -1};
  int m_inFd = -1;
  CPipeReader* m_out = nullptr;
  CPipeReader* m_err = nullptr;
};

}  // namespace veltor::ipdr
