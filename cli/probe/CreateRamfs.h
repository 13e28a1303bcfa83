#pragma once
// "createramfs": the RAM file system a probe context's file extraction writes into, a tmpfs of the domain's
// account alone (mode 0700) mounted on the context's configured RamfsDir, which must lie inside the context's
// own data tree as root computes it (or the place a relocation recorded), reached without following a link.

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_CreateRamfs : public CHandlerBase {
 public:
  explicit Cmd_CreateRamfs(Cmd_State* s) : CHandlerBase(s, R"(\s*createramfs\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// Whether `path` names a directory strictly below `root`, both canonical, compared by whole components.
bool PathIsBelow(const std::string& path, const std::string& root);

// The file-system type mounted last exactly at `mountPoint` in the mount table text (the format of
// /proc/self/mountinfo, its escapes decoded); empty when nothing is mounted there.
std::string MountedTypeAt(const std::string& mountInfo, const std::string& mountPoint);
// The first mount point of the table that is `path` itself or lies below it; empty when none does.
std::string MountPointInside(const std::string& mountInfo, const std::string& path);

}  // namespace veltor::cli::probe
