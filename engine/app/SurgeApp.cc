#include "engine/app/SurgeApp.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PidFile.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/SystemPaths.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineVersion.h"
#include "engine/engines/TPEFactory.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/pipeline/RunStatsFiles.h"

namespace cfg = veltor::utils::config;

namespace {

constexpr const char* kOwnershipNotice = "Veltor probe engine - Copyright (c) the Veltor developers";

// What an earlier run left in the run-state directory: the statistics files of the packet slabs,
// "<prefix>pipe_<two or more digits>" as the capture stages name them ("lpcappipe_00", "rxring-1pipe_03"), and
// the capture inputs' faults files ("ifilter.faults.<n>"), which a killed engine could not remove.
constexpr const char* kStaleRunStatePattern = "([A-Za-z0-9-]*pipe_[0-9][0-9]+|ifilter\\.faults\\.[0-9]+)";

// The program's name; the same followed by the NUL that ends its argument in /proc/<pid>/cmdline.
constexpr const char* kEngineProgram = "veltor";
constexpr const char* kEngineCmdlinePattern = "veltor\\0";

std::string ErrText(int err) { return CPrintErrno(err).text(); }

// A name, or the number when the id has none.
std::string ShownName(const std::string& name, unsigned id) { return name.empty() ? std::to_string(id) : name; }

void LogRunningEngine(const std::string& pid, const std::string& cmdline) {
  VELTLOG(ERROR) << "LOCK veltor already seems to running pid=" << pid << ", cmdline from="
                 << "/proc/" + pid << "/cmdline c=" << cmdline;
}

// Whether the PID file names another live engine, judged as the node agent judges it: a process whose
// arguments include one ending in the program name.
bool RecordedEngineLives(int fd) {
  const pid_t recorded = veltor::utils::proc::PidFromDescriptor(fd);
  const std::string pid = std::to_string(recorded);
  std::string cmdline;
  if (recorded == 0 || !veltor::platform::ReadProcCmdline(pid, cmdline)) return false;
  if (!RE2::PartialMatch(cmdline, RE2(kEngineCmdlinePattern))) {
    VELTLOG(WARN) << "Stale pid found, new process cmd line=" << cmdline;
    return false;
  }
  if (recorded == getpid()) return false;
  LogRunningEngine(pid, cmdline);
  return true;
}

// The regular files of `dir` whose whole names match `pattern`, removed through the directory's own descriptor,
// opened without following a link: the directory is the run-as user's, and a link put there (at a name, or at
// the directory) redirects nothing. A directory that cannot be opened removes nothing.
void RemoveStaleFiles(const std::string& dir, const char* pattern) {
  namespace p = veltor::platform;
  p::Directory directory(AT_FDCWD, dir);
  std::vector<p::Directory::Entry> entries;
  if (!directory.valid() || !directory.List(entries)) return;
  const RE2 names(pattern);
  for (const p::Directory::Entry& entry : entries) {
    if (entry.type != p::Directory::kFile || !RE2::FullMatch(entry.name, names)) continue;
    if (unlinkat(directory.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
      VELTLOG(WARN) << "Unable to remove " << dir << "/" << entry.name << " of an earlier run: " << ErrText(errno);
  }
}

// The directories and files the start-up hands to the run-as user come from a configuration file that a
// remote request can change: a system directory is never given away.
bool RefusedSystemDirectory(const std::string& path) {
  if (!MiscUtils::IsSystemDirectory(path)) return false;
  VELTLOG(FATAL) << "Transfer ownership : Refusing to give system directory " << path
                 << " to the run-as user, correct the configuration ";
  return true;
}

}  // namespace

CSurgeAppServices CSurgeAppServices::Defaults() {
  CSurgeAppServices services;
  services.makePrimer = MakeConfigDBPrimer;
  services.createEngine = [](const std::string& runMode, const std::string& configFile, const std::string& in,
                             const std::string& out, const std::string& args, const std::string& keyPass) {
    return CTPEFactory::Create(runMode, configFile, in, out, args, keyPass);
  };
  return services;
}

CSurgeApp::CSurgeApp(const std::string& configFile, const std::string& runMode, const std::string& inFile,
                     const std::string& outFile, const std::string& extraArgs, const std::string& keyPass,
                     const std::string& cmdline, CSurgeAppServices services)
    : m_strConfigFile(configFile),
      m_strInFile(inFile),
      m_strOutFile(outFile),
      m_strExtraArgs(extraArgs),
      m_strRunMode(runMode),
      m_strKeyPass(keyPass),
      m_strCmdline(cmdline),
      m_strProbeID("Unnamed-Probe"),
      m_strProbeDesc("No description"),
      m_services(std::move(services)) {}

CSurgeApp::~CSurgeApp() { closelog(); }

// ---- Configuration and log ---------------------------------------------------------------------------------

void CSurgeApp::LoadConfig() {
  const std::string& file = m_strConfigFile;
  m_strUser = cfg::GetString(file, "//App/User", "");
  m_strRunDir = cfg::GetString(file, "//App/DBRoot", "") + "/run";
  m_strLogDir = cfg::GetString(file, "//Logging/Logdir");
  m_strLogFile = m_strLogDir + "/" + cfg::GetString(file, "//Logging/Logfile");
  m_strLogLevel = cfg::GetString(file, "//Logging/Loglevel");
  m_nLogRotateSize = cfg::GetInt(file, "//Logging/LogRotateSize");
  m_nLogRotateCount = cfg::GetInt(file, "//Logging/LogRotateCount");
  m_strConfigDB = cfg::GetString(file, "//App/ConfigDB");
  m_strProbeID = cfg::GetString(file, "//App/ProbeID");
  m_strProbeDesc = cfg::GetString(file, "//App/ProbeDesc");
  m_strTempFolder = cfg::GetString(file, "//App/TempFolder");
  m_strPidFile = cfg::GetString(file, "//App/PidFile");
  m_strDataDirectory = cfg::GetString(file, "//App/DataDirectory");
  m_strRunStateDir = cfg::GetString(file, "//App/RunStateDirectory", "/tmp");
  m_strRingBaseDir = cfg::GetString(file, "//Ring/BaseDir");

  openlog("veltor", LOG_ODELAY, LOG_USER);
  syslog(LOG_INFO, "Opening syslog connection from %s", "Veltor");
}

void CSurgeApp::StartLog() {
  // A restarted engine goes on with the file it wrote last.
  const std::string file = CLogUtils::GetFirst(m_strLogFile.c_str(), m_nLogRotateCount);
  // Without a file the engine runs on and its lines are dropped.
  InitSurgeLogger(file.c_str(), CLogUtils::MakeLogLevel(m_strLogLevel.c_str()));
  if (CResourcePerms::Root()) CResourcePerms(m_strUser).TransferFileOwner(file);
}

void CSurgeApp::RemoveStalePipeFiles() {
  const std::string dir = cfg::GetString(m_strConfigFile, "ZYDASurgeConfig/App/RunStateDirectory");
  // Only the engine's own files of an earlier run: other names holding "pipe" may be anyone's.
  RemoveStaleFiles(dir, kStaleRunStatePattern);
  // The back ends' statistics files, which earlier releases made one more of at every start.
  RemoveStaleFiles(CTrafficStatsEngine::StatsFileDirectory(m_strConfigFile), CTrafficStatsEngine::kStatsFileNames);
}

// ---- Life of the engine ------------------------------------------------------------------------------------

bool CSurgeApp::InitInstance() {
  LoadConfig();
  StartLog();

  std::unique_ptr<CTPE> engine;
  if (!SetupEngine(engine)) return false;

  VELTLOG(INFO) << "[SURGEAPP]"
                << "[POST-SETUP-ENGINE] Privileged Mode check for process id " << getpid() << " = "
                << (CResourcePerms::Root() ? 1 : 0);
  if (CResourcePerms::Root()) {
    TransferOwner();  // what it could not hand over is logged; the engine still drops its rights
    if (!CResourcePerms(m_strUser).DropPrivileges()) return false;
    VELTLOG(INFO) << "[SURGEAPP]"
                  << "[POST-SETUP-ENGINE] After transferring ownership and dropping privileges " << getpid() << " = "
                  << (CResourcePerms::Root() ? 1 : 0);
  }
  m_bStarted = PostSetupEngine(*engine);
  return m_bStarted;
}

void CSurgeApp::ExitInstance() {
  if (m_bStarted && g_strRunMode == "offline")
    VELTLOG(INFO) << "PCAP Import Success. Press Ctrl+C to return to the shell, then query the hub to view results";
  UninitSurgeLogger();
}

// ---- Privileged set-up -------------------------------------------------------------------------------------

bool CSurgeApp::SetupEngine(std::unique_ptr<CTPE>& engine) {
  engine.reset();
  SURGELOG.info("%s", kOwnershipNotice);
  SURGELOG.info("Version  : %d.%d.%d", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
  SURGELOG.info("Cmdline  : %s", m_strCmdline.c_str());

  if (!LockPidFile()) return false;
  // Only once the context is this engine's: a start refused above leaves the running engine's files alone.
  RemoveStalePipeFiles();
  if (!DeleteOldFilterStats(m_strRunDir)) {
    VELTLOG(FATAL) << "Unable to delete old filter statistics in /run directory ";
    return false;
  }
  // One primer for both halves of the priming: what the privileged half downloaded is not fetched again.
  m_primer = m_services.makePrimer(m_strConfigFile);
  if (!m_primer->PrimePrivileged()) {
    VELTLOG(FATAL) << "DBPRIME*PRIVILEGED* Unable to prime the down load the privileged part ";
    return false;
  }

  std::unique_ptr<CTPE> created;
  try {
    created =
        m_services.createEngine(m_strRunMode, m_strConfigFile, m_strInFile, m_strOutFile, m_strExtraArgs, m_strKeyPass);
  } catch (const std::domain_error& e) {
    VELTLOG(FATAL) << "Unable to create processing engine : " << e.what();
    return false;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "Unable to create processing engine, (generic exception)? " << e.what();
    return false;
  }
  if (!created) {
    VELTLOG(FATAL) << "Unable to create processing engine due to previous errors";
    return false;
  }

  if (!SetCoreFileRlimit()) VELTLOG(WARN) << "Failed to set core file rlimit, no core gen";
  engine = std::move(created);
  return true;
}

bool CSurgeApp::LockPidFile() {
  // A running engine of the context counts whatever its PID file has become: the run-as user can rename,
  // remove or empty that file, and a lock stays with the file a rename took away.
  if (const pid_t other = veltor::utils::proc::EarlierInstanceOn(kEngineProgram, m_strConfigFile)) {
    std::string cmdline;
    veltor::platform::ReadProcCmdline(std::to_string(other), cmdline);
    LogRunningEngine(std::to_string(other), cmdline);
    VELTLOG(FATAL) << "Only ONE instance of Veltor can be run simultaneouly on the same context ";
    return false;
  }
  // The new file stays open and locked for the life of the process (a detached child's included), so that of
  // two engines started at once on one context exactly one gets past this point. The file that stood at the
  // name is replaced, never written through: the run-as user owns it and its directory, and a root start must
  // not write through a link put there.
  veltor::utils::proc::CPidFile::Options options;
  options.lock = true;
  options.admitPrevious = [](int fd) { return !RecordedEngineLives(fd); };
  try {
    m_pidFile = veltor::utils::proc::CPidFile(m_strPidFile, options);
  } catch (const veltor::utils::proc::PidFileHeld& e) {
    // Held: an engine of this context runs or is starting; or the file names a live engine.
    if (e.byLock())
      VELTLOG(ERROR) << "LOCK veltor PID file " << m_strPidFile << " is held by another engine of this context";
    VELTLOG(FATAL) << "Only ONE instance of Veltor can be run simultaneouly on the same context ";
    return false;
  } catch (const veltor::utils::proc::PidFileError& e) {
    VELTLOG(ERROR) << "Unable to open PID file  " << m_strPidFile << " err: " << e.reason();
    return false;
  }
  if (!m_pidFile.locked()) VELTLOG(ERROR) << "Unable to lock PID file  " << m_strPidFile;
  try {
    m_pidFile.Fill();
  } catch (const veltor::utils::proc::PidFileError& e) {
    VELTLOG(ERROR) << "Unable to write PID file  " << m_strPidFile << " err: " << e.reason();
    return false;
  }
  VELTLOG(INFO) << "PID " << getpid() << " written to file " << m_strPidFile;
  if (CResourcePerms::Root()) CResourcePerms(m_strUser).TransferFileOwner(m_strPidFile);
  return true;
}

bool CSurgeApp::DeleteOldFilterStats(const std::string& runDir) {
  struct Series {
    const char* prefix;
    int count;
  };
  for (const Series& series : {Series{"/tokenpipe_", 16}, Series{"/meterpipe_", 8}}) {
    for (int i = 0; i < series.count; ++i) {
      const std::string path = runDir + series.prefix + (i < 10 ? "0" : "") + std::to_string(i);
      if (!MiscUtils::ValidFile(path)) break;
      if (unlink(path.c_str()) != 0) {
        VELTLOG(ERROR) << "Unable to unlink (rm) mmap file, check perms on " << path;
        return false;
      }
    }
  }
  return true;
}

bool CSurgeApp::SetCoreFileRlimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) {
    VELTLOG(WARN) << "Unable to get resource limit for core";
    return false;
  }
  VELTLOG(DEBUG) << "Old System core RLIMIT = " << static_cast<uint64_t>(limit.rlim_cur)
                 << " Ceiling = " << static_cast<uint64_t>(limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY) {
    limit.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &limit) != 0) {
      VELTLOG(WARN) << "Unable set infinite RLIMIT for core  " << static_cast<uint64_t>(limit.rlim_cur)
                    << " err: " << ErrText(errno);
      return false;
    }
  }
  if (getrlimit(RLIMIT_CORE, &limit) != 0) {
    VELTLOG(WARN) << "Unable to get resource limit for core";
    return false;
  }
  VELTLOG(DEBUG) << "Reset System core RLIMIT to = " << static_cast<uint64_t>(limit.rlim_cur)
                 << " Ceiling = " << static_cast<uint64_t>(limit.rlim_max);
  return true;
}

