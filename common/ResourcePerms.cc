#include "common/ResourcePerms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"

namespace p = veltor::platform;

namespace {

constexpr const char* kDirPrefix = "Transfer Ownership DIR : ";

std::string ErrText(int err) { return CPrintErrno(err).text(); }

void LogChownError(int err) {
  VELTLOG(ERROR) << "Transfer ownership : System error with chown : " << err << " Desc : " << ErrText(err);
}

bool FileOwnerAt(int dirFd, const std::string& name, const std::string& path, uid_t uid, gid_t gid,
                 bool& changed) {
  changed = false;
  int err = 0;
  switch (p::ChangeOwner(dirFd, name, uid, gid, p::kRegular | p::kDirectory, err)) {
    case p::OwnerChange::kMissing:
    case p::OwnerChange::kOtherType:
      VELTLOG(WARN) << "Transfer ownership  :  Unable to find resource must be file or directory  " << path;
      return true;
    case p::OwnerChange::kAlreadyOwned:
      VELTLOG(DEBUG) << "Transfer ownership  :  Already transferred " << path;
      return true;
    case p::OwnerChange::kFailed:
      VELTLOG(ERROR) << "[TRANFERFILEOWNER] " << "file  " << path << " m=" << ErrText(err);
      return false;
    case p::OwnerChange::kChanged:
      changed = true;
      return true;
  }
  return false;
}

bool SocketOwnerAt(int dirFd, const std::string& name, const std::string& path, uid_t uid, gid_t gid) {
  int err = 0;
  switch (p::ChangeOwner(dirFd, name, uid, gid, p::kSocket, err)) {
    case p::OwnerChange::kMissing:
    case p::OwnerChange::kOtherType:
      VELTLOG(DEBUG) << "Transfer ownership  :  Unable to find unix socket (ignoring) " << path;
      return true;
    case p::OwnerChange::kAlreadyOwned:
      VELTLOG(DEBUG) << "Transfer ownership  :  Already transferred " << path;
      return true;
    case p::OwnerChange::kFailed:
      LogChownError(err);
      return false;
    case p::OwnerChange::kChanged:
      return true;
  }
  return false;
}

}  // namespace

CResourcePerms::CResourcePerms(const std::string& text) {
  StrTokenizer pieces(text.c_str(), ".");
  if (pieces.GetCount() < 2) {
    VELTLOG(ERROR) << "Resource Perms : Invalid user " << text << " Expecting format like username.groupname ";
    throw std::invalid_argument("expecting user.group format string for userid");
  }
  m_user = pieces.GetToken(0);
  const std::string group = pieces.GetToken(1);

  uid_t uid = 0;
  int rc = p::LookupUser(m_user, uid);
  if (rc > 0) {
    VELTLOG(ERROR) << "Resource Perms : System error with getpwnam  : " << rc << " Desc : " << ErrText(rc);
    throw std::invalid_argument("Resource Perms: getpwnam [" + text + "] errno=" + std::to_string(rc) +
                                " err=" + ErrText(rc));
  }
  if (rc < 0) {
    VELTLOG(ERROR) << "Resource Perms: User does not exist  " << m_user;
    throw std::invalid_argument("Resource Perms: User does not exist [" + text + "] ");
  }
  gid_t gid = 0;
  rc = p::LookupGroup(group, gid);
  if (rc > 0) {
    VELTLOG(ERROR) << "Resource Perms : System error with getgrnam  : " << rc << " Desc : " << ErrText(rc);
    throw std::invalid_argument("system error (getgrnam). check log file ");
  }
  if (rc < 0) {
    VELTLOG(ERROR) << "Resource Perms: Group does not exist  " << group;
    throw std::invalid_argument("Resource Perms: Group does not exist [" + text + "] ");
  }
  m_uid = static_cast<int>(uid);
  m_gid = static_cast<int>(gid);
}

bool CResourcePerms::Root() { return geteuid() == 0; }

bool CResourcePerms::DropPrivileges(const std::vector<int>& keepCaps) {
  // Kept only across a real change of user: a run-as user root keeps all of root's rights as before.
  const bool keep = Root() && !keepCaps.empty() && m_uid != 0;
  // Root's own supplementary groups would otherwise survive setgid and setuid. Without root there is
  // nothing to shed and no right to change them.
  if (Root()) {
    if (const int err = p::SetSupplementaryGroups(m_user, m_gid)) {
      VELTLOG(ERROR) << "[SECURITY]" << "Drop Privilege : System error in initgroups  : " << err
                     << " Desc : " << ErrText(err);
      return false;
    }
  }
  if (const int err = p::SetGroupId(m_gid)) {
    VELTLOG(ERROR) << "[SECURITY]" << "Drop Privilege : System error in setgid  : " << err << " Desc : "
                   << ErrText(err);
    return false;
  }
  if (keep) {
    if (const int err = p::KeepCapabilities(true)) {
      VELTLOG(ERROR) << "[SECURITY]" << "Drop Privilege : System error in keeping capabilities : " << err
                     << " Desc : " << ErrText(err);
      return false;
    }
  }
  if (const int err = p::SetUserId(m_uid)) {
    VELTLOG(ERROR) << "[SECURITY]" << "Drop Privilege : System error in setuid  : " << err << " Desc : "
                   << ErrText(err);
    return false;
  }
  if (keep) {
    // Everything else root had goes here; the kept ones stay out of the effective set.
    const int err = p::LimitCapabilities(keepCaps);
    const int off = p::KeepCapabilities(false);
    if (err != 0 || off != 0) {
      VELTLOG(ERROR) << "[SECURITY]" << "Drop Privilege : System error in limiting capabilities : "
                     << (err != 0 ? err : off) << " Desc : " << ErrText(err != 0 ? err : off);
      return false;
    }
  }
  return true;
}

