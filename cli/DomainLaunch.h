#pragma once
// What root starts for a domain. The account is root's own record of it, the owner of the domain's
// configuration tree, never a name from a file the account writes; the programs are the installation's own,
// from the bin directory of the prefix, opened once and executed from that descriptor, so that neither a
// setting nor a link swapped in after the check decides what runs.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/DomainTrees.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

struct DomainRunAs {
  bool account = false;  // false: root's own domain (its configuration tree is root's), started as before
  std::string name;      // "user.group", for the lines that name it
  veltor::platform::ChildIdentity identity;
};

// The owner of `trees.config` as lstat shows it, with the supplementary groups the group database gives that
// user. Throws std::runtime_error as DomainAccount does.
DomainRunAs DomainRunAsOf(const DomainTrees& trees);
// The same for the directory of a domain file root found in the installation's trees (that directory is
// the domain's configuration tree).
DomainRunAs DomainRunAsOfFile(const std::string& domainFile);

// The user a domain command may signal the domain's processes as: as root the domain's account, when it
// has one; none otherwise (root's own domain, or a caller who is no root and may signal only its own).
std::optional<uid_t> DomainSignalUid(const std::string& prefix, const std::string& tree, const std::string& domain);


// Runs `work` in a child that first took `identity` (TakeIdentity), so that whatever it touches in the
// account's trees, their links and renames included, reaches only what that account itself may. False
// with `error` set when the child could not switch, `work` threw (its text), or the child died.
bool RunAsAccount(const veltor::platform::ChildIdentity& identity, const std::function<void()>& work,
                  std::string& error);

// Where root takes `program` from: <prefix>/bin/<program>.
std::string InstalledProgramPath(const std::string& prefix, const std::string& program);

// <prefix>/bin/<program> opened once for its execution: the directory and the file root's and writable by
// no group and no other user, the file a regular one with an execute bit. Throws std::runtime_error naming
// the path and the reason.
veltor::platform::UniqueFd OpenInstalledProgram(const std::string& prefix, const std::string& program);

// The program a domain command starts: as root the installed one, else <binDir>/<program> of the caller's
// domain file.
std::string DomainProgramPath(const std::string& prefix, const std::string& binDir, const std::string& program);

// Starts `program` with `args` (those after the program itself), a program that detaches, and watches its
// start (veltor::utils::proc::StartDaemon) for `wait` at most, or until `settled` says so. As root it runs the
// installed program from its descriptor, switched first to the domain's account when the domain has one,
// `caps` then its only rights (ambient); otherwise DomainProgramPath by name, as the caller. Throws
// std::runtime_error when refused or when it cannot be started. `domainFile` is the domain file root found
// (DomainRunAsOfFile).
veltor::utils::proc::DaemonStart StartDomainProgram(const std::string& prefix, const std::string& domainFile,
                                                    const std::string& binDir, const std::string& program,
                                                    const std::vector<std::string>& args, const std::vector<int>& caps,
                                                    std::chrono::milliseconds wait,
                                                    const std::function<bool()>& settled);

}  // namespace veltor::cli
