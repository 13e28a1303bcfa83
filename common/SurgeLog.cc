#include "common/SurgeLog.h"

VeltLogger::CVeltLogger SURGELOG;
std::string g_strCurrentLogFile;

bool InitSurgeLogger(const char* path, VeltLogger::PRIORITY_T priority) {
  if (!SURGELOG.Open(path)) return false;
  SURGELOG.SetPriorityLevel(priority);
  g_strCurrentLogFile = path;
  return true;
}

bool ReplaceLogfile(const char* path) {
  const bool opened = SURGELOG.Open(path);
  if (path != nullptr) g_strCurrentLogFile = path;
  return opened;
}

void UninitSurgeLogger() { SURGELOG.Close(); }
