#include "common/GeoDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/VeltLogger.h"

#include "common/PrintErrno.h"

namespace {

bits128_t Bits128(const unsigned char* addr, unsigned len) {
  bits128_t bits;
  bits.nbits = len;
  for (int i = 0; i < 8; ++i) {
    bits.high = bits.high << 8 | addr[i];
    bits.low = bits.low << 8 | addr[i + 8];
  }
  return bits;
}

bool AllZero(const unsigned char* addr) {
  for (int i = 0; i < 16; ++i)
    if (addr[i] != 0) return false;
  return true;
}

[[noreturn]] void ThrowFileError(int errnum) { throw std::domain_error(CPrintErrno(errnum).text()); }

}  // namespace

void CGeoDB::Insert4(int id, uint32_t ip, unsigned len) {
  if (ip == 0 && len == 0) {
    m_default4 = id;
  } else {
    bits32_t bits{len, ip};
    bits32_t::iterator it(bits);
    m_tree4.insert(it, static_cast<unsigned>(id));
  }
  ++m_count;
}

void CGeoDB::Insert6(int id, const unsigned char* addr, unsigned len) {
  if (len == 0 && AllZero(addr)) {
    m_default6 = id;
  } else {
    const bits128_t bits = Bits128(addr, len);
    bits128_t::iterator it(bits);
    m_tree6.insert(it, static_cast<unsigned>(id));
  }
  ++m_count;
}

void CGeoDB::AddNames(int id, std::string_view first, std::string_view second) {
  // The first names given for an id stay.
  m_names.try_emplace(id, std::string(first), std::string(second));
}

void CGeoDB::Push(int id, unsigned ip, int len, const std::string& first, const std::string& second) {
  if (len < 0 || len > 32) throw std::domain_error("IPv4 prefix length out of range: " + std::to_string(len));
  Insert4(id, ip, static_cast<unsigned>(len));
  AddNames(id, first, second);
}

void CGeoDB::Push6(int id, const unsigned char* addr, int len, const std::string& first,
                   const std::string& second) {
  if (len < 0 || len > 128) throw std::domain_error("IPv6 prefix length out of range: " + std::to_string(len));
  Insert6(id, addr, static_cast<unsigned>(len));
  AddNames(id, first, second);
}

template <typename OnLine>
void CGeoDB::ForEachLine(const std::string& path, OnLine&& onLine) {
  // Opened without blocking so that a FIFO or device standing under a data file's name is refused, not waited
  // on; O_NONBLOCK means nothing to a regular file's reads.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) ThrowFileError(errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) ThrowFileError(errno);
  if (!S_ISREG(st.st_mode)) throw std::domain_error("not a regular file");
  std::vector<char> chunk(kReadChunk);
  std::string line;
  bool tooLong = false;
  uint64_t lineNo = 0, skipped = 0;
  const auto endLine = [&] {
    ++lineNo;
    if (tooLong)
      ++skipped;
    else
      onLine(lineNo, std::string_view(line));
    line.clear();
    tooLong = false;
  };
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno);
    }
    if (n == 0) break;
    const char* at = chunk.data();
    const char* const end = at + n;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      const char* stop = newline != nullptr ? newline : end;
      // A line past the bound is skipped whole and never held: no data file has lines near that long.
      if (!tooLong && line.size() + static_cast<size_t>(stop - at) > kMaxLine) {
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!tooLong) line.append(at, stop);
      if (newline == nullptr) break;
      endLine();
      at = newline + 1;
    }
  }
  if (!line.empty() || tooLong) endLine();
  if (skipped > 0)
    SURGELOG.warn("[GEOIP] %s: skipped %llu lines longer than %zu bytes", path.c_str(),
                  static_cast<unsigned long long>(skipped), kMaxLine);
}

void CGeoDB::LoadBlocks(const std::string& path, const BlockParser4& blocks, const NameParser& names) {
  ForEachLine(path, [&](uint64_t lineNo, std::string_view line) {
    if (auto block = blocks(lineNo, line)) Insert4(block->id, block->addr, block->len);
    if (auto entry = names(lineNo, line)) AddNames(entry->id, entry->first, entry->second);
  });
}

void CGeoDB::LoadBlocks6(const std::string& path, const BlockParser6& blocks, const NameParser& names) {
  ForEachLine(path, [&](uint64_t lineNo, std::string_view line) {
    if (auto block = blocks(lineNo, line)) Insert6(block->id, block->addr.data(), block->len);
    if (auto entry = names(lineNo, line)) AddNames(entry->id, entry->first, entry->second);
  });
}

void CGeoDB::LoadNames(const std::string& path, const BlockParser4&, const NameParser& names) {
  ForEachLine(path, [&](uint64_t lineNo, std::string_view line) {
    if (auto entry = names(lineNo, line)) AddNames(entry->id, entry->first, entry->second);
  });
}

int CGeoDB::LookupGeoname(unsigned ip) const {
  bits32_t key{32, ip};
  bits32_t::iterator it(key);
  return static_cast<int>(m_tree4.longest_match(it, veltor::ptree::kNoValue));
}

int CGeoDB::LookupGeoname(const char* text) const { return static_cast<int>(m_tree4.longest_match(text)); }

int CGeoDB::LookupGeoname6(const unsigned char* addr) const {
  const bits128_t key = Bits128(addr, 128);
  bits128_t::iterator it(key);
  return static_cast<int>(m_tree6.longest_match(it, veltor::ptree::kNoValue));
}

int CGeoDB::NamesOf(int id, const char** first, const char** second) const {
  if (id == -1) return 0;
  const auto found = m_names.find(id);
  if (found == m_names.end()) return 0;
  *first = found->second.first.c_str();
  *second = found->second.second.c_str();
  return 1;
}

int CGeoDB::LookupFull(unsigned ip, const char** first, const char** second) const {
  const int id = LookupGeoname(ip);
  return NamesOf(id != -1 ? id : m_default4, first, second);
}

int CGeoDB::LookupFull(const char* text, const char** first, const char** second) const {
  // A text that is no address matches nothing, not even the default.
  uint32_t ip;
  if (text == nullptr || !veltor::ptree::ParseIPv4(text, ip)) return 0;
  return LookupFull(ip, first, second);
}

int CGeoDB::LookupFull6(const unsigned char* addr, const char** first, const char** second) const {
  const int id = LookupGeoname6(addr);
  return NamesOf(id != -1 ? id : m_default6, first, second);
}

void CGeoDB::collapse_leaves() {
  m_tree4.collapse_leaves();
  m_tree6.collapse_leaves();
}

void CGeoDB::DebugPrint() const {
  m_tree4.debugdump(0);
  m_tree6.debugdump(0);
}
