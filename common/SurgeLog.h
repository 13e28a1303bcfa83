#pragma once
// The process's log entry points around SURGELOG: start-up opens the log, rotation switches files,
// shutdown closes it.

#include <string>

#include "common/VeltLogger.h"

// Path of the log file in use; empty until InitSurgeLogger succeeds. Read by the log rotation task.
extern std::string g_strCurrentLogFile;

// Opens `path`; on success sets the level and records the path. On failure the level (8) and the recorded
// path stay unchanged.
bool InitSurgeLogger(const char* path, VeltLogger::PRIORITY_T priority);
// Switches to `path` (the current file is closed first) and records it; false when the new file is not open,
// so that a rotation that lost its log is reported.
bool ReplaceLogfile(const char* path);
// Closes the log; an empty log file is deleted.
void UninitSurgeLogger();
