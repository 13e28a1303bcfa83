#include "common/HouseKeeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/ConfigUtils.h"
#include "common/LogUtils.h"
#include "common/PrintErrno.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"

CHouseKeepingTask::CHouseKeepingTask(std::string name, std::string description, CHouseKeeper* owner)
    : m_name(std::move(name)), m_description(std::move(description)), m_owner(owner) {}

CHouseKeepingTask::CHouseKeepingTask(const CHouseKeepingTask& other)
    : m_name(other.m_name), m_description(other.m_description), m_skip(false), m_owner(other.m_owner) {}

CHouseKeeper::CHouseKeeper(const std::string& configPath, const std::string& keywords) : m_configPath(configPath) {
  if (keywords.find("surge") != std::string::npos) AddTask(new CTaskLogRotator(this));
}

CHouseKeeper::CHouseKeeper(const CHouseKeeper& other) : m_configPath(other.m_configPath), m_value(other.m_value) {
  for (const auto& task : other.m_tasks) {
    std::unique_ptr<CHouseKeepingTask> clone(task->Clone());
    clone->SetOwner(this);
    m_tasks.push_back(std::move(clone));
  }
}

CHouseKeeper::~CHouseKeeper() = default;

void CHouseKeeper::AddTask(CHouseKeepingTask* task) {
  std::unique_ptr<CHouseKeepingTask> owned(task);
  owned->SetOwner(this);
  owned->Init();
  m_tasks.push_back(std::move(owned));
}

bool CHouseKeeper::RunAll() {
  for (const auto& task : m_tasks)
    if (!task->Skipped()) task->Execute();
  return true;
}

CTaskLogRotator::CTaskLogRotator(CHouseKeeper* owner)
    : CHouseKeepingTask("LogRotator", "Rotates log files as per policy", owner) {
  namespace config = veltor::utils::config;
  m_rotateSize = config::GetInt(owner->ConfigPath(), "/ZYDASurgeConfig/Logging/LogRotateSize", 5000000);
  m_rotateCount = config::GetInt(owner->ConfigPath(), "/ZYDASurgeConfig/Logging/LogRotateCount", 5);
  VELTLOG(DEBUG) << "TaskLogRotator:  LogRotateSize=" << m_rotateSize << " LogRotateCount=" << m_rotateCount;
}

CTaskLogRotator::CTaskLogRotator(CHouseKeeper* owner, int rotateSize, int rotateCount)
    : CHouseKeepingTask("LogRotator", "Rotates log files as per policy", owner),
      m_rotateSize(rotateSize),
      m_rotateCount(rotateCount) {}

namespace {

bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b;
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool CTaskLogRotator::Execute() {
  const std::string current = g_strCurrentLogFile;
  struct stat st;
  if (stat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VELTLOG(ERROR) << "TaskLogRotator:Execute not a regular file, unusual " << current;
    return false;
  }
  if (st.st_size <= m_rotateSize) return true;

  const std::string next = CLogUtils::GetNext(current.c_str(), m_rotateCount);
  // A family of one file has nowhere to roll to: truncating "the next file" would empty the live log.
  if (next == current || SameFile(st, next)) {
    if (!m_warnedNoNextFile)
      VELTLOG(WARN) << "[HOUSEKEEPER] Log File : LogRotateCount " << m_rotateCount
                    << " leaves no other file to roll over to, keeping " << current;
    m_warnedNoNextFile = true;
    return false;
  }
  VELTLOG(INFO) << "Log File : Rolling over. Exceeded size  " << m_rotateSize << " to file : " << next;
  const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    VELTLOG(ERROR) << "Log File : Cannot open or truncate next log file " << next;
    VELTLOG(ERROR) << "Log File : Error = " << CPrintErrno(err).text();
    return false;
  }
  close(fd);
  if (!ReplaceLogfile(next.c_str())) {
    VELTLOG(ERROR) << "Log File : Unable to switch to new log file " << next;
    return false;
  }
  VELTLOG(INFO) << "Log File : Rolled over from previous log file : Success";
  return true;
}
