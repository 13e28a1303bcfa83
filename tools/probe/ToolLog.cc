#include "tools/probe/ToolLog.h"

#include <stdlib.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

void OpenToolLog() {
  char name[] = "/tmp/Velt.log.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return;
  close(fd);
  SURGELOG.Open(name);
  SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);
  // Close deletes an empty regular file (the logger's destructor would keep it); a file with lines stays open
  // for what the last destructors log.
  static const bool registered = atexit([] {
    if (MiscUtils::EmptyFile(SURGELOG.GetFilename())) SURGELOG.Close();
  }) == 0;
  (void)registered;
}

}  // namespace veltor::packetpipe
