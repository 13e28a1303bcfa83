#include "hub/vrpd/VrpdMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PidFile.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "hub/vrpd/PrivilegeDrop.h"
#include "hub/vrpd/RequestPath.h"
#include "hub/vrpd/ServerOptions.h"
#include "idl/ZmqSocket.h"

namespace proc = veltor::utils::proc;

void CStopFlag::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
}

bool CStopFlag::WaitFor(int seconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_stop.load(); });
}

CMetronomeThread::CMetronomeThread(const std::string& /*configFile*/, const CLogRotator& rotator, CStopFlag* stop)
    : pStop(stop), rotator(rotator) {}

void CMetronomeThread::operator()() {
  while (!pStop->IsSet()) {
    if (pStop->WaitFor(5)) break;
    ++nTicks;
    if (nTicks % 60 == 0) rotator.CheckRollOver();
  }
}

void PrintUsage() {
  printf("veltor query daemon, the VRP server of the hub's traffic database. ");
  printf("Usage : vrpd ");
  printf("[ --version ] [-demon | -nodemon ]  config-file \n");
  printf("\n");
  fflush(stdout);
}

namespace {

constexpr int kRefused = -1;

// SIGTERM and SIGINT become readable on the returned descriptor, for the load balancer's poll; SIGHUP is
// held and so ignored. Called before any thread exists, so that every thread inherits the mask.
int StopSignals() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  const int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  // Without the descriptor a held SIGTERM would never be seen: let it end the process as it used to.
  if (fd < 0) pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  return fd;
}

// What start-up has made, torn down in reverse order by Stop.
struct Running {
  std::optional<VRP::CZmqContext> context;
  std::optional<CRequestPath> path;
  CStopFlag stopFlag;
  std::thread metronome;
  proc::CPidFile pid;

  int Stop(int status) {
    if (path) path->Stop();
    stopFlag.Set();
    if (metronome.joinable()) metronome.join();
    path.reset();
    context.reset();
    if (pid.made()) {
      VELTLOG(DEBUG) << "Deleting PID file " << Sopt.csPidFile;
      pid.Remove();
    }
    VELTLOG(INFO) << "[VRPD] stopped, exit status " << (status & 0xff);
    return status;
  }
};

}  // namespace

int VrpdMain(int argc, char** argv, const CQueryTable& table) {
  const int args = argc - 1;
  if (args != 1 && args != 2) {
    PrintUsage();
    return kRefused;
  }
  const std::string mode = argv[1];
  if (mode == "--version") {
    printf("%d.%d.%d\n", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
    return 0;
  }
  if (mode == "--help") {
    PrintUsage();
    return 0;
  }
  if (args == 1) {
    PrintUsage();
    return kRefused;
  }
  const std::string config = argv[2];
  if (!MiscUtils::ValidFile(config)) {
    PrintUsage();
    fprintf(stderr, "\n\nInvalid config file %s\n", config.c_str());
    return kRefused;
  }
  gConfigFile = config;
  const bool detach = mode == "-demon";
  if (detach) {
    if (config[0] != '/') {
      fprintf(stderr, "Specify full pathnames with -demon : %s \n", config.c_str());
      return kRefused;
    }
  } else if (mode != "-nodemon") {
    PrintUsage();
    return kRefused;
  }

  try {
    LoadServerConfig(config);
  } catch (const std::exception& e) {
    fprintf(stderr, "veltor_vrpd: cannot read the configuration %s : %s\n", config.c_str(), e.what());
    syslog(LOG_ERR, "veltor_vrpd: cannot read the configuration %s", config.c_str());
    return kRefused;
  }

  // A query daemon of the context counts whatever its PID file has become (the run-as user writes its
  // directory): a second one would take the first's ipc endpoint over.
  pid_t running = proc::EarlierInstanceOn("veltor_vrpd", config, 3);
  if (running == 0) running = proc::RecordedInstance(Sopt.csPidFile, "veltor_vrpd\\x00", 3);
  if (running != 0) {
    fprintf(stderr, "veltor_vrpd: already running pidfile=%s \n", Sopt.csPidFile.c_str());
    syslog(LOG_ERR, "veltor_vrpd: failed to start already running pid=%d", static_cast<int>(running));
    return kRefused;
  }

  // The log and the PID file are made before the detach, under the detached daemon's mask, so that what
  // cannot be made is said where the start is watched.
  if (detach) umask(proc::kDaemonUmask);
  const std::string firstLog = CLogUtils::GetFirst(Sopt.csLogFile.c_str(), Sopt.nLogRotateCount);
  InitSurgeLogger(firstLog.c_str(), CLogUtils::MakeLogLevel(Sopt.csLogLevel.c_str()));
  VELTLOG(INFO) << "veltor query daemon";
  SURGELOG.info("Version  : %d.%d.%d", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
  VELTLOG(INFO) << "VRP server threads for streaming DB interface frontend";

  if (!DropPrivilege(Sopt.csUser)) {
    VELTLOG(FATAL) << "[VRPD] cannot drop to " << Sopt.csUser << " : not serving requests with root rights";
    fprintf(stderr, "veltor_vrpd: cannot drop to %s : not serving requests with root rights\n", Sopt.csUser.c_str());
    return kRefused;
  }

  // Filled once the front end is bound; a start that fails takes it away again.
  Running run;
  try {
    run.pid = proc::CPidFile(Sopt.csPidFile);
  } catch (const proc::PidFileError& e) {
    VELTLOG(ERROR) << "Unable to open PID file  " << Sopt.csPidFile << ": " << e.reason();
    fprintf(stderr, "veltor_vrpd: %s\n", e.what());
    return kRefused;
  }
  // Before any thread: only the calling thread goes on in the detached child.
  if (detach) proc::daemonize();
  const veltor::platform::UniqueFd stopFd(StopSignals());
  if (!stopFd.valid()) VELTLOG(WARN) << "[VRPD] no stop signal descriptor: SIGTERM ends the daemon at once";

  run.metronome = std::thread(CMetronomeThread(config, CLogRotator(firstLog, Sopt.nLogRotateSize,
                                                                   Sopt.nLogRotateCount), &run.stopFlag));
  try {
    run.context.emplace();
    run.path.emplace(run.context->get());
    if (!run.path->Bind(Sopt.csZmqConnection)) {
      fprintf(stderr, "veltor_vrpd: cannot bind %s, see the log %s\n", Sopt.csZmqConnection.c_str(),
              firstLog.c_str());
      return run.Stop(kRefused);
    }
    run.path->StartWorkers(Sopt.nServers, config, Sopt.nOperInstances, table);
    run.pid.Fill();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[VRPD] start-up failed: " << e.what();
    fprintf(stderr, "veltor_vrpd: %s\n", e.what());
    return run.Stop(kRefused);
  }
  VELTLOG(INFO) << "PID " << getpid() << " written to file " << Sopt.csPidFile;
  proc::ReportDaemonReady();

  run.path->Run(stopFd.get());
  return run.Stop(0);
}
