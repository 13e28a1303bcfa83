// veltor_flowcap: copies a pcap or ring file into a smaller one that keeps the head of every flow: each
// flow's packets until it used its byte budget, then none or every N-th with its wire length scaled by N.

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/TextUtils.h"
#include "common/VeltTimeWindow.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "tools/probe/CaptureFiles.h"
#include "tools/probe/ConfigAccount.h"
#include "tools/probe/FlowCapTable.h"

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

// A whole base-10 number that fits 32 bits; else the text is said, naming its option.
bool ParseNumber(const char* text, int32_t& value, char option) {
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    std::cerr << "Invalid number for -" << option << " (a whole base-10 number) : " << text << std::endl;
    return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

bool ValidFormat(const std::string& f) { return f == "veltor" || f == "pcap"; }

int ShowTimeWindow(const std::string& input) {
  if (input.empty()) {
    std::cerr << "Specify a veltor packet capture file [-i] with the --show-timewindow option" << std::endl;
    return kUsageStatus;
  }
  // The block table is in clear: any key opens the file.
  CRCFReader reader(CRingKey("no pass phrase needed"));
  if (!reader.Open(input)) {
    std::cerr << "Cant open the veltor format packet capture file : " << input << std::endl;
    return kUsageStatus;
  }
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
        break;
      case 'I':
        inFormat = optarg;
        if (!ValidFormat(inFormat)) {
          std::cerr << "Invalid input format (I) expecting veltor|pcap : " << inFormat << std::endl;
          return kUsageStatus;
        }
        break;
      case 'O':
        outFormat = optarg;
        if (!ValidFormat(outFormat)) {
          std::cerr << "Invalid output format (O) expecting veltor|pcap : " << outFormat << std::endl;
          return kUsageStatus;
        }
        break;
      case 'n':
        if (!ParseNumber(optarg, capbytes, 'n')) return Usage();
        break;
      case 'w':
        if (!ParseNumber(optarg, hiwater, 'w')) return Usage();
        break;
      case 's':
        if (!ParseNumber(optarg, sampleRate, 's')) return Usage();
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
    return kUsageStatus;
  }
  const uint64_t totalPackets = reader->TotalPackets(), totalBytes = reader->TotalBytes();
  std::unique_ptr<IPacketWriter> writer;
  if (!dryRun) {
    const long inputSize = MiscUtils::FileSize(input);
    if (outFormat == "veltor")
      writer = std::make_unique<CRCFWriter>(key, CRCFWriter::SizeFor(totalBytes, 2 * static_cast<uint64_t>(inputSize)));
    else
      writer = std::make_unique<CPCAPWriter>();
    if (!writer->Open(output)) return kUsageStatus;
  }

  show(1);
  auto manager = std::make_unique<CXPlugInManager>(config, -1);
  show(2);
  auto context = std::make_unique<CXPlugInContext>(manager.get(), 0);
  show(3);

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
  }
  // What was cut short is said; the run reports the packets it got.
  for (const std::string& line : reader->EndProblems()) std::cerr << line << std::endl;
  reader.reset();
  uint64_t notWritten = 0;
  if (writer) {
    writer->Close();
    notWritten = writer->NotWritten();
    writer.reset();
  }
  show(100);
  table.Finish();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  if (progress) std::cout << std::endl;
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
  if (notWritten) {
    std::cerr << notWritten << " packets could not be written: the output file " << output << " is full" << std::endl;
    return kUsageStatus;
  }
  return 0;
}

int main(int argc, char** argv) {
  // A configuration or plug-in set that cannot be loaded ends the run with its reason, not an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "veltor_flowcap Exception : " << e.what() << std::endl;
    return 255;
  }
}
