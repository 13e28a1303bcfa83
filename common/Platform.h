#pragma once
// The few system interfaces under the process, file, identity and packet-trail helpers, kept in one place:
// spawning children, reading /proc, user and group lookup, ownership changes that never follow a link, and
// System V shared memory. Everything here is a thin, allocation-aware wrapper; callers keep the policy.

#include <sys/ipc.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace veltor::platform {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// A stop request that a thread blocked in poll or zmq_poll (an item with a null socket) sees at once: an eventfd
// that becomes readable once Raise() was called, and stays so. It names no path, so nothing done to the file
// system can keep it from its reader. Raised from any thread; hold it in a shared_ptr for copies of a thread
// object. Throws std::runtime_error with the system text and `tag` when no eventfd can be made.
class CStopSignal {
 public:
  explicit CStopSignal(const char* tag = "eventfd");
  CStopSignal(const CStopSignal&) = delete;
  CStopSignal& operator=(const CStopSignal&) = delete;

  void Raise();
  bool Raised() const;
  int fd() const { return m_fd.get(); }

 private:
  UniqueFd m_fd;
};

// ---- Children ----------------------------------------------------------------------------------------------

// Closes every descriptor from `lowest` up. Safe between fork and exec.
void CloseDescriptorsFrom(int lowest);

// Holds SIGCHLD at its default disposition while at least one holder lives, so that a child's exit status
// can be collected even in a daemon that ignores SIGCHLD. Holders on several threads share one switch: the
// first saves the old disposition, the last puts it back, and none restores it while another still waits.
class ScopedDefaultSigchld {
 public:
  ScopedDefaultSigchld();
  ~ScopedDefaultSigchld();
  ScopedDefaultSigchld(const ScopedDefaultSigchld&) = delete;
  ScopedDefaultSigchld& operator=(const ScopedDefaultSigchld&) = delete;
};

// The identity a child of root takes before its exec: exactly `groups` as its supplementary groups, then
// the group, then the user, so that the program starts without root's rights and cannot take them back.
struct ChildIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What the child does between fork and exec. Descriptors below 0 are left alone. The child always starts
// with no signal blocked, whatever the forking thread held.
struct ChildSetup {
  int stdoutFd = -1;                // duplicated onto descriptor 1
  int stderrFd = -1;                // duplicated onto descriptor 2
  std::vector<int> closeFds;        // closed first (the parent's pipe ends)
  bool closeFromThree = false;      // close every inherited descriptor from 3 up
  bool defaultSignals = false;      // reset signals 1..64 to their default action
  const char* dupFailSyslog = nullptr;   // LOG_ERR line when a duplication fails (none when null)
  const char* execFailSyslog = nullptr;  // LOG_ERR format with one %s (the system text) when exec fails
  bool execFailToStderr = false;    // also write "execvp failed: <text>\n" to descriptor 2
  int failExit = 127;               // exit status of a child that could not exec
  const char* workDir = nullptr;    // the child's working directory (the parent's when null); a child
                                    // that cannot enter it ends like one that could not exec
  std::vector<int> ambientCaps;     // capabilities raised into the ambient set, so that the program keeps
                                    // them; each must be permitted and inheritable, else the child ends
                                    // like one that could not exec, with "cannot keep capability N"
  const ChildIdentity* identity = nullptr;  // switched to before the exec; `ambientCaps` then stay the
                                            // program's only rights
  int execFd = -1;                  // the program's descriptor: executed from it (execveat), never looked
                                    // up by name; kept open through closeFromThree, closed by the exec
};

// Forks and executes args[0] (looked up in PATH, or setup.execFd) with `args`. Returns the child's id, or -1 with errno set
// when fork failed. An empty argument list executes "" and so fails in the child like a missing program.
pid_t Spawn(const std::vector<std::string>& args, const ChildSetup& setup);

// Executes the program behind `fd` (opened for reading) with `argv`, never looking its name up again; returns
// the error number only when the exec failed. Safe between fork and exec.
int ExecFromDescriptor(int fd, char* const argv[]);

// waitpid with WNOHANG: the id when the child has ended (status filled), 0 while it runs, -1 on error
// (ECHILD when it was reaped elsewhere).
pid_t PollChild(pid_t pid, int& status);

// A pipe whose ends close on exec, so that children started meanwhile on other threads do not hold them.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// ---- /proc -------------------------------------------------------------------------------------------------

// The first line of /proc/<pid>/cmdline (arguments separated by NUL bytes). `pid` is used as text, unchanged.
// False when the process does not exist or the file cannot be read.
bool ReadProcCmdline(const std::string& pid, std::string& cmdline);

// ---- Identity and ownership --------------------------------------------------------------------------------

