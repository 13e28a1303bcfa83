/*
 * Keeps one small text file per relocated context, at relocated/<domain>/<node>/<context
 * directory> below the node tree's var/lib directory, listing pairs of data and log paths. Readers
 * and the writer validate the ids first, since these become path components, then walk down
 * directory by directory through open descriptors, checking owner and mode at each step. A missing
 * directory or record reads as no places, while a malformed record or a wrong owner throws. The
 * writer replaces a record as a whole by renaming a finished temporary file over it, so callers
 * must pass the full list of places.
 */
#include "cli/RelocatedContexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <re2/re2.h>

#include "cli/NodeInstall.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

namespace {

namespace proc = veltor::utils::proc;
using veltor::platform::Directory;
using veltor::platform::UniqueFd;

constexpr const char* kRecords = "relocated";

// The fixed list of tree names keeps the argument from bringing a slash or ".." into the path.
std::string Base(const std::string& prefix, const std::string& tree) {
  if (tree != "veltor-probe" && tree != "veltor-hub" && tree != "veltor-geo")
    throw std::invalid_argument("not a node tree: \"" + tree + "\"");
  return proc::MkPath({prefix, "var/lib", tree});
}

// The three names are used as single path components, so this has to run before a path is built
// from them or a directory is made.
void CheckIds(const std::string& domain, const std::string& node, const std::string& contextDir) {
  if (!IsDomainId(domain)) throw std::invalid_argument("not a domain id: \"" + domain + "\"");
  if (!IsNodeId(node)) throw std::invalid_argument("not a node id: \"" + node + "\"");
  if (!IsContextDir(contextDir)) throw std::invalid_argument("not a context directory: \"" + contextDir + "\"");
}

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw std::runtime_error("relocation record " + path + ": " + why);
}

// A record, and every directory from the tree's var/lib directory down to it, must be root's alone (the
// shell's own user's when it runs unprivileged): nobody else may have put a place there.
void CheckTrusted(int fd, const std::string& path, bool directory) {
  // The check works on the open descriptor, not the path, so what was checked is the very object
  // that is read or listed afterwards.
  struct stat st {};
  if (fstat(fd, &st) != 0) Fail(path, CPrintErrno(errno).text());
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) Fail(path, "not a regular file or directory");
  if (st.st_uid != 0 && st.st_uid != geteuid()) Fail(path, "owned by uid " + std::to_string(st.st_uid));
  // 022 is the write bit of group and others: mode 0755 or 0644 passes, 0775 or 0666 is refused.
  if (st.st_mode & 022) Fail(path, "others may write it");
}

// The directory `name` below `parent`, never through a link; -1 when it is missing (with `make`, it is made
// first). Throws when it is there but cannot be trusted.
int OpenStep(int parent, const std::string& name, const std::string& path, bool make) {
  // An existing directory is fine here, because it goes through the same open and the same check
  // as one just made.
  if (make && mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) Fail(path, CPrintErrno(errno).text());
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    // With O_NOFOLLOW and O_DIRECTORY together, a symbolic link in this place shows up as one of
    // these two errors.
    Fail(path, errno == ENOTDIR || errno == ELOOP ? "a link or not a directory" : CPrintErrno(errno).text());
  }
  // Holds the descriptor while the check may throw, so that a refusal does not leak it; release
  // then hands it to the caller.
  UniqueFd owned(fd);
  CheckTrusted(fd, path, true);
  return owned.release();
}

