// The test peer process as a stopped child: whether it outlives the orphaning of the test's process group.
#include "idl/tests/support/PeerProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltor::test {
namespace {

void IgnoreHangup(int) {}

// In a session of its own, a job (B) of a shell-like parent (A) stops a peer `sleep` and A ends, so that B's
// group loses its last parent in the session: what ctest's group meets when the shell that started it ends.
// Returns the peer's exit status after B sent it SIGCONT and SIGTERM.
int StoppedPeerStatusAfterOrphaning(bool ownProcessGroup) {
  int result[2];
  if (pipe(result) != 0) return -1;
  const pid_t a = fork();
  if (a < 0) return -1;
  if (a == 0) {
    setsid();
    int go[2];
    if (pipe(go) != 0) _exit(1);
    const pid_t b = fork();
    if (b == 0) {
      setpgid(0, 0);
      // B is in the hung-up group itself: a handler (unlike SIG_IGN) is not inherited by the peer.
      signal(SIGHUP, IgnoreHangup);
      // Readable once A has ended, and so after the kernel's signals to a newly orphaned group.
      const int parentEnd = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
      int status = -1;
      {
        CPeerProcess peer({"/bin/sleep", "300"}, "", ownProcessGroup);
        int stopped = 0;
        kill(peer.pid(), SIGSTOP);
        if (parentEnd >= 0 && waitpid(peer.pid(), &stopped, WUNTRACED) == peer.pid() && WIFSTOPPED(stopped)) {
          (void)!write(go[1], "x", 1);
          pollfd ended{parentEnd, POLLIN, 0};
          while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
          }
          peer.Signal(SIGCONT);
          peer.Signal(SIGTERM);
          status = peer.Wait();
        }
      }
      (void)!write(result[1], &status, sizeof status);
      _exit(0);
    }
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(result[1]);
  int status = -1;
  const bool got = read(result[0], &status, sizeof status) == sizeof status;
  close(result[0]);
  waitpid(a, nullptr, 0);
  return got ? status : -1;
}

TEST(PeerProcess, AStoppedPeerInAGroupOfItsOwnOutlivesTheOrphaningOfTheTestsGroup) {
  const struct {
    bool ownProcessGroup;
    int status;
  } cases[] = {{false, 128 + SIGHUP}, {true, 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ownProcessGroup);
    EXPECT_EQ(StoppedPeerStatusAfterOrphaning(c.ownProcessGroup), c.status);
  }
}

}  // namespace
}  // namespace veltor::test
