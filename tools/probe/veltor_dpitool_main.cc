// veltor_dpitool: the packets of a time window of the probe's packet store whose metered keys match a
// constraint string, into a pcap file, up to a byte limit.
//   veltor_dpitool config-file tmfrom_tvsec tmto_tvsec constraint_string_file outfile maxbytes [savelogfile]

#include <signal.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "common/FileUtils.h"
#include "common/OptionNumbers.h"
#include "common/PartialOutput.h"
#include "common/VeltLogger.h"
#include "common/VeltTimeWindow.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/reassembly/LuaFlowScripts.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/DpiPipelines.h"
#include "tools/probe/DpiRules.h"
#include "tools/probe/ToolChecks.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kMajor = 7, kMinor = 0, kBuild = 3188;
constexpr const char* kBanner = "Veltor Network Analytics - packet store DPI extraction";

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG), which is said, instead of killing the run unseen.
  signal(SIGXFSZ, SIG_IGN);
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
  uint32_t from = 0, to = 0;
  int64_t maxBytes = 0;
  if (!veltor::packetpipe::ReadWindowSeconds(argv[2], "Incorrect from timestamp seconds: ", from)) return 255;
  if (!veltor::packetpipe::ReadWindowSeconds(argv[3], "Incorrect to timestamp seconds: ", to)) return 255;
  // -1, as 0, is no limit (the output stage's own word for it); other negatives are no size.
  if (const std::string why = veltor::utils::options::ParseWholeNumber(argv[6], maxBytes, int64_t{-1}); !why.empty()) {
    std::cerr << "Incorrect maxbytes: " << why << std::endl;
    return 255;
  }
  const std::string output = argv[5];
  // A FIFO would hold the run until a reader came; a directory or device takes no capture.
  if (std::string why = MiscUtils::OutputFileError(output); !why.empty() || !MiscUtils::ValidDir(MiscUtils::Dirname(output))) {
    std::cerr << "Invalid output file " << output << " : " << veltor::packetpipe::OutputProblem(output, why) << std::endl;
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
  if (const std::string problem = veltor::packetpipe::ConfigurationProblem(config); !problem.empty()) {
    std::cerr << "veltor_dpitool Exception : " << problem << std::endl;
    return 1;
  }
  // The packets go to a file of the run's own, which takes the output's name only once the run has written
  // it whole: a failed run leaves no part of a capture behind.
  MiscUtils::PartialOutput partial(output);
  if (std::string why; !partial.Open(0600, why)) {
    std::cerr << "veltor_dpitool Exception : cannot make the output file " << output << ": "
              << veltor::packetpipe::OutputProblem(output, why) << std::endl;
    return 1;
  }
  try {
    std::unique_ptr<IConstraintsBase> constraints = CCmdKeyConstraintsGroup::Parse(constraint);
    const CVeltTimeWindow window(CVeltTime(from, 0), CVeltTime(to, 0));
    // 0 means no limit in both pipelines.
    const int64_t limit = maxBytes == 0 ? -1 : maxBytes;
    if (fast) {
      VELTLOG(INFO) << "DPITOOL:Using FAST PIPELINE : " << constraint;
      veltor::packetpipe::CDPIFastPipeline pipeline(config);
      pipeline.Run(window, *constraints, partial.WritePath(), limit,
                   veltor::packetpipe::ParseBlockBitmapRules(constraint), output);
    } else {
      VELTLOG(WARN) << "DPITOOL:Using SCAN PIPELINE";
      veltor::packetpipe::UseLuaFlowScripts();  // its TCP reassembly runs the context's flow scripts
      veltor::packetpipe::CDPIScanPipeline pipeline(config, window, *constraints, partial.WritePath(), output);
      pipeline.m_maxBytes = limit;
      pipeline.Run();
    }
  } catch (const std::exception& e) {
    std::cerr << "veltor_dpitool Exception : " << e.what() << std::endl;
    return 1;
  }
  if (!partial.Publish(true)) {
    std::cerr << "veltor_dpitool Exception : cannot give the output its name " << output << ": " << strerror(errno)
              << std::endl;
    return 1;
  }
  return 0;
}
