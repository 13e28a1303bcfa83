#include "cli/NodeInstall.h"

#include <czmq.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "cli/DomainLaunch.h"
#include "cli/DomainTrees.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ResourcePerms.h"

namespace veltor::cli {

namespace platform = veltor::platform;
namespace config = veltor::utils::config;

namespace {

bool FullMatch(const std::string& text, const char* pattern) {
  const RE2 re(pattern);
  return RE2::FullMatch(text, re);
}

struct CertDeleter {
  void operator()(zcert_t* cert) const { zcert_destroy(&cert); }
};
using CertPtr = std::unique_ptr<zcert_t, CertDeleter>;

std::string SystemError(int err, const std::string& path) { return std::string(strerror(err)) + " : " + path; }

void FillRandom(void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t got = getrandom(bytes, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(SystemError(errno, "getrandom"));
    }
    bytes += got;
    length -= static_cast<size_t>(got);
  }
}

// The directory part of `target`, "." for a bare name.
std::string DirOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return target.substr(0, slash);
}

// The directory that holds `target`, reached as a path reaches it, or with `inside` from the tree of `inside`
// that holds it without following a link below that tree; `name` gets the target's last component.
bool OpenTargetDir(const std::string& target, const std::vector<std::string>& inside, platform::UniqueFd& dir,
                   std::string& name, std::string& error) {
  const size_t slash = target.rfind('/');
  name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    error = "not a file name : " + target;
    return false;
  }
  const std::string parent = DirOf(target);
  dir.reset(inside.empty() ? open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : OpenDirInside(inside, parent));
  if (dir.valid()) return true;
  error = errno == EINVAL && !inside.empty() ? "outside the domain's trees : " + target : SystemError(errno, parent);
  return false;
}

// Nothing but a regular file (or nothing at all) may stand at the target.
bool TargetReplaceable(int dirFd, const std::string& name, const std::string& target, std::string& error) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = SystemError(errno, target);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    error = "refusing to write through a symbolic link : " + target;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file : " + target;
    return false;
  }
  return true;
}

// Writes what `fill` puts into a new temporary file beside the target, then renames it over the target; both
// through the target's directory, opened once.
template <class Fill>
bool ReplaceFile(const std::string& target, const std::vector<std::string>& inside, bool secret, std::string& error,
                 Fill fill) {
  platform::UniqueFd dir;
  std::string name;
  if (!OpenTargetDir(target, inside, dir, name, error) || !TargetReplaceable(dir.get(), name, target, error))
    return false;
  unsigned char salt[6];
  FillRandom(salt, sizeof salt);
  std::string temp = name + ".tmp";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : salt) {
    temp += kHex[c >> 4];
    temp += kHex[c & 15];
  }
  const int fd = openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        secret ? 0600 : 0644);
  if (fd < 0) {
    error = SystemError(errno, DirOf(target));
    return false;
  }
  if (secret) fchmod(fd, 0600);
  int err = 0;
  if (!fill(fd, err)) {
    close(fd);
    unlinkat(dir.get(), temp.c_str(), 0);
    error = SystemError(err, target);
    return false;
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    err = errno;
    unlinkat(dir.get(), temp.c_str(), 0);
    error = SystemError(err, target);
    return false;
  }
  if (renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    err = errno;
    unlinkat(dir.get(), temp.c_str(), 0);
    error = SystemError(err, target);
    return false;
  }
  return true;
}

bool WriteAllFd(int fd, const char* data, size_t length, int& err) {
  if (MiscUtils::WriteAll(fd, data, length)) return true;
  err = errno;
  return false;
}

bool CopyInto(const std::string& source, const std::string& target, bool secret, const std::vector<std::string>& inside,
              std::string& error) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = SystemError(errno, source);
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file : " + source;
    close(in);
    return false;
  }
  const bool ok = ReplaceFile(target, inside, secret, error, [in](int out, int& err) {
    char buffer[8192];
    for (;;) {
      const ssize_t got = read(in, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      if (got == 0) return true;
      if (!WriteAllFd(out, buffer, static_cast<size_t>(got), err)) return false;
    }
  });
  close(in);
  return ok;
}

bool ParsesAsConfig(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20)) text.append(buffer, got);
  close(fd);
  if (got < 0) return false;
  zconfig_t* root = zconfig_str_load(text.c_str());
  if (!root) return false;
  zconfig_destroy(&root);
  return true;
}

}  // namespace

bool IsNodeId(const std::string& id) { return FullMatch(id, R"(\w+)"); }
bool IsProbeId(const std::string& id) { return FullMatch(id, R"(probe\w+)"); }
bool IsHubId(const std::string& id) { return FullMatch(id, R"(hub\w+)"); }
bool IsGeoId(const std::string& id) { return FullMatch(id, R"(geo\w+)"); }
bool IsDomainId(const std::string& id) { return FullMatch(id, R"(domain\d+)"); }

