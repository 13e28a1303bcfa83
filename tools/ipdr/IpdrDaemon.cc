#include "tools/ipdr/IpdrDaemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/JoinedThreads.h"
#include "common/LogUtils.h"
#include "common/PidFile.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "common/sqlite3x.h"
#include "tools/ipdr/IpdrExec.h"

namespace veltor::ipdr {
namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

constexpr const char* kUsage = "Usage : veltor_ipdrd [-D|--daemon] [--hubconfig-xml-file|-c]";
// Without any event the daemon still passes once a minute, so that a write it could not see (another
// journal mode, a replaced file) is never missed for long.
constexpr int kIdlePassMs = 60 * 1000;

// How long the exports and uploads running at a stop have after SIGTERM before they are killed.
constexpr auto kProgramStopGrace = std::chrono::seconds(5);

std::atomic<int> g_running{0};
int g_executorDone = -1;  // eventfd: an executor thread ended, a waiting request may start

// The executor threads: joined at the next pass once done, and every one at the stop, so that none runs on
// while the process ends. Main thread only.
utils::CJoinedThreads g_executors;

DBUtils::BindValue Int(int32_t v) {
  DBUtils::BindValue b{DBUtils::BIND_INT, {}, {}};
  b.value.i = v;
  return b;
}
DBUtils::BindValue Text(const std::string& t) { return DBUtils::BindValue{DBUtils::BIND_TEXT, {}, t}; }

std::string QueryPidFile(const std::string& runDirectory, int32_t id) {
  return runDirectory + "/vavezodflow." + std::to_string(id);
}

void FinalizeCancel(const std::string& db, int32_t id, const std::string& status, const std::string& message) {
  DBUtils::ExecuteNonQuery(db, "UPDATE IPDR_CONTROL SET CurrentStatus=?, StatusMessage=?, CancelRequest=0 WHERE ID=?",
                           1000, 3, {Text(status), Text(message), Int(id)});
}

void NoProcessStep(const std::string& db, int32_t id, const std::string& s) {
  const char* message = "Cancel request cleared";
  if (s == "NEW" || s == "DISPATCH")
    message = "Query cancelled before execution";
  else if (s == "STARTED" || s == "INPROGRESS" || s == "CANCELPENDING")
    message = "Query cancelled (process no longer running)";
  try {
    FinalizeCancel(db, id, "CANCELLED", message);
    VELTLOG(INFO) << kTagExec << "Finalized cancel for ID " << id << " prior_status=" << s;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTagExec << "SQL Error finalizing cancel " << ErrorWords(db, e) << " id = " << id;
  }
}

void KillStep(const std::string& db, int32_t id, pid_t pid, int pidfd) {
  try {
    DBUtils::ExecuteNonQuery(db, "UPDATE IPDR_CONTROL SET CurrentStatus=?, CancelRequest=0 WHERE ID=?", 2000, 3,
                             {Text("CANCELPENDING"), Int(id)});
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTagExec << "SQL Error cancelling " << ErrorWords(db, e);
    return;
  }
  VELTLOG(INFO) << kTagExec << "Cancelling query with ID " << id << " pid = " << pid;
  // Through the pidfd: the signal reaches the process that was checked, even if its id was reused since.
  syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0);
}