void CResourcePerms::Log() {
  VELTLOG(INFO) << "[SECURITY]" << "Drop Privilege : Dropped down to user=" << m_uid << " group=" << m_gid;
}

bool CResourcePerms::TransferFileOwner(const std::string& path, bool& changed) {
  return FileOwnerAt(AT_FDCWD, path, path, m_uid, m_gid, changed);
}

bool CResourcePerms::TransferFileOwner(const std::string& path) {
  bool changed = false;
  return TransferFileOwner(path, changed);
}

bool CResourcePerms::TransferSocketOwner(const std::string& endpoint) {
  const std::string path = endpoint.rfind("ipc://", 0) == 0 ? endpoint.substr(6) : endpoint;
  return SocketOwnerAt(AT_FDCWD, path, path, m_uid, m_gid);
}

bool CResourcePerms::TransferDirOwner(const std::string& dir, bool recurse) {
  return TransferDirAt(AT_FDCWD, dir, dir, recurse);
}

bool CResourcePerms::TransferDirOwnerAt(int dirFd, const std::string& path, bool recurse) {
  return TransferDirAt(dirFd, ".", path, recurse);
}

bool CResourcePerms::TransferFileOwnerAt(int dirFd, const std::string& name, const std::string& path) {
  bool changed = false;
  return FileOwnerAt(dirFd, name, path, m_uid, m_gid, changed);
}

bool CResourcePerms::TransferSocketOwnerAt(int dirFd, const std::string& name, const std::string& path) {
  return SocketOwnerAt(dirFd, name, path, m_uid, m_gid);
}

// The walk holds each directory open and reaches its entries through that handle, without following
// links, so that nothing swapped into the tree meanwhile can redirect a change of owner.
bool CResourcePerms::TransferDirAt(int parentFd, const std::string& name, const std::string& path, bool recurse) {
  p::Directory dir(parentFd, name);
  if (!dir.valid()) {
    const int err = dir.error();
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
      VELTLOG(ERROR) << kDirPrefix << "This is not a directory " << path;
    } else {
      VELTLOG(FATAL) << kDirPrefix << "Unable to open directory, cannot continue " << path;
    }
    return false;
  }
  if (const int err = dir.Chown(m_uid, m_gid)) {
    LogChownError(err);
    return false;
  }
  std::vector<p::Directory::Entry> entries;
  if (!dir.List(entries)) {
    VELTLOG(FATAL) << kDirPrefix << "Unable to open directory, cannot continue " << path;
    return false;
  }
  bool skipFiles = false;
  for (const auto& entry : entries) {
    const std::string child = path + "/" + entry.name;
    switch (entry.type) {
      case p::Directory::kFile: {
        if (skipFiles) break;
        bool changed = false;
        if (!FileOwnerAt(dir.fd(), entry.name, child, m_uid, m_gid, changed)) {
          VELTLOG(FATAL) << kDirPrefix << "Error encountered. Correct permissions by hand of file " << child;
          return false;
        }
        // One already-owned interval file stands for the rest of its directory.
        if (!changed && child.find(".blki") != std::string::npos) skipFiles = true;
        break;
      }
      case p::Directory::kSock:
        if (!SocketOwnerAt(dir.fd(), entry.name, child, m_uid, m_gid)) {
          VELTLOG(FATAL) << kDirPrefix << "Error encountered. Correct permissions by hand of socket  " << child;
          return false;
        }
        break;
      case p::Directory::kDir:
        if (!recurse) break;
        if (!TransferDirAt(dir.fd(), entry.name, child, true)) {
          VELTLOG(FATAL) << kDirPrefix << "Error encountered while tranferring DIR ownership " << child;
          return false;
        }
        break;
      default:
        break;  // links and other types stay as they are
    }
  }
  return true;
}

bool CResourcePerms::TransferIPCOwner(const std::string& keyPath) {
  const key_t key = p::ShmKey(keyPath);
  if (key < 0) return false;
  const int id = p::ShmFind(key, 4096, 0600);
  if (id < 0) return true;
  return p::ShmSetOwner(id, m_uid, m_gid) == 0;
}
