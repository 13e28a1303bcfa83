// veltor_nfdump: the flow-export datagrams of a time window of the probe's packet store replayed through the
// flow-export plug-in into flows.txt of a report directory, and top-N reports over those records.
//   veltor_nfdump -c CONFIG -f FROM -t TO [-r NAME] [-i ADDRESS | --app PORT | --asnumber AS] [-m ROWS] [-S]

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/OptionNumbers.h"
#include "common/Platform.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTimeWindow.h"
#include "engine/EngineGlobals.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/FlowDumpPipeline.h"
#include "tools/probe/FlowDumpReports.h"
#include "tools/probe/ToolChecks.h"

namespace {

constexpr int kMajor = 7, kMinor = 0, kBuild = 3188;
constexpr const char* kBanner = "Veltor Network Analytics - flow export dump and reports";
constexpr const char* kPolicyName = "PI-7CA09636-02D4-45E7-AA00-BE0D49B94E26.xml";
constexpr const char* kDefaultPluginsConf = "/usr/local/etc/veltor-probe/domain0/probe0/context0";

// Asked for with -h it is an answer (status 0), else the refusal of a bad command line (-1, 255).
int PrintUsage(int status = -1) {
  std::cerr << kBanner << std::endl
            << "Usage : veltor_nfdump " << std::endl
            << " [--config-file|-c=<probexmlconfigfile>] " << std::endl
            << " [--from|-f]=from-timeDD-MM-YYYY-HH:MM " << std::endl
            << " [--to|-t]=to-timeDD-MM-YYYY-HH:MM " << std::endl
            << " [--ip|-i]=ip-address " << std::endl
            << " [--report-name|-r]=report-name" << std::endl
            << " [--to-stdout|-S]" << std::endl
            << " [--skip-aggregation]" << std::endl
            << " [--max-aggregation-items|-m]=maxitems" << std::endl
            << " [--help|-h] " << std::endl
            << " [--version|-v] " << std::endl;
  return status;
}

// An option's whole number within [min, max]; else its refusal said after `what`, and false.
template <typename T>
bool ReadOptionNumber(const char* text, const char* what, T min, T max, T& out) {
  const std::string why = veltor::utils::options::ParseWholeNumber(text, out, min, max);
  if (!why.empty()) std::cerr << what << why << std::endl;
  return why.empty();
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

// Where the reports of a context go: the configuration's reports directory, else "reports" in the context's
// own data tree; empty when the configuration names neither.
std::string ReportsRoot(const std::string& configPath) {
  namespace config = veltor::utils::config;
  const std::string configured = config::GetString(configPath, "//App/ReportsDirectory", "");
  if (!configured.empty()) return configured;
  const std::string dataRoot = config::GetString(configPath, "//App/DBRoot", "");
  return dataRoot.empty() ? std::string() : dataRoot + "/reports";
}

// The reports root of the configuration and the window of the dates, both checked before anything is made;
// then the root is made when missing. 0, or the exit status after the reason on standard error.
int PrepareRun(const std::string& configPath, const std::string& fromText, const std::string& toText,
               std::string& reportsRoot, CVeltTimeWindow& window) {
  if (const std::string problem = veltor::packetpipe::ConfigurationProblem(configPath); !problem.empty()) {
    std::cerr << "veltor_nfdump Exception : " << problem << std::endl;
    return 1;
  }
  reportsRoot = ReportsRoot(configPath);
  // Never a shared temporary directory: the reports stay in the context's trees, wherever -r stood.
  if (reportsRoot.empty()) {
    std::cerr << "No reports directory: " << configPath
              << " names neither //App/ReportsDirectory nor //App/DBRoot" << std::endl;
    return -1;
  }
  try {
    window.FromDDMMYYYY(fromText.c_str(), toText.c_str());
  } catch (const std::exception& e) {
    std::cerr << "Invalid date range for query   " << e.what() << std::endl;
    return -1;
  }
  // A date given alone covers its day.
  window.SpanDayOfInstant();
  MiscUtils::EnsureDirExists(reportsRoot);
  return 0;
}

// What the replay's standard output and the reports could not write, for a run that must then fail; empty
// when everything reached its file.
std::string UnwrittenRecords(bool toStdout, const std::string& flowsShown) {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout.flush();
  const int error = errno;
  std::clearerr(stdout);
  std::cout.clear();
  if (!failed) return "";
  return std::string("cannot write the flow records to ") + (toStdout ? "standard output" : flowsShown) + ": " +
         std::strerror(error);
}

// The report directory, held open from its making to the end of the run: every file of the run is written
// through the handle (the path "/proc/self/fd/<n>"), so a link or a rename in the trees above it cannot send
// them elsewhere. A directory that is a link, or that another account owns or may write in (and so could
// plant links in), is refused.
class ReportDirectory {
 public:
  // `name` empty: a new "nfdump.XXXXXX" directory. 0, or the exit status after the reason on standard error.
  int Make(const std::string& root, const std::string& name) {
    if (name.empty()) {
      std::string pattern = root + "/nfdump.XXXXXX";
      if (pattern.size() > 1024) {
        std::cerr << "Temp file path is too long over MAX_PATH: " << pattern << std::endl;
        return -1;
      }
      if (mkdtemp(pattern.data()) == nullptr) return Fail("cannot make a report directory from " + pattern);
      m_path = pattern;
      m_made = true;
    } else {
      m_path = root + "/" + name;
      if (mkdir(m_path.c_str(), 0755) == 0)
        m_made = true;
      else if (errno != EEXIST)
        return Fail("cannot make " + m_path);
    }
    m_fd.reset(open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!m_fd.valid() || fstat(m_fd.get(), &st) != 0) return Fail("cannot open the report directory " + m_path);
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      std::cerr << "veltor_nfdump Exception : the report directory " << m_path
                << " belongs to another account or others may write in it: refused" << std::endl;
      return 1;
    }
    m_handle = "/proc/self/fd/" + std::to_string(m_fd.get());
    return 0;
  }
  // After a failed run: a directory the run made goes with everything in it (the copies, the log, the
  // policy files the plug-ins put there), so that a failed run leaves no report behind. A directory that was
  // there before stays as it is.
  void Discard() {
    if (!m_fd.valid() || !m_made) return;
    if (DIR* d = fdopendir(dup(m_fd.get()))) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (unlinkat(m_fd.get(), name.c_str(), 0) != 0)
          std::cerr << "veltor_nfdump: cannot remove " << m_path << "/" << name << ": " << std::strerror(errno)
                    << std::endl;
      }
      closedir(d);
    }
    m_fd.reset();
    if (rmdir(m_path.c_str()) != 0)
      std::cerr << "veltor_nfdump: the report directory " << m_path << " stays: " << std::strerror(errno) << std::endl;
  }
  // The directory as made or named, for messages.
  const std::string& Path() const { return m_path; }
  // The path that reaches the directory through its handle.
  const std::string& Handle() const { return m_handle; }
  // A message about the run's files, with the handle (meaningless to the user, and gone after the run) put
  // back as the directory's own path.
  std::string Named(std::string text) const {
    if (m_handle.empty()) return text;
    for (size_t at = 0; (at = text.find(m_handle, at)) != std::string::npos;) {
      const size_t end = at + m_handle.size();
      // "/proc/self/fd/3" is no part of "/proc/self/fd/31".
      if (end < text.size() && text[end] != '/') {
        at = end;
        continue;
      }
      text.replace(at, m_handle.size(), m_path);
      at += m_path.size();
    }
    return text;
  }

 private:
  static int Fail(const std::string& what) {
    std::cerr << "veltor_nfdump Exception : " << what << ": " << std::strerror(errno) << std::endl;
    return 1;
  }

  std::string m_path, m_handle;
  veltor::platform::UniqueFd m_fd;
  bool m_made = false;
};

