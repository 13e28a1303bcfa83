/*
 * Wraps the Linux calls for descriptors, child processes, accounts, directories and System V
 * shared memory, mostly turning a failure into false or an error number. Spawn ties much of it
 * together: it builds the argument list, forks, and in the child redirects output, resets signals,
 * closes descriptors, changes identity and executes the program, in that order. The identity it
 * takes can be prepared beforehand with AccountIdentity. The only state shared between threads is
 * the saved SIGCHLD action, which a mutex and a holder count guard.
 */
#include "common/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>

#include "common/PrintErrno.h"

namespace veltor::platform {

// Takes ownership of fd after closing the old one, so fd must not be the descriptor already held.
// A negative fd leaves the object empty.
void UniqueFd::reset(int fd) {
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
}

// Non-blocking, so that Raise cannot hang on a full counter; close-on-exec, so that an executed
// program does not inherit it.
CStopSignal::CStopSignal(const char* tag) : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!m_fd.valid()) CPrintErrno(errno).throw_runtime_exception(tag);
}

void CStopSignal::Raise() {
  const uint64_t one = 1;
  // The counter only ever grows, so the descriptor stays readable; a full counter is readable already.
  while (write(m_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Looks with a zero timeout and does not read the counter, so a raised signal stays raised for
// every later caller.
bool CStopSignal::Raised() const {
  pollfd p = {m_fd.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// ---- Children ----------------------------------------------------------------------------------------------

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
#endif
  // Older kernels: every descriptor up to the table size.
  const long max = sysconf(_SC_OPEN_MAX);
  // Numbers that are not open just make close fail, which does no harm here.
  for (long fd = lowest; fd < (max > 0 ? max : 65536); ++fd) close(static_cast<int>(fd));
}

namespace {

// Guards the count and the saved action below, which belong together: the saved action is
// meaningful only while the count is above zero.
std::mutex g_sigchldMutex;
int g_sigchldHolders = 0;
struct sigaction g_sigchldSaved;

}  // namespace

ScopedDefaultSigchld::ScopedDefaultSigchld() {
  std::lock_guard<std::mutex> lock(g_sigchldMutex);
  // Only the first holder saves and replaces the action; a second one would save the default and
  // lose the original. While SIGCHLD is ignored the kernel reaps children itself and waitpid
  // cannot return their status.
  if (g_sigchldHolders++ == 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &g_sigchldSaved);
  }
}

ScopedDefaultSigchld::~ScopedDefaultSigchld() {
  std::lock_guard<std::mutex> lock(g_sigchldMutex);
  // Holders may end in any order: counts 2, 1, 0 restore the saved action only at the last step.
  if (--g_sigchldHolders == 0) sigaction(SIGCHLD, &g_sigchldSaved, nullptr);
}

namespace {

// Continues after a short write and gives up silently on an error, as the child has nowhere else
// to report it.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

[[noreturn]] void ChildFail(const ChildSetup& setup, const char* syslogLine) {
  if (syslogLine != nullptr) syslog(LOG_ERR, "%s", syslogLine);
  // _exit, not exit: the parent's exit handlers and its copied, unflushed stdio buffers must not
  // run or be written in the child.
  _exit(setup.failExit);
}

// A negative fd means the inherited target stays as it is.
bool DupOnto(int fd, int target) {
  if (fd < 0 || fd == target) return true;
  while (dup2(fd, target) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// The parent gets the child's id, or -1 when fork failed, at once. The child never returns: it
// ends in the executed program or in _exit with failExit, so a failed start shows in the wait
// status.
pid_t Spawn(const std::vector<std::string>& args, const ChildSetup& setup) {
  // Everything the child needs is built before the fork: a child of a threaded parent must not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // An empty argument list still yields a valid argv[0], on which execvp fails in the ordinary
  // way.
  static char empty[] = "";
  if (argv.empty()) argv.push_back(empty);
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid != 0) return pid;

  // Closed before the redirection, so the list must not name a descriptor that is still needed
  // below.
  for (int fd : setup.closeFds)
    if (fd >= 0) close(fd);
  if (!DupOnto(setup.stdoutFd, 1) || !DupOnto(setup.stderrFd, 2)) ChildFail(setup, setup.dupFailSyslog);
  if (setup.stdoutFd > 2) close(setup.stdoutFd);
  // With both set to 7, the line above has closed 7 already, after it was copied onto 1 and 2.
  if (setup.stderrFd > 2 && setup.stderrFd != setup.stdoutFd) close(setup.stderrFd);
  // An exec resets caught signals but keeps ignored ones ignored, hence the explicit default. The
  // calls for SIGKILL and SIGSTOP simply fail.
  if (setup.defaultSignals)
    for (int sig = 1; sig <= 64; ++sig) signal(sig, SIG_DFL);
  // A parent that takes its stop signals on one thread holds them in the others, and the exec would hand
  // that mask on: a task it starts could then never be stopped by SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.closeFromThree) {
    // The program's own descriptor must survive until the exec: with execFd 7, 3 to 6 are closed
    // and then everything from 8.
    if (setup.execFd >= 3) {
      for (int fd = 3; fd < setup.execFd; ++fd) close(fd);
      CloseDescriptorsFrom(setup.execFd + 1);
    } else {
      CloseDescriptorsFrom(3);
    }
  }
  // Comes before chdir, so the working directory is entered with the rights of the new identity.
  if (setup.identity != nullptr && TakeIdentity(*setup.identity, setup.ambientCaps) != 0) {
    static const char kText[] = "cannot switch to the run-as user\n";
    if (setup.execFailToStderr) WriteAll(2, kText, sizeof kText - 1);
    ChildFail(setup, setup.execFailSyslog == nullptr ? nullptr : "veltor execve : cannot switch to the run-as user");
  }
  // Without an identity this is the only place that raises them; after TakeIdentity it repeats the
  // raise, which changes nothing. Ambient capabilities pass through the exec of an ordinary
  // program.
  for (const int cap : setup.ambientCaps) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0) continue;
    if (setup.execFailToStderr) {
      // No formatting between fork and exec: the digits by hand (a capability number is below 100).
      char text[] = "cannot keep capability 00\n";
      // Positions 23 and 24 are the two zeros of the text: 12 gives '1' and '2'.
      text[23] = static_cast<char>('0' + cap / 10 % 10);
      text[24] = static_cast<char>('0' + cap % 10);
      WriteAll(2, text, sizeof text - 1);
    }
    ChildFail(setup, setup.execFailSyslog == nullptr ? nullptr : "veltor execve : cannot raise an ambient capability");
  }

  // A failed chdir skips the exec and falls through to the report below with its own errno.
  if (setup.workDir == nullptr || chdir(setup.workDir) == 0) {
    if (setup.execFd >= 0)
      ExecFromDescriptor(setup.execFd, argv.data());
    else
      execvp(argv[0], argv.data());
  }

  // Reached only on failure. Saved first, because the calls that follow may change errno.
  const int err = errno;
  char buf[512];
  const char* text = strerror_r(err, buf, sizeof buf);
  // execFailSyslog is itself the format and receives the error text as its one argument.
  if (setup.execFailSyslog != nullptr) syslog(LOG_ERR, setup.execFailSyslog, text);
  if (setup.execFailToStderr) {
    WriteAll(2, "execvp failed: ", 15);
    WriteAll(2, text, strlen(text));
    WriteAll(2, "\n", 1);
  }
  _exit(setup.failExit);
}

int ExecFromDescriptor(int fd, char* const argv[]) {
  // The interpreter of a script reads it through /dev/fd/<fd>: for a script alone the descriptor stays open
  // across the exec.
  char magic[2];
  // pread leaves the file offset alone, so whoever reads the descriptor next still starts where it
  // stood.
  if (pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!') fcntl(fd, F_SETFD, 0);
  // The empty path with AT_EMPTY_PATH runs the very file that is open, whatever its name points to
  // by now. The call returns only on failure.
  syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
  return errno;
}

// Gives 0 while the child runs, its id once it has ended and status is set, and -1 on an error.
// The id comes back once: the child is reaped by then.
pid_t PollChild(pid_t pid, int& status) {
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps a program started meanwhile from holding the write end, which would keep
  // the reader from seeing the end. Copies made by dup2 lose the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// ---- /proc -------------------------------------------------------------------------------------------------

bool ReadProcCmdline(const std::string& pid, std::string& cmdline) {
  const std::string path = "/proc/" + pid + "/cmdline";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  cmdline.clear();
  // The arguments are separated by zero bytes, which getline keeps; it stops at a line feed. A
  // process without a command line gives true and an empty text.
  std::getline(in, cmdline);
  return true;
}

// ---- Identity and ownership --------------------------------------------------------------------------------

namespace {

// Runs a get*_r lookup with a buffer that grows until the entry fits. 0 when found, -1 when there is no
// such entry, else the error number.
template <typename Entry, typename Lookup>
int LookupEntry(int sizeHint, Entry& entry, Lookup lookup) {
  const long hint = sysconf(sizeHint);
  std::vector<char> buf(static_cast<size_t>(hint > 0 ? hint : 16384));
  for (;;) {
    Entry* result = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      // The entry's strings must fit the buffer too, so a long one is retried with 2048, 4096 and
      // so on after 1024.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (result != nullptr) return 0;
    // "Not found" comes back as 0 or, from some sources, as one of these.
    return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM ? -1 : rc;
  }
}

}  // namespace

int LookupUser(const std::string& name, uid_t& uid) {
  gid_t primaryGid = 0;
  return LookupUser(name, uid, primaryGid);
}

int LookupUser(const std::string& name, uid_t& uid, gid_t& primaryGid) {
  struct passwd pw;
  const int rc = LookupEntry(_SC_GETPW_R_SIZE_MAX, pw, [&](passwd* e, char* b, size_t n, passwd** r) {
    return getpwnam_r(name.c_str(), e, b, n, r);
  });
  // The buffer is gone here, so the strings pw points to must not be read; the two numbers are
  // part of pw itself. Both outputs stay unchanged unless the user was found.
  if (rc == 0) {
    uid = pw.pw_uid;
    primaryGid = pw.pw_gid;
  }
  return rc;
}

int LookupGroup(const std::string& name, gid_t& gid) {
  struct group gr;
  const int rc = LookupEntry(_SC_GETGR_R_SIZE_MAX, gr, [&](group* e, char* b, size_t n, group** r) {
    return getgrnam_r(name.c_str(), e, b, n, r);
  });
  if (rc == 0) gid = gr.gr_gid;
  return rc;
}

// The names live in the lookup's buffer, so they are copied while it exists.
std::string UserName(uid_t uid) {
  struct passwd pw;
  std::string name;
  LookupEntry(_SC_GETPW_R_SIZE_MAX, pw, [&](passwd* e, char* b, size_t n, passwd** r) {
    const int rc = getpwuid_r(uid, e, b, n, r);
    if (*r != nullptr) name = (*r)->pw_name;
    return rc;
  });
  return name;
}

// Empty when the group does not exist or the lookup fails.
std::string GroupName(gid_t gid) {
  struct group gr;
  std::string name;
  LookupEntry(_SC_GETGR_R_SIZE_MAX, gr, [&](group* e, char* b, size_t n, group** r) {
    const int rc = getgrgid_r(gid, e, b, n, r);
    if (*r != nullptr) name = (*r)->gr_name;
    return rc;
  });
  return name;
}

int SetSupplementaryGroups(const std::string& user, gid_t gid) {
  // Needs privilege, so it belongs before SetUserId, as does SetGroupId. Without a user name the
  // list shrinks to gid alone, dropping the groups inherited from the caller.
  if (!user.empty()) return initgroups(user.c_str(), gid) == 0 ? 0 : errno;
  return setgroups(1, &gid) == 0 ? 0 : errno;
}

int SetGroupId(gid_t gid) { return setgid(gid) == 0 ? 0 : errno; }

int SetUserId(uid_t uid) { return setuid(uid) == 0 ? 0 : errno; }

namespace {

bool CapGet(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

}  // namespace

// Lets the permitted set survive a change from user 0 to another; the effective set is cleared all
// the same.
int KeepCapabilities(bool keep) { return prctl(PR_SET_KEEPCAPS, keep ? 1 : 0, 0, 0, 0) == 0 ? 0 : errno; }

// Does the account lookups and allocations in advance, which leaves only system calls for
// TakeIdentity in a forked child. A user id without an account gets gid as its only group.
ChildIdentity AccountIdentity(uid_t uid, gid_t gid) {
  ChildIdentity id;
  id.uid = uid;
  id.gid = gid;
  id.groups = {gid};
  const std::string user = UserName(uid);
  if (user.empty()) return id;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
  // getgrouplist sets count to the number needed when the buffer is short, and to the number found
  // on success: 5 groups cut the 64 slots to 5.
  groups.resize(static_cast<size_t>(count));
  id.groups = groups;
  return id;
}

int TakeIdentity(const ChildIdentity& id, const std::vector<int>& caps) {
  const bool keep = !caps.empty();
  // Groups go first, while the process still has the right to change them. Setting the saved ids
  // as well leaves no way back to the old ones.
  if (setgroups(id.groups.size(), id.groups.data()) != 0 || setresgid(id.gid, id.gid, id.gid) != 0) return errno;
  if (keep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return errno;
  if (setresuid(id.uid, id.uid, id.uid) != 0) return errno;
  // Each change checked as it now stands: a process left with root's user or group must not go on.
  if (getuid() != id.uid || geteuid() != id.uid || getgid() != id.gid || getegid() != id.gid) return EPERM;
  if (keep) {
    // An ambient capability must be both permitted and inheritable, which this call arranges
    // before the raise.
    if (const int err = LimitCapabilities(caps)) return err;
    for (const int cap : caps)
      if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return errno;
  }
  return 0;
}

// Replaces all three sets: what is not listed is dropped, and the effective set ends up empty. An
// empty list therefore gives up every capability.
int LimitCapabilities(const std::vector<int>& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (const int cap : caps) {
    if (cap < 0 || cap >= 32 * _LINUX_CAPABILITY_U32S_3) return EINVAL;
    // Capability 37 is bit 5 of word 1.
    data[cap / 32].permitted |= 1u << (cap % 32);
    data[cap / 32].inheritable |= 1u << (cap % 32);
  }
  return syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

// Asks for the permitted set, not the effective one; a number out of range or a failed query
// counts as no.
bool HasPermittedCapability(int cap) {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (cap < 0 || cap >= 32 * _LINUX_CAPABILITY_U32S_3 || !CapGet(data)) return false;
  return (data[cap / 32].permitted >> (cap % 32)) & 1u;
}

namespace {

unsigned TypeBit(mode_t mode) {
  if (S_ISREG(mode)) return kRegular;
  if (S_ISDIR(mode)) return kDirectory;
  if (S_ISSOCK(mode)) return kSocket;
  // No bit matches any mask, so ChangeOwner leaves links, FIFOs and devices alone.
  return 0;
}

}  // namespace

OwnerChange ChangeOwner(int dirFd, const std::string& name, uid_t uid, gid_t gid, unsigned types, int& err) {
  err = 0;
  // O_PATH opens any type (sockets included) without following a final link; the change goes through the
  // handle, so it lands on the entry that was examined.
  UniqueFd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return OwnerChange::kMissing;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return OwnerChange::kMissing;
  if ((TypeBit(st.st_mode) & types) == 0) return OwnerChange::kOtherType;
  if (st.st_uid == uid && st.st_gid == gid) return OwnerChange::kAlreadyOwned;
  // The empty path is needed because fchown refuses an O_PATH descriptor.
  if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
    err = errno;
    return OwnerChange::kFailed;
  }
  return OwnerChange::kChanged;
}

Directory::Directory(int parentFd, const std::string& name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  m_fd.reset(openat(parentFd, name.c_str(), flags));
  if (!m_fd.valid()) m_error = errno;
}

namespace {

// Uses the type from the listing and asks fstatat only where the file system does not supply one.
// An entry that vanished meanwhile counts as kOther.
Directory::Type TypeOf(int dirFd, const struct dirent* de) {
  switch (de->d_type) {
    case DT_REG: return Directory::kFile;
    case DT_DIR: return Directory::kDir;
    case DT_LNK: return Directory::kLink;
    case DT_SOCK: return Directory::kSock;
    case DT_UNKNOWN: break;
    default: return Directory::kOther;
  }
  struct stat st;
  if (fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Directory::kOther;
  if (S_ISREG(st.st_mode)) return Directory::kFile;
  if (S_ISDIR(st.st_mode)) return Directory::kDir;
  if (S_ISLNK(st.st_mode)) return Directory::kLink;
  if (S_ISSOCK(st.st_mode)) return Directory::kSock;
  return Directory::kOther;
}

}  // namespace

bool Directory::List(std::vector<Entry>& entries) {
  entries.clear();
  // The listing gets its own descriptor (closedir closes it); ours stays the base for the entries.
  const int listFd = fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) {
    m_error = errno;
    return false;
  }
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    m_error = errno;
    close(listFd);
    return false;
  }
  // The duplicate shares its read position with m_fd, so without this a second List would start at
  // the end and find nothing.
  rewinddir(dir);
  errno = 0;
  while (struct dirent* de = readdir(dir)) {
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries.push_back(Entry{n, TypeOf(m_fd.get(), de)});
    // readdir returns null both at the end and on an error, told apart by errno alone, which
    // TypeOf may have set.
    errno = 0;
  }
  const int readErr = errno;
  closedir(dir);
  // On a read error the entries gathered so far stay in the vector.
  if (readErr != 0) {
    m_error = readErr;
    return false;
  }
  return true;
}

bool Directory::Owner(uid_t& uid, gid_t& gid) const {
  struct stat st;
  if (fstat(m_fd.get(), &st) != 0) return false;
  uid = st.st_uid;
  gid = st.st_gid;
  return true;
}

int Directory::Chown(uid_t uid, gid_t gid) const { return fchown(m_fd.get(), uid, gid) == 0 ? 0 : errno; }

// ---- System V shared memory --------------------------------------------------------------------------------

key_t ShmKey(const std::string& path) { return ftok(path.c_str(), 'a'); }

// The mask strips creation flags from mode, so this only finds a segment; it fails when the
// existing one is smaller than size.
int ShmFind(key_t key, size_t size, int mode) { return shmget(key, size, mode & 0777); }

// Without IPC_EXCL an existing segment is returned as it is, with its own owner and mode.
int ShmCreate(key_t key, size_t size, int mode) { return shmget(key, size, IPC_CREAT | (mode & 0777)); }

void* ShmAttach(int id) {
  void* base = shmat(id, nullptr, 0);
  return base == reinterpret_cast<void*>(-1) ? nullptr : base;
}

// The segment is only marked: its memory goes when the last process detaches.
int ShmRemove(int id) { return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : errno; }

int ShmSetOwner(int id, uid_t uid, gid_t gid) {
  struct shmid_ds ds;
  // Read first because IPC_SET also writes the mode, which must keep its value.
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno;
  ds.shm_perm.uid = uid;
  ds.shm_perm.gid = gid;
  return shmctl(id, IPC_SET, &ds) == 0 ? 0 : errno;
}

int ShmOwner(int id, uid_t& uid, gid_t& gid, unsigned& mode) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno;
  uid = ds.shm_perm.uid;
  gid = ds.shm_perm.gid;
  mode = ds.shm_perm.mode & 0777;
  return 0;
}

int ShmSize(int id, size_t& bytes) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno;
  bytes = ds.shm_segsz;
  return 0;
}

}  // namespace veltor::platform
