#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace veltor::cli {

// Gone, or a zombie that its parent has yet to reap (a detached agent's parent may never reap it).
bool ProcessGone(pid_t pid);

// Whether the live process runs `program` (the base name of its first argument) with `file` among its other
// arguments and, when `id` is given, `id` as its last argument (or the one before a final "backup-ha"): an
// agent of this domain's own file. Root signals a process that a PID file of the domain's account names only
// when it is one, so that the account cannot point a stop at another domain's agent or any other process.
bool IsAgentOf(pid_t pid, const std::string& program, const std::string& file, const std::string& id = "");
// A handle (pidfd) on `pid` when it is such an agent and, with `uid`, runs as that user and no other: the
// process is opened before it is looked at and is still alive after the look (AdmitProcess); -1 otherwise.
int AdmitAgent(pid_t pid, const std::string& program, const std::string& file, const std::string& id,
               const std::optional<uid_t>& uid);
// Ends `pid` (SIGTERM, then SIGKILL, TerminateProcessByHandle) only when it is such an agent and, with
// `uid`, runs as that user and no other: the process is opened (pidfd) before it is looked at, and is
// signalled through that handle once it was still alive after the look, so that an id reused between the
// look and the signal is never signalled. False when it was not admitted (nothing sent); else true with
// `failed` the stop's answer ("" once it ended).
bool StopAgentOf(pid_t pid, const std::string& program, const std::string& file, const std::string& id,
                 const std::optional<uid_t>& uid, std::string& failed);
// Every such process but this one, in the order /proc lists them.
std::vector<pid_t> AgentProcesses(const std::string& program, const std::string& file, const std::string& id);

}  // namespace veltor::cli
