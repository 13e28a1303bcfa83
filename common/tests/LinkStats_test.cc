#include "common/LinkStats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/FileUtils.h"

namespace proc = veltor::utils::proc;

namespace {

// One interface block as `ip -s link` prints it.
std::string Block(int index, const std::string& name, long rx, long tx, bool altname = false) {
  std::ostringstream s;
  s << index << ": " << name << ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\n"
    << "    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n";
  if (altname) s << "    altname enp0s3\n";
  s << "    RX:  bytes packets errors dropped  missed   mcast           \n"
    << "    " << rx << "    9000      0       0       0       0 \n"
    << "    TX:  bytes packets errors dropped carrier collsns           \n"
    << "    " << tx << "    1000      0       0       0       0 \n";
  return s.str();
}

}  // namespace

TEST(LinkStats, RatesFromTwoSamples) {
  struct Case {
    std::string name, first, second, want;
  };
  const std::vector<Case> cases = {
      {"two interfaces in name order", Block(1, "lo", 5000, 5000) + Block(2, "eth0", 10000000, 2000000),
       Block(1, "lo", 7000, 9000) + Block(2, "eth0", 11000000, 2250000),
       "eth0  4000000    1000000\nlo  8000    16000\n"},
      {"new interface counts from zero", Block(1, "lo", 0, 0), Block(1, "lo", 0, 0) + Block(5, "tun0", 1000, 500),
       "lo  0    0\ntun0  4000    2000\n"},
      {"vanished interface left out", Block(1, "lo", 0, 0) + Block(5, "tun0", 1000, 500), Block(1, "lo", 0, 0),
       "lo  0    0\n"},
      {"reset counter goes negative", Block(2, "eth0", 1000, 1000), Block(2, "eth0", 0, 1000), "eth0  -4000    0\n"},
      {"a longer block ends the scan", Block(1, "lo", 0, 0) + Block(2, "ens3", 0, 0, true) + Block(3, "eth1", 0, 0),
       Block(1, "lo", 0, 0) + Block(2, "ens3", 0, 0, true) + Block(3, "eth1", 0, 0), "lo  0    0\n"},
      {"nothing readable", "", "garbage\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::detail::BandwidthFromSamples(c.first, c.second, 2), c.want) << c.name;
}

TEST(LinkStats, MeasuresLoopbackTraffic) {
  if (!MiscUtils::ValidFile("/sbin/ip") && !MiscUtils::ValidFile("/usr/sbin/ip")) GTEST_SKIP() << "needs ip";
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard: nobody listens, the datagrams still cross lo
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> stop = false;
  std::thread sender([&] {
    const char payload[1000] = {};
    while (!stop) {
      sendto(sock, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      usleep(1000);
    }
  });
  const std::string text = proc::GetInterfaceBandwidth(1);
  stop = true;
  sender.join();
  close(sock);
  long rx = 0, tx = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("lo  ", 0) == 0) std::istringstream(line.substr(4)) >> rx >> tx;
  EXPECT_GT(rx, 0) << text;
  EXPECT_GT(tx, 0) << text;
}
