// The disk-usage guard's thresholds with injected usage figures, its syslog lines read from a test socket,
// and the statvfs reading of a real directory against df.

#include "hub/flushd/DiskGuard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/TextUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {
namespace {

// A datagram socket standing in for the local syslog.
class SyslogListener {
 public:
  explicit SyslogListener(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated; a longer one
    // would be cut short.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind " + path);
  }
  ~SyslogListener() { close(m_fd); }
  // The datagrams that arrived; the guard sends before Check returns, so none is in flight.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    pollfd p{m_fd, POLLIN, 0};
    // The zero time-out makes poll return 0 as soon as the socket is empty, so recv never blocks
    // and a test expecting no lines ends at once.
    while (poll(&p, 1, 0) == 1) {
      char buf[4096];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

// Usage red marks in percent, one per tier. With a mark of 0 the cases below expect no alert for
// that tier on its own account.
struct Marks {
  int oper, ref, archive;
};

class DiskGuardTest : public ::testing::Test {
 protected:
  void Configure(Marks m) {
    tree.Set("StatsEngine/SlicePolicy/Operational/UsageRedMark", std::to_string(m.oper));
    tree.Set("StatsEngine/SlicePolicy/Reference/UsageRedMark", std::to_string(m.ref));
    tree.Set("StatsEngine/SlicePolicy/Archive/UsageRedMark", std::to_string(m.archive));
    tree.Write();
  }
  // Readings by tier directory name.
  CDiskGuard::Reader Figures(std::map<std::string, DiskReading> byTier) {
    // The map is captured by value because the guard calls the reader after Figures has returned.
    // The tier is what follows the last slash, so a path ending in "/ref" looks up "ref"; a tier
    // without a figure makes at() throw.
    return [this, byTier](const std::string& dir) {
      ++reads;
      return byTier.at(dir.substr(dir.rfind('/') + 1));
    };
  }
  std::vector<std::string> Tiers(const std::vector<CDiskGuard::Alert>& alerts) {
    std::vector<std::string> tiers;
    for (const auto& a : alerts) {
      const std::string& d = a.row.dispatch_message_1();
      // Cuts out the text between the two labels; " Type:" is 6 characters long. In " Type:ALL
      // DBRoot:" the labels start 9 apart, and 9 - 6 leaves the 3 characters of "ALL".
      tiers.push_back(d.substr(d.find(" Type:") + 6, d.find(" DBRoot:") - d.find(" Type:") - 6));
    }
    return tiers;
  }

  HubTree tree;
  // Must stay below tree, whose Path is called by this initializer: members are initialized in the
  // order they are declared.
  SyslogListener syslog{tree.Path("log.sock")};
  int reads = 0;
  CVeltTime now{1773137100, 0};
};

TEST_F(DiskGuardTest, TiersOverTheirMarksRaiseAlerts) {
  const DiskReading one85{"/dev/sda1", 85}, one80{"/dev/sda1", 80};
  // When the operational mark is passed and the tiers share a filesystem, one "ALL" alert is
  // expected, even if the other marks are higher (85 against 90). At 80 with marks 90, 70 and 0
  // only "REF" is left. Tiers on separate filesystems alert one by one, and the last case shows
  // that usage equal to its mark raises nothing.
  struct Case {
    Marks marks;
    std::map<std::string, DiskReading> figures;
    std::vector<std::string> tiers;
  } cases[] = {
      {{80, 0, 0}, {{"oper", one85}, {"ref", one85}, {"archive", one85}}, {"ALL"}},
      {{80, 90, 90}, {{"oper", one85}, {"ref", one85}, {"archive", one85}}, {"ALL"}},
      {{90, 70, 0}, {{"oper", one80}, {"ref", one80}, {"archive", one80}}, {"REF"}},
      {{80, 70, 0}, {{"oper", {"/dev/a", 50}}, {"ref", {"/dev/b", 75}}, {"archive", {"/dev/b", 75}}}, {"REF"}},
      {{80, 70, 60},
       {{"oper", {"/dev/a", 81}}, {"ref", {"/dev/b", 75}}, {"archive", {"/dev/c", 61}}},
       {"OPER", "REF", "ARCHIVE"}},
      {{80, 80, 80}, {{"oper", {"/dev/a", 80}}, {"ref", {"/dev/b", 80}}, {"archive", {"/dev/c", 80}}}, {}},
  };
  for (const Case& c : cases) {
    Configure(c.marks);
    // A new guard for each case: all of them check at the same time, and one guard would return
    // nothing for a second check within the hour.
    CDiskGuard guard(Figures(c.figures), tree.Path("log.sock"));
    const auto alerts = guard.Check(tree.config, now);
    EXPECT_EQ(Tiers(alerts), c.tiers) << c.marks.oper << "," << c.marks.ref << "," << c.marks.archive;
    // One datagram per alert. Take also empties the socket, so the next case counts from zero.
    EXPECT_EQ(syslog.Take().size(), c.tiers.size());
  }
}

TEST_F(DiskGuardTest, TheAlertRowAndSyslogLineOfACriticalDisk) {
  Configure({80, 0, 0});
  CDiskGuard guard(Figures({{"oper", {"/dev/sda1", 85}}, {"ref", {"/dev/sda1", 85}}, {"archive", {"/dev/sda1", 85}}}),
                   tree.Path("log.sock"));
  const auto alerts = guard.Check(tree.config, now);
  ASSERT_EQ(alerts.size(), 1u);
  const std::string description =
      "Disk usage is 85% over red line 80%  Filesystem:/dev/sda1 Type:ALL DBRoot:" + tree.trafficRoot;
  const FLUSHER::AlertFlush& row = alerts[0].row;
  EXPECT_EQ(row.timestamp(), now.tv_sec);
  EXPECT_EQ(row.source_ip() + row.dest_ip() + row.source_port() + row.dest_port(),
            "00.00.00.0000.00.00.00p-0000p-0000");
  EXPECT_EQ(row.sig_id(), "DISK-USAGE-CRITICAL");
  EXPECT_EQ(row.classification(), "DISK");
  EXPECT_EQ(row.priority(), 1);
  EXPECT_EQ(row.dispatch_message_1(), description);
  const std::string text = "Alert: " + MiscUtils::GetHostName() + " :  default :" + now.to_s() +
                           ",0,0.0.0.0,0,0.0.0.0,0,DISK-USAGE-CRITICAL,,1," + description;
  EXPECT_EQ(alerts[0].logText, text);
  const std::vector<std::string> lines = syslog.Take();
  ASSERT_EQ(lines.size(), 1u);
  // The syslog priority is facility times 8 plus severity: 3 * 8 + 2 = 26.
  EXPECT_EQ(lines[0].substr(0, 4), "<26>");  // LOG_DAEMON, LOG_CRIT
  // Searched for rather than compared whole, since the header between the priority and the program
  // name is not checked here.
  EXPECT_NE(lines[0].find(" veltor_flushd[" + std::to_string(getpid()) + "]: " + text), std::string::npos) << lines[0];
}

TEST_F(DiskGuardTest, ChecksAtMostOnceAnHourAndReadsNothingWithoutMarks) {
  Configure({0, 0, 0});
  CDiskGuard guard(Figures({{"oper", {"/dev/a", 99}}, {"ref", {"/dev/a", 99}}, {"archive", {"/dev/a", 99}}}),
                   tree.Path("log.sock"));
  // This check reads nothing, yet it starts the hour: the later ones stay empty although a mark of
  // 80 is set by then and usage is 99.
  EXPECT_TRUE(guard.Check(tree.config, now).empty());
  EXPECT_EQ(reads, 0);
  Configure({80, 0, 0});
  EXPECT_TRUE(guard.Check(tree.config, CVeltTime(now.tv_sec + 600, 0)).empty());  // within the hour
  EXPECT_TRUE(guard.Check(tree.config, CVeltTime(now.tv_sec + 3599, 999999)).empty());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(guard.Check(tree.config, CVeltTime(now.tv_sec + 3660, 0)).size(), 1u);
  // One reading per tier, though the three share a filesystem and give a single alert.
  EXPECT_EQ(reads, 3);
}

TEST_F(DiskGuardTest, ReadsARealFileSystemAsDfDoes) {
  const DiskReading r = DiskUsagePercent(tree.root);
  const std::string df = CommandOutput("df --output=source,pcent '" + tree.root + "' | tail -1");
  EXPECT_EQ(df.substr(0, df.find(' ')), r.source);
  // The search runs backwards from near the end to the space before the number, and stoi stops at
  // the percent sign: " 42%" gives 42.
  const int dfPercent = std::stoi(df.substr(df.find_last_of(' ', df.size() - 3) + 1));
  // One point of leeway, as usage can change between the two readings and df rounds up.
  EXPECT_NEAR(r.percent, dfPercent, 1);
  // A directory that does not exist reads as 0 percent instead of throwing.
  EXPECT_EQ(DiskUsagePercent(tree.root + "/no-such-dir").percent, 0);
}

}  // namespace
}  // namespace veltor::test
