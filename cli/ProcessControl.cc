#include "cli/ProcessControl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/Platform.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

bool IsAgentOf(pid_t pid, const std::string& program, const std::string& file, const std::string& id) {
  if (pid <= 0 || ProcessGone(pid)) return false;
  std::vector<std::string> args = veltor::utils::proc::ProcessArguments(pid);
  if (args.size() > 2 && args.back() == "backup-ha") args.pop_back();
  if (args.size() < 2 || veltor::utils::proc::Basename(args[0]) != program) return false;
  if (!id.empty() && (args.size() < 3 || args.back() != id)) return false;
  const size_t last = id.empty() ? args.size() : args.size() - 1;
  for (size_t i = 1; i < last; ++i)
    if (args[i] == file) return true;
  return false;
}

int AdmitAgent(pid_t pid, const std::string& program, const std::string& file, const std::string& id,
               const std::optional<uid_t>& uid) {
  return veltor::utils::proc::AdmitProcess(pid, [&](pid_t p) {
    return IsAgentOf(p, program, file, id) && (!uid || veltor::utils::proc::ProcessRunsAs(p, *uid));
  });
}

bool StopAgentOf(pid_t pid, const std::string& program, const std::string& file, const std::string& id,
                 const std::optional<uid_t>& uid, std::string& failed) {
  const veltor::platform::UniqueFd handle(AdmitAgent(pid, program, file, id, uid));
  if (!handle.valid()) return false;
  failed = veltor::utils::proc::TerminateProcessByHandle(handle.get());
  return true;
}

std::vector<pid_t> AgentProcesses(const std::string& program, const std::string& file, const std::string& id) {
  return veltor::utils::proc::ProcessesWhere([&](pid_t pid) { return IsAgentOf(pid, program, file, id); });
}

}  // namespace veltor::cli