// Lookup of a user or group name: 0 with the id when found, -1 when there is no such entry, or the error
// number of a failed lookup.
int LookupUser(const std::string& name, uid_t& uid);
// The same, with the user's primary group.
int LookupUser(const std::string& name, uid_t& uid, gid_t& primaryGid);
int LookupGroup(const std::string& name, gid_t& gid);
// The name of a user or group id; empty when the id has none or the lookup fails.
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

// Identity changes; each returns 0 or the error number. SetSupplementaryGroups gives the process exactly
// the groups that the group database lists for `user`, plus `gid`.
int SetSupplementaryGroups(const std::string& user, gid_t gid);
int SetGroupId(gid_t gid);
int SetUserId(uid_t uid);

// Capabilities across the change to an unprivileged user: KeepCapabilities(true) before SetUserId keeps the
// permitted set through it; LimitCapabilities then leaves exactly `caps` permitted and inheritable and none
// effective, so that the process itself uses none and may hand them to a program it starts (ambientCaps).
// Each returns 0 or the error number.
int KeepCapabilities(bool keep);
int LimitCapabilities(const std::vector<int>& caps);
// The identity of `uid` and `gid` with the supplementary groups the group database gives that user (`gid`
// alone when the user has no name).
ChildIdentity AccountIdentity(uid_t uid, gid_t gid);
// Takes `id`: exactly its supplementary groups, then its group, then its user (each change checked), keeping
// exactly `caps` permitted, inheritable and ambient, so that a program executed next has them as its only
// rights. For root only; 0 or the error number. Safe between fork and exec (it allocates nothing).
int TakeIdentity(const ChildIdentity& id, const std::vector<int>& caps);
// Whether the capability is in the process's permitted set.
bool HasPermittedCapability(int cap);

enum class OwnerChange {
  kMissing,       // nothing under that name
  kOtherType,     // not one of the accepted types (a symbolic link always is)
  kAlreadyOwned,  // owner and group are already the wanted ones
  kChanged,
  kFailed,        // the change was refused
};

// Accepted types for ChangeOwner, as a mask.
enum : unsigned { kRegular = 1, kDirectory = 2, kSocket = 4 };

// Gives `name` (relative to `dirFd`, or a path with AT_FDCWD) to uid and gid. The entry is opened without
// following a final symbolic link and changed through that handle, so a link swapped in cannot redirect the
// change. `err` holds the error number of a kFailed change.
OwnerChange ChangeOwner(int dirFd, const std::string& name, uid_t uid, gid_t gid, unsigned types, int& err);

// A directory opened without following a final symbolic link. The handle lists its entries and serves as
// the base for the entries' own operations, so a walk cannot be led outside the tree by a link.
class Directory {
 public:
  enum Type { kOther, kFile, kDir, kLink, kSock };
  struct Entry {
    std::string name;
    Type type;
  };

  // Opens `name` under `parentFd` (AT_FDCWD for a path). `follow` lets a final link through (for a
  // caller's own top-level path). On failure valid() is false and error() holds the error number.
  Directory(int parentFd, const std::string& name, bool follow = false);
  bool valid() const { return m_fd.valid(); }
  int error() const { return m_error; }
  int fd() const { return m_fd.get(); }

  // Every entry but "." and "..", in listing order, read in full before the caller acts on any, so that
  // entries may be removed or renamed meanwhile. Types are those of the entries themselves (a link is
  // kLink). False (error() set) when the listing cannot be read.
  bool List(std::vector<Entry>& entries);
  // The directory's own owner and group.
  bool Owner(uid_t& uid, gid_t& gid) const;
  // Gives the directory itself to uid and gid; 0 or the error number.
  int Chown(uid_t uid, gid_t gid) const;

 private:
  UniqueFd m_fd;
  int m_error = 0;
};

// ---- System V shared memory --------------------------------------------------------------------------------

// ftok(path, 'a'); negative when the path cannot give a key.
key_t ShmKey(const std::string& path);
// Id of an existing segment under `key` (no creation), or -1.
int ShmFind(key_t key, size_t size, int mode);
// Id of the segment under `key`, created with `mode` when missing, or -1 with errno set.
int ShmCreate(key_t key, size_t size, int mode);
// Attaches read-write; null with errno set on failure.
void* ShmAttach(int id);
// Marks the segment for removal; 0 or the error number.
int ShmRemove(int id);
// Sets the segment's owner and group, keeping its mode bits; 0 or the error number.
int ShmSetOwner(int id, uid_t uid, gid_t gid);
// Reads owner, group and mode bits; 0 or the error number.
int ShmOwner(int id, uid_t& uid, gid_t& gid, unsigned& mode);
// The segment's size in bytes; 0 or the error number.
int ShmSize(int id, size_t& bytes);

}  // namespace veltor::platform
