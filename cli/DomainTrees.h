#pragma once
// The one rule of every command that runs as root on a domain: the trees it may create, write, move, chown,
// mount on or remove are the domain's own, computed from the installation prefix, the node tree and the domain
// id. The domain's account writes the domain file and the context files, so a path read from them is outside
// input: it is admitted only inside those trees, by whole components, with no link below the tree's root.
//
// The roots themselves are root's own: computed here, and their parents (P/etc/veltor-probe, P/var/run/veltor,
// ...) stay root's, so the domain's account cannot put a link in their place.

#include <stdexcept>
#include <string>
#include <vector>

namespace veltor::cli {

// The trees of one domain of an installation as root computes them: from the prefix, the node tree and the
// domain id, never from a file the domain's account can write.
struct DomainTrees {
  std::string config;  // <prefix>/etc/<tree>/<domain>
  std::string data;    // <prefix>/var/lib/<tree>/<domain>
  std::string log;     // <prefix>/var/log/<tree>/<domain>
  std::string run;     // <prefix>/var/run/veltor/<domain> (var/run/veltor-geo/<domain> for the geo tree)
  std::vector<std::string> All() const;
};

// tree: "veltor-probe", "veltor-hub" or "veltor-geo"; throws std::invalid_argument unless IsDomainId(domain)
// (and for any other tree or a prefix that is not absolute). The paths are normalised (MkPath, no trailing
// slash).
DomainTrees DomainTreesOf(const std::string& prefix, const std::string& tree, const std::string& domain);

// Thrown when a path from an owner-writable file is refused; what() names the file, the key and the value.
class PathRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `value`, read at `key` of `file`, admitted when it is absolute, has no "." or ".." component, lies inside one
// of `roots` by whole components (the root itself counts as inside), and no existing component below that
// root is a symbolic link (missing trailing components are allowed: root may be about to make them; an existing
// component above the last that is no directory is refused). Returns it normalised (no repeated or trailing
// slash); throws PathRefused otherwise.
std::string AdmitPath(const std::string& value, const std::string& file, const std::string& key,
                      const std::vector<std::string>& roots);

// The setting at `xpath` of `file` (the configuration reader's error when missing), admitted as above.
std::string AdmittedSetting(const std::string& file, const std::string& xpath, const std::vector<std::string>& roots);

// The domain's current account as the file system shows it: "user.group" of the owner of `trees.config`
// (lstat, never through a link); throws std::runtime_error naming the path when it is missing, is no
// directory, or its owner or group has no name.
std::string DomainAccount(const DomainTrees& trees);

// Opens a directory inside `root` without following a link at any component below `root` (openat with
// O_NOFOLLOW | O_DIRECTORY, component by component); -1 with errno set otherwise (EINVAL for a path that is
// not absolute, has a "." or ".." component or lies outside `root`). The caller owns the fd.
int OpenDirInside(const std::string& root, const std::string& path);
// The same from the first of `roots` that holds `path` by whole components (EINVAL when none does).
int OpenDirInside(const std::vector<std::string>& roots, const std::string& path);
// Like OpenDirInside, making each missing component on the way (mode 0775 less the umask; a missing root
// with its parents), never through a link below the root; -1 with errno set when one cannot be made or opened.
int MakeDirInside(const std::vector<std::string>& roots, const std::string& path);

}  // namespace veltor::cli
