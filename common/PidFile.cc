#include "common/PidFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/PrintErrno.h"
#include "common/ProcUtils.h"

namespace veltor::utils::proc {

namespace {

using platform::UniqueFd;

[[noreturn]] void Fail(int err, const std::string& what, const std::string& path, std::string why = "") {
  if (why.empty()) why = CPrintErrno(err).text();
  throw PidFileError(err, what + path + ": " + why, why);
}

// A name beside `name` that no one uses, made as a new file.
UniqueFd MakeHidden(int dir, const std::string& name, mode_t mode, std::string& made) {
  for (int tries = 0; tries < 16; ++tries) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return UniqueFd();
    made = "." + name + ".";
    for (const unsigned char c : random) made += "0123456789abcdef"[c >> 4], made += "0123456789abcdef"[c & 15];
    UniqueFd fd(openat(dir, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid() || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

// Moves `hidden` to `name` only when nothing stands there (errno EEXIST when something does).
bool TakeFreeName(int dir, const std::string& hidden, const std::string& name) {
  if (renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a second link fails the same way on a name that is taken.
  if (linkat(dir, hidden.c_str(), dir, name.c_str(), 0) != 0) return false;
  unlinkat(dir, hidden.c_str(), 0);
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string ReadAll(int fd) {
  std::string text;
  char buf[64];
  for (off_t at = 0; text.size() <= 32;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

CPidFile::CPidFile(const std::string& path) : CPidFile(path, Options()) {}

CPidFile::CPidFile(const std::string& path, Options options) : m_path(path), m_removeAtEnd(options.removeAtEnd) {
  const char* kMake = "Unable to open PID file  ";
  if (path.empty()) Fail(ENOENT, kMake, path);
  // "run/" names a directory, which a PID file cannot replace.
  if (path.back() == '/') Fail(EISDIR, kMake, path);
  m_name = Basename(path);
  if (m_name == "." || m_name == ".." || m_name == "/") Fail(EISDIR, kMake, path);
  // O_PATH: creating in a directory takes its write and search rights, not the right to list it.
  m_dir.reset(open(Dirname(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!m_dir.valid()) Fail(errno, kMake, path);

  // A device or a socket at the name belongs to something else: replacing /dev/null, or a daemon's socket,
  // would break it.
  if (struct stat at {}; fstatat(m_dir.get(), m_name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(at.st_mode)) Fail(EISDIR, kMake, path);
    if (S_ISCHR(at.st_mode) || S_ISBLK(at.st_mode) || S_ISSOCK(at.st_mode))
      Fail(EEXIST, kMake, path, S_ISSOCK(at.st_mode) ? "a socket stands at its name" : "a device stands at its name");
  }

  std::string hidden;
  UniqueFd fd = MakeHidden(m_dir.get(), m_name, options.mode, hidden);
  if (!fd.valid()) Fail(errno, kMake, path);
  struct stat own {};
  if (fstat(fd.get(), &own) != 0) {
    const int err = errno;
    unlinkat(m_dir.get(), hidden.c_str(), 0);
    Fail(err, kMake, path);
  }
  // What fails from here leaves no hidden file behind.
  const auto drop = [&](int err) {
    unlinkat(m_dir.get(), hidden.c_str(), 0);
    Fail(err, kMake, path);
  };
  m_locked = options.lock && flock(fd.get(), LOCK_EX | LOCK_NB) == 0;

  // The file at the name can be held by another instance only when it is a regular file that instance
  // locked; the check is repeated when the name changed meanwhile, so that of two starts exactly one goes on.
  for (int rounds = 0;; ++rounds) {
    if (!options.lock) {
      if (renameat(m_dir.get(), hidden.c_str(), m_dir.get(), m_name.c_str()) != 0) drop(errno);
      break;
    }
    UniqueFd previous(openat(m_dir.get(), m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat was {};
    if (!previous.valid() && errno == ENOENT) {
      // Nothing there: taken only when it is still free, or another start made its file meanwhile.
      if (TakeFreeName(m_dir.get(), hidden, m_name)) break;
      if (errno == EEXIST && rounds < 64) continue;
      drop(errno);
    }
    if (!previous.valid() || fstat(previous.get(), &was) != 0 || !S_ISREG(was.st_mode)) {
      // A link, a FIFO or a file this process may not read holds no lock of an instance: replaced.
      if (renameat(m_dir.get(), hidden.c_str(), m_dir.get(), m_name.c_str()) != 0) drop(errno);
      break;
    }
    // Without locks on this file system only the recorded process can tell.
    if (m_locked && flock(previous.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      unlinkat(m_dir.get(), hidden.c_str(), 0);
      throw PidFileHeld("PID file " + path + " is held by another instance", true);
    }
    struct stat now {};
    if (fstatat(m_dir.get(), m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, was)) {
      if (rounds < 64) continue;
      drop(EAGAIN);
    }
    bool admitted = true;
    try {
      admitted = !options.admitPrevious || options.admitPrevious(previous.get());
    } catch (...) {
      unlinkat(m_dir.get(), hidden.c_str(), 0);
      throw;
    }
    if (!admitted) {
      unlinkat(m_dir.get(), hidden.c_str(), 0);
      throw PidFileHeld("PID file " + path + " names a running instance", false);
    }
    if (renameat(m_dir.get(), hidden.c_str(), m_dir.get(), m_name.c_str()) != 0) drop(errno);
    break;  // `previous` and its lock go now: the name is this file, locked
  }
  m_dev = own.st_dev;
  m_ino = own.st_ino;
  m_fd = std::move(fd);
}

CPidFile::~CPidFile() {
  if (m_removeAtEnd) Remove();
}

CPidFile& CPidFile::operator=(CPidFile&& other) noexcept {
  if (this == &other) return *this;
  if (m_removeAtEnd) Remove();
  m_path = std::move(other.m_path);
  m_name = std::move(other.m_name);
  m_dir = std::move(other.m_dir);
  m_fd = std::move(other.m_fd);
  m_dev = other.m_dev;
  m_ino = other.m_ino;
  m_locked = other.m_locked;
  m_removeAtEnd = other.m_removeAtEnd;
  other.m_removeAtEnd = false;
  return *this;
}

void CPidFile::Fill() {
  if (!m_fd.valid()) return;
  const std::string text = std::to_string(getpid());
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = pwrite(m_fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(n < 0 ? errno : EIO, "Unable to write PID file  ", m_path);
    done += static_cast<size_t>(n);
  }
  if (ftruncate(m_fd.get(), static_cast<off_t>(text.size())) != 0) Fail(errno, "Unable to write PID file  ", m_path);
}

bool CPidFile::StillOurs() const {
  struct stat at {};
  if (fstatat(m_dir.get(), m_name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (at.st_dev != m_dev || at.st_ino != m_ino) return false;
  const std::string text = ReadAll(m_fd.get());
  return text.empty() || text == std::to_string(getpid());
}

bool CPidFile::Remove() {
  if (!m_fd.valid() || !StillOurs()) return false;
  return unlinkat(m_dir.get(), m_name.c_str(), 0) == 0;
}

}  // namespace veltor::utils::proc
