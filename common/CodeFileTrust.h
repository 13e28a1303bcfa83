#pragma once
// Code the engine loads while it may still be root (plug-in libraries, Lua plug-in scripts) must not be
// writable by anyone but root and the user the engine runs as: otherwise that other user's code would run
// with the engine's privileges.

#include <string>
#include <sys/types.h>

namespace veltor::sdk {

// The owners allowed besides root: the run-as user ("//App/User", "user.group") when the process is root,
// else the effective user.
uid_t CodeOwnerFromConfig(const std::string& configFile);

// True when `path` and its directory are owned by root or `owner` and writable by no group and no other
// user. Otherwise logs one ERROR line under `tag` naming the path and the reason, and returns false.
bool TrustedCodeFile(const std::string& path, uid_t owner, const char* tag);

// A name that a plug-in or script hands in and that becomes part of a file name: refused when empty or
// when it holds "/" or "..", so it cannot leave the directory it is put in.
bool SafeFileNamePart(const char* name);

}  // namespace veltor::sdk
