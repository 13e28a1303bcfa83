#include "common/TextUtils.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "common/PrintErrno.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"

namespace MiscUtils {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void ReplaceString(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void RemoveSubstring(std::string& text, const std::string& part) {
  if (part.empty()) return;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part)) text.erase(at, part.size());
}

std::string PrintableText(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

std::string ShortenDotted(const std::string& text, int n) {
  const int size = static_cast<int>(text.size());
  if (size < n) return text;
  const int half = size / 2;
  const int d = (size - n) / 2;
  const int head = half - d - 1;
  const int tail = half + d + 2;
  std::string out = head > 0 ? text.substr(0, head) : std::string();
  out += "..";
  if (tail < size) out += text.substr(tail);
  return out;
}

std::string ReadableFileSize(long bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double x = static_cast<double>(bytes);
  int count = 0;
  while (x > 1024 && count < 8) {
    x /= 1024;
    ++count;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f %s", count, x, count == 0 ? "B" : kUnits[count - 1]);
  return buf;
}

char* FormatIP4(const unsigned char* a, char* buf, size_t size) {
  if (size > 0) snprintf(buf, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return buf;
}

char* FormatMAC(const unsigned char* m, char* buf, size_t size) {
  if (size > 0) snprintf(buf, size, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

bool IP4ToArr(const char* text, unsigned char* out) {
  if (text == nullptr || strnlen(text, 128) >= 128) return false;
  int v[4];
  if (sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  for (int x : v)
    if (x < 0 || x > 255) return false;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v[i]);
  return true;
}

bool IP4ToArr(const std::string& text, unsigned char* out) { return IP4ToArr(text.c_str(), out); }

bool MatchSubnet(const unsigned char* addr, const unsigned char* net, const unsigned char* mask) {
  for (int i = 0; i < 4; ++i)
    if (((addr[i] ^ net[i]) & mask[i]) != 0) return false;
  return true;
}

char* ExtractIP(const char* key, char* buf, size_t size) {
  if (size == 0) return buf;
  // A key cut short reads as NULs past its end, never beyond it.
  char k[12] = {};
  if (key != nullptr) memcpy(k, key, strnlen(key, 11));
  unsigned v[4];
  for (int i = 0; i < 4; ++i) {
    const char pair[3] = {k[3 * i], k[3 * i + 1], '\0'};
    v[i] = static_cast<unsigned>(strtoul(pair, nullptr, 16));
  }
  snprintf(buf, size, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  return buf;
}

std::string GetHostName() {
  char buf[64];
  if (gethostname(buf, sizeof buf) != 0) return "hostname-error";
  buf[63] = '\0';
  return buf;
}

bool HasTTY() {
  char name[256];
  return ttyname_r(STDOUT_FILENO, name, sizeof name) == 0 && strlen(name) > 3;
}

void WriteToUnixDatagram(const std::string& path, const std::string& data) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  if (path.size() >= sizeof addr.sun_path) CPrintErrno(ENAMETOOLONG).throw_runtime_exception("socket path");
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception("socket()");
  const ssize_t sent =
      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  close(fd);
  if (sent < 0) CPrintErrno(err).throw_runtime_exception("sendto()");
}

}  // namespace MiscUtils

std::string squeeze(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool ForEachToken(const char* text, const char* separators, const std::function<void(const std::string&)>& fn) {
  StrTokenizer tokens(text != nullptr ? text : "", separators);
  for (size_t i = 0; i < tokens.GetCount(); ++i) fn(tokens.GetToken(i));
  return true;
}

char* ReadableFileSize(double bytes, char* buf, size_t size) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  if (size == 0) return buf;
  int count = 0;
  while (bytes > 1024) {
    bytes /= 1024;
    ++count;
  }
  if (count > 4)
    snprintf(buf, size, "%f", bytes);
  else
    snprintf(buf, size, "%.*f %s", count, bytes, kUnits[count]);
  return buf;
}

namespace {

// Appends to a caller buffer without ever passing its end; the text stays NUL-terminated.
class BoundedText {
 public:
  BoundedText(char* out, size_t size) : m_out(out), m_size(size) {
    if (m_size > 0) m_out[0] = '\0';
  }
  void Add(const char* format, auto... args) {
    if (m_used + 1 >= m_size) return;
    const int n = snprintf(m_out + m_used, m_size - m_used, format, args...);
    if (n > 0) m_used = std::min(m_size - 1, m_used + static_cast<size_t>(n));
  }

 private:
  char* m_out;
  size_t m_size;
  size_t m_used = 0;
};

// One line of a dump: offset, the bytes present, padding, the text column.
template <typename Emit>
void DumpLines(const unsigned char* p, size_t length, const char* padByte, char padText, Emit emit) {
  for (size_t at = 0; at < length; at += 16) {
    char line[128];
    char text[17];
    int n = snprintf(line, sizeof line, "%08zx   ", at);
    for (size_t i = 0; i < 16; ++i) {
      if (at + i < length) {
        const unsigned char c = p[at + i];
        n += snprintf(line + n, sizeof line - n, "%02x ", c);
        text[i] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
      } else {
        n += snprintf(line + n, sizeof line - n, "%s", padByte);
        text[i] = padText;
      }
    }
    text[16] = '\0';
    snprintf(line + n, sizeof line - n, "   %s\n", text);
    emit(line);
  }
}

}  // namespace

void HexDump(const void* data, size_t length) {
  DumpLines(static_cast<const unsigned char*>(data), length, "00 ", '.', [](const char* line) { fputs(line, stdout); });
  fputs("\n", stdout);
}

void HexDumpToString(const void* data, size_t length, char* out, size_t size) {
  BoundedText text(out, size);
  DumpLines(static_cast<const unsigned char*>(data), length, "   ", ' ',
            [&](const char* line) { text.Add("%s", line); });
  text.Add("\n");
}

bool SetCoreAffinity(const std::vector<unsigned>& coreIds) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  static_assert(sizeof mask == 128, "a 1024-bit processor mask");
  for (unsigned id : coreIds) {
    if (static_cast<long>(id) >= online) {
      SURGELOG.error("Ignoring invalid CPU core id specification %d", static_cast<int>(id));
      continue;
    }
    if (id < 1024) CPU_SET(id, &mask);
  }
  return pthread_setaffinity_np(pthread_self(), sizeof mask, &mask) != 0;
}