CertMeta ReadCertMetaEntry(const std::string& certFile, const char* key, std::string& value) {
  // zconfig_load loses its file handle on text that does not parse, so a file that is no certificate is
  // told from its text first, the secret file beside it too (zcert_load prefers it).
  if (!ParsesAsConfig(certFile) || (access(SecretFileOf(certFile).c_str(), R_OK) == 0 &&
                                    !ParsesAsConfig(SecretFileOf(certFile))))
    return CertMeta::kUnloadable;
  CertPtr cert(zcert_load(certFile.c_str()));
  if (!cert) return CertMeta::kUnloadable;
  const char* found = zcert_meta(cert.get(), key);
  if (!found) return CertMeta::kMissing;
  value = found;
  return CertMeta::kFound;
}

bool WriteNodeCertPair(const std::string& publicPath, const std::string& nodeId, const std::string& description) {
  CertPtr cert(zcert_new());
  if (!cert) return false;
  zcert_set_meta(cert.get(), "node-id", "%s", nodeId.c_str());
  zcert_set_meta(cert.get(), "node-description", "%s", description.c_str());
  return zcert_save(cert.get(), publicPath.c_str()) == 0;
}

bool SaveCertPairInPlace(zcert_t* cert, const std::string& publicPath) {
  std::string dir = DirOf(publicPath) + "/.newpair.XXXXXX";
  if (!mkdtemp(dir.data())) return false;
  const std::string name = publicPath.substr(publicPath.rfind('/') + 1);
  const std::string temp = dir + "/" + name;
  const std::string kept = dir + "/old";
  const std::string secretPath = SecretFileOf(publicPath);
  bool ok = zcert_save(cert, temp.c_str()) == 0 && chmod(SecretFileOf(temp).c_str(), 0600) == 0;
  // The old public file is kept under a second name until the secret file is in place, to be put back when
  // that last rename fails.
  const bool hadPublic = ok && link(publicPath.c_str(), kept.c_str()) == 0;
  ok = ok && rename(temp.c_str(), publicPath.c_str()) == 0;
  if (ok && rename(SecretFileOf(temp).c_str(), secretPath.c_str()) != 0) {
    ok = false;
    const int err = errno;
    // Best effort: the caller's error already names the pair.
    (void)(hadPublic ? rename(kept.c_str(), publicPath.c_str()) : unlink(publicPath.c_str()));
    errno = err;
  }
  const int err = errno;
  for (const std::string& file : {temp, SecretFileOf(temp), kept}) unlink(file.c_str());
  rmdir(dir.c_str());
  errno = err;
  return ok;
}

std::string SecretFileOf(const std::string& publicPath) { return publicPath + "_secret"; }

bool CopyPublicFile(const std::string& source, const std::string& target, std::string& error,
                    const std::vector<std::string>& inside) {
  return CopyInto(source, target, false, inside, error);
}

bool CopyPrivateFile(const std::string& source, const std::string& target, std::string& error,
                     const std::vector<std::string>& inside) {
  return CopyInto(source, target, true, inside, error);
}

bool WriteTextFile(const std::string& text, const std::string& target, bool secret, std::string& error,
                   const std::vector<std::string>& inside) {
  return ReplaceFile(target, inside, secret, error,
                     [&text](int fd, int& err) { return WriteAllFd(fd, text.data(), text.size(), err); });
}

std::string FillTemplate(const std::string& text, const PlaceholderTable& table) {
  std::string current = text;
  for (const auto& [placeholder, value] : table) {
    const RE2 re(placeholder);
    if (!re.ok()) continue;
    std::string out;
    out.reserve(current.size());
    re2::StringPiece input(current);
    size_t pos = 0;
    re2::StringPiece match;
    while (pos <= current.size() &&
           re.Match(input, pos, current.size(), RE2::UNANCHORED, &match, 1)) {
      const size_t start = static_cast<size_t>(match.data() - current.data());
      out.append(current, pos, start - pos);
      out += value;
      if (match.empty()) {
        if (start < current.size()) out += current[start];
        pos = start + 1;
      } else {
        pos = start + match.size();
      }
    }
    if (pos < current.size()) out.append(current, pos, std::string::npos);
    current = std::move(out);
  }
  return current;
}

bool HasPlaceholder(const std::string& text) {
  static const RE2 re("VX[A-Z]+");
  return RE2::PartialMatch(text, re);
}

std::string RandomPassphrase(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static_assert(sizeof kAlphabet - 1 == 64);
  std::string bytes(length, '\0');
  FillRandom(bytes.data(), bytes.size());
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) & 63];
  return bytes;
}

