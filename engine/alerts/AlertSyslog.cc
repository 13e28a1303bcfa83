/*
 * Hands each text to the sink held in one function-local static, or to syslog(3) while that sink
 * is empty.
 */
#include "engine/alerts/AlertSyslog.h"

#include <syslog.h>

namespace veltor::alerts {

namespace {
SyslogSink& Sink() {
  static SyslogSink sink;
  return sink;
}
}  // namespace

void WriteSyslog(int priority, const std::string& text) {
  if (Sink()) Sink()(priority, text);
  else syslog(priority, "%s", text.c_str());
}

void SetSyslogSink(SyslogSink sink) { Sink() = std::move(sink); }

}  // namespace veltor::alerts