std::string RealOrSelf(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

int OpenQueryProcess(const std::string& pidFile, const std::string& binDirectory, pid_t* pid) {
  const pid_t recorded = proc::PidFromFile(pidFile);
  // Opened before its executable is looked at, and still alive after: the id was not reused in between.
  const int fd = proc::AdmitProcess(recorded, [&](pid_t p) {
    char exe[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    const std::string path(exe, static_cast<size_t>(n));
    return path == RealOrSelf(binDirectory + "/veltor_queryflowstream") ||
           path == RealOrSelf(binDirectory + "/veltor_aaaquery");
  });
  if (fd >= 0 && pid) *pid = recorded;
  return fd;
}

bool IsQueryProcessAlive(const std::string& pidFile, const std::string& binDirectory) {
  const int fd = OpenQueryProcess(pidFile, binDirectory);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void ProcessIPDRCancels(const std::string& controlDb, const std::string& runDirectory,
                        const std::string& binDirectory) {
  std::vector<std::pair<int32_t, std::string>> rows;
  DBUtils::L_cursor(controlDb, "SELECT ID, CurrentStatus FROM IPDR_CONTROL WHERE CancelRequest=1",
                    [&rows](sqlite3x::sqlite3_cursor& c) {
                      rows.emplace_back(c.getint(0), c.getstring(1));
                      return true;
                    });
  for (const auto& [id, s] : rows) {
    if (s == "CANCELLED") {
      try {
        DBUtils::ExecuteNonQuery(controlDb, "UPDATE IPDR_CONTROL SET CancelRequest=0 WHERE ID=?", 1000, 3, {Int(id)});
        VELTLOG(DEBUG) << kTagExec << "Clearing stale CancelRequest on already-cancelled ID " << id;
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << kTagExec << "SQL Error clearing cancel request " << ErrorWords(controlDb, e) << " id = " << id;
      }
      continue;
    }
    if (s == "COMPLETED" || s == "ERROR") {
      try {
        FinalizeCancel(controlDb, id, "CANCELLED", "Cancel request cleared (query already finished)");
        VELTLOG(INFO) << kTagExec << "Finalized stale cancel on finished query ID " << id << " prior_status=" << s;
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << kTagExec << "SQL Error finalizing cancel " << ErrorWords(controlDb, e) << " id = " << id;
      }
      continue;
    }
    const std::string pidFile = QueryPidFile(runDirectory, id);
    pid_t pid = 0;
    int pidfd = OpenQueryProcess(pidFile, binDirectory, &pid);
    if (pidfd < 0 && s == "DISPATCH") {
      // The executor thread may still be starting the export.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      pidfd = OpenQueryProcess(pidFile, binDirectory, &pid);
    }
    if (pidfd >= 0) {
      KillStep(controlDb, id, pid, pidfd);
      close(pidfd);
      continue;
    }
    if (MiscUtils::ValidFile(pidFile)) {
      VELTLOG(INFO) << kTagExec << "Removing stale pid file for cancel ID " << id << " f=" << pidFile;
      unlink(pidFile.c_str());
    }
    NoProcessStep(controlDb, id, s);
  }
}

void IpdrdSettings::Load(const std::string& configFile) {
  ConfigFile = configFile;
  const std::string dbRoot = config::GetString(configFile, "//App/DBRoot");
  PidFile = dbRoot + "/run/ipdrd.pid";
  RunDirectory = dbRoot + "/run";
  LogDir = config::GetString(configFile, "//Logging/Logdir");
  LogFile = LogDir + "/" + config::GetString(configFile, "//Logging/IpdrdLogfile", "is-???.log");
  LogLevel = config::GetString(configFile, "//Logging/IpdrdLoglevel", "DEBUG");
  // The log names number their files with three digits.
  LogRotateCount = static_cast<int>(config::GetWholeNumber(configFile, "//Logging/IpdrdLogRotateCount", 5, 1, 999));
  ControlDB = config::GetString(configFile, "//IPDR/ControlDB");
  BinDirectory = config::GetString(configFile, "//App/BinDirectory", "");
  MaxRunningRequests = static_cast<int>(
      config::GetWholeNumber(configFile, "//IPDR/MaxRunningRequests", 4, INT32_MIN, INT32_MAX));
  if (MaxRunningRequests < 1) MaxRunningRequests = 1;
}

namespace {

void SignalExecutorDone() {
  const uint64_t one = 1;
  ssize_t ignored = write(g_executorDone, &one, sizeof one);
  (void)ignored;
}

// The stop: the running exports and uploads get SIGTERM (and SIGKILL after the grace), each executor records
// how its request ended, and every executor thread is joined.
void StopExecutors() {
  VELTLOG(INFO) << "IPDRD: stopping, " << g_running.load() << " requests running";
  EndRunningPrograms(SIGTERM);
  const auto killAt = std::chrono::steady_clock::now() + kProgramStopGrace;
  bool killed = false;
  while (g_running.load() > 0) {
    pollfd done{g_executorDone, POLLIN, 0};
    if (poll(&done, 1, 200) > 0) {
      uint64_t count = 0;
      ssize_t ignored = read(g_executorDone, &count, sizeof count);
      (void)ignored;
    }
    if (!killed && std::chrono::steady_clock::now() >= killAt) {
      VELTLOG(WARN) << "IPDRD: " << g_running.load() << " requests still running "
                    << std::chrono::seconds(kProgramStopGrace).count() << " s after SIGTERM, killing their programs";
      EndRunningPrograms(SIGKILL);
      killed = true;
    }
  }
  g_executors.JoinAll();
}

// The row of a request whose executor could not be made or started would wait in "DISPATCH" for ever.
void FailDispatch(const std::string& db, int32_t id, const std::string& reason) {
  try {
    DBUtils::ExecuteNonQuery(db, "UPDATE IPDR_CONTROL SET CurrentStatus=?, StatusMessage=? WHERE ID=?", 1000, 3,
                             {Text("ERROR"), Text(reason), Int(id)});
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTagExec << "SQL Error updating status message " << ErrorWords(db, e) << " id = " << id;
  }
}

void Dispatch(const IpdrdSettings& s, int32_t id) {
  try {
    DBUtils::ExecuteNonQuery(s.ControlDB, "UPDATE IPDR_CONTROL SET CurrentStatus=? WHERE ID=?", 1000, 3,
                             {Text("DISPATCH"), Int(id)});
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTagExec << ErrorWords(s.ControlDB, e);
    return;  // still "NEW": taken again at a later pass
  }
  bool counted = false;
  try {
    CIPDRExec exec(s.ConfigFile, id);
    ++g_running;
    counted = true;
    g_executors.Start([exec]() mutable {
      exec();
      --g_running;
      SignalExecutorDone();
    });
  } catch (const std::exception& e) {
    if (counted) --g_running;
    const std::string why = ErrorWords(s.ControlDB, e);
    VELTLOG(ERROR) << kTagExec << why;
    FailDispatch(s.ControlDB, id, why);
  }
}

void Pass(const IpdrdSettings& s) {
  ProcessIPDRCancels(s.ControlDB, s.RunDirectory, s.BinDirectory);
  std::vector<int32_t> ids;
  DBUtils::L_cursor(s.ControlDB, "SELECT ID FROM IPDR_CONTROL WHERE CurrentStatus='NEW' AND IFNULL(CancelRequest,0)=0",
                    [&ids](sqlite3x::sqlite3_cursor& c) {
                      ids.push_back(c.getint(0));
                      return true;
                    });
  for (int32_t id : ids) {
    if (proc::StopRequested()) break;
    if (g_running.load() >= s.MaxRunningRequests) {
      VELTLOG(DEBUG) << kTagExec << g_running.load() << " requests running, ID " << id << " waits";
      break;
    }
    Dispatch(s, id);
  }
}

// Drains the queued events; true when one of them is a change of the database or its write-ahead log.
bool DrainEvents(int fd, const std::string& dbName) {
  bool relevant = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return relevant;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0) {
        const std::string name(ev->name);
        if (name == dbName || name == dbName + "-wal") relevant = true;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// `serving` runs once the watch is set, before the first pass; false ends the loop with status 1.
int DispatchLoop(const IpdrdSettings& s, const std::function<bool()>& serving) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    VELTLOG(ERROR) << "IPDRD inotify_init failed: " << CPrintErrno(errno).text();
    VELTLOG(FATAL) << "IPDRD unable to initialize inotify on " << s.ControlDB;
    return 255;
  }
  // The directory, not the file: a front end in WAL mode changes only the "-wal" file until a checkpoint.
  const std::string dir = proc::Dirname(s.ControlDB);
  const std::string dbName = proc::Basename(s.ControlDB);
  const int wd = inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  if (wd < 0) {
    VELTLOG(ERROR) << "IPDRD inotify_add_watch failed on " << dir << ": " << CPrintErrno(errno).text();
    close(fd);
    VELTLOG(FATAL) << "IPDRD unable to initialize inotify on " << s.ControlDB;
    return 255;
  }
  g_executorDone = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!serving()) {
    inotify_rm_watch(fd, wd);
    close(fd);
    return 1;
  }
  // Until SIGTERM (with -D), or until the watch fails.
  bool watching = true;
  while (watching && !proc::StopRequested()) {
    g_executors.JoinFinished();
    Pass(s);
    while (!proc::StopRequested()) {
      // A negative descriptor (no eventfd, no stop in the foreground) is passed over by poll.
      pollfd fds[3] = {{fd, POLLIN, 0}, {g_executorDone, POLLIN, 0}, {proc::StopSignalFd(), POLLIN, 0}};
      const int r = poll(fds, 3, kIdlePassMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        VELTLOG(ERROR) << "IPDRD inotify read failed: " << CPrintErrno(errno).text();
        watching = false;
        break;
      }
      if (r == 0) break;  // the idle pass
      if (fds[2].revents != 0) break;
      bool wake = false;
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        ssize_t ignored = read(g_executorDone, &count, sizeof count);
        (void)ignored;
        wake = true;
      }
      if ((fds[0].revents & POLLIN) && DrainEvents(fd, dbName)) wake = true;
      if (wake) {
        VELTLOG(DEBUG) << "INotify wake up on FileModify " << s.ControlDB;
        proc::WaitForStop(std::chrono::seconds(5));
        break;
      }
    }
  }
  if (proc::StopRequested()) VELTLOG(INFO) << "IPDRD: SIGTERM received";
  StopExecutors();
  inotify_rm_watch(fd, wd);
  close(fd);
  VELTLOG(INFO) << "IPDRD: Main thread exit";
  return 0;
}

// Empty when the control database can be read as one, else why not: a database that is not there, or not a
// regular file (a FIFO would hold every open), or that SQLite cannot read as the control database, would
// leave the daemon running on errors that only its log shows. Opened read-only: it changes nothing.
std::string ControlDBError(const std::string& path) {
  if (const std::string dir = proc::Dirname(path); !MiscUtils::ValidDir(dir))
    return path + ": its directory " + dir + " does not exist";
  return DBUtils::DatabaseFileError(path, {"IPDR_CONTROL"});
}

}  // namespace

