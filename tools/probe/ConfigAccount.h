#pragma once
// A probe tool that root runs on a context's configuration acts as the account whose files these are: the
// configuration and every file it names are that account's input, so the tool takes the account's identity
// before it opens anything. The account is root's own record of it, the owner the file system shows, never a
// name the configuration gives: the first directory on the configuration's path that is not root's (for an
// installed domain its configuration tree <prefix>/etc/veltor-probe/<domain>, whose parent is root's), or
// the file itself.

#include <sys/types.h>

#include <optional>
#include <string>

namespace veltor::packetpipe {

struct ConfigurationAccount {
  uid_t uid;
  gid_t gid;
  std::string where;  // the directory or file whose owner it is
};

// The account of `configPath`: the owner (and group) of the first entry that is not root's, walking from "/"
// down the path as given (made absolute from the working directory; a link counted by its own owner) and
// then down its canonical path. None when all of them are root's.
std::optional<ConfigurationAccount> AccountOfConfiguration(const std::string& configPath);

// As root: takes that account's identity (the groups the group database gives it, its group, its user; no
// right of root's kept) when the configuration has one, and returns 0; on failure prints the reason on
// standard error, naming `tool`, the configuration and the account, and returns the exit status 1. Without
// root, or on a configuration of root's own, nothing changes (0).
int ActAsConfigurationAccount(const char* tool, const std::string& configPath);

}  // namespace veltor::packetpipe
