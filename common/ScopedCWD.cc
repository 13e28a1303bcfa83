/*
 * Remembers the current directory, moves the process to the target's directory and moves back in
 * the destructor. Failures throw before the move or when chdir itself fails, so a constructor that
 * throws has moved nothing and leaves nothing to undo.
 */
#include "common/ScopedCWD.h"

#include <unistd.h>

#include <cerrno>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"

CScopedCWD::CScopedCWD(const std::string& target) {
  if (getcwd(m_saved, sizeof m_saved) == nullptr) {
    m_saved[0] = '\0';
    CPrintErrno(errno).throw_runtime_exception("ScopedCWD Unable to get current directory:");
  }
  std::string dir;
  if (MiscUtils::ValidDir(target)) {
    dir = target;
  } else if (MiscUtils::ValidFile(target)) {
    dir = veltor::utils::proc::Dirname(target);
  } else {
    // Kept before the message string is built, since that work may change errno.
    const int err = errno;
    m_saved[0] = '\0';
    CPrintErrno(err).throw_runtime_exception("Invalid path to scopedcwd:" + target);
  }
  if (chdir(dir.c_str()) != 0) {
    m_saved[0] = '\0';
    CPrintErrno(errno).throw_runtime_exception("ScopedCWD Unable to chdir to lib ");
  }
}

CScopedCWD::~CScopedCWD() {
  if (chdir(m_saved) != 0) return;  // nothing sensible is left to do from a destructor
}