std::string ReadAnswerLine() {
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cin.clear();
    return "";
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

std::string ReadAnswerWord() {
  std::string word;
  if (!(std::cin >> word)) {
    std::cin.clear();
    return "";
  }
  std::string rest;
  std::getline(std::cin, rest);
  return word;
}

std::string ContextNameOfDir(const std::string& suffix) {
  return !suffix.empty() && suffix[0] == '_' ? suffix.substr(1) : suffix;
}

bool RunContextInstall(const std::function<bool()>& step) {
  try {
    return step();
  } catch (const PathRefused& e) {
    std::cerr << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << " try using 'set state prefix=<dir>' to fix " << std::endl;
    return false;
  }
}

void PrintDeleteContextFirst(const std::string& kind, const std::string& id, const std::string& context) {
  std::cout << "Error: Cannot uninstall " << kind << " " << id << " delete context " << context
            << " first : 'delete context " << context << "'" << std::endl;
}

void MakeDirectories(const std::vector<std::string>& dirs, const std::vector<std::string>& inside) {
  for (const std::string& dir : dirs) {
    if (inside.empty()) {
      if (!MiscUtils::EnsureDirExists_P(dir)) throw std::runtime_error(SystemError(errno, dir));
      continue;
    }
    const platform::UniqueFd made(MakeDirInside(inside, dir));
    if (!made.valid())
      throw std::runtime_error(errno == EINVAL ? "outside the domain's trees : " + dir : SystemError(errno, dir));
  }
}

std::vector<std::string> RootConfinement(const DomainTrees& trees) {
  return CResourcePerms::Root() ? trees.All() : std::vector<std::string>{};
}

std::string RootAdmittedSetting(const std::string& file, const char* xpath, const std::vector<std::string>& roots) {
  return CResourcePerms::Root() ? AdmittedSetting(file, xpath, roots) : config::GetString(file, xpath);
}

std::string InstalledOwner(const DomainTrees& trees, const std::string& domainFile) {
  if (CResourcePerms::Root()) {
    struct stat st;
    return lstat(trees.config.c_str(), &st) == 0 ? DomainAccount(trees) : "veltor.veltor";
  }
  return MiscUtils::ValidFile(domainFile) ? config::GetString(domainFile, "//Node/User") : "veltor.veltor";
}

bool InDomainTrees(const DomainTrees& trees, std::string& error, const std::function<void()>& work) {
  struct stat st;
  if (CResourcePerms::Root() && lstat(trees.config.c_str(), &st) == 0) {
    const DomainRunAs runAs = DomainRunAsOf(trees);
    if (runAs.account) return RunAsAccount(runAs.identity, work, error);
  }
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

DomainFileRoots ReadDomainRoots(const std::string& domainFile, const DomainTrees& trees, bool withOwner) {
  DomainFileRoots r;
  r.inside = RootConfinement(trees);
  r.domainRoot = RootAdmittedSetting(domainFile, "//Node/DomainRoot", r.inside);
  r.configRoot = RootAdmittedSetting(domainFile, "//Node/ConfigRoot", r.inside);
  r.logDir = RootAdmittedSetting(domainFile, "//Logging/Logdir", r.inside);
  if (withOwner) {
    config::GetString(domainFile, "//Node/User");  // required, though as root the tree's owner is taken
    r.owner = InstalledOwner(trees, domainFile);
  }
  return r;
}

bool HandOverToOwner(const std::string& owner, const std::vector<HandOverItem>& items, std::string& error,
                     const std::vector<std::string>& inside) {
  if (!CResourcePerms::Root()) return true;
  std::unique_ptr<CResourcePerms> perms;
  try {
    perms = std::make_unique<CResourcePerms>(owner);
  } catch (const std::invalid_argument& e) {
    error = "cannot resolve domain owner " + owner + " : " + e.what();
    return false;
  }
  bool ok = true;
  for (const HandOverItem& item : items) {
    bool done = false;
    if (inside.empty()) {
      done = item.tree ? perms->TransferDirOwner(item.path, true) : perms->TransferFileOwner(item.path);
    } else {
      // Reached from its tree, so that no link swapped in below the tree leads the change elsewhere.
      std::string name, why;
      platform::UniqueFd dir;
      if (item.tree) {
        dir.reset(OpenDirInside(inside, item.path));
        done = dir.valid() && perms->TransferDirOwnerAt(dir.get(), item.path, true);
      } else {
        done = OpenTargetDir(item.path, inside, dir, name, why) && perms->TransferFileOwnerAt(dir.get(), name, item.path);
      }
    }
    if (!done) {
      ok = false;
      if (error.empty()) error = "hand-over to " + owner + " failed : " + item.path;
    }
  }
  return ok;
}

}  // namespace veltor::cli
