/*
 * Computes a domain's directory trees and keeps paths inside them. Components splits a path into
 * parts, Below compares those parts with a root's, and both AdmitPath and OpenInside rest on that
 * pair. AdmitPath judges a path by name, so its answer holds only for the moment of the check; the
 * OpenDirInside and MakeDirInside functions apply the link rule again while they open, and return
 * a descriptor tied to the directory they reached.
 */
#include "cli/DomainTrees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/NodeInstall.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

namespace {

// The components of an absolute path, runs of slashes counted as one; false for a relative path or a "."
// or ".." component.
bool Components(const std::string& path, std::vector<std::string>& parts) {
  // "/a//b/" gives {a, b}, and "/" gives an empty list with true. After false, `parts` may hold
  // the components read so far.
  parts.clear();
  if (path.empty() || path[0] != '/') return false;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    const size_t end = path.find('/', at);
    const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Refused rather than resolved: after a link, ".." leads to the parent of the link's target,
    // which the text of the path doesn't show.
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(part);
    at = end == std::string::npos ? path.size() : end;
  }
  return true;
}

// The first `count` parts as a path, "/" for none: {a, b, c} with 2 gives "/a/b". `count` must not
// exceed the number of parts.
std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path.empty() ? "/" : path;
}

// Whether the path of `parts` is the root of `root` or lies below it.
bool Below(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
  // Comparing whole parts keeps a sibling out: /x/dom10 is not below /x/dom1, although the string
  // begins the same.
  if (root.size() > parts.size()) return false;
  for (size_t i = 0; i < root.size(); ++i)
    if (parts[i] != root[i]) return false;
  return true;
}

// Why the components below the first `from` of `parts` cannot be trusted, or "" when none is a link and
// every existing one above the last is a directory.
std::string LinkBelow(const std::vector<std::string>& parts, size_t from) {
  // Starts one past the root, which may itself be a link. With a root of 4 parts and a path of 6,
  // the prefixes of 5 and 6 parts are examined.
  for (size_t i = from + 1; i <= parts.size(); ++i) {
    const std::string path = Joined(parts, i);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return "";  // the rest is yet to be made
      return path + ": " + CPrintErrno(errno).text();
    }
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    // The last component may be of another type, such as a file or a socket.
    if (i < parts.size() && !S_ISDIR(st.st_mode)) return path + " is not a directory";
  }
  return "";
}

}  // namespace

std::vector<std::string> DomainTrees::All() const { return {config, data, log, run}; }

DomainTrees DomainTreesOf(const std::string& prefix, const std::string& tree, const std::string& domain) {
  // The id becomes a path component below, so it is checked before a path is built from it.
  if (!IsDomainId(domain)) throw std::invalid_argument("not a domain id: \"" + domain + "\"");
  if (tree != "veltor-probe" && tree != "veltor-hub" && tree != "veltor-geo")
    throw std::invalid_argument("not a node tree: \"" + tree + "\"");
  std::vector<std::string> parts;
  if (!Components(prefix, parts)) throw std::invalid_argument("not an absolute prefix: \"" + prefix + "\"");
  const std::string P = Joined(parts, parts.size());
  namespace proc = veltor::utils::proc;
  // The values follow the field order of DomainTrees: config, data, log, run. The probe and hub
  // trees of one domain share the same run directory.
  return {proc::MkPath({P, "etc", tree, domain}), proc::MkPath({P, "var/lib", tree, domain}),
          proc::MkPath({P, "var/log", tree, domain}),
          proc::MkPath({P, "var/run", tree == "veltor-geo" ? "veltor-geo" : "veltor", domain})};
}

