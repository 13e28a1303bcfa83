#include "tools/probe/ConfigAccount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "common/Platform.h"
#include "common/PrintErrno.h"

namespace veltor::packetpipe {

namespace {

// The first entry from "/" down `absolute` (each prefix as lstat sees it) that root does not own; none when
// every one is root's or the walk reaches a name that is missing.
std::optional<ConfigurationAccount> FirstNotRoots(const std::string& absolute) {
  struct stat st {};
  if (lstat("/", &st) != 0) return std::nullopt;
  if (st.st_uid != 0) return ConfigurationAccount{st.st_uid, st.st_gid, "/"};
  std::string at;
  for (size_t pos = 0; pos < absolute.size();) {
    const size_t slash = absolute.find('/', pos);
    const size_t end = slash == std::string::npos ? absolute.size() : slash;
    const std::string_view part(absolute.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    at.append("/").append(part);
    if (lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != 0) return ConfigurationAccount{st.st_uid, st.st_gid, at};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConfigurationAccount> AccountOfConfiguration(const std::string& configPath) {
  std::string absolute = configPath;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    absolute = std::string(cwd) + "/" + configPath;
  }
  if (auto account = FirstNotRoots(absolute)) return account;
  // A link of root's on the way may lead into another account's tree.
  char canonical[PATH_MAX];
  if (realpath(configPath.c_str(), canonical) == nullptr) return std::nullopt;
  return FirstNotRoots(canonical);
}

int ActAsConfigurationAccount(const char* tool, const std::string& configPath) {
  if (geteuid() != 0) return 0;
  const std::optional<ConfigurationAccount> account = AccountOfConfiguration(configPath);
  if (!account) return 0;
  const platform::ChildIdentity identity = platform::AccountIdentity(account->uid, account->gid);
  if (const int err = platform::TakeIdentity(identity, {})) {
    std::cerr << tool << " : cannot act as uid " << account->uid << ", the owner of " << account->where
              << ", for the configuration " << configPath << ": " << CPrintErrno(err).text() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace veltor::packetpipe
