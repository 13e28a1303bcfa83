// veltor_bucketizer: keeps coarser copies of every left slice's stores for each configured resolution, or of
// one store directory (-d).

#include <getopt.h>

#include <cstdio>
#include <exception>
#include <string>

#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"
#include "common/FileUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "tools/hubtasks/Bucketizer.h"
#include "tools/hubtasks/HubTask.h"

namespace {

using namespace veltor::hubtasks;

int Usage(const char* program) {
  fprintf(stderr, "Usage : %s [-c|--config-file <file>] [-d|--process-dir <dir>] [-h|--help]\n", program);
  return kRefused;
}

// The canonical form of a path, or empty when it has none.
std::string Canonical(const char* path) {
  try {
    return veltor::utils::proc::RealPath(path);
  } catch (const std::exception&) {
    return "";
  }
}

// A configuration file that is there and loads; the refusal names it as it was given.
bool UsableConfig(const std::string& path, const char* given) {
  std::string why = path.empty() || !MiscUtils::ValidFile(path) ? "" : veltor::utils::config::FileError(path);
  if (!path.empty() && MiscUtils::ValidFile(path) && why.empty()) return true;
  fprintf(stderr, "Invalid veltor hub XML configuration  file  %s%s%s\n", MiscUtils::PrintableText(given).c_str(),
          why.empty() ? "" : ": ", why.c_str());
  return false;
}

void Guarded(const Resolution& r, const std::string& dir, void (*rebucketize)(const Resolution&, const std::string&)) {
  try {
    rebucketize(r, dir);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Skip: Error processing dir " << dir << " Err = " << e.what();
    CountFailure();
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"config-file", required_argument, nullptr, 'c'},
                                    {"process-dir", required_argument, nullptr, 'd'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  std::string config, single;
  for (int c; (c = getopt_long(argc, argv, "hc:d:", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'c':
        config = Canonical(optarg);
        if (!UsableConfig(config, optarg)) return kRefused;
        break;
      case 'd':
        single = Canonical(optarg);
        if (single.empty() || !MiscUtils::ValidDir(single)) {
          fprintf(stderr, "Process single directory does not exist :  %s\n", MiscUtils::PrintableText(optarg).c_str());
          return kRefused;
        }
        break;
      case 'h':
        Usage(argv[0]);
        return 0;  // asked for: an answer
      default:
        return Usage(argv[0]);
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (!config.empty()) {
      fprintf(stderr, "Config file already specified with -c option %s invalid\n",
              MiscUtils::PrintableText(config).c_str());
      return kRefused;
    }
    config = argv[i];
    if (!UsableConfig(config, argv[i])) return kRefused;
  }
  if (config.empty()) {
    fprintf(stderr, "Required argument -c <config-file> missing\n");
    return kRefused;
  }
  const TaskFrame frame{"/t_bucketizer.log",
                        "Task     : REBUCKETIZER  ",
                        "//DBTasks/Rebucketizer/Enable",
                        true,
                        "veltor_bucketizer",
                        "Hub task REBUCKETIZER disabled by user or not availabe in this release of Veltor "};
  return RunTask(config, frame, [&] {
    const std::vector<Resolution> resolutions = ReadConfiguration(config);
    if (!single.empty()) {
      for (const Resolution& r : {Resolution{1, 300, 900, 0, 0}, Resolution{2, 900, 900, 0, 0}}) {
        Guarded(r, single, Rebucketize_Traffic);
        Guarded(r, single, Rebucketize_Toppers);
      }
      return;
    }
    for (const Resolution& r : resolutions) {
      VELTLOG(INFO) << "PROCESSING RESOLUTION id=" << r.ID << " trf=" << r.BucketSize << " top=" << r.TopperBucketSize;
      EachSlicePath(config, [r](const CHubTree& tree, const std::string& slice) { ProcessSlice(tree, r, slice); });
    }
  });
}
