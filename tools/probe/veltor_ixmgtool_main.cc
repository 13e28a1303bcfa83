// veltor_ixmgtool: merges, concatenates or squishes capture files into one pcap file.

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "tools/probe/ImpexMerger.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kUsage = 255;
constexpr int kOutputExists = 254;
constexpr int kFailed = 253;

int Usage() {
  fputs("Usage: veltor_ixmgtool [OPTIONS] -o OUTFILE PCAP [PCAP ...]\n"
        "\n"
        "Options:\n"
        "  -o, --output=FILE       Output pcap file (required)\n"
        "  -r, --root-dir=DIR      Change working directory before reading inputs\n"
        "  -c, --cat               Concatenate files in order; extend timestamps\n"
        "                          across files so each follows the previous\n"
        "      --squish            Time-merge inputs and remap 192.168/16 to 10.x\n"
        "      --squish10          Like --squish with ten 10.x clones per packet\n"
        "  -h, --help              Show this message\n"
        "  -V, --version           Print version and exit\n"
        "\n"
        "Default mode (no --cat/--squish) time-merges all inputs by timestamp.\n",
        stderr);
  return kUsage;
}

enum class Mode { kMerge, kCat, kSquish, kSquish10 };

}  // namespace

int main(int argc, char** argv) {
  // A fresh log file per run: the run's lines stay there for whoever looks into a failed request.
  veltor::packetpipe::OpenToolLog();

  if (argc < 2) return Usage();
  enum { kOptSquish = 1000, kOptSquish10 };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
      {"output", required_argument, nullptr, 'o'}, {"root-dir", required_argument, nullptr, 'r'},
      {"cat", no_argument, nullptr, 'c'},        {"squish", no_argument, nullptr, kOptSquish},
      {"squish10", no_argument, nullptr, kOptSquish10}, {nullptr, 0, nullptr, 0},
  };
  std::string output, rootDir;
  bool haveOutput = false, haveRoot = false;
  int modeOptions = 0;
  Mode mode = Mode::kMerge;
  for (int c; (c = getopt_long(argc, argv, "ho:r:cV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'V':
        printf("8.0.3434\n");
        return 0;
      case 'o':
        output = optarg;
        haveOutput = true;
        break;
      case 'r':
        rootDir = optarg;
        haveRoot = true;
        break;
      case 'c':
        ++modeOptions;
        mode = Mode::kCat;
        break;
      case kOptSquish:
        ++modeOptions;
        mode = Mode::kSquish;
        break;
      case kOptSquish10:
        ++modeOptions;
        mode = Mode::kSquish10;
        break;
      default:
        return Usage();
    }
  }
  if (modeOptions > 1) {
    fputs("Error: choose only one of --cat, --squish, or --squish10\n", stderr);
    return Usage();
  }
  if (!haveOutput) return Usage();
  if (optind >= argc) {
    fputs("Error: at least one input pcap file is required\n", stderr);
    return Usage();
  }
  if (haveRoot && chdir(rootDir.c_str()) != 0) {
    fprintf(stderr, "Error changing directory to %s e: %s\n", rootDir.c_str(), strerror(errno));
    return kUsage;
  }
  std::vector<std::string> inputs;
  for (int i = optind; i < argc; ++i) {
    if (MiscUtils::ValidFile(argv[i]))
      inputs.emplace_back(argv[i]);
    else
      fprintf(stderr, "Ignoring invalid or unreadable file %s\n", argv[i]);
  }
  if (inputs.empty()) {
    fputs("Error: no valid input pcap files\n", stderr);
    return kUsage;
  }
  if (mode == Mode::kCat && inputs.size() < 2) {
    fputs("Error: --cat requires two or more input pcap files\n", stderr);
    return kUsage;
  }
  if (MiscUtils::ValidFile(output)) {
    fprintf(stderr, "Output file already exists, wont overwrite %s\n", output.c_str());
    return kOutputExists;
  }
  veltor::probetools::CImpexMerger job(output, inputs);
  bool ok = false;
  const char* failure = "";
  switch (mode) {
    case Mode::kMerge:
      ok = job.Merge();
      failure = "Failed to merge files into ";
      break;
    case Mode::kCat:
      ok = job.Cat();
      failure = "Failed to concatenate files into ";
      break;
    case Mode::kSquish:
      ok = job.Squish(0);
      failure = "Failed to squish files into ";
      break;
    case Mode::kSquish10:
      ok = job.Squish(10);
      failure = "Failed to squish x10 files into ";
      break;
  }
  if (!ok) {
    fprintf(stderr, "%s%s\n", failure, output.c_str());
    return kFailed;
  }
  return 0;
}