int IpdrdMain(int argc, char** argv) {
  static const option kLong[] = {{"daemon", no_argument, nullptr, 'D'},
                                 {"config-file", required_argument, nullptr, 'c'},
                                 {"hubconfig-xml-file", required_argument, nullptr, 'c'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  bool daemon = false;
  std::string configArg;
  optind = 1;
  opterr = 0;  // the usage text alone
  for (int c; (c = getopt_long(argc, argv, "Dhc:", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'D':
        daemon = true;
        break;
      case 'c':
        configArg = optarg;
        break;
      case 'h':  // asked for: an answer
        fprintf(stderr, "%s\n", kUsage);
        return 0;
      default:
        fprintf(stderr, "%s\n", kUsage);
        return 255;
    }
  }
  if (configArg.empty()) {
    fprintf(stderr, "veltor_ipdrd: the hub configuration file (-c) is required\n%s\n", kUsage);
    return 255;
  }
  std::string configFile;
  try {
    configFile = proc::RealPath(configArg);
  } catch (const std::exception&) {
    configFile = configArg;
  }
  if (!MiscUtils::ValidFile(configFile)) {
    fprintf(stderr, "Invalid veltor hub XML configuration  file  %s\n", MiscUtils::PrintableText(configArg).c_str());
    return 255;
  }
  if (const std::string why = config::FileError(configFile); !why.empty()) {
    fprintf(stderr, "Invalid veltor hub XML configuration  file  %s: %s\n",
            MiscUtils::PrintableText(configArg).c_str(), why.c_str());
    return 255;
  }
  // Everything that can refuse the start is checked before the daemon detaches, while standard error still
  // reaches whoever started it; the control database is read with the run-as user's rights.
  IpdrdSettings s;
  try {
    if (CResourcePerms::Root()) {
      CResourcePerms perms(config::GetString(configFile, "//App/User"));
      if (!perms.DropPrivileges()) {
        fprintf(stderr, "veltor_ipdrd: cannot drop privileges to //App/User\n");
        return 1;
      }
    }
    s.Load(configFile);
  } catch (const std::exception& e) {
    // The reader's errors name the key, not the file (those of a number name both).
    const std::string what = e.what();
    const std::string why = what.find(configFile) == std::string::npos ? configFile + ": " + what : what;
    fprintf(stderr, "veltor_ipdrd: %s\n", MiscUtils::PrintableText(why).c_str());
    return 1;
  }
  if (const std::string why = ControlDBError(s.ControlDB); !why.empty()) {
    fprintf(stderr, "veltor_ipdrd: the IPDR control database (//IPDR/ControlDB) cannot be used: %s\n",
            MiscUtils::PrintableText(why).c_str());
    return 1;
  }
  if (proc::RecordedInstance(s.PidFile, "veltor_ipdrd\\0", 3) != 0) {
    fprintf(stderr, "veltor_ipdrd: already running pidfile=%s \n", s.PidFile.c_str());
    return 255;
  }
  // The log is opened before detaching too (the detached process keeps it), so a log it cannot write is said
  // to whoever started it; made with the detached daemon's mask, not the starter's.
  if (daemon) umask(proc::kDaemonUmask);
  const std::string logFile = CLogUtils::GetFirst(s.LogFile.c_str(), s.LogRotateCount);
  // The logger opens by name: a FIFO there would hold the start for ever.
  std::string why = MiscUtils::OutputFileError(logFile);
  errno = 0;
  if (why.empty() && !InitSurgeLogger(logFile.c_str(), CLogUtils::MakeLogLevel(s.LogLevel.c_str())))
    why = errno != 0 ? strerror(errno) : "refused";
  if (!why.empty()) {
    fprintf(stderr, "veltor_ipdrd: cannot open the log %s: %s\n", MiscUtils::PrintableText(logFile).c_str(), why.c_str());
    return 1;
  }
  // Made before the detach, so that a PID file that cannot be made ends the start where it is seen; filled
  // once the daemon watches the control database.
  proc::CPidFile pid;
  try {
    pid = proc::CPidFile(s.PidFile);
  } catch (const proc::PidFileError& e) {
    VELTLOG(ERROR) << "Unable to open PID file  " << s.PidFile << ": " << e.reason();
    fprintf(stderr, "veltor_ipdrd: %s\n", e.what());
    return 1;
  }
  if (daemon) {
    try {
      proc::WatchStopSignal();  // SIGTERM ends the dispatch loop, and the daemon in order after it
    } catch (const std::exception& e) {
      fprintf(stderr, "veltor_ipdrd: %s\n", e.what());
      return 1;
    }
    proc::daemonize();
    // The executors wait for their children's exit status; an ignored SIGCHLD would reap them unseen.
    signal(SIGCHLD, SIG_DFL);
  }
  SURGELOG.info("Version  : %d.%d.%d", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
  VELTLOG(INFO) << "IPDRD server threads for querying logs started";
  const int status = DispatchLoop(s, [&] {
    try {
      pid.Fill();
    } catch (const proc::PidFileError& e) {
      VELTLOG(ERROR) << e.what();
      fprintf(stderr, "veltor_ipdrd: %s\n", e.what());
      return false;
    }
    VELTLOG(INFO) << "PID " << getpid() << " written to file " << s.PidFile;
    VELTLOG(INFO) << "Using IPDR Control Database file " << s.ControlDB;
    proc::ReportDaemonReady();
    return true;
  });
  if (status == 255)
    fprintf(stderr, "veltor_ipdrd: cannot watch the IPDR control database %s, see the log %s\n", s.ControlDB.c_str(),
            logFile.c_str());
  // However it ended, the file names no daemon any more.
  pid.Remove();
  if (status == 0) VELTLOG(INFO) << "IPDRD: ended";
  return status;
}

}  // namespace veltor::ipdr
