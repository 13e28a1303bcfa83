// The test peer process as a stopped child: whether it outlives the orphaning of the test's process group.
#include "idl/tests/support/PeerProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

void IgnoreHangup(int) {}

// In a session of its own, a job (B) of a shell-like parent (A) stops a peer `sleep` and A ends, so that B's
// group loses its last parent in the session: what ctest's group meets when the shell that started it ends.
// Whether the peer was still stopped, with no signal pending, once A had ended.
bool PeerStillStoppedAfterOrphaning(bool ownProcessGroup) {
  int result[2];
  if (pipe(result) != 0) return false;
  const pid_t a = fork();
  if (a < 0) return false;
  if (a == 0) {
    setsid();
    int go[2];
    if (pipe(go) != 0) _exit(1);
    const pid_t b = fork();
    if (b == 0) {
      setpgid(0, 0);
      signal(SIGHUP, IgnoreHangup);  // B is in the hung-up group itself
      // Readable once A has ended, and so after the kernel's signals to a newly orphaned group.
      const int parentEnd = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
      char still = 0;
      {  // the peer is killed and reaped as the block ends
        CPeerProcess peer({"/bin/sleep", "300"}, "", ownProcessGroup);
        int stopped = 0;
        kill(peer.pid(), SIGSTOP);
        if (parentEnd >= 0 && waitpid(peer.pid(), &stopped, WUNTRACED) == peer.pid() && WIFSTOPPED(stopped)) {
          (void)!write(go[1], "x", 1);
          pollfd ended{parentEnd, POLLIN, 0};
          while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
          }
          // A hung-up peer was continued as well (SIGCONT follows SIGHUP), to die of it.
          const std::string status = ReadFile("/proc/" + std::to_string(peer.pid()) + "/status");
          still = status.find("State:\tT (stopped)") != std::string::npos &&
                  status.find("SigPnd:\t0000000000000000") != std::string::npos &&
                  status.find("ShdPnd:\t0000000000000000") != std::string::npos;
        }
      }
      (void)!write(result[1], &still, 1);
      _exit(0);
    }
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(result[1]);
  char still = 0;
  const bool got = read(result[0], &still, 1) == 1;
  close(result[0]);
  waitpid(a, nullptr, 0);
  return got && still != 0;
}

TEST(PeerProcess, AStoppedPeerInAGroupOfItsOwnOutlivesTheOrphaningOfTheTestsGroup) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own);
    EXPECT_EQ(PeerStillStoppedAfterOrphaning(own), own);
  }
}

}  // namespace
}  // namespace veltor::test
