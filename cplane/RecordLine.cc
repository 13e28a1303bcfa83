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
    line = MiscUtils::File2String(path.c_str());
  } catch (const std::exception& e) {
    VELTLOG(WARN) << tag << e.what();
    return "";
  }
  // A file that grew after its size was read is cut at the bound.
  if (line.size() > static_cast<size_t>(kMaxRecordBytes)) line.resize(kMaxRecordBytes);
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
