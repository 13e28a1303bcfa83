#pragma once
// The query daemon's drop from root to its run-as identity, during start-up on the main thread while no
// other thread runs.

#include <sys/types.h>

#include <string>

// `user` is "user.group" or a bare user name (then the user's primary group). Not privileged: a WARN line and
// true. Privileged: hands the log family to the user, replaces root's supplementary groups with the user's
// own (initgroups), then sets the group and the user; true once dropped, false (with an ERROR line) when the
// text is empty, a name does not resolve or a step fails.
bool DropPrivilege(const std::string& user);

// Hands every member of the log family of Sopt.csLogFile to uid and gid (links are never followed).
void TransferLogFileOwnership(uid_t uid, gid_t gid);
