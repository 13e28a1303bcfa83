/*
 * Works out the account a domain runs as from the owner of its configuration tree, and runs
 * programs or functions under it. DomainRunAsOf is the source of that identity: DomainSignalUid
 * takes its uid for signals, StartDomainProgram hands it to the daemon start. For root a program
 * is first opened and checked by OpenInstalledProgram, then executed from that descriptor; another
 * caller starts it by path, as itself. RunAsAccount serves work that is a function, not a program:
 * it forks, switches identity in the child and brings the error text back through a pipe.
 */
#include "cli/DomainLaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;
using veltor::platform::UniqueFd;

namespace {

// Root's and writable by nobody else, as the descriptor shows it.
std::string UntrustedWhy(int fd) {
  // An empty result means the descriptor passed; a failing fstat counts as a reason too. Root's
  // file with mode 0755 gives "", with 0775 the group's write bit gives the last reason.
  struct stat st {};
  if (fstat(fd, &st) != 0) return CPrintErrno(errno).text();
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid) + ", not root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by its group or by others";
  return "";
}

}  // namespace

DomainRunAs DomainRunAsOf(const DomainTrees& trees) {
  DomainRunAs r;
  r.name = DomainAccount(trees);
  struct stat st {};
  // lstat does not follow a link, so a link now standing where the tree was is refused rather than
  // its target's owner being taken.
  if (lstat(trees.config.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("the domain's tree " + trees.config + " changed while it was read");
  // Root's own domain: `account` stays false and `identity` unset, so callers must test `account`
  // before they use the identity.
  if (st.st_uid == 0) return r;
  r.account = true;
  r.identity = veltor::platform::AccountIdentity(st.st_uid, st.st_gid);
  return r;
}

DomainRunAs DomainRunAsOfFile(const std::string& domainFile) {
  DomainTrees trees;
  trees.config = proc::Dirname(domainFile);
  return DomainRunAsOf(trees);
}

bool RunAsAccount(const veltor::platform::ChildIdentity& identity, const std::function<void()>& work,
                  std::string& error) {
  UniqueFd readEnd, writeEnd;
  if (!veltor::platform::MakePipe(readEnd, writeEnd)) {
    error = "pipe: " + CPrintErrno(errno).text();
    return false;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice, as the
  // child flushes its copy before it ends.
  std::cout << std::flush;
  std::cerr << std::flush;
  const pid_t pid = fork();
  if (pid < 0) {
    error = "fork: " + CPrintErrno(errno).text();
    return false;
  }
  if (pid == 0) {
    readEnd.reset();
    std::string why;
    if (const int err = veltor::platform::TakeIdentity(identity, {})) {
      why = "cannot switch to uid " + std::to_string(identity.uid) + ": " + CPrintErrno(err).text();
    } else {
      try {
        work();
      } catch (const std::exception& e) {
        why = e.what();
        // The exit code is taken from `why` being empty, so an exception without text must still
        // leave something there or it would pass for success.
        if (why.empty()) why = "failed";
      }
    }
    for (size_t at = 0; at < why.size();) {
      const ssize_t n = write(writeEnd.get(), why.data() + at, why.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // _Exit flushes no streams and runs no exit handlers or static destructors, which belong to
    // the parent; what `work` printed is therefore flushed by hand.
    std::cout << std::flush;
    std::_Exit(why.empty() ? 0 : 1);
  }
  // While the parent holds its own write end, the read below would never see the end of the pipe.
  writeEnd.reset();
  std::string text;
  char buf[512];
  // Read to the end before waitpid: a child with more text than the pipe holds would block in
  // write while the parent waited for its exit.
  for (ssize_t n; (n = read(readEnd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = text.empty() ? "the child as uid " + std::to_string(identity.uid) + " ended abnormally" : text;
  return false;
}

std::optional<uid_t> DomainSignalUid(const std::string& prefix, const std::string& tree, const std::string& domain) {
  if (geteuid() != 0) return std::nullopt;
  const DomainRunAs runAs = DomainRunAsOf(DomainTreesOf(prefix, tree, domain));
  return runAs.account ? std::optional<uid_t>(runAs.identity.uid) : std::nullopt;
}

std::string InstalledProgramPath(const std::string& prefix, const std::string& program) {
  return proc::MkPath({prefix, "bin", program});
}

UniqueFd OpenInstalledProgram(const std::string& prefix, const std::string& program) {
  const std::string dir = proc::MkPath({prefix, "bin"});
  const std::string path = InstalledProgramPath(prefix, program);
  // openat would follow a slash out of the bin directory, as in "../x", so only a plain name gets
  // that far.
  if (program.empty() || program.find('/') != std::string::npos)
    throw std::runtime_error("not a program name: \"" + program + "\"");
  UniqueFd bin(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!bin.valid()) throw std::runtime_error("the installation's " + dir + ": " + CPrintErrno(errno).text());
  if (const std::string why = UntrustedWhy(bin.get()); !why.empty())
    throw std::runtime_error("the installation's " + dir + " is " + why);
  // A link in root's own directory was put there by root; what it reaches is judged on the opened file.
  UniqueFd file(openat(bin.get(), program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) throw std::runtime_error(path + ": " + CPrintErrno(errno).text());
  struct stat st {};
  // The open used O_NONBLOCK so that a FIFO of this name cannot hold it up before it is refused
  // here as no regular file.
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    throw std::runtime_error(path + " is no executable file");
  if (const std::string why = UntrustedWhy(file.get()); !why.empty()) throw std::runtime_error(path + " is " + why);
  return file;
}

std::string DomainProgramPath(const std::string& prefix, const std::string& binDir, const std::string& program) {
  return geteuid() == 0 ? InstalledProgramPath(prefix, program) : proc::MkPath({binDir, program});
}

proc::DaemonStart StartDomainProgram(const std::string& prefix, const std::string& domainFile,
                                     const std::string& binDir, const std::string& program,
                                     const std::vector<std::string>& args, const std::vector<int>& caps,
                                     std::chrono::milliseconds wait, const std::function<bool()>& settled) {
  std::vector<std::string> argv{DomainProgramPath(prefix, binDir, program)};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::DaemonStartOptions options;
  options.wait = wait;
  options.settled = settled;
  if (geteuid() != 0) return proc::StartDaemon(argv, options);
  const DomainRunAs runAs = DomainRunAsOfFile(domainFile);
  const UniqueFd file = OpenInstalledProgram(prefix, program);
  // `options` only borrows the descriptor and, below, a pointer to the identity; `file` and
  // `runAs` must outlive the StartDaemon call.
  options.execFd = file.get();
  if (runAs.account) {
    options.identity = &runAs.identity;
    options.ambientCaps = caps;
  }
  return proc::StartDaemon(argv, options);
}

}  // namespace veltor::cli
