/*
 * Moves the process logger to the next file of its family once the current one has outgrown the
 * size limit. The current path changes last, so after a failure the next check starts again from
 * the same file.
 */
#include "hub/vrpd/LogRotator.h"

#include <cerrno>
#include <cstdio>

#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PrintErrno.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"

CLogRotator::CLogRotator(std::string currentPath, int32_t sizeLimit, int32_t fileCount)
    : m_sizeLimit(sizeLimit), m_fileCount(fileCount), m_currentPath(std::move(currentPath)) {}

bool CLogRotator::CheckRollOver() {
  const long size = MiscUtils::FileSize(m_currentPath);
  // With a limit of 1000, a file of 1000 bytes stays and one of 1001 rolls over.
  if (m_sizeLimit >= size) return true;

  const std::string next = CLogUtils::GetNext(m_currentPath.c_str(), m_fileCount);
  VELTLOG(INFO) << "[LOGROLL] Log File : Rolling over. Exceeded size  " << m_sizeLimit << " to file : " << next;
  // Mode "w" empties a re-used member and shows that it can be opened for writing while the logger
  // still has its old file.
  FILE* created = fopen(next.c_str(), "w");
  if (created == nullptr) {
    const CPrintErrno err(errno);
    VELTLOG(ERROR) << "[LOGROLL] Log File : Cannot open or truncate next log file " << next;
    VELTLOG(ERROR) << "[LOGROLL] Log File : Error = " << err.text();
    return false;
  }
  fclose(created);
  if (!ReplaceLogfile(next.c_str())) {
    VELTLOG(ERROR) << "[LOGROLL] Log File : Unable to switch to new log file " << next;
    return false;
  }
  m_currentPath = next;
  VELTLOG(INFO) << "[LOGROLL] Log File : Rolled over from previous log file : Success";
  return true;
}
