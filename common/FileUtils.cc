#include "common/FileUtils.h"

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ScopedCWD.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"

namespace MiscUtils {

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

using veltor::platform::Directory;
using veltor::platform::UniqueFd;

namespace {

constexpr size_t kBlock = 4096;

bool Stat(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

// A new file gets exactly 0644. The mode is set on the new descriptor rather than through the process's
// umask, which other threads share.
int OpenCreate(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    fchmod(fd, 0644);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path.c_str(), flags | O_CLOEXEC);
}

// Copies the rest of `in` to `out` in blocks; false (errno set) when a read or write fails.
// The kernel copies without a trip through user space where it can: copy_file_range on one file system,
// sendfile across two, read and write otherwise (an append target, a pseudo-file that reports no length).
// Each way is given up only when its first call moved nothing, so the next starts at the files' offsets.
bool CopyStream(int in, int out) {
  constexpr size_t kChunk = size_t{1} << 30;
  bool moved = false;
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      moved = true;
      continue;
    }
    if (moved) return n == 0;
    if (n == 0) break;
    for (;;) {
      const ssize_t m = sendfile(out, in, nullptr, kChunk);
      if (m < 0 && errno == EINTR) continue;
      if (m > 0) {
        moved = true;
        continue;
      }
      if (moved) return m == 0;
      break;
    }
    break;
  }
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) return false;
  }
}

// Closes without letting close() overwrite the errno of an earlier failure.
bool Finish(UniqueFd& fd, bool ok) {
  const int saved = errno;
  const bool closed = close(fd.release()) == 0;
  if (!ok) errno = saved;
  return ok && closed;
}

std::string ErrnoText(int err) { return std::to_string(err) + "=" + CPrintErrno(err).text(); }

[[noreturn]] void ThrowOpenSource(const std::string& dir, int err) {
  throw std::domain_error("Unable to open source dir " + dir + " errno = " + ErrnoText(err));
}

std::vector<Directory::Entry> ListOrThrow(Directory& dir, const std::string& path) {
  std::vector<Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) ThrowOpenSource(path, dir.error());
  return entries;
}

}  // namespace

// ---- Path tests and metadata ----

bool ValidDir(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISDIR(st.st_mode);
}

bool ValidFile(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISREG(st.st_mode);
}

std::string RegularFileError(const std::string& path) {
  struct stat st;
  if (!Stat(path, st)) return CPrintErrno(errno).text();
  return S_ISREG(st.st_mode) ? "" : "not a regular file";
}

std::string OutputFileError(const std::string& path) {
  struct stat st;
  if (!Stat(path, st)) return errno == ENOENT ? "" : CPrintErrno(errno).text();
  return S_ISREG(st.st_mode) ? "" : "not a regular file";
}

int OpenOutputFile(const std::string& path, bool truncate, unsigned mode, std::string& why) {
  why = OutputFileError(path);
  if (!why.empty()) return -1;
  // O_NONBLOCK: a FIFO without a reader fails (ENXIO) instead of waiting; O_NOCTTY: a terminal put there is
  // never made the controlling one. Emptied only once known to be a regular file.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  struct stat st;
  if (!fd.valid()) {
    why = errno == ENXIO ? "not a regular file" : CPrintErrno(errno).text();
    return -1;
  }
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return -1;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || (truncate && ftruncate(fd.get(), 0) != 0)) {
    why = CPrintErrno(errno).text();
    return -1;
  }
  return fd.release();
}

bool ValidSocket(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISSOCK(st.st_mode);
}

bool ValidSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool EmptyFile(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISREG(st.st_mode) && st.st_size == 0;
}

long FileSize(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : -1;
}

int ModifyTime(const std::string& path) {
  struct stat st;
  return Stat(path, st) ? static_cast<int>(st.st_mtime) : 0;
}

int CreateTime(const std::string& path) {
  struct stat st;
  return Stat(path, st) ? static_cast<int>(st.st_ctime) : 0;
}

long GetFreeDiskPercentage(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return 0;
  const unsigned long long divisor =
      static_cast<unsigned long long>(vfs.f_bavail) + vfs.f_blocks - vfs.f_bfree;
  if (divisor == 0) return 0;
  return static_cast<long>(static_cast<unsigned long long>(vfs.f_bavail) * 100 / divisor);
}

bool FileIdentity(const std::string& path, uint64_t& device, uint64_t& inode) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

