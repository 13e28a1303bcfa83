// A stand-in for the export programs the IPDR daemon starts, copied by the tests into their bin directory
// under the real program's name (the daemon signals only its own executables). It records its arguments
// (NUL after each, in "args.<ID>" beside itself, ID taken from the "-o" file "tempoutput_<ID>.txt"), writes
// its process id into the "--pid-file" file, and behaves as the word in $IPDR_STANDIN_MODE, "mode.<ID>" or
// "mode" beside itself says:
//   ok          progress lines, the output file, "100% completed. ...", status 0
//   flood       4 MiB on standard output first, then as ok
//   slow        a progress line, six seconds later a log line and two more progress lines at once, then as ok
//   fail        one error line, status 3
//   logfail     one error line, then a log line, status 3
// Log lines are written as the export writes them: the process logger on standard error.
//   silentfail  status 3, nothing written
//   wait        waits for SIGINT, then a partial output file and "Quitting due to user request", status 0
//   args        each argument, argument 0 included, as "[<text>]" on standard error; a last line without
//               line end; status 0

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/VeltLogger.h"

namespace {

std::string ReadWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') == std::string::npos ? 0 : self.rfind('/'));
  std::string out, pidFile;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-o") == 0) out = argv[i + 1];
    if (strcmp(argv[i], "--pid-file") == 0) pidFile = argv[i + 1];
  }
  std::string id = "x";
  const size_t at = out.rfind("tempoutput_");
  if (at != std::string::npos) id = out.substr(at + 11, out.size() - at - 11 - 4);
  std::string mode = getenv("IPDR_STANDIN_MODE") != nullptr ? getenv("IPDR_STANDIN_MODE") : "";
  if (mode.empty()) mode = ReadWord(dir + "/mode." + id);
  if (mode.empty()) mode = ReadWord(dir + "/mode");
  if (mode == "args") {
    for (int i = 0; i < argc; ++i) fprintf(stderr, "[%s]\n", argv[i]);
    fprintf(stderr, "last line without end");
    return 0;
  }
  if (!dir.empty()) {
    std::ofstream a(dir + "/args." + id, std::ios::binary);
    for (int i = 1; i < argc; ++i) a << argv[i] << '\0';
  }
  if (!pidFile.empty()) {
    std::ofstream p(pidFile);
    p << getpid();
  }
  auto done = [&](const std::string& text) {
    if (!out.empty()) std::ofstream(out) << text;
    if (!pidFile.empty()) unlink(pidFile.c_str());
  };
  SURGELOG.OpenStandardError();
  if (mode == "fail" || mode == "logfail") {
    fprintf(stderr, "one error line\n");
    if (mode == "logfail") VELTLOG(WARN) << "[QFS] a log line after the error";
    return 3;
  }
  if (mode == "silentfail") return 3;
  if (mode == "wait") {
    fprintf(stderr, "1%% Query started\n");
    int sig = 0;
    sigwait(&set, &sig);
    done("partial result of " + id + "\n");
    fprintf(stderr, "Quitting due to user request\n");
    return 0;
  }
  if (mode == "flood") {
    const std::string block(65536, 'x');
    for (int i = 0; i < 64; ++i) fwrite(block.data(), 1, block.size(), stdout);
    fflush(stdout);
  }
  fprintf(stderr, "1%% Query started\n");
  if (mode == "slow") {
    sleep(6);
    VELTLOG(INFO) << "[QFS] Worker thread exiting normally ";
  }
  fprintf(stderr, "50%% completed. Flows exported 1\n");
  if (mode == "slow") fprintf(stderr, "60%% completed. Flows exported 1\n");
  done("flows of request " + id + "\n");
  fprintf(stderr, "100%% completed. Flows exported 2\n");
  return 0;
}
