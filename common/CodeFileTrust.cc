/*
 * Resolves a code file's path, then puts the file and the directory holding it through one
 * owner-and-mode test, stopping at the first refusal.
 */
#include "common/CodeFileTrust.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ResourcePerms.h"
#include "common/VeltLogger.h"

namespace veltor::sdk {

uid_t CodeOwnerFromConfig(const std::string& configFile) {
  if (!CResourcePerms::Root()) return geteuid();
  // An unreadable file or absent node yields the default account here, not an exception.
  std::string user = veltor::utils::config::GetString(configFile, "//App/User", "veltor.veltor");
  return static_cast<uid_t>(CResourcePerms(user).uid());
}

namespace {

bool TrustedEntry(const std::string& path, uid_t owner, const char* tag, const char* what) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    VELTLOG(ERROR) << tag << "Refusing " << what << " " << path << ": cannot stat it (" << strerror(errno) << ")";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != owner) {
    VELTLOG(ERROR) << tag << "Refusing " << what << " " << path << ": owned by uid " << st.st_uid
                   << ", neither root nor the run-as user (uid " << owner << ")";
    return false;
  }
  // Mode 0755 passes; 0775 is refused for its group write bit, 020.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    VELTLOG(ERROR) << tag << "Refusing " << what << " " << path << ": writable by its group or by others (mode "
                   << std::oct << (st.st_mode & 07777) << ")";
    return false;
  }
  return true;
}

}  // namespace

bool TrustedCodeFile(const std::string& path, uid_t owner, const char* tag) {
  std::string real = path;
  try {
    // Links are resolved first, so the directory tested below is the one holding the real file.
    real = MiscUtils::RealPath(path);
  } catch (const std::exception&) {
    // stat below reports the missing file
  }
  // Write access to the directory is enough to replace the file, whatever the file's own mode.
  return TrustedEntry(real, owner, tag, "code file") && TrustedEntry(MiscUtils::Dirname(real), owner, tag, "code directory");
}

bool SafeFileNamePart(const char* name) {
  // Null is ruled out before strchr; "a.b" passes, while "a..b" is refused even without a slash.
  return name && *name && !strchr(name, '/') && !strstr(name, "..");
}

}  // namespace veltor::sdk