std::string WriteLimitReached(const std::string& path) {
  struct stat st {};
  struct rlimit limit {};
  // A write that passes the limit is cut at it or refused, so the file ends within a page of it.
  if (stat(path.c_str(), &st) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(st.st_size) + 4096 >= limit.rlim_cur)
    return "the file-size limit is reached";
  struct statvfs vfs {};
  const std::string dir = S_ISDIR(st.st_mode) ? path : Dirname(path);
  if (statvfs(dir.c_str(), &vfs) == 0 && vfs.f_bavail == 0) return "the disk is full";
  return "";
}

void GetFSInfo(const std::string& path, long& total, long& avail) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) {
    total = avail = 0;
    return;
  }
  total = static_cast<long>(vfs.f_frsize * vfs.f_blocks);
  avail = static_cast<long>(vfs.f_frsize * vfs.f_bavail);
}

// ---- Creation and paths ----

namespace {

// Another thread or process may make the directory between the look and the mkdir: having it is what counts.
bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0775) == 0 || (errno == EEXIST && ValidDir(path)); }

}  // namespace

bool EnsureDirExists(const std::string& path) { return ValidDir(path) || MakeDir(path); }

bool EnsureDirExists_P(const std::string& path) {
  if (ValidDir(path)) return true;
  EnsureDirExists_P(Dirname(path));
  return MakeDir(path);
}

std::string MksTemp(const std::string& templ) {
  std::string name = templ.empty() ? std::string("/tmp/Dpi.Pipe.XXXXXX") : templ;
  const size_t x = name.find("XXXXXX");
  const int suffix = x == std::string::npos ? 0 : static_cast<int>(name.size() - x - 6);
  const int fd = mkostemps(name.data(), suffix, O_CLOEXEC);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception();
  close(fd);
  return name;
}

std::string Dirname(const std::string& path) { return veltor::utils::proc::Dirname(path); }

std::string RealPath(const std::string& path) { return veltor::utils::proc::RealPath(path); }

std::string AbsolutePathFromCwd(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  const std::string joined = std::string(cwd) + "/" + path;
  try {
    return RealPath(joined);
  } catch (const std::exception&) {
    return joined;
  }
}

bool TransferFileOwner(const char* path, int uid, int gid, bool& changed) {
  namespace p = veltor::platform;
  changed = false;
  int err = 0;
  switch (p::ChangeOwner(AT_FDCWD, path, uid, gid, p::kRegular | p::kDirectory, err)) {
    case p::OwnerChange::kAlreadyOwned:
      return true;
    case p::OwnerChange::kChanged:
      changed = true;
      return true;
    case p::OwnerChange::kFailed:
      errno = err;
      return false;
    default:
      return false;
  }
}

// ---- Whole files ----

namespace {

// What File2String and File2StringNoFollow share: the regular file behind `fd`, its first `maxBytes` at most.
std::string ReadRegular(const UniqueFd& fd, const char* path, size_t maxBytes) {
  if (!fd.valid()) CPrintErrno(errno).throw_runtime_exception(path);
  std::string data;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) CPrintErrno(errno).throw_runtime_exception(path);
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    throw std::runtime_error(std::string("not a regular file : ") + path);
  }
  if (st.st_size > 0) data.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes));
  char buf[kBlock];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CPrintErrno(errno).throw_runtime_exception(path);
    if (n == 0) return data;
    data.append(buf, std::min(static_cast<size_t>(n), maxBytes - data.size()));
    if (data.size() == maxBytes) return data;
  }
}

}  // namespace

std::string File2String(const char* path) {
  // Opened without waiting and read only as a regular file: a FIFO put at the name between a caller's look
  // and this open would otherwise hold the reader for ever, a device or directory has no text to give.
  const UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return ReadRegular(fd, path, std::numeric_limits<size_t>::max());
}

std::string File2StringNoFollow(const char* path, size_t maxBytes) {
  const UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() && errno == ELOOP) throw std::runtime_error(std::string("not a regular file : ") + path);
  return ReadRegular(fd, path, maxBytes);
}

void String2File(const std::string& data, const char* path) {
  UniqueFd fd(OpenCreate(path, O_WRONLY | O_TRUNC));
  if (!fd.valid()) CPrintErrno(errno).throw_runtime_exception(path);
  if (!Finish(fd, WriteAll(fd.get(), data.data(), data.size()))) CPrintErrno(errno).throw_runtime_exception(path);
}

long File2Int(const std::string& path) { return strtol(File2String(path.c_str()).c_str(), nullptr, 10); }

void Int2File(long value, const std::string& path) { String2File(std::to_string(value), path.c_str()); }

bool CopyFile(const std::string& source, const std::string& target) {
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  UniqueFd out(OpenCreate(target, O_WRONLY | O_TRUNC));
  if (!out.valid()) return false;
  return Finish(out, CopyStream(in.get(), out.get()));
}