// The run reads the plug-in's policy through the report directory's handle; the configuration copy left in
// the report names the directory itself, whatever ends the run, since the handle means nothing after it.
class ReportCopyNamesItsDirectory {
 public:
  ReportCopyNamesItsDirectory(std::string copy, std::string directory)
      : m_copy(std::move(copy)), m_directory(std::move(directory)) {}
  ~ReportCopyNamesItsDirectory() {
    if (m_copy.empty()) return;
    try {
      veltor::packetpipe::SetSectionElements(m_copy, "App", {{"PluginsConfDirectory", m_directory}});
    } catch (const std::exception& e) {
      std::cerr << "veltor_nfdump Exception : the report's configuration copy still names the run's handle: "
                << e.what() << std::endl;
    }
  }
  // The run failed and its report goes: nothing to name.
  void Forget() { m_copy.clear(); }
  ReportCopyNamesItsDirectory(const ReportCopyNamesItsDirectory&) = delete;
  ReportCopyNamesItsDirectory& operator=(const ReportCopyNamesItsDirectory&) = delete;

 private:
  std::string m_copy, m_directory;
};

enum LongOnly { kSkipAggregation = 1000, kAsNumber };

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG), which is said, instead of killing the run unseen.
  signal(SIGXFSZ, SIG_IGN);
  namespace config = veltor::utils::config;
  std::string configPath, reportName, fromText, toText, hostFilter, appFilter, asFilter;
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
        break;
      case 'r':
        reportName = optarg;
        // The name is a directory below the reports root, never a way out of it.
        if (reportName.empty() || reportName.find('/') != std::string::npos ||
            reportName.find("..") != std::string::npos) {
          std::cerr << "Invalid report name (it may not be empty nor hold \"/\" or \"..\"):  " << reportName
                    << std::endl;
          return -1;
        }
        break;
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
          std::cerr << "Invalid IP Address:  " << MiscUtils::PrintableText(optarg) << std::endl;
          return -1;
        }
        hostFilter = optarg;
        break;
      }
      case 'p': {
        // The plug-in filters by decimal port numbers.
        int port = 0;
        if (!ReadOptionNumber(optarg, "Invalid Port Number:  ", 0, 65535, port)) return -1;
        appFilter = std::to_string(port);
        break;
      }
      case kAsNumber: {
        uint32_t as = 0;
        if (!ReadOptionNumber(optarg, "Invalid AS Number:  ", uint32_t{0}, UINT32_MAX, as)) return -1;
        asFilter = std::to_string(as);
        break;
      }
      case kSkipAggregation:
        skipAggregation = true;
        break;
      case 'm':
        // A count of rows: a negative one would read as every row.
        if (!ReadOptionNumber(optarg, "Invalid max-aggregation-items:  ", 0, INT_MAX, itemLimit)) return -1;
        break;
      case 'S':
        toStdout = true;
        break;
      case 'v':
        std::printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
        return 0;
      case 'h':
        return PrintUsage(0);
      default:
        return PrintUsage();
    }
  }
  (void)skipAggregation;  // accepted; the reports are written in every run

  if (configPath.empty()) return PrintUsage();
  // Root on a domain's configuration runs as its account from here on: the reports, and every file the
  // configuration names, are that account's.
  if (const int status = veltor::packetpipe::ActAsConfigurationAccount("veltor_nfdump", configPath)) return status;
  std::string reportsRoot;
  CVeltTimeWindow window;
  if (const int status = PrepareRun(configPath, fromText, toText, reportsRoot, window); status != 0) return status;

  ReportDirectory report;
  if (const int status = report.Make(reportsRoot, reportName); status != 0) return status;
  const std::string& reportDir = report.Handle();
  SURGELOG.Open((reportDir + "/nfd.log").c_str());
  SURGELOG.SetPriorityLevel(VeltLogger::INFO);
  VELTLOG(INFO) << kBanner;
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "Task     : NFDUMP  ";
  VELTLOG(INFO) << "Using report directory root " << report.Path();

  const std::string workingConfig = reportDir + "/veltorProbeConfig.xml";
  const std::string workingPolicy = reportDir + "/" + kPolicyName;
  std::unique_ptr<ReportCopyNamesItsDirectory> namedCopy;
  // A failed run says why and leaves no report of its own behind.
  auto failed = [&](const std::string& why) {
    std::cerr << "veltor_nfdump Exception : " << report.Named(why) << std::endl;
    if (namedCopy) namedCopy->Forget();
    SURGELOG.Close();
    report.Discard();
    return 1;
  };
  // A copy that cannot be made is said as such, naming its source, rather than as the edit of a missing copy.
  auto copy = [&](const std::string& source, const std::string& target, const char* what) {
    std::string why = MiscUtils::RegularFileError(source);  // a FIFO would hold the copy for ever
    if (why.empty() && !MiscUtils::CopyFile(source, target)) why = std::strerror(errno);
    if (!why.empty())
      throw std::runtime_error(std::string("cannot copy ") + what + " " + source + " into the report directory " +
                               report.Path() + ": " + why);
  };
  try {
    copy(configPath, workingConfig, "the configuration");
    const std::string policyDir = config::GetString(configPath, "//App/PluginsConfDirectory", kDefaultPluginsConf);
    copy(policyDir + "/" + kPolicyName, workingPolicy, "the flow-export plug-in's policy");
    veltor::packetpipe::SetSectionElements(workingConfig, "App", {{"PluginsConfDirectory", reportDir}});
    namedCopy = std::make_unique<ReportCopyNamesItsDirectory>(workingConfig, report.Path());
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
    return failed(e.what());
  }

  const std::string flows = reportDir + "/flows.txt", flowsShown = report.Path() + "/flows.txt";
  std::string why;
  const int flowsFd = MiscUtils::OpenOutputFile(flows, true, 0644, why);
  if (flowsFd < 0) return failed("cannot open " + flowsShown + ": " + why);
  VELTLOG(INFO) << "NFDUMP:Using MINIMAL RING Pipeline";
  std::string unwritten;
  try {
    std::unique_ptr<StdoutToFile> redirect;
    if (!toStdout) redirect = std::make_unique<StdoutToFile>(flowsFd);
    veltor::packetpipe::CFlowDumpPipeline pipeline(workingConfig, window);
    pipeline.Run();
    unwritten = UnwrittenRecords(toStdout, flowsShown);
  } catch (const std::exception& e) {
    close(flowsFd);
    return failed(e.what());
  }
  if (close(flowsFd) != 0 && unwritten.empty()) unwritten = "cannot write " + flowsShown + ": " + std::strerror(errno);
  if (!unwritten.empty()) return failed(unwritten);
  if (!veltor::packetpipe::WriteFlowReports(reportDir, itemLimit, report.Path()))
    return failed("the reports in " + report.Path() + " are incomplete");
  return 0;
}
