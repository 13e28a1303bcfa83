/*
 * Measures how full the file systems under the three traffic tiers are and turns a reading over
 * its red mark into an alert. Check tests the time since m_lastCheck, loads the marks, asks
 * m_reader for one reading per tier and calls Raise where a mark is passed. Raise builds the alert
 * row and the log text from the same values, sends the text through Syslog and returns both.
 * m_lastCheck is the state kept between checks.
 */
#include "hub/flushd/DiskGuard.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/ConfigUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"

namespace config = veltor::utils::config;

namespace {

// The source of the mount that holds device `dev`, from the mount table.
std::string MountSource(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mountId, parent, majorMinor;
    fields >> mountId >> parent >> majorMinor;
    if (majorMinor != id) continue;
    // A varying number of optional fields stands before " - ", so the source is found from that
    // separator, not by counting fields. For device 8:2, "41 28 8:2 / /data rw shared:5 - ext4
    // /dev/sda2 rw" gives "/dev/sda2".
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    return source;
  }
  return "";
}

int64_t Micros(const CVeltTime& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

}  // namespace

DiskReading DiskUsagePercent(const std::string& dir) {
  DiskReading reading;
  struct statvfs vfs {};
  struct stat st {};
  // If either call fails, the default 0 percent goes back, which exceeds no positive mark and so
  // raises nothing.
  if (statvfs(dir.c_str(), &vfs) != 0 || stat(dir.c_str(), &st) != 0) return reading;
  reading.source = MountSource(st.st_dev);
  const uint64_t used = vfs.f_blocks - vfs.f_bfree;
  // Blocks reserved for root count in f_bfree but not in f_bavail, so they drop out of the total.
  // With 1000 blocks, 149 free and 99 available, used is 851, total 950, and (85100 + 949) / 950
  // gives 90.
  const uint64_t total = used + vfs.f_bavail;
  if (total > 0) reading.percent = static_cast<int32_t>((used * 100 + total - 1) / total);
  return reading;
}

CDiskGuard::CDiskGuard(Reader reader, std::string syslogSocket)
    : m_reader(std::move(reader)), m_syslogSocket(std::move(syslogSocket)) {}

std::vector<CDiskGuard::Alert> CDiskGuard::Check(const std::string& configFile, const CVeltTime& now) {
  std::vector<Alert> alerts;
  // A clock set back makes the difference negative, which also ends the check here.
  if (Micros(now) - Micros(m_lastCheck) < int64_t{3600} * 1000000) return alerts;
  const std::string host = MiscUtils::GetHostName();
  // Set before the configuration is read, so a check that throws or finds no marks still uses up
  // its hour. Raise takes the alert's time from it.
  m_lastCheck = now;
  const int oper = config::GetInt(configFile, "//StatsEngine/SlicePolicy/Operational/UsageRedMark", 0);
  const int ref = config::GetInt(configFile, "//StatsEngine/SlicePolicy/Reference/UsageRedMark", 0);
  const int archive = config::GetInt(configFile, "//StatsEngine/SlicePolicy/Archive/UsageRedMark", 0);
  // With all marks off, the check ends before //App/TrafficDBRoot is read, so a missing root does
  // not throw then.
  if (oper == 0 && ref == 0 && archive == 0) return alerts;
  const std::string root = config::GetString(configFile, "//App/TrafficDBRoot");
  const DiskReading o = m_reader(root + "/oper"), r = m_reader(root + "/ref"), a = m_reader(root + "/archive");
  if (oper > 0) {
    // When the tiers share one file system, a single ALL alert replaces up to three about the same
    // disk. If the operational mark is not passed, the lower code still tests the other two marks.
    if (o.source == r.source && o.source == a.source) {
      if (o.percent > oper) {
        alerts.push_back(Raise(o.percent, oper, host, "ALL", o.source, root));
        return alerts;
      }
    } else if (o.percent > oper) {
      alerts.push_back(Raise(o.percent, oper, host, "OPER", o.source, root));
    }
  }
  if (ref > 0 && r.percent > ref) alerts.push_back(Raise(r.percent, ref, host, "REF", r.source, root));
  if (archive > 0 && a.percent > archive) alerts.push_back(Raise(a.percent, archive, host, "ARCHIVE", a.source, root));
  return alerts;
}

CDiskGuard::Alert CDiskGuard::Raise(int32_t percent, int32_t mark, const std::string& host, const char* tier,
                                    const std::string& source, const std::string& root) const {
  Alert alert;
  const std::string description = "Disk usage is " + std::to_string(percent) + "%" + " over red line " +
                                  std::to_string(mark) + "% " + " Filesystem:" + source + " Type:" + tier +
                                  " DBRoot:" + root;
  alert.logText = "Alert: " + host + " : " + " default " + ":" + m_lastCheck.to_s() + "," + "0," + "0.0.0.0," + "0," +
                  "0.0.0.0," + "0," + "DISK-USAGE-CRITICAL," + "," + "1," + description;
  FLUSHER::AlertFlush& row = alert.row;
  row.set_timestamp(m_lastCheck.tv_sec);
  row.set_source_ip("00.00.00.00");
  row.set_dest_ip("00.00.00.00");
  row.set_source_port("p-0000");
  row.set_dest_port("p-0000");
  row.set_sig_id("DISK-USAGE-CRITICAL");
  row.set_classification("DISK");
  row.set_priority(1);
  row.set_dispatch_message_1(description);
  Syslog(alert.logText);
  return alert;
}

// One datagram to the local syslog socket at LOG_CRIT of the daemon's facility, in the form syslog(3) sends.
void CDiskGuard::Syslog(const std::string& text) const {
  char stamp[32];
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  strftime(stamp, sizeof stamp, "%b %e %T", &tm);
  std::string datagram(1, '<');
  // Facility and severity share one number: 24 | 2 gives "<26>".
  datagram.append(std::to_string(LOG_DAEMON | LOG_CRIT))
      .append(">")
      .append(stamp)
      .append(" veltor_flushd[")
      .append(std::to_string(getpid()))
      .append("]: ");
  datagram.append(text);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (m_syslogSocket.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, m_syslogSocket.c_str(), m_syslogSocket.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    VELTLOG(ERROR) << "[DISKGUARD] syslog line not sent to " << m_syslogSocket << ": " << strerror(errno) << ": "
                   << text;
  if (fd >= 0) close(fd);
}
