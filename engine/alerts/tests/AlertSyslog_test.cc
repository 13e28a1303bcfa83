#include "engine/alerts/AlertSyslog.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/tests/support/TestSupport.h"

namespace {

// The copies reach the system's log socket: a datagram socket bound at /dev/log in a mount namespace of the
// child's own (a fresh /dev), with the priority and the text as written.
TEST(AlertSyslog, CopiesReachTheSystemLogSocketAtTheirPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: binds /dev/log in a mount namespace of its own";
  const int status = veltor::test::RunInChild([] {
    if (unshare(CLONE_NEWNS) != 0) return 10;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) return 12;
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 13;
    timeval wait{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    closelog();
    veltor::alerts::WriteSyslog(LOG_WARNING, "THRESHOLD CROSSING Alert: probe7:context0:1,0,,,,,7,ALARM,1,x");
    char buf[2048];
    const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    if (n <= 0) return 14;
    buf[n] = 0;
    const std::string got = buf;
    const std::string priority = "<" + std::to_string(LOG_USER | LOG_WARNING) + ">";
    if (got.rfind(priority, 0) != 0) return 15;
    return got.find("THRESHOLD CROSSING Alert: probe7:context0:1,0,,,,,7,ALARM,1,x") == std::string::npos ? 16 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