std::string AdmitPath(const std::string& value, const std::string& file, const std::string& key,
                      const std::vector<std::string>& roots) {
  auto refuse = [&](const std::string& why) {
    return PathRefused("Error : refused " + key + " \"" + value + "\" of " + file + ": " + why);
  };
  std::vector<std::string> parts;
  // Tested ahead of Components, so that its false can only mean a "." or ".." component.
  if (value.empty() || value[0] != '/') throw refuse("not an absolute path");
  if (!Components(value, parts)) throw refuse("a \".\" or \"..\" component");
  std::string inside, why;
  for (const std::string& root : roots) {
    std::vector<std::string> rootParts;
    if (!Components(root, rootParts) || !Below(parts, rootParts)) continue;
    // Remembers that a root did hold the path, so the refusal gives the reason found there instead
    // of "outside". The loop goes on, as another root may still admit it.
    inside = root;
    why = LinkBelow(parts, rootParts.size());
    if (why.empty()) return Joined(parts, parts.size());
  }
  if (!inside.empty()) throw refuse(why);
  std::string list;
  for (const std::string& root : roots) list += (list.empty() ? "" : ", ") + root;
  throw refuse("it lies outside the domain's trees (" + list + ")");
}

std::string AdmittedSetting(const std::string& file, const std::string& xpath, const std::vector<std::string>& roots) {
  return AdmitPath(veltor::utils::config::GetString(file, xpath.c_str()), file, xpath, roots);
}

std::string DomainAccount(const DomainTrees& trees) {
  struct stat st {};
  if (lstat(trees.config.c_str(), &st) != 0)
    throw std::runtime_error("the domain's tree " + trees.config + ": " + CPrintErrno(errno).text());
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the domain's tree " + trees.config + " is not a directory");
  // User and group come from the same lstat, so they describe one state of the directory.
  const std::string user = veltor::platform::UserName(st.st_uid);
  const std::string group = veltor::platform::GroupName(st.st_gid);
  if (user.empty() || group.empty())
    throw std::runtime_error("the owner " + std::to_string(st.st_uid) + "." + std::to_string(st.st_gid) + " of " +
                             trees.config + " has no account name");
  return user + "." + group;
}

namespace {

// Walks down holding a descriptor of the current directory and opens each component relative to
// it, so a directory renamed or replaced higher up can't divert the rest of the walk. EINVAL is
// the answer for a path this root does not hold.
int OpenInside(const std::string& root, const std::string& path, bool make) {
  std::vector<std::string> rootParts, parts;
  if (!Components(root, rootParts) || !Components(path, parts) || !Below(parts, rootParts)) {
    errno = EINVAL;
    return -1;
  }
  // The root is root's own and may be reached through a link; nothing below it is.
  const std::string top = Joined(rootParts, rootParts.size());
  veltor::platform::UniqueFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT && make && MiscUtils::EnsureDirExists_P(top))
    fd.reset(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = rootParts.size(); fd.valid() && i < parts.size(); ++i) {
    int next = openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EEXIST means the name appeared after the first openat. The second openat keeps O_NOFOLLOW,
    // so a link that appeared there is still not followed.
    if (next < 0 && errno == ENOENT && make && (mkdirat(fd.get(), parts[i].c_str(), 0775) == 0 || errno == EEXIST))
      next = openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because fstatat and the close in reset may overwrite errno, which the caller reads.
    int err = errno;
    // With O_DIRECTORY a link reads as "not a directory"; it is told apart for the caller's message.
    struct stat st {};
    if (next < 0 && err == ENOTDIR && fstatat(fd.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      err = ELOOP;
    // Drops the parent's descriptor; a failed open leaves `fd` invalid, which ends the loop.
    fd.reset(next);
    errno = err;
  }
  return fd.valid() ? fd.release() : -1;
}

int OpenInsideAny(const std::vector<std::string>& roots, const std::string& path, bool make) {
  for (const std::string& root : roots) {
    const int fd = OpenInside(root, path, make);
    // Only EINVAL moves on to the next root. ENOENT or ELOOP from the first root that holds the
    // path is final, whereas AdmitPath tries the remaining roots.
    if (fd >= 0 || errno != EINVAL) return fd;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

int OpenDirInside(const std::string& root, const std::string& path) { return OpenInside(root, path, false); }

int OpenDirInside(const std::vector<std::string>& roots, const std::string& path) {
  return OpenInsideAny(roots, path, false);
}

int MakeDirInside(const std::vector<std::string>& roots, const std::string& path) {
  return OpenInsideAny(roots, path, true);
}

}  // namespace veltor::cli
