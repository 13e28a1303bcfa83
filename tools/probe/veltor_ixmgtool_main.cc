// veltor_ixmgtool: merges, concatenates or squishes capture files into one pcap file.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "common/PartialOutput.h"
#include "common/Platform.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "tools/probe/ImpexMerger.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kUsage = 255;
constexpr int kOutputExists = 254;
constexpr int kFailed = 253;

// Asked for with -h it is an answer (status 0), else the refusal of a bad command line.
int Usage(int status = kUsage) {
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
  return status;
}

enum class Mode { kMerge, kCat, kSquish, kSquish10 };

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG), which is said, instead of killing the run unseen.
  signal(SIGXFSZ, SIG_IGN);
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
        printf("%s\n", VELTOR_VERSION_TEXT);
        return 0;
      case 'h':
        return Usage(0);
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
  // Anything else at the name (a FIFO would hold the run until a reader came) is refused as well.
  if (const std::string why = MiscUtils::OutputFileError(output); !why.empty()) {
    fprintf(stderr, "Output %s cannot be written: %s\n", output.c_str(), why.c_str());
    return kOutputExists;
  }
  static const char* const kFailures[] = {"Failed to merge files into ", "Failed to concatenate files into ",
                                          "Failed to squish files into ", "Failed to squish x10 files into "};
  const char* failure = kFailures[static_cast<int>(mode)];
  // The run writes a new file in the output's directory and gives it the output's name only when whole, so a
  // failed run leaves no part of a file that a re-run would refuse as existing. An unnamed file (O_TMPFILE)
  // leaves nothing even when the run is killed; a file system without them gets a hidden name, removed on
  // failure. The merge writes through the descriptor, whatever happens to the names meanwhile.
  MiscUtils::PartialOutput partial(output);
  if (std::string why; !partial.Open(0600, why)) {
    VELTLOG(ERROR) << "Unable to open output file " << output << ": " << why;
    fprintf(stderr, "Cannot create a file in the directory of %s: %s\n%s%s\n", output.c_str(), why.c_str(), failure,
            output.c_str());
    return kFailed;
  }
  veltor::probetools::CImpexMerger job(partial.WritePath(), inputs);
  bool ok = false;
  switch (mode) {
    case Mode::kMerge:
      ok = job.Merge();
      break;
    case Mode::kCat:
      ok = job.Cat();
      break;
    case Mode::kSquish:
      ok = job.Squish(0);
      break;
    case Mode::kSquish10:
      ok = job.Squish(10);
      break;
  }
  if (!ok) {
    partial.Discard();
    if (!job.OutputFailure.empty())
      fprintf(stderr, "Cannot write %s: %s; nothing is left of it\n", output.c_str(), job.OutputFailure.c_str());
    fprintf(stderr, "%s%s\n", failure, output.c_str());
    return kFailed;
  }
  if (!partial.Publish(false)) {
    const int error = errno;
    fprintf(stderr, "Cannot give the merged file its name %s: %s\n", output.c_str(), strerror(error));
    return error == EEXIST ? kOutputExists : kFailed;
  }
  return 0;
}
