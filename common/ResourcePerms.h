#pragma once
// The run-as identity of a program started as root ("user.group", default "veltor.veltor" in the daemons):
// hands files, directory trees, unix sockets and the packet-trail segment to it, then drops to it. Used on
// one thread during start-up or in a shell command, while nothing else runs.

#include <string>
#include <vector>

class CResourcePerms {
 public:
  // Resolves "user.group" (runs of dots count as one; further pieces are ignored). Logs one ERROR line and
  // throws std::invalid_argument when the text has fewer than two pieces or a name does not resolve.
  explicit CResourcePerms(const std::string& text);

  // The effective user is root.
  static bool Root();
  // Replaces the supplementary groups with the user's own (when running as root), then sets the group and
  // the user, in that order. With `keepCaps` (from root to another user) exactly those capabilities stay, permitted and
  // inheritable but not effective, for a program the process starts to take up (ChildSetup::ambientCaps).
  // False, with a [SECURITY] line, at the first failing step.
  bool DropPrivileges(const std::vector<int>& keepCaps = {});
  // Logs the identity dropped to.
  void Log();

  // Ownership hand-over never follows a symbolic link: a link is left as it is, and so is what it points
  // to. Each is false only when a needed change failed; missing or already-owned resources are true.
  bool TransferFileOwner(const std::string& path, bool& changed);
  bool TransferFileOwner(const std::string& path);
  // `endpoint` is a path or "ipc://" followed by a path.
  bool TransferSocketOwner(const std::string& endpoint);
  // The directory itself, the files and sockets in it, and with `recurse` every directory below. Once a
  // ".blki" file is found already owned, the remaining regular files of its directory are passed over.
  bool TransferDirOwner(const std::string& dir, bool recurse);
  // The same through a directory the caller opened (and keeps): `dirFd` is the directory for
  // TransferDirOwnerAt, the one holding `name` for the others; `path` is what the log lines name. A caller
  // that reached the directory without following a link keeps the whole change inside it.
  bool TransferDirOwnerAt(int dirFd, const std::string& path, bool recurse);
  bool TransferFileOwnerAt(int dirFd, const std::string& name, const std::string& path);
  bool TransferSocketOwnerAt(int dirFd, const std::string& name, const std::string& path);
  // The System V segment keyed by `keyPath` (the packet trail's); true when handed over or absent.
  bool TransferIPCOwner(const std::string& keyPath);

  int uid() const { return m_uid; }
  int gid() const { return m_gid; }

 private:
  bool TransferDirAt(int parentFd, const std::string& name, const std::string& path, bool recurse);

  int m_uid;
  int m_gid;
  std::string m_user;  // for the supplementary groups
};
