// veltor_flowcap: copies a pcap or ring file into a smaller one that keeps the head of every flow: each
// flow's packets until it used its byte budget, then none or every N-th with its wire length scaled by N.

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/OptionNumbers.h"
#include "common/PartialOutput.h"
#include "common/TextUtils.h"
#include "common/VeltTimeWindow.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "tools/probe/CaptureFiles.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/FlowCapTable.h"
#include "tools/probe/ToolChecks.h"

namespace {

using namespace veltor::packetpipe;

constexpr int kUsageStatus = 255;

// Asked for with -h it is an answer (status 0), else the refusal of a bad command line.
int Usage(int status = kUsageStatus) {
  std::cerr << "Usage : veltor_flowcap [--config-file|-c] [--dryrun|-d] [--quiet|-q]  [--in|-i=<file>] "
               "[--out|-o=<file>] [--capbytes|-n=<bytes>]   "
            << std::endl
            << "  -c, -i and -n (not 0) are required, and -o unless -d." << std::endl
            << "  Input and output are ring files (the packet store's format) unless -I pcap or -O pcap says"
               " otherwise: -I pcap -O pcap for pcap files."
            << std::endl;
  return status;
}

// A whole base-10 number of `min` to INT32_MAX; else the refusal is said, naming its option.
bool ParseNumber(const char* text, int32_t& value, char option, int32_t min) {
  const std::string why = veltor::utils::options::ParseWholeNumber(text, value, min);
  if (why.empty()) return true;
  std::cerr << "Invalid -" << option << " : " << why << std::endl;
  return false;
}

bool ValidFormat(const std::string& f) { return f == "veltor" || f == "pcap"; }

// A configuration the engine cannot load is said naming it, before any input or output is touched.
bool ConfigurationLoads(const std::string& config) {
  const std::string problem = ConfigurationProblem(config);
  if (!problem.empty()) std::cerr << "veltor_flowcap Exception : " << problem << std::endl;
  return problem.empty();
}

// The lines of what kept the input from being read whole; with nothing read from it, the run has nothing to
// do (`nothing` says what) and fails.
bool SayInputProblems(const IPacketReader& reader, const std::string& input, uint64_t packets, const char* nothing) {
  for (const std::string& line : reader.EndProblems()) std::cerr << line << std::endl;
  if (packets > 0) return true;
  std::cerr << "Input " << input << " holds no packets: " << nothing << std::endl;
  return false;
}

int ShowTimeWindow(const std::string& input) {
  if (input.empty()) {
    std::cerr << "Specify a veltor packet capture file [-i] with the --show-timewindow option" << std::endl;
    return kUsageStatus;
  }
  // The block table is in clear: any key opens the file.
  CRCFReader reader(CRingKey("no pass phrase needed"));
  if (!reader.Open(input)) {
    std::cerr << "Cant open the veltor format packet capture file : " << input << std::endl;
    std::cerr << "Reason : " << reader.OpenFailure() << std::endl;
    return kUsageStatus;
  }
  // A file whose tables hold no packet has no time window to show.
  if (!SayInputProblems(reader, input, reader.TotalPackets(), "it has no time window")) return kUsageStatus;
  const CRingRFile& ring = *reader.Ring();
  const CVeltTimeWindow span(ring.Blocks()[0].window.from, ring.Blocks()[ring.Meta().writeHead].window.to);
  std::cout << span.from.tv_sec << " to " << span.to.tv_sec << std::endl;
  std::cout << span.from.to_s() << " to " << span.to.to_s() << std::endl;
  std::cout << span.to_s() << std::endl;
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"config-file", required_argument, nullptr, 'c'},
                                    {"informat", required_argument, nullptr, 'I'},
                                    {"infile", required_argument, nullptr, 'i'},
                                    {"outformat", required_argument, nullptr, 'O'},
                                    {"outfile", required_argument, nullptr, 'o'},
                                    {"capbytes", required_argument, nullptr, 'n'},
                                    {"hiwater", required_argument, nullptr, 'w'},
                                    {"dryrun", no_argument, nullptr, 'd'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"samplerate", required_argument, nullptr, 's'},
                                    {"show-timewindow", no_argument, nullptr, 'T'},
                                    {"hide-progress", no_argument, nullptr, 'P'},
                                    {nullptr, 0, nullptr, 0}};
  std::string config, input, output, inFormat = "veltor", outFormat = "veltor";
  int32_t capbytes = 0, hiwater = 1000, sampleRate = 0;
  bool dryRun = false, quiet = false, showWindow = false, hideProgress = false;
  for (int c; (c = getopt_long(argc, argv, "c:x:i:o:n:hdqw:s:I:O:", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'c':
        config = optarg;
        if (!MiscUtils::ValidFile(config)) {
          std::cerr << "Invalid veltor XML configuration  file  " << config << std::endl;
          return kUsageStatus;
        }
        break;
      case 'i':
        input = optarg;
        if (!MiscUtils::ValidFile(input)) {
          std::cerr << "Invalid input file  " << input << std::endl;
          return kUsageStatus;
        }
        break;
      case 'o':
        output = optarg;
        // A FIFO would hold the run until a reader came.
        if (const std::string why = MiscUtils::OutputFileError(output); !why.empty()) {
          std::cerr << "Invalid output file  " << output << " : " << why << std::endl;
          return kUsageStatus;
        }
        if (!MiscUtils::ValidDir(MiscUtils::Dirname(output))) {
          SayOutputRefused(output, "");
          return kUsageStatus;
        }
        break;
      case 'I':
        inFormat = optarg;
        if (!ValidFormat(inFormat)) {
          std::cerr << "Invalid input format (I) expecting veltor|pcap : " << MiscUtils::PrintableText(inFormat) << std::endl;
          return kUsageStatus;
        }
        break;
      case 'O':
        outFormat = optarg;
        if (!ValidFormat(outFormat)) {
          std::cerr << "Invalid output format (O) expecting veltor|pcap : " << MiscUtils::PrintableText(outFormat) << std::endl;
          return kUsageStatus;
        }
        break;
      case 'n':
        if (!ParseNumber(optarg, capbytes, 'n', 1)) return Usage();
        break;
      case 'w':
        if (!ParseNumber(optarg, hiwater, 'w', 0)) return Usage();
        break;
      case 's':
        if (!ParseNumber(optarg, sampleRate, 's', 0)) return Usage();
        break;
      case 'd':
        dryRun = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'T':
        showWindow = true;
        break;
      case 'P':
        hideProgress = true;
        break;
      case 'h':
        return Usage(0);
      default:
        return Usage();
    }
  }
  if (showWindow) return ShowTimeWindow(input);
  // With no flow to drop, a table of 0 could never take the first flow.
  if (hiwater < 1) {
    std::cerr << "Invalid -w " << hiwater << " : the flow table must hold at least 1 flow" << std::endl;
    return Usage();
  }
  if (config.empty() || input.empty() || (output.empty() && !dryRun) || capbytes == 0) return Usage();
  if (!MiscUtils::ValidFile(config)) {
    std::cerr << "Invalid config file : " << config << std::endl;
    return kUsageStatus;
  }
  // Root on a domain's configuration runs as its account from here on: the pass phrase the configuration
  // names, the input and the output are that account's.
  if (const int status = veltor::packetpipe::ActAsConfigurationAccount("veltor_flowcap", config)) return status;
  if (!ConfigurationLoads(config)) return kUsageStatus;
  const bool progress = !quiet && !hideProgress;
  auto show = [&](int p) {
    if (progress) PrintProgressBar(p);
  };

  // The pass-phrase file as the packet store names it.
  std::string passFile = veltor::utils::config::GetString(config, "ZYDASurgeConfig/Ring/PassphraseFile", "");
  if (passFile.empty()) passFile = MiscUtils::Dirname(config) + "/ringpass.txt";
  CRingKey key;
  if (inFormat == "veltor" || outFormat == "veltor") {
    key = LoadRingKeyFromFile(passFile);
    if (key.empty()) {
      std::cerr << "Unable to create an encryption key required for veltor format " << passFile << std::endl;
      return kUsageStatus;
    }
  }
  const auto start = std::chrono::steady_clock::now();

  std::unique_ptr<IPacketReader> reader;
  if (inFormat == "veltor")
    reader = std::make_unique<CRCFReader>(key);
  else
    reader = std::make_unique<CPCAPReader>();
  if (!reader->Open(input)) {
    std::cerr << "Error opening input " << input << " as a "
              << (inFormat == "veltor" ? "ring file (the default; -I pcap for a pcap file)" : "pcap file") << std::endl;
    if (const std::string why = reader->OpenFailure(); !why.empty()) std::cerr << "Reason : " << why << std::endl;
    return kUsageStatus;
  }
  const uint64_t totalPackets = reader->TotalPackets(), totalBytes = reader->TotalBytes();

  show(1);
  auto manager = std::make_unique<CXPlugInManager>(config, -1);
  show(2);
  auto context = std::make_unique<CXPlugInContext>(manager.get(), 0);
  show(3);

  // Opened once everything it depends on has loaded. The output is written to a file of its own and takes
  // the output's name (replacing what was there) only when whole: a failed run leaves an earlier output as it
  // was and no part of a new one.
  MiscUtils::PartialOutput partial(output);
  std::unique_ptr<IPacketWriter> writer;
  if (!dryRun) {
    const long inputSize = MiscUtils::FileSize(input);
    if (outFormat == "veltor")
      writer = std::make_unique<CRCFWriter>(key, CRCFWriter::SizeFor(totalBytes, 2 * static_cast<uint64_t>(inputSize)));
    else
      writer = std::make_unique<CPCAPWriter>();
    if (std::string why; !partial.Open(outFormat == "veltor" ? 0640 : 0600, why)) {
      if (progress) std::cout << std::endl;
      SayOutputRefused(output, why);
      return kUsageStatus;
    }
    if (!writer->OpenOn(partial.Fd(), output)) return kUsageStatus;
  }

  CFlowCapTable table(hiwater, capbytes, sampleRate);
  uint64_t bytesIn = 0, bytesOut = 0, packets = 0;
  int lastPercent = 0;
  char flowKey[256];
  std::string keyText;
  while (CXDatagram* d = reader->Next()) {
    d->Parse(context.get());
    d->GetFlowKey(flowKey, sizeof flowKey);
    keyText.assign(flowKey);
    const uint32_t c = d->m_captureLength;
    const CFlowCapTable::Decision decision = table.Account(keyText, c);
    if (decision.write) {
      if (decision.wireLength) d->SetWireLength(decision.wireLength);
      if (writer) writer->Write(d);
      bytesOut += c;
    }
    bytesIn += c;
    ++packets;
    const int percent = totalPackets ? static_cast<int>(100 * packets / totalPackets)
                                     : static_cast<int>(totalBytes ? bytesIn * 100.0 / totalBytes : 0);
    if (percent > lastPercent) {
      show(percent);
      lastPercent = percent;
    }
    FreeDatagram(d);
    // Nothing more reaches a file whose write failed: the run ends here with the reason.
    if (writer && writer->WriteFailed()) break;
  }
  bool whole = writer ? writer->Close() : true;
  show(100);
  if (progress) std::cout << std::endl;
  // What was cut short is said; the run converts the packets it got.
  if (!SayInputProblems(*reader, input, packets, "nothing to convert")) whole = false;
  reader.reset();
  if (writer && !writer->Problem().empty()) std::cerr << writer->Problem() << std::endl;
  if (!whole) {
    if (!dryRun) std::cerr << "Nothing is written to " << output << std::endl;
    return kUsageStatus;
  }
  if (!dryRun && !partial.Publish(true)) {
    std::cerr << "Cannot give the converted file its name " << output << " : " << strerror(errno) << std::endl;
    return kUsageStatus;
  }
  table.Finish();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  if (!quiet) {
    std::cout << "In Bytes       : " << bytesIn << " (" << MiscUtils::ReadableFileSize(static_cast<long>(bytesIn)) << ")"
              << std::endl;
    std::cout << "Out Bytes      : " << bytesOut << " (" << MiscUtils::ReadableFileSize(static_cast<long>(bytesOut))
              << ")" << std::endl;
    std::cout << "Compression %  : " << (static_cast<double>(bytesIn) - static_cast<double>(bytesOut)) * 100 / bytesIn
              << " % " << std::endl;
    std::cout << "Flows          : " << table.Flows() << std::endl;
    std::cout << "Flows capped   : " << table.Capped() << std::endl;
    std::cout << "Flows capped % : " << static_cast<double>(table.Capped()) * 100 / table.Flows() << " % " << std::endl;
    std::cout << "Method         : " << (sampleRate < 1 ? "truncate" : "sampled") << " if over flow over " << capbytes
              << " bytes" << std::endl;
    std::cout << "Input          : " << input << std::endl;
    std::cout << "Output in      : " << (dryRun ? std::string("no output. dry run") : output) << std::endl;
    std::cout << "Elapsed time   : " << seconds << " seconds" << std::endl << std::endl;
  }
  return 0;
}

int main(int argc, char** argv) {
  // A file-size limit then fails the write (EFBIG), which is said, instead of killing the run unseen.
  signal(SIGXFSZ, SIG_IGN);
  // A configuration or plug-in set that cannot be loaded ends the run with its reason, not an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "veltor_flowcap Exception : " << e.what() << std::endl;
    return 255;
  }
}
