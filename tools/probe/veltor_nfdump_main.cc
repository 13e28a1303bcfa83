// veltor_nfdump: the flow-export datagrams of a time window of the probe's packet store replayed through the
// flow-export plug-in into flows.txt of a report directory, and top-N reports over those records.
//   veltor_nfdump -c CONFIG -f FROM -t TO [-r NAME] [-i ADDRESS | --app PORT | --asnumber AS] [-m ROWS] [-S]

#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/VeltTimeWindow.h"
#include "engine/EngineGlobals.h"
#include "tools/probe/FlowDumpPipeline.h"
#include "tools/probe/FlowDumpReports.h"

namespace {

constexpr int kMajor = 7, kMinor = 0, kBuild = 3188;
constexpr const char* kBanner = "Veltor Network Analytics - flow export dump and reports";
constexpr const char* kPolicyName = "PI-7CA09636-02D4-45E7-AA00-BE0D49B94E26.xml";
constexpr const char* kDefaultPluginsConf = "/usr/local/etc/veltor-probe/domain0/probe0/context0";

int PrintUsage() {
  std::cerr << kBanner << std::endl
            << "Usage : veltor_nfdump " << std::endl
            << " [--config-file|-c=<probexmlconfigfile>] " << std::endl
            << " [--from|-f]=from-timeDDMMYY-HH:MM " << std::endl
            << " [--to|-t]=to-timeDDMMYY-HH:MM " << std::endl
            << " [--ip|-i]=ip-address " << std::endl
            << " [--report-name|-r]=report-name" << std::endl
            << " [--to-stdout|-S]" << std::endl
            << " [--skip-aggregation]" << std::endl
            << " [--max-aggregation-items|-m]=maxitems" << std::endl
            << " [--help|-h] " << std::endl
            << " [--version|-v] " << std::endl;
  return -1;
}

// A whole base-10 number within [low, high].
bool ReadWhole(const char* text, long low, long high, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && out >= low && out <= high;
}

// Standard output into a file for the replay: the plug-in prints its records with C stdio.
class StdoutToFile {
 public:
  explicit StdoutToFile(int fd) {
    std::fflush(stdout);
    std::cout.flush();
    m_saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    std::cout.flush();
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int m_saved = -1;
};

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

enum LongOnly { kSkipAggregation = 1000, kAsNumber };

}  // namespace

int main(int argc, char** argv) {
  namespace config = veltor::utils::config;
  std::string configPath, reportsRoot = "/tmp", reportDir, fromText, toText, hostFilter, appFilter, asFilter;
  int itemLimit = 100;
  bool toStdout = false, skipAggregation = false;

  static const option kOptions[] = {
      {"config-file", required_argument, nullptr, 'c'},
      {"report-name", required_argument, nullptr, 'r'},
      {"from", required_argument, nullptr, 'f'},
      {"to", required_argument, nullptr, 't'},
      {"ip", required_argument, nullptr, 'i'},
      {"to-stdout", no_argument, nullptr, 'S'},
      {"version", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"skip-aggregation", no_argument, nullptr, kSkipAggregation},
      {"max-aggregation-items", required_argument, nullptr, 'm'},
      {"app", required_argument, nullptr, 'p'},
      {"asnumber", required_argument, nullptr, kAsNumber},
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = getopt_long(argc, argv, "c:f:t:i:o:r:p:m:vhS", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'c':
        configPath = optarg;
        g_strConfigFile = configPath;
        if (!MiscUtils::ValidFile(configPath)) {
          std::cerr << "Invalid veltor hub XML configuration  file  " << configPath << std::endl;
          return -1;
        }
        reportsRoot = config::GetString(configPath, "//App/ReportsDirectory", "/tmp");
        break;
      case 'r': {
        const std::string name = optarg;
        // The name is a directory below the reports root, never a way out of it.
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
          std::cerr << "Invalid report name (it may not be empty nor hold \"/\" or \"..\"):  " << name << std::endl;
          return -1;
        }
        reportDir = reportsRoot + "/" + name;
        break;
      }
      case 'f':
        fromText = optarg;
        break;
      case 't':
        toText = optarg;
        break;
      case 'i': {
        std::string key;
        try {
          key = IPToKey(optarg);
        } catch (const std::exception&) {
        }
        if (key.empty()) {
          std::cerr << "Invalid IP Address:  " << optarg << std::endl;
          return -1;
        }
        hostFilter = optarg;
        break;
      }
      case 'p': {
        // The plug-in filters by decimal port numbers.
        long port = 0;
        if (!ReadWhole(optarg, 0, 65535, port)) {
          std::cerr << "Invalid Port Number (0-63335):  " << optarg << std::endl;
          return -1;
        }
        appFilter = std::to_string(port);
        break;
      }
      case kAsNumber:
        asFilter = optarg;
        break;
      case kSkipAggregation:
        skipAggregation = true;
        break;
      case 'm': {
        long limit = 0;
        if (!ReadWhole(optarg, INT_MIN, INT_MAX, limit)) {
          std::cerr << "Invalid max-aggregation-items:  " << optarg << std::endl;
          return -1;
        }
        itemLimit = static_cast<int>(limit);
        break;
      }
      case 'S':
        toStdout = true;
        break;
      case 'v':
        std::printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
        return 0;
      default:
        return PrintUsage();
    }
  }
  (void)skipAggregation;  // accepted; the reports are written in every run

