#pragma once
// Small helpers shared by the tests of every folder: a scratch directory, whole-file reads and writes, and
// running a function in a forked child.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace veltor::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A TCP port on 127.0.0.1 that nothing listens on now, for a program the test starts to bind. Taken below the
// kernel's range of ephemeral ports (where a port that bind(0) gives out is also any outgoing connection's
// next local port, so on a busy machine another connection may hold it by the time the program binds), at
// random, and claimed for the calling process's life, so that no two tests running at once (the shells' Python
// tests among them) pick the same one.
int FreeListenPort();

// Runs `fn` in a forked child and returns its exit status (the child exits with fn's result), or 128 plus the
// signal number when it was killed.
int RunInChild(const std::function<int()>& fn);

// The what() text of the E that fn throws, or "(no exception)" when it returns. Other exceptions pass through.
template <typename E = std::exception>
std::string ThrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no exception)";
}

// Points the process logger (SURGELOG) at a file of its own while the object lives.
class LogCapture {
 public:
  explicit LogCapture(std::string path);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything logged so far.
  std::string text() const;
  // Whether some line holds `piece`.
  bool Has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  std::string m_path;
};

// The messages of a process log file's text, in file order, each as "<level> <text>" (the level without its
// padding, say "INFO"), without time stamp and colours, so that whole lines can be compared.
std::vector<std::string> LogMessages(const std::string& logText);

// Runs a shell command and returns its standard output; throws std::runtime_error when it cannot start or
// exits with a status other than 0.
std::string CommandOutput(const std::string& command);

// Sets TZ for the process and re-reads it.
void PinTimeZone(const char* tz);

// Bounded re-recording of a reference that came up short: a loaded machine can keep frames from tcpdump (or a
// body from its file) while the system under test saw them all, and a test judges the system only on a
// complete reference. Again() logs the shortfall and says whether to record once more; once the tries are
// spent the caller fails, naming the reference.
class ReferenceTries {
 public:
  explicit ReferenceTries(int tries = 3) : m_left(tries) {}
  bool Again(const std::string& reference, uint64_t recorded, uint64_t expected, const std::string& said = "");

 private:
  int m_left;
};

// Sends `sig` to the process whose PID the file holds, but only while that process's command line holds
// `ownText` (say the test's scratch directory): a program that ended leaves its PID file behind, and its PID
// may belong to any other process since. Returns the PID signalled, or 0 when none was.
pid_t SignalFromPidFile(const std::string& pidFile, int sig, const std::string& ownText);

// Whether every thread of the process is stopped (T), as a process a test stopped (SIGSTOP) but did not start
// (a daemon that detached) is seen to stand still: the signal stops a thread only once it runs, and one that has
// not run yet may still take a request and answer it. Threads that ended are left out; a process with none left
// does not stand still.
bool StandsStill(pid_t pid);

}  // namespace veltor::test
