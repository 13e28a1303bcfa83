// veltor_udpsink as the built program on ports of the test's own, fed by real datagrams.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

// A UDP port on 127.0.0.1 nobody holds now, from the kernel (or, for `privileged`, the first free one below 1024).
int FreeUdpPort(bool privileged = false) {
  for (int candidate = privileged ? 1023 : 0; candidate >= (privileged ? 600 : 0); --candidate) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(candidate));
    socklen_t length = sizeof a;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    close(fd);
    if (bound) return ntohs(a.sin_port);
  }
  return -1;
}

// Sends `size` bytes to the port from 127.0.0.1; returns the sender's port.
int SendDatagram(int port, size_t size) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string data(size, 'x');
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
  close(fd);
  return ntohs(from.sin_port);
}

class UdpSink : public ::testing::Test {
 protected:
  ~UdpSink() override { Stop(SIGKILL); }
  // Ends the running child, if any (never a pid of -1 or 0: those would signal whole process groups).
  void Stop(int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Starts the program with standard output and error into files of the scratch directory.
  void Start(const std::vector<std::string>& args) {
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      dup2(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      std::vector<std::string> all{VELTOR_BIN_DIR "/veltor_udpsink"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Waits (up to a generous bound) until the file holds the piece.
  bool WaitFor(const std::string& file, const std::string& piece) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(dir / file).find(piece) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Status() {
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Proc(pid_t p, const std::string& file) { return ReadFile("/proc/" + std::to_string(p) + "/" + file); }

  TempDir dir;
  pid_t pid = -1;
};

TEST_F(UdpSink, DebugPrintsOneLinePerDatagramCutAt4096) {
  const int port = FreeUdpPort();
  Start({"-d", std::to_string(port)});
  ASSERT_TRUE(WaitFor("out", "Debug mode enabled, will print packets\nSocket bind success to port : " +
                                 std::to_string(port) + "\n"))
      << ReadFile(dir / "err");
  const int small = SendDatagram(port, 100);
  EXPECT_TRUE(WaitFor("out", "Received packet from 127.0.0.1:" + std::to_string(small) + " bytes:  100\n"));
  const int large = SendDatagram(port, 6000);
  EXPECT_TRUE(WaitFor("out", "Received packet from 127.0.0.1:" + std::to_string(large) + " bytes:  4096\n"))
      << ReadFile(dir / "out");
}

TEST_F(UdpSink, PortAndPidFileArguments) {
  const std::string usage =
      "Usage : veltor_udpsink [--daemon|-D] [--debug|-d]  [--pidfile|-f=<file>] [--user|-u user]  portnumber   \n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string lost = dir / "nodir/sink.pid", busyPid = dir / "busy.pid";
  const std::string port = std::to_string(FreeUdpPort());
  // A port someone holds: the detached sink cannot bind it.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t length = sizeof any;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const std::string busy = std::to_string(ntohs(any.sin_port));
  const Case cases[] = {
      {{}, 255, usage},
      {{"-h"}, 0, usage},  // asked for: an answer
      {{"-p", "9995"}, 255, usage},
      {{"0"}, 255, "Invalid UDP port number: '0' is not a whole number from 1 to 65535\n"},
      {{"70000"}, 255, "Invalid UDP port number: '70000' is not a whole number from 1 to 65535\n"},
      {{"abc"}, 255, "Invalid UDP port number: 'abc' is not a whole number from 1 to 65535\n"},
      // Text after the digits is a typing error, not a port.
      {{"80abc"}, 255, "Invalid UDP port number: '80abc' is not a whole number from 1 to 65535\n"},
      {{port + "x"}, 255, "Invalid UDP port number: '" + port + "x' is not a whole number from 1 to 65535\n"},
      {{"-f", lost, port}, 1, "Error writing PID File " + lost + " : No such file or directory\n"},
      // Detached, the start itself fails, before the terminal is left.
      {{"-D", "-f", lost, port}, 1, "Error writing PID File " + lost + " : No such file or directory\n"},
      {{"-D", "-f", dir.path(), port}, 1, "Error writing PID File " + dir.path() + " : Is a directory\n"},
      // Detached before the bind: the starter waits for it and gives its message and status.
      {{"-D", "-f", busyPid, busy}, 1, "bind: Address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
    Start(c.args);
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(ReadFile(dir / "err"), c.err);
    EXPECT_EQ(ReadFile(dir / "out"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(busyPid)) << "a start that failed names no process";
  close(holder);
}

// The PID file is a new file put in place of whatever link or FIFO stood at its name: the link's target is
// untouched, and the FIFO never waited on.
TEST_F(UdpSink, ThePidFileReplacesALinkOrAFifoAtItsName) {
  const std::string target = dir / "target", pidFile = dir / "sink.pid";
  WriteFile(target, "keep me");
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    const int port = FreeUdpPort();
    unlink(pidFile.c_str());
    ASSERT_EQ(fifo ? mkfifo(pidFile.c_str(), 0600) : symlink(target.c_str(), pidFile.c_str()), 0);
    Start({"-d", "-f", pidFile, std::to_string(port)});
    ASSERT_TRUE(WaitFor("out", "Socket bind success to port : " + std::to_string(port) + "\n"))
        << ReadFile(dir / "err");
    EXPECT_EQ(ReadFile(target), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(pidFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(WaitFor("sink.pid", std::to_string(pid)));
    Stop(SIGTERM);
  }
}

TEST_F(UdpSink, DaemonWritesTheDetachedProcessId) {
  const int port = FreeUdpPort();
  const std::string pidFile = dir / "sink.pid";
  Start({"-D", "-f", pidFile, std::to_string(port)});
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "udpsink : daemon launched, child lives on\n");
  // The starter ends once the daemon serves: by then the file names it.
  const pid_t daemon = atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(daemon, 0);
  std::string cmdline = Proc(daemon, "cmdline");
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  EXPECT_EQ(cmdline, std::string(VELTOR_BIN_DIR) + "/veltor_udpsink -D -f " + pidFile + " " + std::to_string(port) + " ");
  EXPECT_EQ(SignalFromPidFile(pidFile, SIGTERM, pidFile), daemon);
}

TEST_F(UdpSink, DropsToTheNamedUserAndItsGroupAfterBinding) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* user = getpwnam("daemon");
  if (user == nullptr) GTEST_SKIP() << "no user daemon";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const int port = FreeUdpPort(true);
  ASSERT_GT(port, 0);
  Start({"-d", "-u", "daemon", std::to_string(port)});
  ASSERT_TRUE(WaitFor("out", "Dropping privileges to user : daemon.daemon\n")) << ReadFile(dir / "err");
  // A datagram served proves the drop is behind it.
  const int from = SendDatagram(port, 10);
  ASSERT_TRUE(WaitFor("out", "127.0.0.1:" + std::to_string(from) + " bytes:  10\n")) << ReadFile(dir / "err");
  const std::string status = Proc(pid, "status");
  const std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid);
  EXPECT_NE(status.find("Uid:\t" + ids), std::string::npos) << status;
  EXPECT_NE(status.find("Gid:\t" + std::to_string(gid) + "\t" + std::to_string(gid)), std::string::npos) << status;

  struct Case {
    const char* user;
    const char* err;
  };
  // nobody's group is nogroup: there is no group of its name.
  for (const Case& c : {Case{"nobody", "Group does not exist [nobody.nobody]"},
                        Case{"no-such-user-here", "User does not exist [no-such-user-here.no-such-user-here]"}}) {
    SCOPED_TRACE(c.user);
    Stop(SIGKILL);
    Start({"-u", c.user, std::to_string(FreeUdpPort())});
    EXPECT_NE(Status(), 0);
    EXPECT_NE(ReadFile(dir / "err").find(c.err), std::string::npos) << ReadFile(dir / "err");
  }
}

}  // namespace
}  // namespace veltor::test
