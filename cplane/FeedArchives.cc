/*
 * Vets a packed tar archive by inflating it in memory, without writing any of it, and runs a
 * program under a file-size limit. CheckTarGz inflates piece by piece, counts the output against a
 * bound and passes each piece to a scanner that reads the tar headers and skips the member data.
 * The first refusal ends the check, and its text becomes the answer. The scanner keeps its place
 * between pieces, so a header or a body may be split anywhere.
 */
#include "cplane/FeedArchives.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cplane/DomainSockets.h"

namespace veltor::cplane {
namespace {

constexpr size_t kBlock = 512;
// Extended header text is collected in memory, so its length is capped, here at 1048576 bytes.
constexpr uint64_t kMaxPaxHeader = 1 << 20;

// An octal number field of a tar header (NUL or space ended); false for anything else, base-256 included:
// no feed member comes near the 8 GiB that needs it.
bool OctalField(const unsigned char* field, size_t size, uint64_t& value) {
  value = 0;
  size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  const size_t first = i;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    // A larger value would lose its top bits in the shift by 3 below.
    if (value > (UINT64_MAX >> 3)) return false;
    value = value << 3 | static_cast<uint64_t>(field[i] - '0');
  }
  // At least one digit is needed, and a digit run must fill the field or end in NUL or space.
  // "0000644" with a NUL gives 420.
  return i > first && (i == size || field[i] == '\0' || field[i] == ' ');
}

bool ChecksumHolds(const unsigned char* header) {
  uint64_t stored = 0;
  if (!OctalField(header + 148, 8, stored)) return false;
  uint64_t sum = 0;
  // The checksum is defined with its own eight bytes counted as spaces, since it was not known
  // when the sum was made.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == stored;
}

// The members of a tar stream, fed in pieces as it inflates.
class CTarScan {
 public:
  // False (and why) at the first member that is refused or a header that is not one.
  bool Feed(const unsigned char* data, size_t size) {
    // Once the end block has been seen, further data is ignored and the call still succeeds.
    while (size > 0 && m_why.empty() && !m_end) {
      if (m_skip > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(m_skip, size));
        // m_skip covers the body and its padding, m_paxLeft the body alone, so the padding does
        // not get into the text.
        if (m_pax) m_paxText.append(reinterpret_cast<const char*>(data), std::min(n, static_cast<size_t>(m_paxLeft)));
        m_paxLeft -= std::min<uint64_t>(m_paxLeft, n);
        m_skip -= n;
        data += n;
        size -= n;
        if (m_skip == 0 && m_pax) EndPax();
        continue;
      }
      const size_t n = std::min(kBlock - m_filled, size);
      std::memcpy(m_header + m_filled, data, n);
      m_filled += n;
      data += n;
      size -= n;
      if (m_filled == kBlock) {
        m_filled = 0;
        Header();
      }
    }
    return m_why.empty();
  }
  const std::string& why() const { return m_why; }
  bool sawMember() const { return m_members > 0; }

 private:
  void Header() {
    if (std::all_of(m_header, m_header + kBlock, [](unsigned char c) { return c == 0; })) {
      m_end = m_members > 0;  // the end blocks; a stream of zeros before any member is no archive
      if (!m_end) m_why = "not a tar archive";
      return;
    }
    if (!ChecksumHolds(m_header)) {
      m_why = "not a tar archive (bad header after " + std::to_string(m_members) + " members)";
      return;
    }
    uint64_t size = 0;
    if (!OctalField(m_header + 124, 12, size)) {
      m_why = "member size beyond reach";
      return;
    }
    // A size from an extended header is used once, by the header that follows, and then cleared.
    if (m_nextSize >= 0) size = static_cast<uint64_t>(m_nextSize);
    m_nextSize = -1;
    const char* text = reinterpret_cast<const char*>(m_header);
    // A name that fills all 100 bytes has no NUL, hence strnlen.
    const std::string name(text, strnlen(text, 100));
    const char type = static_cast<char>(m_header[156]);
    ++m_members;
    switch (type) {
      case '1':
      case '2': m_why = "member " + name + " is a link"; return;
      case '3':
      case '4':
      case '6': m_why = "member " + name + " is a device or FIFO"; return;
      case 'S': m_why = "member " + name + " is a sparse file"; return;
      case 'x':
        if (size > kMaxPaxHeader) {
          m_why = "extended header too long";
          return;
        }
        m_pax = true;
        m_paxText.clear();
        m_paxLeft = size;
        break;
      default: break;
    }
    // Bodies are padded to whole blocks: 700 bytes take 1024, and 0 take none. Twelve octal digits
    // stay below 2^36 and an extended size is at most INT64_MAX, so the addition cannot wrap.
    m_skip = (size + kBlock - 1) / kBlock * kBlock;
    // An empty extended header has no body to trigger EndPax in Feed. Without this call m_pax
    // would stay set and the next member's data would be collected as header text.
    if (m_pax && m_skip == 0) EndPax();
  }

