// veltor_greptool: the TCP streams of a time window of the probe's packet store searched for a byte
// pattern, or for HTTP bodies and streams with given MD5 digests; one line per find in the output file.
//   veltor_greptool config-file tmfrom_tvsec tmto_tvsec -asc|-bin|-file|-md5list WHAT outfile [-flowcut nbytes]

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "common/FileUtils.h"
#include "common/OptionNumbers.h"
#include "common/PrintErrno.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTimeWindow.h"
#include "engine/EngineGlobals.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/GrepPipeline.h"
#include "tools/probe/ToolChecks.h"
#include "tools/probe/ToolLog.h"

namespace {

constexpr int kMajor = 7, kMinor = 0, kBuild = 3188;
constexpr const char* kBanner = "Veltor Network Analytics - packet store stream search";
constexpr int kUsageStatus = -1;     // 255
constexpr int kNoInputStatus = -2;   // 254: a match or list file that cannot be read
constexpr int kFailedStatus = 1;

int Usage() {
  std::cerr << kBanner << std::endl
            << "Usage : greptool config-file tmfrom_tvsec tmto_tvsec [-asc pattern|-bin pattern|-file match_file|"
               "-md5list file_with_md5s]  outfile [-flowcut nbytes] "
            << std::endl;
  return kUsageStatus;
}

// Pairs of hexadecimal digits (either case) to bytes. Empty on success, else what is wrong with the text.
std::string HexToBytes(const std::string& hex, std::string& out) {
  for (const char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "is not hexadecimal";
  if (hex.size() % 2 != 0) return "is not an even number of hexadecimal digits";
  const auto value = [](char c) {
    const int u = std::toupper(static_cast<unsigned char>(c));
    return std::isdigit(u) ? u - '0' : u - 'A' + 10;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>((value(hex[i]) << 4) | value(hex[i + 1]));
  return "";
}

// The whole of a file, which must be a regular one: a FIFO would hold the open for ever. Empty on success,
// else why it could not be read.
std::string ReadWholeFile(const std::string& path, std::string& out) {
  if (std::string why = MiscUtils::RegularFileError(path); !why.empty()) return why;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return CPrintErrno(errno).text();
  out.clear();
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  std::fclose(f);
  return failed ? CPrintErrno(error).text() : "";
}

// Every word of the list; the search stage takes them in either case (md5sum prints lower case).
std::string ReadDigests(const std::string& path, std::set<std::string>& out) {
  std::string text;
  if (std::string why = ReadWholeFile(path, text); !why.empty()) return why;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    std::string entry = squeeze(word);
    if (!entry.empty()) out.insert(entry);
  }
  return "";
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::string(argv[1]) == "--version") {
    printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
    return 0;
  }
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    Usage();
    return 0;  // asked for: an answer
  }
  if (argc != 7 && argc != 9) return Usage();
  uint64_t flowCut = 0;
  if (argc == 9 && std::string(argv[7]) != "-flowcut") return Usage();
  if (argc == 9) {
    if (const std::string why = veltor::utils::options::ParseWholeNumber(argv[8], flowCut); !why.empty()) {
      std::cerr << "Invalid -flowcut: " << why << std::endl;
      return Usage();
    }
  }
  const std::string mode = argv[4];
  if (mode != "-asc" && mode != "-bin" && mode != "-md5list" && mode != "-file") return Usage();
  g_strConfigFile = argv[1];

  uint32_t from = 0, to = 0;
  if (!veltor::packetpipe::ReadWindowSeconds(argv[2], "Incorrect from timestamp seconds: ", from)) return kUsageStatus;
  if (!veltor::packetpipe::ReadWindowSeconds(argv[3], "Incorrect to timestamp seconds: ", to)) return kUsageStatus;
  const std::string output = argv[6];
  // A FIFO would hold the run until a reader came; a directory or device takes no lines.
  if (std::string why = MiscUtils::OutputFileError(output); !why.empty() || !MiscUtils::ValidDir(MiscUtils::Dirname(output))) {
    std::cerr << "Invalid output file " << output << " : " << veltor::packetpipe::OutputProblem(output, why) << std::endl;
    return kUsageStatus;
  }
  std::string pattern;
  std::set<std::string> digests;
  if (mode == "-asc") {
    pattern = argv[5];
  } else if (mode == "-bin") {
    if (const std::string why = HexToBytes(argv[5], pattern); !why.empty()) {
      std::cerr << "-bin : hex input " << why << " : " << MiscUtils::PrintableText(argv[5]) << std::endl;
      return kUsageStatus;
    }
  } else if (mode == "-file") {
    if (const std::string why = ReadWholeFile(argv[5], pattern); !why.empty()) {
      std::cerr << "unable to open match file " << argv[5] << " : " << why << std::endl;
      return kNoInputStatus;
    }
  } else if (const std::string why = ReadDigests(argv[5], digests); !why.empty()) {
    std::cerr << "unable to open input hash file " << argv[5] << " : " << why << std::endl;
    return kNoInputStatus;
  }
  VELTLOG(INFO) << kBanner;
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "Task     : GREPTOOL  " << mode << " window " << from << " - " << to << " flowcut " << flowCut;

  if (const std::string problem = veltor::packetpipe::ConfigurationProblem(argv[1]); !problem.empty()) {
    std::cerr << "veltor_greptool Exception : " << problem << std::endl;
    return kFailedStatus;
  }
  // Lines reach the file as they are found (a reader may watch a run in progress), so the file is the
  // output itself; one the run made goes again when the run fails, so that no part of a result is left.
  struct stat before {};
  const bool existed = lstat(output.c_str(), &before) == 0;
  try {
    const CVeltTimeWindow window(CVeltTime(from, 0), CVeltTime(to, 0));
    if (!pattern.empty()) {
      veltor::packetpipe::CGrepPipeline run(argv[1], window, pattern, output);
      run.m_flowCut = flowCut;
      run.Run();
    } else {
      veltor::packetpipe::CGrepPipeline run(argv[1], window, digests, output);
      run.m_flowCut = flowCut;
      run.Run();
    }
  } catch (const std::exception& e) {
    std::cerr << "veltor_greptool Exception : " << e.what() << std::endl;
    if (!existed && unlink(output.c_str()) == 0) std::cerr << "Nothing is left of " << output << std::endl;
    return kFailedStatus;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG), which is said, instead of killing the run unseen.
  signal(SIGXFSZ, SIG_IGN);
  // Root on a domain's configuration (a run's first argument) runs as its account from the start.
  if (argc == 7 || argc == 9)
    if (const int status = veltor::packetpipe::ActAsConfigurationAccount("veltor_greptool", argv[1])) return status;
  veltor::packetpipe::OpenToolLog();
  return Run(argc, argv);
}
