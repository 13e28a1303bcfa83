#include "cplane/RecordLine.h"

#include <cerrno>
#include <exception>

#include "common/FileUtils.h"
#include "common/PartialOutput.h"
#include "common/PrintErrno.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"

namespace veltor::cplane {

std::string ReadRecordLine(const std::string& path, const std::string& tag) {
  const long size = MiscUtils::FileSize(path);
  if (size < 0 || size > kMaxRecordBytes) return "";
  std::string line;
  try {
    // Through no link the account put at the name: what it names may be no file of the account's.
    line = MiscUtils::File2StringNoFollow(path.c_str(), kMaxRecordBytes);  // one that grew is cut at the bound
  } catch (const std::exception& e) {
    VELTLOG(WARN) << tag << e.what();
    return "";
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return MiscUtils::PrintableText(line);
}

bool WriteRecordLine(const std::string& path, const std::string& line, std::string& why) {
  MiscUtils::PartialOutput out(path);
  const std::string text = line + "\n";
  if (out.Open(0644, why) && MiscUtils::WriteAll(out.Fd(), text.data(), text.size()) && out.Publish(true)) return true;
  if (why.empty()) why = CPrintErrno(errno).text();
  return false;
}

}  // namespace veltor::cplane