bool AppendFile(const std::string& source, const std::string& target) {
  if (!ValidFile(target)) return CopyFile(source, target);
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  UniqueFd out(open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!out.valid()) return false;
  return Finish(out, CopyStream(in.get(), out.get()));
}

namespace {

// The file at `path` itself, never through a symbolic link at the final name: an existing regular file is
// opened as it is, a missing one is created 0600 (it may hold packet bytes). `created` tells which.
int OpenPrivate(const std::string& path, int flags, bool& created) {
  const int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  created = fd >= 0;
  if (created) {
    fchmod(fd, 0600);
    return fd;
  }
  if (errno != EEXIST) return -1;
  UniqueFd existing(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!existing.valid() || fstat(existing.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return existing.release();
}

}  // namespace

bool AppendBuffer(const std::string& data, const std::string& path) {
  bool created = false;
  UniqueFd fd(OpenPrivate(path, O_WRONLY | O_APPEND, created));
  if (!fd.valid()) return false;
  return Finish(fd, WriteAll(fd.get(), data.data(), data.size()));
}

namespace {

// The source's bytes into the target opened by OpenPrivate with `flags`.
bool CopyPrivate(const std::string& source, const std::string& target, int flags) {
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  bool created = false;
  UniqueFd out(OpenPrivate(target, flags, created));
  if (!out.valid()) return false;
  return Finish(out, CopyStream(in.get(), out.get()));
}

}  // namespace

bool CopyFilePrivate(const std::string& source, const std::string& target) {
  return CopyPrivate(source, target, O_WRONLY | O_TRUNC);
}

bool AppendFilePrivate(const std::string& source, const std::string& target) {
  return CopyPrivate(source, target, O_WRONLY | O_APPEND);
}

bool WriteBuffer(const std::string& data, const std::string& path, long offset) {
  bool created = false;
  UniqueFd fd(OpenPrivate(path, O_WRONLY, created));
  if (!fd.valid()) return false;
  if (!created && lseek(fd.get(), offset, SEEK_SET) < 0) return false;
  return Finish(fd, WriteAll(fd.get(), data.data(), data.size()));
}

namespace {

// A member name that would land outside the target directory.
bool Escapes(const std::string& member) {
  if (!member.empty() && member[0] == '/') return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = member.find('/', start);
    if (member.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
      return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

namespace {

std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  StrTokenizer(path.c_str(), "/").each_token([&](const char* part) {
    if (*part != '\0') parts.emplace_back(part);
  });
  return parts;
}

bool ReadLink(const std::string& path, std::string& text) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  text.assign(buf, static_cast<size_t>(n));
  return true;
}

// Whether the link at `linkPath` (relative to the extraction root) with the text `text` resolves to a place
// inside the root, following the links it passes on the way: those of the new archive in `stage` first, those
// already standing in `target` where the archive holds nothing. ".." through a link is what lexical checks
// miss. A missing component is taken as it reads.
bool LinkStaysInside(const std::string& stage, const std::string& target, const std::string& linkPath,
                     const std::string& text) {
  if (text.empty() || text[0] == '/') return false;
  std::vector<std::string> at = PathParts(linkPath);
  at.pop_back();  // the link's own directory
  std::vector<std::string> todo = PathParts(text);  // taken from the back
  std::reverse(todo.begin(), todo.end());
  int hops = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    std::string rel;
    for (const auto& p : at) rel += (rel.empty() ? "" : "/") + p;
    struct stat st;
    std::string next;
    const bool staged = lstat((stage + "/" + rel).c_str(), &st) == 0;
    const std::string where = (staged ? stage : target) + "/" + rel;
    if ((staged || lstat(where.c_str(), &st) == 0) && S_ISLNK(st.st_mode)) {
      if (++hops > 40 || !ReadLink(where, next) || next.empty() || next[0] == '/') return false;
      at.pop_back();
      std::vector<std::string> more = PathParts(next);
      todo.insert(todo.end(), more.rbegin(), more.rend());
    }
  }
  return true;
}

// Checks the freshly extracted tree below `stage` (relative path `rel`): strips setuid and setgid bits,
// removes device, FIFO and socket members, and checks every link. The first refusal goes to `why`; the walk
// goes on so that nothing it should remove stays.
void CheckStaged(const std::string& stage, const std::string& target, const std::string& rel, std::string& why) {
  const std::string here = rel.empty() ? stage : stage + "/" + rel;
  Directory dir(AT_FDCWD, here);
  std::vector<Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) {
    if (why.empty()) why = "cannot list " + here;
    return;
  }
  for (const auto& entry : entries) {
    const std::string name = rel.empty() ? entry.name : rel + "/" + entry.name;
    struct stat st;
    if (fstatat(dir.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (why.empty()) why = "cannot examine member " + name;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string text;
      if (!ReadLink(stage + "/" + name, text) || !LinkStaysInside(stage, target, name, text))
        if (why.empty()) why = "link leaves the directory : " + name + " -> " + text;
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if ((st.st_mode & (S_ISUID | S_ISGID)) != 0)
        fchmodat(dir.fd(), entry.name.c_str(), st.st_mode & 07777 & ~(S_ISUID | S_ISGID), 0);
      if (S_ISDIR(st.st_mode)) CheckStaged(stage, target, name, why);
    } else {
      unlinkat(dir.fd(), entry.name.c_str(), 0);
      if (why.empty()) why = "device, FIFO or socket member : " + name;
    }
  }
}

// Moves the staged tree below `rel` into the target without ever passing through a link standing there:
// a staged directory merges into a real directory or takes an absent place; a staged file or link replaces
// what stands (rename replaces a link itself). With `dryRun` it only finds the first conflict.
bool MergeStaged(const std::string& stage, const std::string& target, const std::string& rel, bool dryRun,
                 std::string& why) {
  const std::string from = rel.empty() ? stage : stage + "/" + rel;
  Directory dir(AT_FDCWD, from);
  std::vector<Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) {
    why = "cannot list " + from;
    return false;
  }
  for (const auto& entry : entries) {
    const std::string name = rel.empty() ? entry.name : rel + "/" + entry.name;
    const std::string src = stage + "/" + name;
    const std::string dst = target + "/" + name;
    struct stat st;
    const bool stands = lstat(dst.c_str(), &st) == 0;
    if (entry.type == Directory::kDir && stands) {
      if (!S_ISDIR(st.st_mode)) {
        why = "member would pass through " + std::string(S_ISLNK(st.st_mode) ? "a link" : "a file") +
              " in the directory : " + name;
        return false;
      }
      if (!MergeStaged(stage, target, name, dryRun, why)) return false;
      continue;
    }
    if (stands && S_ISDIR(st.st_mode)) {
      why = "member would replace a directory : " + name;
      return false;
    }
    if (!dryRun && rename(src.c_str(), dst.c_str()) != 0) {
      why = "cannot move " + name + " into place : " + CPrintErrno(errno).text();
      return false;
    }
  }
  return true;
}

}  // namespace

// The uncompressed size of a gzip stream (its members one after the other), counted no further than past
// `limit`; what is not gzip counts as far as it inflates, and tar refuses it afterwards.
static uint64_t GunzippedSize(const std::string& data, uint64_t limit) {
  if (data.size() > UINT32_MAX) return limit + 1;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return 0;
  std::vector<unsigned char> scratch(64 * 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  uint64_t total = 0;
  while (total <= limit) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    total += scratch.size() - z.avail_out;
    if (rc == Z_STREAM_END && z.avail_in > 0) {
      inflateReset(&z);  // a further gzip member
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return total;
}

bool UntarStringToDir(const std::string& archive, const std::string& directory, const UntarLimits& limits) {
  namespace proc = veltor::utils::proc;
  if (GunzippedSize(archive, limits.maxBytes) > limits.maxBytes) {
    VELTLOG(ERROR) << "[UNTAR] Archive refused for " << directory << " : it unpacks to more than "
                   << limits.maxBytes << " bytes";
    return false;
  }
  const std::string temp = MksTemp("/tmp/CFGTGZ.XXXXXX");
  struct Remove {
    const std::string& path;
    ~Remove() { unlink(path.c_str()); }
  } remove{temp};
  String2File(archive, temp.c_str());
  CScopedCWD cwd(directory);

  std::string listing;
  int rc = proc::RunPopen2(std::vector<std::string>{"tar", "-t", "-z", "-f", temp}, listing);
  if (rc != 0) {
    VELTLOG(ERROR) << "[UNTAR] Unreadable archive for " << directory << " : exit " << rc << " " << listing;
    return false;
  }
  bool refused = false;
  size_t members = 0;
  StrTokenizer(listing.c_str(), "\n").each_token([&](const char* member) {
    if (!refused && ++members > limits.maxMembers) {
      VELTLOG(ERROR) << "[UNTAR] Archive refused for " << directory << " : more than " << limits.maxMembers
                     << " members";
      refused = true;
    }
    if (!refused && Escapes(member)) {
      VELTLOG(ERROR) << "[UNTAR] Archive refused for " << directory << " : member leaves the directory : "
                     << member;
      refused = true;
    }
  });
  if (refused) return false;

  // The archive goes into an empty directory of its own first: there it is checked as a whole, and only an
  // accepted archive is moved into place, so a refused one leaves nothing behind and no member is written
  // through a link that stands in the target.
  char stageName[] = ".untar.XXXXXX";
  if (mkdtemp(stageName) == nullptr) {
    VELTLOG(ERROR) << "[UNTAR] Extraction into " << directory << " failed : cannot make a staging directory : "
                   << CPrintErrno(errno).text();
    return false;
  }
  const std::string target = RealPath(".");
  const std::string stage = target + "/" + stageName;
  struct RemoveStage {
    const std::string& path;
    ~RemoveStage() {
      try {
        RecursiveRmDirectory(path);
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "[UNTAR] Staging directory left behind : " << e.what();
      }
    }
  } removeStage{stage};

  std::string errors;
  rc = proc::RunPopen2(std::vector<std::string>{"tar", "-x", "-z", "-f", temp, "--no-same-owner", "-C", stage},
                       errors);
  std::string why;
  CheckStaged(stage, target, "", why);  // also clears what must not stay, tar's failure or not
  if (rc != 0) {
    VELTLOG(ERROR) << "[UNTAR] Extraction into " << directory << " failed : exit " << rc << " " << errors;
    return false;
  }
  if (why.empty() && MergeStaged(stage, target, "", true, why) && MergeStaged(stage, target, "", false, why))
    return true;
  VELTLOG(ERROR) << "[UNTAR] Archive refused for " << directory << " : " << why;
  return false;
}

// ---- Byte ranges ----

long Seek_To_Pattern(FILE* stream, const char* pattern, size_t length) {
  // Blocks overlap by `length` bytes so that an occurrence across two blocks is found; a block is at least
  // twice the pattern so that each step moves forward.
  const size_t block = std::max(kBlock, 2 * length);
  std::vector<char> buf(block);
  for (;;) {
    const size_t n = fread(buf.data(), 1, block, stream);
    if (n < length || n == 0) return 0;
    const void* hit = memmem(buf.data(), n, pattern, length);
    if (hit != nullptr) {
      const long back = static_cast<long>(n - static_cast<size_t>(static_cast<const char*>(hit) - buf.data()));
      if (fseek(stream, -back, SEEK_CUR) != 0) return 0;
      return ftell(stream);
    }
    if (n < block || feof(stream)) return 0;
    if (fseek(stream, -static_cast<long>(length), SEEK_CUR) != 0) return 0;
  }
}

namespace {

// Positions the stream at `offset` and gives the range's end (0 meaning the end of the stream).
bool PrepareRange(FILE* stream, long offset, long& end) {
  if (end == 0) {
    if (fseek(stream, 0, SEEK_END) != 0) return false;
    end = ftell(stream);
  }
  return fseek(stream, offset, SEEK_SET) == 0;
}

}  // namespace

bool WriteFileRange(FILE* in, FILE* out, long offset, long end) {
  if (!PrepareRange(in, offset, end)) return false;
  char buf[kBlock];
  for (long left = end - offset; left > 0;) {
    const size_t n = fread(buf, 1, std::min<size_t>(sizeof buf, static_cast<size_t>(left)), in);
    if (n == 0) break;
    fwrite(buf, 1, n, out);
    left -= static_cast<long>(n);
  }
  return ferror(in) == 0;
}

bool ReadFileRange(FILE* stream, char* buf, size_t size, long offset, long end) {
  if (!PrepareRange(stream, offset, end)) return false;
  if (end - offset > static_cast<long>(size)) return false;
  for (long left = end - offset; left > 0;) {
    const size_t n = fread(buf, 1, std::min<size_t>(kBlock, static_cast<size_t>(left)), stream);
    if (n == 0) break;
    buf += n;
    left -= static_cast<long>(n);
  }
  return ferror(stream) == 0;
}

// ---- Trees ----

namespace {

void NoCallback(const std::string&) {}

enum class Kind { kFile, kDir, kLink, kOther };

Kind KindOf(const std::string& path, bool followLink) {
  struct stat st;
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return Kind::kOther;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kDir;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

// Lists `source`, makes sure `dest` exists (named `destText` in the error), then hands each entry's source
// and destination paths to `fn`, and the source path of each regular file to `callback` after it.
void EachEntryInto(const std::string& source, const std::string& dest, const std::string& destText,
                   const PathCallback& callback,
                   const std::function<void(const std::string&, const std::string&)>& fn) {
  Directory dir(AT_FDCWD, source, true);
  const auto entries = ListOrThrow(dir, source);
  if (!EnsureDirExists(dest))
    throw std::domain_error("Unable to mkdir or check dest dir " + destText + " errno = " + ErrnoText(errno));
  for (const auto& entry : entries) {
    const std::string from = source + "/" + entry.name;
    fn(from, dest + "/" + entry.name);
    if (entry.type == Directory::kFile) callback(from);
  }
}

[[noreturn]] void ThrowCopy(const std::string& source, const std::string& target, int err) {
  throw std::domain_error("CopyFile failed for =" + source + " t= " + target + " err=" + std::to_string(err) +
                          " c=" + CPrintErrno(err).text());
}

[[noreturn]] void ThrowCopy(const std::string& source, const std::string& target, const std::string& why) {
  throw std::domain_error("CopyFile failed for =" + source + " t= " + target + " : " + why);
}

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whatever is not a directory at the target's name goes first, as a rename would replace it.
void ClearName(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) unlinkat(dir, name, 0);
}

void GiveTo(int dir, const char* name, const TreeCopy& how, const std::string& from, const std::string& to) {
  if (how.uid < 0) return;
  if (fchownat(dir, name, static_cast<uid_t>(how.uid), static_cast<gid_t>(how.gid), AT_SYMLINK_NOFOLLOW) != 0)
    ThrowCopy(from, to, errno);
}

void CopyDirAt(int source, const std::string& from, int target, const std::string& to, const TreeCopy& how);

// One entry of the directory `srcDir` as `dstName` of `dstDir`. The entry is looked at without following a
// link, then opened the same way and must still be what was looked at.
void CopyEntryAt(int srcDir, const char* srcName, int dstDir, const char* dstName, const std::string& from,
                 const std::string& to, const TreeCopy& how) {
  struct stat st;
  if (fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowCopy(from, to, errno);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd in(openat(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!in.valid() || fstat(in.get(), &now) != 0) ThrowCopy(from, to, errno);
    if (!Same(st, now)) ThrowCopy(from, to, "changed while it was copied");
    const bool made = mkdirat(dstDir, dstName, 0700) == 0;
    if (!made && errno != EEXIST) ThrowCopy(from, to, errno);
    UniqueFd out(openat(dstDir, dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) ThrowCopy(from, to, errno);
    CopyDirAt(in.get(), from, out.get(), to, how);
    // A directory made here gets its source's permission bits once it is full, and its owner.
    if (made && ((how.uid >= 0 && fchown(out.get(), static_cast<uid_t>(how.uid), static_cast<gid_t>(how.gid)) != 0) ||
                 fchmod(out.get(), now.st_mode & 01777) != 0))
      ThrowCopy(from, to, errno);
  } else if (S_ISREG(st.st_mode)) {
    // A file of another user with a second name may be a link planted to a file the tree's owner could not
    // read; handed to that owner, it would give the file away.
    const auto refuseShared = [&](const struct stat& f) {
      if (how.uid >= 0 && f.st_nlink > 1 && f.st_uid != static_cast<uid_t>(how.uid))
        ThrowCopy(from, to, "a file of uid " + std::to_string(f.st_uid) + " with more than one link");
    };
    refuseShared(st);
    ClearName(dstDir, dstName);
    if (how.link && linkat(srcDir, srcName, dstDir, dstName, 0) == 0) {
      // The name may have been given to another file since it was looked at: the link must be that file.
      struct stat linked;
      if (fstatat(dstDir, dstName, &linked, AT_SYMLINK_NOFOLLOW) != 0 || !Same(linked, st)) {
        unlinkat(dstDir, dstName, 0);
        ThrowCopy(from, to, "changed while it was copied");
      }
      if (how.uid >= 0 && (linked.st_uid != static_cast<uid_t>(how.uid) || linked.st_gid != static_cast<gid_t>(how.gid)))
        GiveTo(dstDir, dstName, how, from, to);
    } else {
      UniqueFd in(openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat now;
      if (!in.valid() || fstat(in.get(), &now) != 0) ThrowCopy(from, to, errno);
      if (!Same(st, now) || !S_ISREG(now.st_mode)) ThrowCopy(from, to, "changed while it was copied");
      refuseShared(now);
      UniqueFd out(openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.valid() || !CopyStream(in.get(), out.get()) ||
          (how.uid >= 0 && fchown(out.get(), static_cast<uid_t>(how.uid), static_cast<gid_t>(how.gid)) != 0) ||
          fchmod(out.get(), now.st_mode & 0777) != 0 || !Finish(out, true))
        ThrowCopy(from, to, errno);
    }
    if (how.callback) how.callback(from);
  } else if (S_ISLNK(st.st_mode)) {
    std::vector<char> link(4096);
    const ssize_t n = readlinkat(srcDir, srcName, link.data(), link.size() - 1);
    if (n < 0) ThrowCopy(from, to, errno);
    ClearName(dstDir, dstName);
    if (symlinkat(std::string(link.data(), static_cast<size_t>(n)).c_str(), dstDir, dstName) != 0)
      ThrowCopy(from, to, errno);
    GiveTo(dstDir, dstName, how, from, to);
  }
  // Sockets, FIFOs and devices are passed over.
}

void CopyDirAt(int source, const std::string& from, int target, const std::string& to, const TreeCopy& how) {
  Directory dir(source, ".");
  for (const auto& entry : ListOrThrow(dir, from))
    CopyEntryAt(source, entry.name.c_str(), target, entry.name.c_str(), from + "/" + entry.name, to + "/" + entry.name,
                how);
}

// Copies every entry of the directory `source` (never through a link at its own name) into the directory
// `dest`, which is made when missing.
void CopyEntries(const std::string& source, const std::string& dest, const PathCallback& callback) {
  Directory src(AT_FDCWD, source);
  if (!src.valid()) ThrowOpenSource(source, src.error());
  if (!EnsureDirExists(dest))
    throw std::domain_error("Unable to mkdir or check dest dir " + dest + " errno = " + ErrnoText(errno));
  UniqueFd out(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.valid()) throw std::domain_error("Unable to open dest dir " + dest + " errno = " + ErrnoText(errno));
  TreeCopy how;
  how.callback = callback;
  CopyDirAt(src.fd(), source, out.get(), dest, how);
}

[[noreturn]] void ThrowRemove(const std::string& path, int err) {
  throw std::domain_error("unlink() failed for s=" + path + " err=" + std::to_string(err) + " c=" + CPrintErrno(err).text());
}

// Removes every entry under `dir` through directory handles, whatever its type (sockets and FIFOs too; a
// link as a link); `path` only names things in error texts. An entry gone meanwhile is passed over. A `stop`
// that answers true before an entry ends the walk there (false returned), what is left in place.
bool RemoveEntries(Directory& dir, const std::string& path, const std::function<bool()>& stop = nullptr) {
  for (const auto& entry : ListOrThrow(dir, path)) {
    if (stop && stop()) return false;
    const std::string child = path + "/" + entry.name;
    int flags = 0;
    if (entry.type == Directory::kDir) {
      Directory sub(dir.fd(), entry.name);
      if (!sub.valid() && sub.error() == ENOENT) continue;
      if (!RemoveEntries(sub, child, stop)) return false;
      flags = AT_REMOVEDIR;
    }
    if (unlinkat(dir.fd(), entry.name.c_str(), flags) != 0 && errno != ENOENT) ThrowRemove(child, errno);
  }
  return true;
}

}  // namespace

void RecursiveMove(const std::string& source, const std::string& target, const PathCallback& callback) {
  switch (KindOf(source, false)) {
    case Kind::kFile:
    case Kind::kLink:
      if (rename(source.c_str(), target.c_str()) != 0) {
        const int err = errno;
        throw std::domain_error("rename() failed for s=" + source + " t= " + target + " err=" + std::to_string(err) +
                                " c=" + CPrintErrno(err).text());
      }
      break;
    case Kind::kDir: {
      EnsureDirExists(target);
      const PathCallback copy = callback;
      RecursiveMoveDirectory(source, target, copy);
      break;
    }
    case Kind::kOther:
      break;
  }
}

void RecursiveMoveDirectory(const std::string& source, const std::string& target, const PathCallback& callback) {
  const std::string dest = RealPath(target);
  EachEntryInto(source, dest, target, callback, [&](const std::string& from, const std::string& to) {
    RecursiveMove(from, to, PathCallback(callback));
  });
  if (rmdir(source.c_str()) != 0)
    throw std::domain_error("MoveDir: Unable to rmdir() " + source + " errno = " + ErrnoText(errno));
}

void RecursiveCopy(const std::string& source, const std::string& target, const PathCallback& callback) {
  switch (KindOf(source, false)) {
    case Kind::kDir:
      RecursiveCopyDirectory(source, target, callback);
      return;
    case Kind::kOther:
      return;
    default:
      break;
  }
  namespace proc = veltor::utils::proc;
  UniqueFd from(open(proc::Dirname(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(open(proc::Dirname(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid() || !to.valid()) ThrowCopy(source, target, errno);
  TreeCopy how;
  how.callback = callback;
  CopyEntryAt(from.get(), proc::Basename(source).c_str(), to.get(), proc::Basename(target).c_str(), source, target, how);
}

void CopyTreeAt(int source, const std::string& sourcePath, int target, const std::string& targetPath,
                const TreeCopy& how) {
  CopyDirAt(source, sourcePath, target, targetPath, how);
}

void CopyEntryAt(int source, const std::string& name, int target, const std::string& sourcePath,
                 const std::string& targetPath, const TreeCopy& how) {
  CopyEntryAt(source, name.c_str(), target, name.c_str(), sourcePath, targetPath, how);
}

void RecursiveCopyDirectory(const std::string& source, const std::string& target, const PathCallback& callback) {
  namespace proc = veltor::utils::proc;
  const std::string sourceLast = proc::Basename(source);
  const bool sameName = sourceLast == proc::Basename(target);
  if (sameName && !ValidDir(target)) EnsureDirExists(target);
  std::string dest = RealPath(target);
  if (!sameName) {
    dest += "/" + sourceLast;
    EnsureDirExists(dest);
  }
  CopyEntries(source, dest, callback);
}

void MoveOrCopy(const std::string& source, const std::string& target, const PathCallback& callback) {
  try {
    RecursiveMove(source, target, PathCallback(callback));
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.find("err=18") == std::string::npos && what.find("cross-device") == std::string::npos) throw;
    // The copy puts what is left where the move was putting it: the entries of a directory go straight
    // into target, as RecursiveMoveDirectory does.
    if (KindOf(source, false) == Kind::kDir) {
      EnsureDirExists(target);
      CopyEntries(source, target, callback);
    } else {
      RecursiveCopy(source, target, PathCallback(callback));
    }
    RecursiveRm(source);
  }
}

void MoveOrCopy(const std::string& source, const std::string& target) { MoveOrCopy(source, target, NoCallback); }

void RecursiveRm(const std::string& path) { RecursiveRmAt(AT_FDCWD, path, path); }

void RecursiveRmAt(int dir, const std::string& name, const std::string& path) {
  RecursiveRmAt(dir, name, path, nullptr);
}

bool RecursiveRmAt(int dir, const std::string& name, const std::string& path, const std::function<bool()>& stop) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    throw std::domain_error("stat() failed for s=" + path + " err=" + ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    Directory sub(dir, name);
    if (!RemoveEntries(sub, path, stop)) return false;
  }
  if (unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    ThrowRemove(path, errno);
  return true;
}

void RecursiveRmDirectory(const std::string& directory) {
  Directory dir(AT_FDCWD, directory);
  RemoveEntries(dir, directory);
  if (rmdir(directory.c_str()) != 0 && errno != ENOENT) ThrowRemove(directory, errno);
}

bool RmDirectoryAndFiles(const std::string& directory) {
  Directory dir(AT_FDCWD, directory, true);
  for (const auto& entry : ListOrThrow(dir, directory))
    if (entry.type == Directory::kFile) unlinkat(dir.fd(), entry.name.c_str(), 0);
  return rmdir(directory.c_str()) == 0;
}

namespace {

struct DiskUse {
  int64_t blocks = 0;  // of 512 bytes, as st_blocks counts them
  std::set<std::pair<dev_t, ino_t>> linked;
};

bool Vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

void AddDiskUse(int dirFd, const std::string& name, const std::string& path, int depth, DiskUse& use) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot access '" + path + "': " + CPrintErrno(errno).text());
  }
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && st.st_nlink > 1 && !use.linked.insert({st.st_dev, st.st_ino}).second) return;
  use.blocks += st.st_blocks;
  if (!directory) return;
  if (depth >= kMaxDiskUseDepth)
    throw std::runtime_error("cannot measure '" + path + "': deeper than " + std::to_string(kMaxDiskUseDepth) +
                             " directories");
  // Opened without following a link: one swapped in since the look is passed over as the entry it replaced.
  Directory dir(dirFd, name);
  std::vector<Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) {
    if (Vanished(dir.error())) return;
    throw std::runtime_error("cannot read directory '" + path + "': " + CPrintErrno(dir.error()).text());
  }
  for (const Directory::Entry& entry : entries) AddDiskUse(dir.fd(), entry.name, path + "/" + entry.name, depth + 1, use);
}

}  // namespace

int64_t DiskUsageBytes(const std::string& path) {
  DiskUse use;
  AddDiskUse(AT_FDCWD, path, path, 0, use);
  return (use.blocks + 1) / 2 * 1024;
}

unsigned RecursiveCountFiles(const std::string& directory) {
  Directory dir(AT_FDCWD, directory, true);
  unsigned count = 0;
  for (const auto& entry : ListOrThrow(dir, directory))
    count += entry.type == Directory::kDir ? RecursiveCountFiles(directory + "/" + entry.name) : 1;
  return count;
}

}  // namespace MiscUtils
