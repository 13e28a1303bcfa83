#pragma once
// Runs of the probe-side tools that log to a fresh "/tmp/Velt.log.XXXXXX" each: the run's own log file is
// learnt exactly (not guessed among those that tests running at the same time make) and removed, so a test
// run leaves none behind.

#include <string>
#include <vector>

namespace veltor::test {

struct ToolLogRun {
  int status = -1;  // exit status, or 128 plus the signal that ended the program
  std::string out, err;
  std::string log;       // what the run wrote to its log file, which is gone
  bool logKept = false;  // the log file was still there when the run ended
};

// Runs `argv` (argv[0] a path) in `cwd` with standard input on /dev/null and standard output and error in the
// files "stdout" and "stderr" of `scratch`, and waits for it. The program's system calls are traced until it
// opens a "/tmp/Velt.log." file, then it runs on untraced (a sanitizer's leak check at its exit needs that);
// where tracing is refused the run goes on untraced and its log stays.
ToolLogRun RunToolRemovingLog(const std::vector<std::string>& argv, const std::string& cwd, const std::string& scratch);
// The same for a shell command line (words quoted as the shell reads them), which the shell replaces itself
// with: "/bin/sh -c 'exec <command>'".
ToolLogRun RunToolRemovingLog(const std::string& command, const std::string& cwd, const std::string& scratch);

}  // namespace veltor::test
