#pragma once
// What start, stop and status domain do alike in both shells: the domain a line names, where an agent writes
// its PID file, and the error lines of an agent's last run from its newest log.

#include <sys/types.h>

#include <optional>
#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli {

// The domain that group 1 of `argPattern` takes from the line, else the connected one; "" after the usage
// line of the `verb` ("start", "stop", "status") when there is neither.
std::string DomainOfCommand(const CHandlerBase& command, const char* line, const char* argPattern, const char* verb);

// Where the agent `id` of the domain file `cfg` writes the PID file of `program`; a backup agent writes its
// primary's.
std::string AgentPidFile(const std::string& cfg, const std::string& id, const std::string& program);

// The newest entry of `dir` whose name holds `prefix` (by whole seconds; the first listed wins), or "".
std::string NewestLog(const std::string& dir, const std::string& prefix);

// The account of the domain file `cfg` as root sees it: the owner of the file's directory (the domain's
// configuration tree) when the caller is root and that owner is not; none otherwise.
std::optional<uid_t> DomainFileAccount(const std::string& cfg);

// Opens a file of a tree the domain's account writes for reading: never through a final link, without
// blocking, a regular file only and, with `owner`, only one that user owns, so that root prints nothing
// the account could not read itself. -1 with errno set otherwise (EPERM for another owner).
int OpenAccountFile(const std::string& path, const std::optional<uid_t>& owner);

// Prints the last 20 lines of the log's last run (the lines after the last one that `runStart` takes) that
// name a level at least as severe as ERROR. Opened without blocking, so that a log replaced by a FIFO cannot
// hold the shell; false, with an error line naming the log, when it is no regular file or cannot be read.
// The log is opened by OpenAccountFile with `owner`.
bool PrintLastRunErrors(const std::string& log, const char* runStart, const std::optional<uid_t>& owner);

}  // namespace veltor::cli