  MiscUtils::EnsureDirExists(reportsRoot);
  CVeltTimeWindow window;
  try {
    window.FromDDMMYYYY(fromText.c_str(), toText.c_str());
  } catch (const std::exception& e) {
    std::cerr << "Invalid date range for query   " << e.what() << std::endl;
    return -1;
  }
  // A date given alone covers its day.
  if (window.from == window.to) window.to = CVeltTime(window.from.tv_sec + 86399, window.from.tv_usec);

  if (reportDir.empty()) {
    std::string pattern = reportsRoot + "/nfdump.XXXXXX";
    if (pattern.size() > 1024) {
      std::cerr << "Temp file path is too long over MAX_PATH: " << pattern << std::endl;
      return -1;
    }
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      std::cerr << "veltor_nfdump Exception : cannot make a report directory from " << pattern << ": "
                << std::strerror(errno) << std::endl;
      return 1;
    }
    reportDir = buffer.data();
  }
  MiscUtils::EnsureDirExists(reportDir);
  SURGELOG.Open((reportDir + "/nfd.log").c_str());
  SURGELOG.SetPriorityLevel(VeltLogger::INFO);
  VELTLOG(INFO) << kBanner;
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "Task     : NFDUMP  ";
  VELTLOG(INFO) << "Using report directory root " << reportDir;

  const std::string workingConfig = reportDir + "/veltorProbeConfig.xml";
  const std::string workingPolicy = reportDir + "/" + kPolicyName;
  try {
    MiscUtils::CopyFile(configPath, workingConfig);
    const std::string policyDir = config::GetString(configPath, "//App/PluginsConfDirectory", kDefaultPluginsConf);
    MiscUtils::CopyFile(policyDir + "/" + kPolicyName, workingPolicy);
    veltor::packetpipe::SetSectionElements(workingConfig, "App", {{"PluginsConfDirectory", reportDir}});
    veltor::packetpipe::SetSectionElements(workingConfig, "Tuning", {{"InflightTokens", "1"}});
    // The store finds its pass phrase beside the configuration unless told where: the copy lies elsewhere.
    if (config::GetString(configPath, "//Ring/PassphraseFile", "").empty())
      veltor::packetpipe::SetSectionElements(workingConfig, "Ring",
                                             {{"PassphraseFile", MiscUtils::Dirname(Canonical(configPath)) + "/ringpass.txt"}});
    std::vector<std::pair<std::string, std::string>> policy;
    if (!hostFilter.empty()) policy.emplace_back("FilterHostsInclude", hostFilter);
    if (!asFilter.empty()) policy.emplace_back("FilterFlowASNInclude", asFilter);
    if (!appFilter.empty()) policy.emplace_back("FilterAppsInclude", appFilter);
    policy.emplace_back("AutoLoadPreviousTemplates", "true");
    policy.emplace_back("TemplateDumpIntervalSeconds", "0");
    policy.emplace_back("PrintRecords", "true");
    veltor::packetpipe::SetSectionElements(workingPolicy, "Policy", policy);
  } catch (const std::exception& e) {
    std::cerr << "veltor_nfdump Exception : " << e.what() << std::endl;
    return 1;
  }

  const std::string flows = reportDir + "/flows.txt";
  const int flowsFd = open(flows.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (flowsFd < 0) {
    std::cerr << "veltor_nfdump Exception : cannot open " << flows << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  VELTLOG(INFO) << "NFDUMP:Using MINIMAL RING Pipeline";
  try {
    std::unique_ptr<StdoutToFile> redirect;
    if (!toStdout) redirect = std::make_unique<StdoutToFile>(flowsFd);
    veltor::packetpipe::CFlowDumpPipeline pipeline(workingConfig, window);
    pipeline.Run();
  } catch (const std::exception& e) {
    close(flowsFd);
    std::cerr << "veltor_nfdump Exception : " << e.what() << std::endl;
    return 1;
  }
  close(flowsFd);
  veltor::packetpipe::WriteFlowReports(reportDir, itemLimit);
  return 0;
}
