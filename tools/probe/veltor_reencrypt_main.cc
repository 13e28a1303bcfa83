// veltor_reencrypt: copies a packet-store ring file into a new one keyed from another pass phrase, packet by
// packet, so the copy has fresh chunks, blocks, salt and nonce.

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <cstring>
#include <iostream>
#include <string>

#include "common/FileUtils.h"
#include "common/PartialOutput.h"
#include "common/TextUtils.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/CaptureFiles.h"

namespace {

using namespace veltor::packetpipe;

constexpr int kUsageStatus = 255;

int Usage() {
  std::cout << "Usage : veltor_reencrypt [--in|-i=<file>] [--decrypt-key|-x=old-passphrase-file]  [--out|-o=<file>] "
               "[[--encrypt-key|-e=new-passphrase-file] [-f] "
            << std::endl;
  return kUsageStatus;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int Run(int argc, char** argv) {
  static const option kOptions[] = {{"infile", required_argument, nullptr, 'i'},
                                    {"decrypt-key", required_argument, nullptr, 'x'},
                                    {"outfile", required_argument, nullptr, 'o'},
                                    {"encrypt-key", required_argument, nullptr, 'e'},
                                    {"force", no_argument, nullptr, 'f'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"hide-progress", no_argument, nullptr, 'P'},
                                    {nullptr, 0, nullptr, 0}};
  std::string input, output, oldKeyFile, newKeyFile;
  bool force = false, quiet = false, hideProgress = false;
  for (int c; (c = getopt_long(argc, argv, "x:e:i:o:hfq", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'i':
        input = optarg;
        if (!MiscUtils::ValidFile(input)) {
          std::cout << "Invalid input file  " << input << std::endl;
          return kUsageStatus;
        }
        break;
      case 'x':
        oldKeyFile = optarg;
        if (!MiscUtils::ValidFile(oldKeyFile)) {
          std::cout << "Invalid decrypt key file (the old key)   " << oldKeyFile << std::endl;
          return kUsageStatus;
        }
        break;
      case 'e':
        newKeyFile = optarg;
        if (!MiscUtils::ValidFile(newKeyFile)) {
          std::cout << "Invalid encrypt key file (the new key)   " << newKeyFile << std::endl;
          return kUsageStatus;
        }
        break;
      case 'o':
        output = optarg;
        break;
      case 'f':
        force = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'P':
        hideProgress = true;
        break;
      case 'h':
        Usage();
        return 0;  // asked for: an answer
      default:
        return Usage();
    }
  }
  if (!output.empty() && MiscUtils::ValidFile(output) && !force) {
    std::cout << "Output file exists, use the --force|-f option to overwrite: " << output << std::endl;
    return kUsageStatus;
  }
  if (input.empty() || output.empty() || oldKeyFile.empty() || newKeyFile.empty()) return Usage();
  // A FIFO would hold the run until a reader came; a directory or device is no ring file.
  if (const std::string why = MiscUtils::OutputFileError(output); !why.empty()) {
    std::cerr << "Invalid output file  " << output << " : " << why << std::endl;
    return kUsageStatus;
  }
  if (SameFile(input, output)) {
    std::cerr << "The output file is the input file: " << output << std::endl;
    return kUsageStatus;
  }
  const bool progress = !quiet && !hideProgress;
  const auto start = std::chrono::steady_clock::now();

  const CRingKey oldKey = LoadRingKeyFromFile(oldKeyFile);
  if (oldKey.empty()) return kUsageStatus;
  auto reader = std::make_unique<CRCFReader>(oldKey);
  if (!reader->Open(input)) {
    std::cerr << "Error opening input file. Please check the format or the key material " << input << std::endl;
    std::cerr << "Reason : " << reader->OpenFailure() << std::endl;
    return kUsageStatus;
  }
  const uint64_t totalPackets = reader->TotalPackets(), totalBytes = reader->TotalBytes();

  const CRingKey newKey = LoadRingKeyFromFile(newKeyFile);
  if (newKey.empty()) return kUsageStatus;
  // The copy is written to a file of its own and takes the output's name (with -f in place of the file
  // there) only when whole: a wrong pass phrase or a full disk leaves no part of a copy, and an existing
  // output as it was.
  MiscUtils::PartialOutput partial(output);
  if (std::string why; !partial.Open(0640, why)) {
    SayOutputRefused(output, why);
    return kUsageStatus;
  }
  const long inputSize = MiscUtils::FileSize(input);
  auto writer = std::make_unique<CRCFWriter>(
      newKey, CRCFWriter::SizeFor(totalBytes, inputSize > 0 ? static_cast<uint64_t>(inputSize) : 0));
  if (!writer->OpenOn(partial.Fd(), output)) {
    std::cerr << "Error opening output file " << output << std::endl;
    return kUsageStatus;
  }
  if (progress) PrintProgressBar(1);

  uint64_t packets = 0, bytes = 0;
  int lastPercent = 0;
  while (CXDatagram* d = reader->Next()) {
    ++packets;
    writer->Write(d);
    bytes += d->m_captureLength;
    const int percent = totalPackets ? static_cast<int>(packets * 100 / totalPackets)
                                     : static_cast<int>(totalBytes ? bytes * 100.0 / totalBytes : 0);
    if (percent > lastPercent) {
      if (progress) PrintProgressBar(percent);
      lastPercent = percent;
    }
    FreeDatagram(d);
    // Nothing more reaches a file whose write failed.
    if (writer->WriteFailed()) break;
  }
  bool whole = writer->Close();
  const std::string problem = writer->Problem();
  writer.reset();
  if (progress) PrintProgressBar(100);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  if (progress) std::cout << std::endl;
  // A file never closed by its writer is copied for the packets its tables hold; a read that ended early
  // leaves the copy short of packets the input records, which no copy may be.
  for (const std::string& line : reader->EndProblems()) std::cerr << line << std::endl;
  if (!reader->Ring()->ReadFailure().empty()) whole = false;
  const bool unclosed = reader->Ring()->Unclosed();
  reader.reset();
  if (!problem.empty()) std::cerr << problem << std::endl;
  if (packets == 0) {
    // The likely cause, unless the input was said to be a file its writer never closed.
    std::cerr << (unclosed ? "0 packets processed: nothing to copy"
                           : "0 packets processed. This is most likely due to a wrong passphrase file")
              << std::endl;
    whole = false;
  }
  if (!whole) {
    std::cerr << "Nothing is written to " << output << std::endl;
    return kUsageStatus;
  }
  if (!partial.Publish(force)) {
    const int error = errno;
    if (error == EEXIST)
      std::cout << "Output file exists, use the --force|-f option to overwrite: " << output << std::endl;
    else
      std::cerr << "Cannot give the copy its name " << output << " : " << strerror(error) << std::endl;
    return kUsageStatus;
  }
  if (!quiet) {
    std::cout << "Packets        : " << packets << std::endl;
    std::cout << "Bytes          : " << bytes << " (" << MiscUtils::ReadableFileSize(static_cast<long>(bytes)) << ")"
              << std::endl;
    std::cout << "Output in      : " << output << std::endl;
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
    std::cerr << "veltor_reencrypt Exception : " << e.what() << std::endl;
    return 255;
  }
}
