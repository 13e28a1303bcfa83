#include "cli/ProcessControl.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace veltor::cli {

namespace {

constexpr int kTermWaitMs = 5000;
constexpr int kKillWaitMs = 2000;

bool WaitGone(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ProcessGone(pid);
}

}  // namespace

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

std::string TerminateProcess(pid_t pid) {
  if (kill(pid, SIGTERM) != 0 && errno != ESRCH) return std::strerror(errno);
  if (WaitGone(pid, kTermWaitMs)) return "";
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return std::strerror(errno);
  return WaitGone(pid, kKillWaitMs) ? "" : "still running after SIGKILL";
}

std::vector<std::string> ProcessCommandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
  return args;
}

}  // namespace veltor::cli