  // The extended header's records ("<len> <key>=<value>\n"): a size for the next member replaces its
  // header's, and a sparse member unpacks to more than it carries.
  void EndPax() {
    m_pax = false;
    size_t at = 0;
    while (at < m_paxText.size()) {
      const size_t space = m_paxText.find(' ', at);
      if (space == std::string::npos) break;
      const unsigned long len = std::strtoul(m_paxText.c_str() + at, nullptr, 10);
      if (len == 0 || at + len > m_paxText.size()) break;
      // The length counts the whole record, its own digits and the newline included. For "13
      // size=1000\n" the space is at 2, so the 10 characters from 3 on are taken: "size=1000\n".
      const std::string record = m_paxText.substr(space + 1, at + len - space - 1);
      if (record.rfind("GNU.sparse", 0) == 0) {
        m_why = "sparse member";
        return;
      }
      if (record.rfind("size=", 0) == 0) {
        errno = 0;
        char* end = nullptr;
        // strtoull stops at the newline; errno was cleared above because the call sets it only on
        // overflow.
        const unsigned long long v = std::strtoull(record.c_str() + 5, &end, 10);
        if (errno != 0 || v > static_cast<unsigned long long>(INT64_MAX)) {
          m_why = "member size beyond reach";
          return;
        }
        m_nextSize = static_cast<int64_t>(v);
      }
      at += len;
    }
  }

  unsigned char m_header[kBlock];
  size_t m_filled = 0;
  uint64_t m_skip = 0, m_paxLeft = 0, m_members = 0;
  // -1 means that no extended size is pending, as 0 is a valid size.
  int64_t m_nextSize = -1;
  bool m_pax = false, m_end = false;
  std::string m_paxText, m_why;
};

}  // namespace

FeedArchiveLimits ReadFeedArchiveLimits(const std::string& configFile) {
  FeedArchiveLimits limits;
  // Only the byte bound comes from the configuration; the ratio and its floor keep the defaults of
  // the struct.
  limits.maxBytes = ReadArchiveLimits(configFile).maxBytes;
  return limits;
}

// The ratio allowance is raised to the floor for small archives and then capped by maxBytes. With
// maxRatio 100, ratioFloor 10000 and maxBytes 1000000, archives of 50, 500 and 20000 bytes get
// 10000, 50000 and 1000000. A product that would overflow becomes UINT64_MAX. maxRatio must not be
// 0, as it is a divisor.
uint64_t UnpackBound(const FeedArchiveLimits& limits, uint64_t archiveBytes) {
  const uint64_t byRatio =
      archiveBytes > UINT64_MAX / limits.maxRatio ? UINT64_MAX : archiveBytes * limits.maxRatio;
  return std::min(limits.maxBytes, std::max(byRatio, limits.ratioFloor));
}

std::string CheckTarGz(const std::string& path, const FeedArchiveLimits& limits) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat st {};
  // Asks the open handle and not the path, so the size and type belong to the file that is read.
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return path + " is not a regular file";
  const uint64_t bound = UnpackBound(limits, static_cast<uint64_t>(st.st_size));
  z_stream z{};
  // Adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "cannot inflate";
  // Declared after the successful init, so each later return frees the inflate state.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<unsigned char> in(64 * 1024), out(64 * 1024);
  CTarScan scan;
  uint64_t total = 0;
  bool streamEnded = false;
  for (;;) {
    const size_t got = std::fread(in.data(), 1, in.size(), file.get());
    if (got == 0) break;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR means only that no progress was possible with the buffers given, so it is not
      // treated as damage.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return "not a gzip stream";
      const size_t made = out.size() - z.avail_out;
      total += made;
      // Checked after each piece of at most 64 KiB, so a highly compressed archive is stopped soon
      // after it passes the bound.
      if (total > bound)
        return "it unpacks to more than " + std::to_string(bound) + " bytes (" + std::to_string(st.st_size) +
               " bytes packed)";
      if (!scan.Feed(out.data(), made)) return scan.why();
      streamEnded = rc == Z_STREAM_END;
      if (rc == Z_STREAM_END && z.avail_in > 0) inflateReset(&z);  // a further gzip member
      if (rc == Z_BUF_ERROR && made == 0) break;
    }
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(file.get())) return "cannot read " + path;
  // Holds the outcome of the last inflate call, so a file cut off inside a later gzip member is
  // caught as well.
  if (!streamEnded) return "truncated gzip stream";
  if (!scan.sawMember()) return "not a tar archive";
  return "";
}

int RunWithFileLimit(const std::vector<std::string>& args, const std::string& workDir, uint64_t fileLimit) {
  if (args.empty()) return -1;
  // Built before the fork, since allocating memory is not async-signal-safe. The pointers refer to
  // the strings in `args`.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: other threads of the agent may hold locks.
    sigset_t none;
    // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
    // in the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec. With the default action, a write beyond the
    // limit kills the program.
    signal(SIGXFSZ, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // The directory changes before execv, which does no PATH search, so a relative program path is
    // resolved from workDir. Setup and exec failures both show as exit code 127.
    if (chdir(workDir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // Exit code 2 gives 2; a program killed by a signal, SIGXFSZ for instance, gives -1, as a failed
  // fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veltor::cplane
