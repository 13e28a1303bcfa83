#pragma once
// A thin direct-I/O file layer for the packet store: page-aligned buffers, and files created once,
// exclusively and without following links, then switched to O_DIRECT where the volume takes it (a volume
// that refuses it with EINVAL is written through the page cache, with a WARN). Writes are positioned
// (pwrite) and checked for the alignment direct I/O needs. One thread at a time per object.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltor::packetpipe {

size_t PageSize();

// posix_memalign'ed to the page size, zero-filled; empty (null) when the memory cannot be had.
class CAlignedBuffer {
 public:
  CAlignedBuffer() = default;
  explicit CAlignedBuffer(size_t bytes);
  ~CAlignedBuffer();
  CAlignedBuffer(CAlignedBuffer&& other) noexcept;
  CAlignedBuffer& operator=(CAlignedBuffer&& other) noexcept;
  CAlignedBuffer(const CAlignedBuffer&) = delete;
  CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;

  uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

class CDirectFile {
 public:
  CDirectFile() = default;
  ~CDirectFile();
  CDirectFile(CDirectFile&& other) noexcept;
  CDirectFile& operator=(CDirectFile&& other) noexcept;
  CDirectFile(const CDirectFile&) = delete;
  CDirectFile& operator=(const CDirectFile&) = delete;

  // Creates `path` write-only, exclusively (an existing file or link fails with EEXIST), mode 0640, then
  // asks for direct I/O. False with errno set when the file cannot be made.
  bool Create(const std::string& path);
  // Takes `fd`, a file the caller has just made for writing (an unnamed one, say), and asks for direct I/O
  // as Create does; `name` is what the WARN line calls it. False (errno EBADF) for a descriptor of -1.
  bool Adopt(int fd, const std::string& name);
  // Creates a new file from `templ` ending in "XXXXXX" (six random letters and digits), retrying names that
  // exist; the made path is in `path`. False with errno set.
  bool CreateUnique(const std::string& templ, std::string& path);

  // Writes all of [data, data + length) at `offset`; false with errno set on a short or failed write. Under
  // direct I/O the buffer, length and offset must be page-aligned (EINVAL otherwise, nothing written).
  bool WriteAt(const void* data, size_t length, uint64_t offset);
  void Close();

  bool IsOpen() const { return m_fd >= 0; }
  bool Direct() const { return m_direct; }
  int fd() const { return m_fd; }

 private:
  bool Open(const std::string& path);
  void AskForDirect(const std::string& name);
  int m_fd = -1;
  bool m_direct = false;
};

}  // namespace veltor::packetpipe