// ---- Hand-over and unprivileged start ----------------------------------------------------------------------

bool CSurgeApp::TransferOwner() {
  CResourcePerms perms(m_strUser);
  if (!perms.TransferIPCOwner(m_strConfigDB))
    VELTLOG(WARN) << "Transfer ownership : Error transferring Shared Memory " << ErrText(errno);

  for (const std::string* path :
       {&m_strConfigDB, &m_strPidFile, &m_strLogDir, &g_strCurrentLogFile, &m_strRingBaseDir}) {
    if (RefusedSystemDirectory(*path) || !perms.TransferFileOwner(*path)) {
      VELTLOG(ERROR) << "Transfer ownership : Error transferring one or more files to new owner "
                     << " Cannot proceed  ";
      return false;
    }
  }
  for (const std::string* dir : {&m_strLogDir, &m_strRingBaseDir, &m_strRunStateDir}) {
    struct stat st {};
    if (dir == &m_strRingBaseDir && lstat(dir->c_str(), &st) != 0 && errno == ENOENT) {
      // No packet-store directory: the packet store is off, which is a configuration, not a failure.
      VELTLOG(INFO) << "Transfer ownership : no packet-store directory " << *dir << ", nothing to hand over";
      continue;
    }
    if (RefusedSystemDirectory(*dir) || !perms.TransferDirOwner(*dir, true)) {
      VELTLOG(ERROR) << "Transfer ownership : Error transferring one or more Directory contents to new owner "
                     << " Cannot proceed  ";
      return false;
    }
  }
  // Not through a link, like the hand-over itself.
  if (fchmodat(AT_FDCWD, m_strConfigDB.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0)
    VELTLOG(ERROR) << "TransferOwner: Error with file:" << m_strConfigDB << " err: " << ErrText(errno);
  return true;
}

bool CSurgeApp::PostSetupEngine(CTPE& engine) {
  // The primer of SetupEngine; lives through the engine's run, as the priming of this start.
  if (!m_primer) m_primer = m_services.makePrimer(m_strConfigFile);
  if (!m_primer->PrimeUnprivileged()) {
    VELTLOG(FATAL) << "Unable to prime the down load and prime system database Check perms  ";
    return false;
  }
  // The probe agent reports an engine as running once this file is there: every run mode has it from the
  // start, before a metronome (live modes only) samples again.
  CSystemStats systemStats(cfg::GetString(m_strConfigFile, "//App/RunStateDirectory") + "/system.stats");
  if (!systemStats.Load()) systemStats.Save();

  const std::string euser = veltor::platform::UserName(geteuid());
  const std::string egroup = veltor::platform::GroupName(getegid());
  if (euser.empty() || egroup.empty())
    VELTLOG(ERROR) << "User name / group name does not exist on system for "
                   << "uid = " << getuid() << "pid = " << getpid();
  VELTLOG(INFO) << "[SECURITY]"
                << "Running as Effective user id user=" << ShownName(euser, geteuid())
                << "group=" << ShownName(egroup, getegid());
  VELTLOG(INFO) << "[SECURITY]"
                << "Running as Real user id user=" << ShownName(veltor::platform::UserName(getuid()), getuid())
                << "group=" << ShownName(veltor::platform::GroupName(getgid()), getgid());

  m_nPid = getpid();
  VELTLOG(INFO) << "Veltor Server process id (pid) = " << m_nPid;
  if (!engine.Start()) {
    VELTLOG(FATAL) << "Unable to start the processing engine due to previous errors";
    return false;
  }
  // Running once its input came up (a live engine's capture): a detached engine's starter ends now, with
  // status 0. One whose input failed first ends as a failed start, its starter with the engine's status.
  const bool inputUp = engine.WaitForInput();
  if (inputUp) veltor::utils::proc::ReportDaemonReady();
  engine.Wait();
  if (!inputUp || !engine.Succeeded()) {
    VELTLOG(FATAL) << "[SURGEAPP] The processing engine ended with errors, see above";
    return false;
  }
  return true;
}
