#pragma once
// Where alert groups write their syslog copies: syslog(3) at the given priority with the format "%s", unless
// a process-wide sink replaces it (tests capture the copies so). Any thread may write; set the sink only
// while no group writes.

#include <functional>
#include <string>

namespace veltor::alerts {

using SyslogSink = std::function<void(int priority, const std::string& text)>;

void WriteSyslog(int priority, const std::string& text);
// An empty sink restores syslog(3).
void SetSyslogSink(SyslogSink sink);

}  // namespace veltor::alerts
