#include "hub/vrpd/PrivilegeDrop.h"

#include <unistd.h>

#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "hub/vrpd/ServerOptions.h"

namespace p = veltor::platform;

namespace {

void LogSystemError(const char* step, int err) {
  VELTLOG(ERROR) << "Drop Privilege : System error in " << step << "  : " << err << " Desc : "
                 << CPrintErrno(err).text();
}

}  // namespace

void TransferLogFileOwnership(uid_t uid, gid_t gid) {
  std::string name = CLogUtils::GetFirst(Sopt.csLogFile.c_str(), Sopt.nLogRotateCount);
  for (int i = 0; i < Sopt.nLogRotateCount; ++i) {
    bool changed = false;
    MiscUtils::TransferFileOwner(name.c_str(), static_cast<int>(uid), static_cast<int>(gid), changed);
    if (changed) VELTLOG(INFO) << "Drop Privilege : Transferred log file ownerhsip : " << name;
    name = CLogUtils::GetNext(name.c_str(), Sopt.nLogRotateCount);
  }
}

bool DropPrivilege(const std::string& user) {
  if (getuid() != 0 && geteuid() != 0) {
    VELTLOG(WARN) << "Priv Drop not needed because we are not running privileged ";
    return true;
  }
  const StrTokenizer pieces(user.c_str(), ".");
  if (pieces.GetCount() == 0) {
    VELTLOG(WARN) << "Drop Privilege : Invalid user " << user
                  << " Expecting format like username.groupname ";
    return false;
  }
  const std::string name = pieces.GetToken(0);
  uid_t uid = 0;
  gid_t gid = 0;
  int rc = p::LookupUser(name, uid, gid);
  if (rc > 0) {
    VELTLOG(ERROR) << "Drop Privilege : System error with getpwnam  : " << rc << " Desc : "
                   << CPrintErrno(rc).text();
    return false;
  }
  if (rc < 0) {
    VELTLOG(ERROR) << "Drop Privilege : User does not exist  " << name;
    return false;
  }
  if (pieces.GetCount() > 1) {
    const std::string group = pieces.GetToken(1);
    rc = p::LookupGroup(group, gid);
    if (rc > 0) {
      VELTLOG(ERROR) << "Drop Privilege : System error with getgrnam  : " << rc << " Desc : "
                     << CPrintErrno(rc).text();
      return false;
    }
    if (rc < 0) {
      VELTLOG(ERROR) << "Drop Privilege : Group does not exist  " << group;
      return false;
    }
  }

  TransferLogFileOwnership(uid, gid);
  // Without this root's supplementary groups would survive setgid and setuid.
  if (const int err = p::SetSupplementaryGroups(name, gid)) {
    LogSystemError("initgroups", err);
    return false;
  }
  if (const int err = p::SetGroupId(gid)) {
    LogSystemError("setgid", err);
    return false;
  }
  if (const int err = p::SetUserId(uid)) {
    LogSystemError("setuid", err);
    return false;
  }
  VELTLOG(INFO) << "Drop Privilege : Dropped down to user   : " << name;
  return true;
}
