// veltor_dpitool: the packets of a time window of the probe's packet store whose metered keys match a
// constraint string, into a pcap file, up to a byte limit.
//   veltor_dpitool config-file tmfrom_tvsec tmto_tvsec constraint_string_file outfile maxbytes [savelogfile]

#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTimeWindow.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/reassembly/LuaFlowScripts.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/DpiPipelines.h"
#include "tools/probe/DpiRules.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kMajor = 7, kMinor = 0, kBuild = 3188;
constexpr const char* kBanner = "Veltor Network Analytics - packet store DPI extraction";

// A number as strtol reads it: trailing characters are ignored; false only when nothing was read.
template <typename T, typename F>
bool ReadNumber(const char* text, F convert, T& out) {
  char* end = nullptr;
  errno = 0;
  out = convert(text, &end, 10);
  return !(out == 0 && end == text);
}

}  // namespace

int main(int argc, char** argv) {
  // Root on a domain's configuration (a run's first argument) runs as its account from the start: the log,
  // the store the configuration names and the output are that account's.
  if (argc == 7 || argc == 8)
    if (const int status = veltor::packetpipe::ActAsConfigurationAccount("veltor_dpitool", argv[1])) return status;
  veltor::packetpipe::OpenToolLog();
  if (argc > 1 && std::string(argv[1]) == "--version") {
    printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
    return 0;
  }
  if (argc != 7 && argc != 8) {
    std::cerr << kBanner << std::endl;
    std::cerr << "Usage : dpitool config-file tmfrom_tvsec tmto_tvsec constraint_string_file outfile maxbytes "
                 "<savelogfile> "
              << std::endl;
    return -1;
  }
  if (argc != 8 || std::string(argv[7]) != "savelogfile") {
    const std::string name = SURGELOG.GetFilename();
    SURGELOG.Close();
    if (!name.empty() && MiscUtils::FileSize(name) == 0) unlink(name.c_str());
    SURGELOG.Open("/dev/null");
  }
  VELTLOG(INFO) << kBanner;
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "Task     : DPITOOL  ";

  const std::string config = argv[1];
  long from = 0, to = 0;
  long long maxBytes = 0;
  if (!ReadNumber(argv[2], strtol, from)) {
    std::cerr << "Incorrect from timestamp seconds " << argv[2] << std::endl;
    return 255;
  }
  if (!ReadNumber(argv[3], strtol, to)) {
    std::cerr << "Incorrect to timestamp seconds " << argv[3] << std::endl;
    return 255;
  }
  if (!ReadNumber(argv[6], strtoll, maxBytes)) {
    std::cerr << "Incorrect maxbytes " << argv[6] << std::endl;
    return 255;
  }
  std::string constraint = argv[4];
  if (MiscUtils::ValidFile(argv[4])) {
    std::string first;
    try {
      RE2::PartialMatch(MiscUtils::File2String(argv[4]), "(\\S+)", &first);
    } catch (const std::exception& e) {
      std::cerr << "veltor_dpitool Exception : " << e.what() << std::endl;
      return 1;
    }
    constraint = first;
  }
  const bool fast = veltor::packetpipe::IsFastConstraint(constraint);
  try {
    std::unique_ptr<IConstraintsBase> constraints = CCmdKeyConstraintsGroup::Parse(constraint);
    const CVeltTimeWindow window(CVeltTime(static_cast<int32_t>(from), 0), CVeltTime(static_cast<int32_t>(to), 0));
    // 0 means no limit in both pipelines.
    const int64_t limit = maxBytes == 0 ? -1 : maxBytes;
    if (fast) {
      VELTLOG(INFO) << "DPITOOL:Using FAST PIPELINE : " << constraint;
      veltor::packetpipe::CDPIFastPipeline pipeline(config);
      pipeline.Run(window, *constraints, argv[5], limit, veltor::packetpipe::ParseBlockBitmapRules(constraint));
    } else {
      VELTLOG(WARN) << "DPITOOL:Using SCAN PIPELINE";
      veltor::packetpipe::UseLuaFlowScripts();  // its TCP reassembly runs the context's flow scripts
      veltor::packetpipe::CDPIScanPipeline pipeline(config, window, *constraints, argv[5]);
      pipeline.m_maxBytes = limit;
      pipeline.Run();
    }
  } catch (const std::exception& e) {
    std::cerr << "veltor_dpitool Exception : " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
