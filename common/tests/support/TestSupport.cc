/*
 * Gives tests scratch files, a free port, child processes, captured logs and checks on processes
 * known only by PID. LogCapture reads back through ReadFile what the shared logger wrote, and
 * FreeListenPort joins a bind test to a claim that lasts as long as the process. Setup that fails
 * throws std::runtime_error, while a process that cannot be found gives 0 or false. The logger and
 * the time zone belong to the whole process, so tests that run in one process affect each other
 * through them.
 */
#include "common/tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "common/VeltLogger.h"

namespace veltor::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veltor-test-XXXXXX";
  // mkdtemp writes the name it chose over the X characters, so the path is taken from templ only
  // after the call.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
  m_path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the test program.
  std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened reads as an empty string, not as an error.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// Whether a listening socket can be bound to the port on 127.0.0.1 now.
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Without SO_REUSEADDR, a port that still has connections in TIME_WAIT also counts as taken.
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

// Claims the port for this process's life against every other test that picks one: an abstract unix socket of
// the port's name, which only one process can bind and which goes with it. A free port is bound only later by
// the program the test starts, and two tests running at once could otherwise pick the same one meanwhile.
bool ClaimPort(int port) {
  // Close-on-exec keeps a program the test starts from inheriting the claim and holding it after
  // the test has ended.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "veltor-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  // An abstract name is all the bytes the length covers, zeros included, so only the used ones
  // count: for port 10000 that is 2 + 1 + 22 = 25.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    close(fd);
    return false;
  }
  return true;  // held open until the process ends
}

}  // namespace

int FreeListenPort() {
  int ephemeralLow = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
  // With ephemeral ports from 32768 the range is 10000 to 32767; a low start still leaves 10000 to
  // 10999.
  const int low = 10000, high = std::max(low + 1000, ephemeralLow) - 1;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(low, high);
  // The claim comes second because it keeps a descriptor open for good, so only ports that passed
  // the bind test cost one. A port this process already claimed fails too, so repeated calls give
  // different ports.
  for (int tries = 0; tries < 1000; ++tries)
    if (const int p = port(pick); PortFree(p) && ClaimPort(p)) return p;
  throw std::runtime_error("no free TCP port on 127.0.0.1 between " + std::to_string(low) + " and " +
                           std::to_string(high));
}

int RunInChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 99;
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. Only the low 8 bits of rc reach the parent.
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by SIGKILL (9) gives 137, the same as one whose fn returned 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

LogCapture::LogCapture(std::string path) : m_path(std::move(path)) {
  if (!SURGELOG.Open(m_path.c_str())) throw std::runtime_error("cannot open log " + m_path);
}

// This closes the one logger of the process, so captures must not overlap: the first to end would
// cut off the other.
LogCapture::~LogCapture() { SURGELOG.Close(); }

std::string LogCapture::text() const { return ReadFile(m_path); }

std::string CommandOutput(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot start: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end first, since a command blocked on a full pipe would never exit. A
  // command the shell cannot find also fails here, not at popen.
  if (pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

void PinTimeZone(const char* tz) {
  // Replaces any TZ already set, and nothing restores it afterwards.
  setenv("TZ", tz, 1);
  tzset();
}

std::vector<std::string> LogMessages(const std::string& logText) {
  std::vector<std::string> messages;
  std::istringstream in(logText);
  for (std::string line; std::getline(in, line);) {
    // A line is "<colour><date and time>.<6 digits> <level, 5 wide> <text><reset>".
    if (line.rfind("\x1b[", 0) == 0) line.erase(0, line.find('m') + 1);
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, "\x1b[m") == 0) line.resize(line.size() - 3);
    // Looks for a dot followed by exactly six digits and a space, passing over other dots. In
    // "12:00:00.123456 INFO  hello" the dot is at 8, the level at 16 to 20 and the text from 22,
    // giving "INFO hello".
    size_t at = 0;
    for (; (at = line.find('.', at)) != std::string::npos; ++at)
      if (line.size() > at + 8 && line[at + 7] == ' ' &&
          line.find_first_not_of("0123456789", at + 1) == at + 7)
        break;
    // Lines without a time stamp, such as the further lines of a multi-line message, are left out.
    if (at == std::string::npos || line.size() < at + 14) continue;
    std::string level = line.substr(at + 8, 5);
    level.erase(level.find_last_not_of(' ') + 1);
    messages.push_back(level + " " + line.substr(at + 14));
  }
  return messages;
}

pid_t SignalFromPidFile(const std::string& pidFile, int sig, const std::string& ownText) {
  std::ifstream file(pidFile);
  long pid = 0;
  if (!(file >> pid) || pid <= 0) return 0;  // 0 and below would name process groups
  // Through a pidfd, so that the process looked at is the one signalled even if it ends in between.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return 0;
  // Read only after the pidfd is open: if the PID changes hands in between, the signal goes to the
  // ended process and fails. Arguments are separated by zero bytes here, so ownText has to lie
  // within one of them.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  const bool own = args.find(ownText) != std::string::npos &&
                   syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  close(fd);
  return own ? static_cast<pid_t>(pid) : 0;
}

bool ReferenceTries::Again(const std::string& reference, uint64_t recorded, uint64_t expected,
                           const std::string& said) {
  // The first recording counts as a try: with 3, Again returns true at most twice. A complete
  // reference uses up none.
  if (recorded == expected || --m_left <= 0) return false;
  std::cerr << "[reference] " << reference << " holds " << recorded << " of " << expected << ", recording again ("
            << m_left << (m_left == 1 ? " try" : " tries") << " left)" << (said.empty() ? "" : "\n" + said) << "\n";
  return true;
}

bool StandsStill(pid_t pid) {
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name may itself hold spaces and parentheses, so the last ')' ends it: in "42 (a)
    // b) T 1" it is at 8 and the state at 10.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    if (state != 'T') return false;
    any = true;
  }
  // Still false when the task directory could not be read, as for a PID that no longer exists.
  return any;
}

}  // namespace veltor::test