// The directory of one domain's records (or of one node's, with `node`); -1 when some part is missing.
int OpenRecords(const std::string& prefix, const std::string& tree, const std::string& domain,
                const std::string& node, bool make) {
  const std::string base = Base(prefix, tree);
  UniqueFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    // The var/lib directory of the tree is not created here: when it is missing, a reader gets -1
    // but a writer gets an exception.
    if (errno == ENOENT && !make) return -1;
    Fail(base, CPrintErrno(errno).text());
  }
  CheckTrusted(fd.get(), base, true);
  std::string path = base;
  // An empty node ends the walk at the domain's directory, which is how all nodes of a domain get
  // listed.
  for (const std::string& step : {std::string(kRecords), domain, node}) {
    if (step.empty()) break;
    path += "/" + step;
    // OpenStep runs before reset closes the parent, so the parent descriptor is still open while
    // its child is looked up.
    fd.reset(OpenStep(fd.get(), step, path, make));
    if (!fd.valid()) return -1;
  }
  return fd.release();
}

// Newlines are refused because a record holds one path per line. Only whole components count as
// dots: "/a/../b" fails, "/a..b" passes.
bool PlainAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) return false;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (part == "." || part == "..") return false;
  return true;
}

std::vector<RelocatedPlace> ReadRecord(int nodeFd, const std::string& name, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with that name; the check below then refuses
  // it as not a regular file.
  UniqueFd fd(openat(nodeFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    Fail(path, errno == ELOOP ? "a symbolic link" : CPrintErrno(errno).text());
  }
  CheckTrusted(fd.get(), path, false);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, CPrintErrno(errno).text());
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<RelocatedPlace> places;
  std::stringstream lines(text);
  std::string line;
  bool open = false;  // a data line waits for its log line
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string key, value;
    // The last test enforces the order. With open false a data line gives true == false and
    // passes, while a log line gives false == false and fails; with open true it is the other way
    // round. So data, data or a leading log is rejected.
    if (!RE2::FullMatch(line, "(data|log)=(.*)", &key, &value) || !PlainAbsolute(value) || (key == "data") == open)
      Fail(path, "not a line of a data and log pair: \"" + line + "\"");
    if (key == "data") {
      places.push_back({value, ""});
    } else {
      places.back().log = value;
    }
    open = !open;
  }
  if (open) Fail(path, "a data line without its log line");
  return places;
}

}  // namespace

// "default" and "context0" share one directory name, and any other context gets a prefix: "web"
// becomes "context_web".
std::string ContextDirName(const std::string& context) {
  return context == "default" || context == "context0" ? std::string("context0") : "context_" + context;
}

// At least one character must follow the underscore, and a leading dot never matches, which keeps
// the writer's temporary files out of listings.
bool IsContextDir(const std::string& name) { return name == "context0" || RE2::FullMatch(name, R"(context_[-\w]+)"); }

std::string RelocatedRecordPath(const std::string& prefix, const std::string& tree, const std::string& domain,
                                const std::string& node, const std::string& contextDir) {
  CheckIds(domain, node, contextDir);
  return proc::MkPath({Base(prefix, tree), kRecords, domain, node, contextDir});
}

std::vector<RelocatedPlace> RelocatedPlacesOf(const std::string& prefix, const std::string& tree,
                                              const std::string& domain, const std::string& node,
                                              const std::string& contextDir) {
  // Besides naming the record in errors, this call validates the ids before OpenRecords uses them.
  const std::string path = RelocatedRecordPath(prefix, tree, domain, node, contextDir);
  UniqueFd nodeFd(OpenRecords(prefix, tree, domain, node, false));
  if (!nodeFd.valid()) return {};
  return ReadRecord(nodeFd.get(), contextDir, path);
}

