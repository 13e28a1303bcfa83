#pragma once
// The flow export program veltor_queryflowstream: its options, their checks and the run.

#include <cstdint>
#include <set>
#include <string>

#include "common/VeltTimeWindow.h"

namespace veltor::flowexport {

constexpr int kRefused = 255;
constexpr const char* kDefaultConfig = "/usr/local/etc/veltor-hub/domain0/hub0/context0/veltorHubConfig.xml";
constexpr const char* kDefaultSessionGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";
// The worker threads a run may have; the usage text and the refusal say the same bound.
constexpr int kMinThreads = 1;
constexpr int kMaxThreads = 8;

struct ExportOptions {
  std::string config = kDefaultConfig;
  std::string fromDate, toDate;
  std::string ipKey, portKey, net24Key, tags, protocol;
  std::string reportFormat = "fullcsv";
  bool showProgress = false;
  std::string output, rawCsvPath;
  std::string pidFile;
  bool noRawCsv = false;
  std::string subscriberDb;
  bool lookupUserid = false;
  bool subidBB = false;
  bool fullDump = false;
  long maxRecords = -1;
  int threads = 1;
  std::set<std::string> ipList;
  bool ipListGiven = false;
  std::string ipFile;
  bool fullScan = false;
  std::string aaaUser;
  std::string testMappingFile;
  bool macInDeviceId = false;
};

// The whole program; returns the exit status.
int RunQueryFlowStream(int argc, char** argv);

}  // namespace veltor::flowexport
