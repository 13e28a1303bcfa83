/*
 * Gives the packet store page-aligned memory and a file descriptor that uses direct I/O when the
 * volume allows it. A file comes in through Open or Adopt, and both end in AskForDirect, which
 * settles m_direct; WriteAt later reads that flag to decide whether alignment must be checked.
 * Both classes own their resource alone: a move empties the source, so memory is freed and a
 * descriptor closed once.
 */
#include "engine/packetstore/DirectFile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/VeltLogger.h"

namespace veltor::packetpipe {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(getpagesize());
  return page;
}

CAlignedBuffer::CAlignedBuffer(size_t bytes) {
  void* p = nullptr;
  // A request for 0 bytes still allocates a page, so the buffer tests as true with size 0. On
  // failure the members keep their null and 0.
  if (posix_memalign(&p, PageSize(), bytes ? bytes : PageSize()) != 0) return;
  memset(p, 0, bytes);
  m_data = static_cast<uint8_t*>(p);
  m_size = bytes;
}

CAlignedBuffer::~CAlignedBuffer() { free(m_data); }

CAlignedBuffer::CAlignedBuffer(CAlignedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

CAlignedBuffer& CAlignedBuffer::operator=(CAlignedBuffer&& other) noexcept {
  if (this != &other) {
    free(m_data);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

CDirectFile::~CDirectFile() { Close(); }

CDirectFile::CDirectFile(CDirectFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_direct(std::exchange(other.m_direct, false)) {}

CDirectFile& CDirectFile::operator=(CDirectFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_direct = std::exchange(other.m_direct, false);
  }
  return *this;
}

void CDirectFile::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_direct = false;
}

bool CDirectFile::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  // The previous file is closed only once the new one is open, so a failed call leaves this object
  // as it was.
  Close();
  m_fd = fd;
  // Asked for after the exclusive create, so that a volume refusing direct I/O leaves no half-made file
  // behind a failed open.
  AskForDirect(path);
  return true;
}

bool CDirectFile::Adopt(int fd, const std::string& name) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  Close();
  m_fd = fd;
  AskForDirect(name);
  return true;
}

void CDirectFile::AskForDirect(const std::string& name) {
  const int flags = fcntl(m_fd, F_GETFL);
  // Close has already reset m_direct, so a refusal leaves it false and WriteAt accepts unaligned
  // data.
  if (flags >= 0 && fcntl(m_fd, F_SETFL, flags | O_DIRECT) == 0) {
    m_direct = true;
  } else if (errno == EINVAL) {
    VELTLOG(WARN) << "O_DIRECT may not be supported on the volume (is this an XFS-subvolume/TMPFS ? " << name
                  << " will try to open without O_DIRECT ";
  }
}

bool CDirectFile::Create(const std::string& path) { return Open(path); }

bool CDirectFile::CreateUnique(const std::string& templ, std::string& path) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (templ.size() < 6 || templ.compare(templ.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) {
      errno = EIO;
      return false;
    }
    path = templ;
    // The array size counts the closing zero byte, hence the minus 1, which leaves 62 letters. A
    // random byte of 200 gives 200 % 62 = 14, the letter "o".
    for (int i = 0; i < 6; ++i) path[templ.size() - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    if (Open(path)) return true;
    // Only a name that is already taken is worth another draw; other errors would come back with
    // the next name too.
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool CDirectFile::WriteAt(const void* data, size_t length, uint64_t offset) {
  if (m_direct) {
    const size_t page = PageSize();
    // With 4096-byte pages a length of 6000 is refused, as 1904 bytes are left over.
    if (reinterpret_cast<uintptr_t>(data) % page || length % page || offset % page) {
      errno = EINVAL;
      return false;
    }
  }
  const char* p = static_cast<const char*>(data);
  // pwrite may take less than it was given, so the loop moves pointer, length and offset on
  // together until nothing is left. A length of 0 succeeds without a call.
  while (length > 0) {
    const ssize_t n = pwrite(m_fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so one is supplied for the caller.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace veltor::packetpipe
