#include "common/LogUtils.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string Member(const std::string& base, int number, const std::string& extension) {
  char num[16];
  snprintf(num, sizeof num, "%03d", number);
  return base + "-" + num + "." + extension;
}

}  // namespace

bool CLogUtils::Split(const char* name, std::string& base, std::string& number, std::string& extension) {
  std::string rest = name != nullptr ? name : "";
  if (rest.empty()) return true;
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos) {
    extension = rest.substr(dot + 1);
    rest.resize(dot);
  }
  if (rest.empty()) return true;
  const size_t dash = rest.rfind('-');
  if (dash != std::string::npos) {
    number = rest.substr(dash + 1);
    base = rest.substr(0, dash);
  }
  return true;
}

bool CLogUtils::ValidateTemplate(const char* templ) {
  if (templ == nullptr || *templ == '\0') return false;
  const std::string name = templ;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  const std::string stem = name.substr(0, dot);
  if (stem.empty()) return true;
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos) return true;
  return stem.compare(dash + 1, std::string::npos, "???") == 0;
}

const char* CLogUtils::GetFirst(const char* templ, int count) {
  thread_local std::string result;
  std::string base, number, extension;
  Split(templ, base, number, extension);
  result = Member(base, 1, extension);
  time_t latest = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string candidate = Member(base, i, extension);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime > latest) {
      latest = st.st_mtime;
      result = candidate;
    }
  }
  return result.c_str();
}

const char* CLogUtils::GetNext(const char* name, int count) {
  thread_local std::string result;
  std::string base, number, extension;
  Split(name, base, number, extension);
  const long current = strtol(number.c_str(), nullptr, 10);
  result = Member(base, current < count ? static_cast<int>(current) + 1 : 1, extension);
  return result.c_str();
}

VeltLogger::PRIORITY_T CLogUtils::MakeLogLevel(const char* word) {
  static constexpr const char* kWords[] = {"EMERG", "FATAL", "ALERT", "CRIT", "ERROR",
                                           "WARN",  "NOTICE", "INFO", "DBG"};
  if (word == nullptr) return VeltLogger::NOTSET;
  for (int i = 0; i < 9; ++i)
    if (strcasecmp(word, kWords[i]) == 0) return static_cast<VeltLogger::PRIORITY_T>(i);
  return VeltLogger::NOTSET;
}
