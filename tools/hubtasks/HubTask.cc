/*
 * Gives the hub's maintenance tasks a common run: log, enable switch, lock, work and exit status,
 * in that order. RunTask drives it, and the work it calls reports partial failures through
 * CountFailure, whose total decides the status at the end. The rest serves the work itself:
 * ReadSlices turns catalogue rows into directories, and CHubTree::Holds rejects a path that
 * resolves outside the tree.
 */
#include "tools/hubtasks/HubTask.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"

namespace veltor::hubtasks {

namespace config = veltor::utils::config;

// There is no task log yet at this point, so refusals go to stderr; configPath is set only when
// every check has passed.
bool CheckTaskArgs(int argc, char** argv, std::string& configPath) {
  if (argc != 2) {
    fprintf(stderr, "Usage : %s config-file \n", argv[0]);
    return false;
  }
  if (!MiscUtils::ValidFile(argv[1])) {
    fprintf(stderr, "Config file %s invalid\n", MiscUtils::PrintableText(argv[1]).c_str());
    return false;
  }
  if (const std::string why = config::FileError(argv[1]); !why.empty()) {
    fprintf(stderr, "Config file %s invalid: %s\n", MiscUtils::PrintableText(argv[1]).c_str(), why.c_str());
    return false;
  }
  configPath = argv[1];
  return true;
}

namespace {

// Never reset, so a second RunTask in one process would start with the first one's failures. It is
// a plain int: the work must count from one thread.
int g_failures = 0;

// A key without a default; the reader's own error names the key only.
std::string Required(const std::string& configPath, const char* xpath) {
  try {
    return config::GetString(configPath, xpath);
  } catch (const std::invalid_argument&) {
    // As a runtime_error this reaches RunTask's handler without being given the config path a
    // second time; only invalid_argument gets that prefix.
    throw std::runtime_error(configPath + " has no " + xpath);
  }
}

void OpenTaskLog(const std::string& configPath, const TaskFrame& frame) {
  // Only a run started as root needs //App/User in the config. The drop comes before the log is
  // opened, because opening may create the file.
  if (CResourcePerms::Root()) {
    CResourcePerms perms(Required(configPath, "//App/User"));
    // Nothing a task writes may be created as root: it is the hub user's tree.
    if (!perms.DropPrivileges()) throw std::runtime_error("cannot drop privileges to //App/User");
  }
  // The two parts are joined as they stand, so any separator must come from Logdir's end or
  // logName's start.
  const std::string log = Required(configPath, "//Logging/Logdir") + frame.logName;
  // The logger opens by name: a FIFO there would hold the task for ever.
  if (const std::string why = MiscUtils::OutputFileError(log); !why.empty())
    throw std::runtime_error("cannot open the task log " + log + ": " + why);
  // Cleared so that a logger failure that sets no errno reads "refused" instead of showing the
  // reason of some earlier call.
  errno = 0;
  if (!InitSurgeLogger(log.c_str(), VeltLogger::DEBUG))
    throw std::runtime_error("cannot open the task log " + log + ": " + (errno != 0 ? strerror(errno) : "refused"));
}

}  // namespace

void CountFailure() { ++g_failures; }
int Failures() { return g_failures; }

// Returns 0 when the task is disabled or finishes without a counted failure, 1 when the work ran
// through but counted some, and kRefused when an exception ended it.
int RunTask(const std::string& configPath, const TaskFrame& frame, const std::function<void()>& work) {
  // The task's writes fail on a file-size limit instead of ending it unsaid by the signal.
  signal(SIGXFSZ, SIG_IGN);
  bool logOpen = false;
  try {
    OpenTaskLog(configPath, frame);
    logOpen = true;
    VELTLOG(INFO) << "veltor hub maintenance task";
    SURGELOG.info("Version  : %d.%d.%d", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
    VELTLOG(INFO) << frame.taskLine;
    // With enableHasDefault, a config that lacks the key leaves the task switched off.
    const bool enabled = frame.enableHasDefault ? config::GetBool(configPath, frame.enableKey, false)
                                                : config::GetBool(configPath, frame.enableKey);
    if (!enabled) {
      VELTLOG(INFO) << frame.disabledLine;
      return 0;
    }
    const std::string lockPath = veltor::utils::proc::MkPath({Required(configPath, "//App/DBRoot"), "cron.lock"});
    // Taken after the enable check, so a disabled task never waits on or touches the lock. It is
    // held until the try block is left, by return or by exception.
    CFileLockerBlock lock(lockPath, frame.lockTag);
    work();
    if (Failures() == 0) return 0;
    fprintf(stderr, "%s: the work failed in %d place%s, left for a later run; see %s\n", frame.lockTag, Failures(),
            Failures() == 1 ? "" : "s", MiscUtils::PrintableText(g_strCurrentLogFile).c_str());
    return 1;
  } catch (const std::exception& e) {
    // The reader's errors for a file that does not load or a key it lacks say neither the file nor the key's owner.
    const std::string why = dynamic_cast<const std::invalid_argument*>(&e) ? configPath + ": " + e.what() : e.what();
    if (logOpen) VELTLOG(ERROR) << "[" << frame.lockTag << "] " << why;
    fprintf(stderr, "%s: %s\n", frame.lockTag, MiscUtils::PrintableText(why).c_str());
    return kRefused;
  }
}

// With root /r, instance 0 and name S, status "oper" gives /r/oper/0/S; a status of "x" gives
// /r/x/S and ignores the instance.
std::string SliceDir(const std::string& root, const std::string& name, const std::string& status,
                     const std::string& instance) {
  if (status == "oper") return root + "/oper/" + instance + "/" + name;
  return root + "/" + status + "/" + name;
}

CHubTree::CHubTree(const std::string& root, std::string tag) : m_root(root), m_tag(std::move(tag)) {
  // The root is resolved once here because Holds compares resolved paths: a root that is itself a
  // link would otherwise match nothing beneath it.
  if (char* real = realpath(root.c_str(), nullptr)) {
    m_real = real;
    free(real);
  } else {
    m_real = root;
  }
}

void CHubTree::Refuse(const std::string& path, const std::string& why) const {
  VELTLOG(ERROR) << m_tag << " Refused " << path << " : " << why << ", outside the hub tree " << m_root;
}

// Judges a path that need not exist yet by its nearest existing ancestor. If only /r/a exists,
// /r/a/b/c is probed as itself, then as /r/a/b, and is decided at /r/a.
bool CHubTree::Holds(const std::string& path) const {
  std::string probe = path;
  for (;;) {
    if (char* real = realpath(probe.c_str(), nullptr)) {
      const std::string resolved = real;
      free(real);
      // The added slash keeps siblings out: with a real root of /r/hub, /r/hub2/x shares the
      // prefix but is refused.
      if (resolved == m_real || resolved.rfind(m_real + "/", 0) == 0) return true;
      Refuse(path, "it leads to " + resolved);
      return false;
    }
    struct stat st {};
    // errno is tested before lstat can overwrite it. ENOENT alone does not tell a missing name
    // from a link whose target is missing; lstat succeeding means the latter.
    if (errno != ENOENT || lstat(probe.c_str(), &st) == 0) {
      // A link to nothing would be followed by whatever made its target.
      Refuse(path, "it cannot be resolved");
      return false;
    }
    const std::string parent = MiscUtils::Dirname(probe);
    if (parent == probe || parent.empty()) {
      Refuse(path, "no part of it exists");
      return false;
    }
    probe = parent;
  }
}

bool IsName(const std::string& text) {
  // A NUL is refused because a path passed on through c_str() would end there and name a different
  // directory.
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\0') == std::string::npos;
}

// The query must yield ID, NAME, STATUS and OPERINSTANCE in that column order. Rows are appended
// in the query's order, and some may already be there when this throws.
void ReadSlices(const CHubTree& tree, const std::string& sql, std::vector<SliceRow>& rows) {
  std::set<int64_t> seen;
  const std::string catalogue = tree.root() + "/METASLICE.SQDB";
  // A hub that has flushed nothing yet has no catalogue: nothing to do.
  struct stat st {};
  // lstat rather than stat, so a dangling link in the catalogue's place is not taken for a hub
  // without one.
  if (lstat(catalogue.c_str(), &st) != 0 && errno == ENOENT) {
    VELTLOG(INFO) << tree.tag() << " No slice catalogue yet at " << catalogue;
    return;
  }
  if (const std::string why = DBUtils::DatabaseFileError(catalogue, {"SLICES"}); !why.empty())
    throw std::runtime_error(why);
  const bool read = DBUtils::L_cursor(catalogue, sql, [&](sqlite3x::sqlite3_cursor& c) {
    // An attempt that failed part-way is repeated from its first row: keep each slice once.
    SliceRow row;
    row.id = c.getint64(0);
    // The ID is noted before the row is checked, so a refused slice is not logged again when the
    // read is repeated.
    if (!seen.insert(row.id).second) return true;
    const std::string name = c.getstring(1), status = c.getstring(2), instance = c.getstring(3);
    if (!IsName(name) || !IsName(status) || (status == "oper" && !IsName(instance))) {
      VELTLOG(ERROR) << tree.tag() << " Refused slice " << row.id << " of the catalogue: NAME '" << name
                     << "', STATUS '" << status << "', OPERINSTANCE '" << instance
                     << "' do not name a directory of the hub tree";
      return true;
    }
    row.dir = SliceDir(tree.root(), name, status, instance);
    if (!tree.Holds(row.dir)) return true;
    rows.push_back(std::move(row));
    return true;
  });
  // Locked past the reader's attempts, or cut: its own log line says which.
  if (!read) throw std::runtime_error(catalogue + " could not be read whole; see the task log");
}

// Syncing a file makes its contents durable; a name just created or renamed needs its directory
// synced as well.
void SyncPath(const std::string& path, bool directory) {
  const int fd = open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception("open " + path);
  // errno is saved at once because close may change it before the error is reported.
  const int rc = fsync(fd), err = errno;
  close(fd);
  if (rc != 0) CPrintErrno(err).throw_runtime_exception("fsync " + path);
}

bool SliceReady(const std::string& dir) {
  return MiscUtils::ValidFile(veltor::utils::proc::MkPath({dir, "s.archivable"}));
}

}  // namespace veltor::hubtasks