// Node and context names come from the directory listings here, so entries that do not pass the id
// checks are skipped, not reported. A single unreadable or malformed record still makes the whole
// call throw.
std::vector<RelocatedContext> RelocatedContextsOf(const std::string& prefix, const std::string& tree,
                                                  const std::string& domain) {
  if (!IsDomainId(domain)) throw std::invalid_argument("not a domain id: \"" + domain + "\"");
  std::vector<RelocatedContext> found;
  UniqueFd domainFd(OpenRecords(prefix, tree, domain, "", false));
  if (!domainFd.valid()) return found;
  const std::string domainPath = proc::MkPath({Base(prefix, tree), kRecords, domain});
  Directory nodes(domainFd.get(), ".");
  std::vector<Directory::Entry> nodeEntries;
  if (!nodes.List(nodeEntries)) Fail(domainPath, CPrintErrno(nodes.error()).text());
  for (const Directory::Entry& n : nodeEntries) {
    if (!IsNodeId(n.name)) continue;
    const std::string nodePath = domainPath + "/" + n.name;
    UniqueFd nodeFd(OpenStep(domainFd.get(), n.name, nodePath, false));
    // The directory may have vanished since it was listed.
    if (!nodeFd.valid()) continue;
    Directory records(nodeFd.get(), ".");
    std::vector<Directory::Entry> entries;
    if (!records.List(entries)) Fail(nodePath, CPrintErrno(records.error()).text());
    for (const Directory::Entry& e : entries) {
      if (!IsContextDir(e.name)) continue;  // a temporary file of a write that did not end
      std::vector<RelocatedPlace> places = ReadRecord(nodeFd.get(), e.name, nodePath + "/" + e.name);
      if (!places.empty()) found.push_back({n.name, e.name, std::move(places)});
    }
  }
  return found;
}

// Replaces the context's whole record; an empty list deletes it.
void RecordRelocatedPlaces(const std::string& prefix, const std::string& tree, const std::string& domain,
                           const std::string& node, const std::string& contextDir,
                           const std::vector<RelocatedPlace>& places) {
  const std::string path = RelocatedRecordPath(prefix, tree, domain, node, contextDir);
  std::string text = "# Written by relocate context: where this context's trees lie outside the domain's trees.\n";
  for (const RelocatedPlace& p : places) {
    // All paths are checked before the disk is touched, so a bad one leaves the old record as it
    // was.
    if (!PlainAbsolute(p.data) || !PlainAbsolute(p.log)) Fail(path, "not absolute paths: " + p.data + " " + p.log);
    text += "data=" + p.data + "\nlog=" + p.log + "\n";
  }
  // Directories are made only when there is something to write; clearing a record that never
  // existed creates nothing.
  UniqueFd nodeFd(OpenRecords(prefix, tree, domain, node, !places.empty()));
  if (!nodeFd.valid()) return;  // nothing recorded, nothing to remove
  if (places.empty()) {
    if (unlinkat(nodeFd.get(), contextDir.c_str(), 0) != 0 && errno != ENOENT) Fail(path, CPrintErrno(errno).text());
    fsync(nodeFd.get());
    return;
  }
  // The temporary file sits in the record's own directory because a rename is atomic only within
  // one file system. For "context_web" it is ".context_web.new".
  const std::string temp = "." + contextDir + ".new";
  // A leftover of an interrupted write would make the O_EXCL open below fail.
  unlinkat(nodeFd.get(), temp.c_str(), 0);
  UniqueFd out(openat(nodeFd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) Fail(path, CPrintErrno(errno).text());
  // fchmod sets the mode regardless of the umask. The data is synced before the rename, so that
  // after a crash the record's name does not point at a half-written file.
  if (fchmod(out.get(), 0644) != 0 || !MiscUtils::WriteAll(out.get(), text.data(), text.size()) ||
      fsync(out.get()) != 0) {
    // Saved first, since unlinkat may overwrite errno before the message is built.
    const int err = errno;
    unlinkat(nodeFd.get(), temp.c_str(), 0);
    Fail(path, CPrintErrno(err).text());
  }
  out.reset();
  if (renameat(nodeFd.get(), temp.c_str(), nodeFd.get(), contextDir.c_str()) != 0) {
    const int err = errno;
    unlinkat(nodeFd.get(), temp.c_str(), 0);
    Fail(path, CPrintErrno(err).text());
  }
  // The new name is an entry of the directory, so the directory needs its own sync for the rename
  // to last through a crash.
  fsync(nodeFd.get());
}

}  // namespace veltor::cli
