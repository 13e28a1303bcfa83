#include "common/SystemPaths.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSystemDirectories[] = {
    "/",          "/bin",       "/boot",         "/dev",       "/dev/shm",  "/etc",      "/home",
    "/lib",       "/lib32",     "/lib64",        "/libx32",    "/lost+found", "/media",  "/mnt",
    "/opt",       "/proc",      "/root",         "/run",       "/run/lock", "/run/shm",  "/sbin",
    "/snap",      "/srv",       "/sys",          "/tmp",       "/usr",      "/usr/bin",  "/usr/games",
    "/usr/include", "/usr/lib", "/usr/lib32",    "/usr/lib64", "/usr/libexec", "/usr/libx32", "/usr/local",
    "/usr/local/bin", "/usr/local/etc", "/usr/local/lib", "/usr/local/sbin", "/usr/local/share",
    "/usr/sbin",  "/usr/share", "/usr/src",      "/var",       "/var/backups", "/var/cache", "/var/lib",
    "/var/local", "/var/lock",  "/var/log",      "/var/mail",  "/var/opt",  "/var/run",  "/var/spool",
    "/var/tmp",
};

// An absolute path with "." and ".." applied and slashes collapsed: "/a//b/./c/../" -> "/a/b".
std::string Normalise(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool Listed(const std::string& path) {
  return std::find(std::begin(kSystemDirectories), std::end(kSystemDirectories), path) !=
         std::end(kSystemDirectories);
}

}  // namespace

namespace MiscUtils {

bool IsSystemDirectory(const std::string& path) {
  if (path.empty()) return false;
  // A relative path depends on the working directory, which only the resolved form knows.
  if (path[0] == '/' && Listed(Normalise(path))) return true;
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved && Listed(resolved.get());
}

}  // namespace MiscUtils
