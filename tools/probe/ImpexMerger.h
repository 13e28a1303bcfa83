#pragma once
// The job of veltor_ixmgtool: joins capture files into one classic pcap file, by time (Merge), one after the
// other with the later files moved to follow the earlier ones (Cat), or with every file moved to one common
// start (Squish, optionally writing ten 10.x address clones of every IPv4 frame). Inputs are read and the
// output written through CImpex_Libpcap, so compressed and pcapng inputs are read as plain pcap.

#include <cstdint>
#include <string>
#include <vector>

namespace veltor::probetools {

class CImpexMerger {
 public:
  CImpexMerger(std::string output, std::vector<std::string> inputs)
      : m_output(std::move(output)), m_inputs(std::move(inputs)) {}

  // Each is true on success; a failure (an output that cannot be made or written, an input Cat cannot open,
  // inputs of different link types, no input Merge or Squish could read) is logged, and said on standard
  // error unless it is the output's. Merge and Squish leave out an input that cannot be read; every mode keeps
  // what an input gave before a read error ended it. Each such input is named on standard error; with none
  // left to read, Merge and Squish fail before the output is made.
  bool Merge();
  bool Cat();
  // `clones` is 0 or 10.
  bool Squish(int clones);

  uint64_t PacketCount = 0;
  uint64_t ByteCount = 0;
  // After a failed mode: why the output could not be made or written whole ("No space left on device",
  // "File too large"); empty when the failure was an input's.
  std::string OutputFailure;

 private:
  // Cat: the link type the inputs share, found by opening each; -1 after reporting inputs that differ.
  // Inputs that cannot be opened do not count; with none readable the output is Ethernet.
  int CommonLinkType(const char* tag);

  std::string m_output;
  std::vector<std::string> m_inputs;
};

}  // namespace veltor::probetools
