#pragma once
// Directories that belong to the operating system. A program that runs as root and takes paths from a
// configuration file checks them here before it gives anything to another user.

#include <string>

namespace MiscUtils {

// True when `path` names the root directory or a directory of the operating system ("/etc", "/usr",
// "/var/log", "/tmp", "/root", ...), by the path as written (with "." and ".." applied and slashes
// collapsed) or by what it resolves to, so that a link to one counts as well. A directory below one of them
// ("/var/lib/veltor") is not one; an empty path is none, a relative one counts by what it resolves to.
bool IsSystemDirectory(const std::string& path);

}  // namespace MiscUtils
