#include "cplane/NodeStartup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PidFile.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "cplane/TreeRemoval.h"

namespace {

namespace proc = veltor::utils::proc;

int Refuse(const NodeProgram& program) {
  program.usage();
  return 255;
}

// The account a domain's tree belongs to runs its agents: when the directory of the domain file is not
// root's, its owner is the run-as user, whatever the file itself (which that owner writes) names.
std::string RunAsUser(const std::string& configFile, const std::string& named) {
  struct stat st {};
  if (stat(proc::Dirname(configFile).c_str(), &st) != 0 || st.st_uid == 0) return named;
  const std::string user = veltor::platform::UserName(st.st_uid);
  const std::string group = veltor::platform::GroupName(st.st_gid);
  if (user.empty() || group.empty())
    throw std::runtime_error("the owner " + std::to_string(st.st_uid) + "." + std::to_string(st.st_gid) + " of " +
                             proc::Dirname(configFile) + " has no account name");
  return user + "." + group;
}

// A node that cannot leave root is refused rather than left serving the domain with root rights.
bool DropToRunAsUser(const std::string& configFile, const std::string& named, const char* name,
                     const std::vector<int>& keepCaps) {
  if (!CResourcePerms::Root()) {
    // Started by root already as the domain's account, with the kept rights ambient: they stay permitted for
    // the programs it starts, and leave its own effective set.
    if (!keepCaps.empty() && std::all_of(keepCaps.begin(), keepCaps.end(), veltor::platform::HasPermittedCapability))
      if (const int err = veltor::platform::LimitCapabilities(keepCaps))
        std::fprintf(stderr, "%s: cannot lower its own capabilities: %s\n", name, std::strerror(err));
    return true;
  }
  std::string user = named;
  try {
    user = RunAsUser(configFile, named);
    CResourcePerms perms(user);
    if (perms.DropPrivileges(keepCaps)) return true;
    std::fprintf(stderr, "%s: cannot switch to user %s\n", name, user.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  }
  return false;
}

bool ParseDetachMode(const NodeProgram& program, const NodeCommandLine& line, bool& detach) {
  detach = line.mode == "-demon";
  if (detach) {
    if (line.configFile.empty() || line.configFile[0] != '/') {
      std::fprintf(stderr, "Specify full pathnames with -demon : %s \n", line.configFile.c_str());
      return false;
    }
    return true;
  }
  if (line.mode == "-nodemon") return true;
  program.usage();
  return false;
}

// Whether the PID file names another live process of this program, after waiting up to 5 seconds for it to
// go; `pidText` gets its id. The agent that started this one at an HA switch is not waited for: it has let the
// node go before (its threads and removals ended, its connections closed) and only exits, however slowly.
bool OtherInstanceRuns(const std::string& pidFile, const std::string& pattern, std::string& pidText) {
  pid_t recorded = 0;
  if (const veltor::platform::UniqueFd parent(proc::OpenRecordedProcess(pidFile, pattern, &recorded));
      parent.valid() && recorded == getppid())
    return false;
  const pid_t pid = proc::RecordedInstance(pidFile, pattern, 5);
  if (pid == 0) return false;
  pidText = std::to_string(pid);
  return true;
}

// The node's PID file: made by StartNodeProcess, filled by NodeServes.
proc::CPidFile g_pidFile;
std::string g_pidErrorSeparator;

}  // namespace

int ParseNodeCommandLine(const NodeProgram& program, int argc, char** argv, NodeCommandLine& line) {
  const int args = argc - 1;
  if (args != 1 && args != 3 && args != 4) return Refuse(program);
  const std::string first = argv[1];
  if (first == "--version") {
    std::printf("%d.%d.%d\n", program.major, program.minor, program.build);
    std::fflush(stdout);
    return 0;
  }
  if (first == "--help") {
    program.usage();
    return 0;
  }
  // A mistyped last word is a refused start, not a successful one.
  if (args == 1 || (args == 4 && std::string(argv[4]) != "backup-ha")) return Refuse(program);
  line.backupHa = args == 4;
  if (line.backupHa && program.pauseInBackup) std::this_thread::sleep_for(std::chrono::seconds(1));
  line.mode = first;
  line.configFile = argv[2];
  line.nodeId = argv[3];
  if (!MiscUtils::ValidFile(line.configFile)) {
    program.usage();
    std::fprintf(stderr, "\n\nInvalid config file %s\n", line.configFile.c_str());
    return 255;
  }
  return -1;
}

std::vector<std::string> HaRestartArguments(const char* program, const NodeCommandLine& line) {
  std::vector<std::string> args = {program, line.mode, line.configFile, line.nodeId};
  if (!line.backupHa) args.push_back("backup-ha");
  return args;
}

void HaSwitchRespawn(const char* program, const NodeCommandLine& line, const std::string& nodeId,
                     const char* exitLine, bool respawn) {
  if (respawn && !proc::StopRequested()) {
    // The next agent starts once nothing of this one works on the node: what a removal leaves goes at its
    // start.
    veltor::cplane::EndTreeRemovals("HA-SWITCH : ");
  }
  VELTLOG(INFO) << exitLine;
  if (!respawn || proc::StopRequested()) return;
  // Each argument stays one argument, so a configuration path with a blank restarts as well.
  const std::vector<std::string> next = HaRestartArguments(program, line);
  std::string shown;
  for (const std::string& arg : next) shown += arg + " ";
  VELTLOG(INFO) << "HA-SWITCH : Spawning new HA domain process with cmd line " << shown;
  // Its standard error is this agent's own, as are its input and output: a pipe read only while the start is
  // watched would end it (SIGPIPE) at the first line it writes there later, this agent gone.
  const int errorFd = fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : -1;
  try {
    if (proc::RunExecvp(next, nullptr, {}, errorFd) < 0)
      VELTLOG(ERROR) << nodeId << ":" << "HA-SWITCH execvp() fail popen e=" << CPrintErrno(errno).text()
                     << " c=" << shown;
    else
      g_pidFile.Release();  // the next agent's now: this one's end leaves it alone
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << nodeId << ":" << "HA-SWITCH execvp() fail popen e=" << e.what() << " c=" << shown;
  }
}

void PrintHaEndpoints(const std::string& nodeId, const std::string& frontendBackup, const std::string& backendBackup) {
  std::printf("Domain router [%s] running in HA mode \n", nodeId.c_str());
  std::printf("Frontend HA endpoint :  %s\n", frontendBackup.c_str());
  std::printf("Backend  HA endpoint :  %s\n", backendBackup.c_str());
  std::fflush(stdout);
}

bool StartNodeProcess(const NodeProgram& program, const NodeCommandLine& line, const NodeRunFiles& files,
                      std::string& logFile) {
  if (!DropToRunAsUser(line.configFile, files.user, program.name, files.keptCapabilities)) return false;
  bool detach = false;
  if (!ParseDetachMode(program, line, detach)) return false;
  // Made as the run-as user, so that the files in them are its own.
  MiscUtils::EnsureDirExists_P(proc::Dirname(files.pidFile));
  MiscUtils::EnsureDirExists_P(proc::Dirname(files.logFile));

  if (std::string pid; OtherInstanceRuns(files.pidFile, std::string(program.name) + "\\0", pid)) {
    const std::string refusal =
        std::string("veltor: failed to start CP ") + program.syslogName + " already running pidfile-pid: " + pid;
    std::fprintf(stderr, "%s: already running pidfile=%s \n", program.name, files.pidFile.c_str());
    syslog(LOG_ERR, "%s", refusal.c_str());
    std::fprintf(stderr, "%s\n", files.pidShownAs.empty() ? refusal.c_str() : (files.pidShownAs + pid).c_str());
    return false;
  }
  if (files.beforeDetach && !files.beforeDetach()) return false;

  // Made before the detach, under the detached node's mask, so that a PID file that cannot be made ends the
  // start where it is watched; filled once the node serves.
  if (detach) umask(proc::kDaemonUmask);
  try {
    proc::CPidFile::Options pidOptions;
    pidOptions.removeAtEnd = files.stopInOrder;
    g_pidFile = proc::CPidFile(files.pidFile, pidOptions);
    g_pidErrorSeparator = files.pidErrorSeparator;
  } catch (const proc::PidFileError& e) {
    std::fprintf(stderr, "%s: Unable to open PID file  %s%s%s\n", program.name, files.pidFile.c_str(),
                 files.pidErrorSeparator.c_str(), e.reason().c_str());
    return false;
  }
  if (detach && files.stopInOrder) {
    try {
      proc::WatchStopSignal();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", program.name, e.what());
      return false;
    }
  }
  if (detach) proc::daemonize();
  if (files.runningSyslog.empty())
    syslog(LOG_INFO, "veltor: CP %s running : %s", program.syslogName, line.nodeId.c_str());
  else
    syslog(LOG_INFO, "%s", files.runningSyslog.c_str());

  logFile = CLogUtils::GetFirst(files.logFile.c_str(), files.logRotateCount);
  InitSurgeLogger(logFile.c_str(), CLogUtils::MakeLogLevel(files.logLevel.c_str()));
  if (!files.banner.empty()) VELTLOG(INFO) << files.banner;
  VELTLOG(INFO) << "Version  : " << program.major << "." << program.minor << "." << program.build;
  for (const std::string& text : files.startLines) VELTLOG(INFO) << text;
  return true;
}

void NodeServes() {
  if (!g_pidFile.made()) return;
  try {
    g_pidFile.Fill();
  } catch (const proc::PidFileError& e) {
    VELTLOG(ERROR) << "Unable to open PID file  " << g_pidFile.path() << g_pidErrorSeparator << e.reason();
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    std::_Exit(255);
  }
  VELTLOG(INFO) << "PID " << getpid() << " written to file " << g_pidFile.path();
  proc::ReportDaemonReady();
}

std::string RequiredNodeSetting(const std::string& configFile, const char* xpath) {
  const std::string value = veltor::utils::config::GetString(configFile, xpath, "");
  if (value.empty()) throw std::invalid_argument(std::string(xpath) + " is missing from " + configFile);
  return value;
}
