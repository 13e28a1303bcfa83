/*
 * Turns a log-file name into the member of its numbered family to use now or next. GetFirst and
 * GetNext both cut the name with SplitMember, which relies on Split, and put it together again
 * with Member; GetFirst also asks the file system which member is newest. The two return pointers
 * into separate thread-local strings, so a GetNext call leaves the result of GetFirst intact.
 */
#include "common/LogUtils.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Pads to three digits, so 7 becomes "007"; a number of 1000 or more just gets wider.
std::string Member(const std::string& base, int number, const std::string& extension) {
  char num[16];
  snprintf(num, sizeof num, "%03d", number);
  return base + "-" + num + "." + extension;
}

}  // namespace

// The parts are looked for in the file name only: a "-" or "." of a directory ("/var/log/veltor-probe/...")
// would otherwise send the family out of its directory.
bool CLogUtils::Split(const char* name, std::string& base, std::string& number, std::string& extension) {
  std::string rest = name != nullptr ? name : "";
  if (rest.empty()) return true;
  const size_t slash = rest.rfind('/');
  const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos && dot >= fileStart) {
    extension = rest.substr(dot + 1);
    rest.resize(dot);
  }
  if (rest.empty()) return true;
  const size_t dash = rest.rfind('-');
  if (dash != std::string::npos && dash >= fileStart) {
    number = rest.substr(dash + 1);
    base = rest.substr(0, dash);
  }
  return true;
}

namespace {

// A name without a number part ("agent.log") numbers its own stem ("agent-001.log"), in its own directory.
void SplitMember(const char* name, std::string& base, std::string& number, std::string& extension) {
  const std::string whole = name != nullptr ? name : "";
  const size_t slash = whole.rfind('/');
  const size_t dot = whole.rfind('.');
  // Preset for Split, which overwrites base only when it finds a dash: "agent.log" keeps "agent",
  // while "gs-002.log" goes from "gs-002" to "gs".
  base = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? whole.substr(0, dot) : whole;
  CLogUtils::Split(name, base, number, extension);
}

}  // namespace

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
  SplitMember(templ, base, number, extension);
  result = Member(base, 1, extension);
  time_t latest = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string candidate = Member(base, i, extension);
    struct stat st;
    // Strictly newer, so with times 100, 300 and 300 member 002 wins. Missing members and anything
    // but regular files are passed over.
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
  SplitMember(name, base, number, extension);
  const long current = strtol(number.c_str(), nullptr, 10);
  result = Member(base, current < count ? static_cast<int>(current) + 1 : 1, extension);
  return result.c_str();
}

VeltLogger::PRIORITY_T CLogUtils::MakeLogLevel(const char* word) {
  // The position is the value returned, so the order must stay that of PRIORITY_T: "warn" gives 5.
  static constexpr const char* kWords[] = {"EMERG", "FATAL", "ALERT", "CRIT", "ERROR",
                                           "WARN",  "NOTICE", "INFO", "DBG"};
  if (word == nullptr) return VeltLogger::NOTSET;
  for (int i = 0; i < 9; ++i)
    if (strcasecmp(word, kWords[i]) == 0) return static_cast<VeltLogger::PRIORITY_T>(i);
  return VeltLogger::NOTSET;
}
