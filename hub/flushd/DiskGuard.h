#pragma once
// The disk-usage guard: at most once an hour, layer thread 0 of flusher 0 compares the fill level of the file
// systems under the traffic tiers with their red marks (StatsEngine/SlicePolicy/<tier>/UsageRedMark, 0 off)
// and raises a DISK-USAGE-CRITICAL alert for each tier over its mark, as an alert row and a critical syslog
// line. Flushing goes on whatever the disks report.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/VeltTime.h"
#include "idl/flusher.pb.h"

struct DiskReading {
  std::string source;   // the file system's source (device), empty when unknown
  int32_t percent = 0;  // used share of the space a non-root user may fill, rounded up, as df shows it
};

// statvfs of the directory and its mount's source; percent 0 when the directory cannot be read.
DiskReading DiskUsagePercent(const std::string& dir);

class CDiskGuard {
 public:
  using Reader = std::function<DiskReading(const std::string& dir)>;
  struct Alert {
    FLUSHER::AlertFlush row;
    std::string logText;
  };

  // `syslogSocket`: the local syslog datagram socket the critical lines go to.
  explicit CDiskGuard(Reader reader = DiskUsagePercent, std::string syslogSocket = "/dev/log");

  // The alerts of a check at `now`; none when the last check is less than an hour ago. Every alert has been
  // sent to syslog. Throws the configuration reader's error when //App/TrafficDBRoot is missing.
  std::vector<Alert> Check(const std::string& configFile, const CVeltTime& now);

 private:
  Alert Raise(int32_t percent, int32_t mark, const std::string& host, const char* tier, const std::string& source,
              const std::string& root) const;
  void Syslog(const std::string& text) const;

  Reader m_reader;
  std::string m_syslogSocket;
  CVeltTime m_lastCheck;
};
