#include "tools/probe/ImpexMerger.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <memory>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "engine/capture/CaptureFileReader.h"
#include "tools/probe/CaptureFiles.h"

namespace veltor::probetools {
namespace {

constexpr int64_t kMicros = 1000000;

// A time stamp as whole microseconds, so that sums and differences carry and borrow by themselves.
int64_t Stamp(const pcap_pkthdr& h) {
  return static_cast<int64_t>(h.ts.tv_sec) * kMicros + static_cast<int64_t>(h.ts.tv_usec);
}
// The low 32 bits of the seconds, unsigned, as the squish's time stamps hold them.
int64_t Stamp32(const pcap_pkthdr& h) {
  return static_cast<int64_t>(static_cast<uint32_t>(h.ts.tv_sec)) * kMicros + static_cast<uint32_t>(h.ts.tv_usec);
}
void SetStamp(pcap_pkthdr& h, int64_t micros) {
  int64_t sec = micros / kMicros, usec = micros % kMicros;
  if (usec < 0) {
    usec += kMicros;
    --sec;
  }
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
}

struct MergeInput {
  explicit MergeInput(std::string p) : path(std::move(p)) {}
  ~MergeInput() { Release(); }
  MergeInput(const MergeInput&) = delete;
  MergeInput& operator=(const MergeInput&) = delete;

  // Reads the next record into header/data; false at the end (the reader stays open until Close).
  bool Next() {
    Release();
    pcap_pkthdr* h = nullptr;
    if (!reader.ReadPacket(&h, &data)) {
      data = nullptr;
      return false;
    }
    header = *h;
    return true;
  }
  void Release() {
    if (data != nullptr) scalable_free(data);
    data = nullptr;
  }

  CImpex_Libpcap reader;
  pcap_pkthdr header{};
  unsigned char* data = nullptr;
  std::string path;
  // Squish only: microseconds of the current record as read, of the first record, and the backward-jump shift.
  int64_t curTime = 0, baseTime = 0, shift = 0;
  int64_t Virtual() const { return curTime - baseTime + shift; }
};

using InputList = std::vector<std::unique_ptr<MergeInput>>;

// An input a reader could not use is named on standard error: the log is a file the user never sees.
void Warn(const std::string& text) { fprintf(stderr, "%s\n", text.c_str()); }

// Keeps in `common` the link type of the inputs so far (-1 before the first, `first` naming it); false, said
// on standard error, when `path`'s differs: one output file has one link type.
bool AgreeLinkType(int& common, std::string& first, const std::string& path, int type, const char* tag) {
  if (common < 0) {
    common = type;
    first = path;
    return true;
  }
  if (type == common) return true;
  const std::string text = std::string("Inputs of different link types: ") + first + " (" + std::to_string(common) +
                           ") and " + path + " (" + std::to_string(type) + ")";
  VELTLOG(ERROR) << tag << text;
  Warn(text);
  return false;
}

// Says on standard error when an input ended on a read error or had records cut to its snap length; the
// reader has ended it, and what it gave before stays in the output.
void FinishInput(MergeInput& in) {
  for (const std::string& line : veltor::packetpipe::CaptureEndProblems(in.reader, in.path)) Warn(line);
  in.reader.Close();
}

// Opens every input and reads its first record. An input that cannot be opened, or fails before its first
// record, is left out with a warning; one that ends cleanly before any record (a header-only file) counts as
// read but joins no list. False, said on standard error, when no input could be read or their link types
// differ: the output is then never made.
bool OpenInputs(const std::vector<std::string>& paths, const char* tag, bool noteEmpty, InputList& list,
                int& linkType) {
  linkType = -1;
  std::string first;
  bool anyRead = false;
  for (const std::string& path : paths) {
    auto in = std::make_unique<MergeInput>(path);
    const bool opened = in->reader.Open(path.c_str());
    const bool hasRecord = opened && in->Next();
    if (!opened || (!hasRecord && in->reader.Failed())) {
      Warn("Leaving out " + path + ": " + in->reader.FailureText());
      continue;
    }
    anyRead = true;
    if (!AgreeLinkType(linkType, first, path, in->reader.GetLinkType(), tag)) return false;
    if (hasRecord) {
      list.push_back(std::move(in));
    } else {
      if (noteEmpty) VELTLOG(INFO) << tag << "Skipping empty PCAP - file header only " << path;
      FinishInput(*in);
    }
  }
  if (!anyRead) {
    VELTLOG(ERROR) << tag << "none of the inputs could be read";
    Warn("Error: none of the inputs could be read");
    return false;
  }
  return true;
}

// The output's reason, kept for the caller whatever way a mode leaves.
struct KeepOutputFailure {
  const CImpex_Libpcap& out;
  std::string& into;
  ~KeepOutputFailure() {
    if (into.empty()) into = out.OutputFailureText();
  }
};

}  // namespace

int CImpexMerger::CommonLinkType(const char* tag) {
  int common = -1;
  std::string first;
  for (const std::string& path : m_inputs) {
    CImpex_Libpcap probe;
    if (!probe.Open(path.c_str())) continue;
    if (!AgreeLinkType(common, first, path, probe.GetLinkType(), tag)) return -1;
  }
  return common < 0 ? DLT_EN10MB : common;
}

bool CImpexMerger::Merge() {
  const char* tag = "Impex(PCAP) Merger: ";
  InputList list;
  int linkType = -1;
  if (!OpenInputs(m_inputs, tag, false, list, linkType)) return false;
  CImpex_Libpcap out(linkType);
  const KeepOutputFailure keep{out, OutputFailure};
  if (!out.OpenIntermediateOutput(m_output.c_str())) {
    VELTLOG(ERROR) << tag << "Unable to open output file " << m_output;
    return false;
  }
  while (!list.empty()) {
    size_t best = 0;
    int64_t bestStamp = Stamp(list[0]->header);
    for (size_t i = 1; i < list.size(); ++i) {
      const int64_t s = Stamp(list[i]->header);
      if (s < bestStamp) {
        best = i;
        bestStamp = s;
      }
    }
    MergeInput& in = *list[best];
    if (!out.CopyToIntermediate(&in.header, in.data, in.header.caplen)) return false;
    ++PacketCount;
    ByteCount += in.header.caplen;
    if (!in.Next()) {
      VELTLOG(DEBUG) << tag << " EOF: on " << in.path;
      FinishInput(in);
      list.erase(list.begin() + static_cast<long>(best));
    }
  }
  VELTLOG(DEBUG) << tag << "Done pkts=" << PacketCount << " bytes=" << ByteCount << " f=" << m_output;
  return out.CloseIntermediateOutput();
}

bool CImpexMerger::Cat() {
  const int linkType = CommonLinkType("Impex(PCAP) Cat: ");
  if (linkType < 0) return false;
  CImpex_Libpcap out(linkType);
  const KeepOutputFailure keep{out, OutputFailure};
  if (!out.OpenIntermediateOutput(m_output.c_str())) {
    VELTLOG(ERROR) << "Impex(PCAP) Cat: Unable to open output file " << m_output;
    return false;
  }
  bool written = false;
  int64_t last = 0;
  for (const std::string& path : m_inputs) {
    MergeInput in(path);
    if (!in.reader.Open(path.c_str())) {
      VELTLOG(ERROR) << "Impex(PCAP) Cat: Unable to open input file " << path;
      Warn("Cannot read " + path + ": " + in.reader.FailureText());
      return false;
    }
    bool first = true;
    int64_t shift = 0;
    while (in.Next()) {
      const int64_t stamp = Stamp(in.header);
      if (first) {
        shift = written ? last + 1 - stamp : 0;
        first = false;
      }
      last = stamp + shift;
      SetStamp(in.header, last);
      if (!out.CopyToIntermediate(&in.header, in.data, in.header.caplen)) return false;
      written = true;
      ++PacketCount;
      ByteCount += in.header.caplen;
    }
    VELTLOG(DEBUG) << "Impex(PCAP) Cat: EOF on " << path;
    FinishInput(in);
  }
  VELTLOG(DEBUG) << "Impex(PCAP) Cat: Done pkts=" << PacketCount << " bytes=" << ByteCount << " f=" << m_output;
  return out.CloseIntermediateOutput();
}

bool CImpexMerger::Squish(int clones) {
  InputList list;
  int linkType = -1;
  if (!OpenInputs(m_inputs, "Impex(PCAP) Squisher: ", true, list, linkType)) return false;
  CImpex_Libpcap out(linkType);
  const KeepOutputFailure keep{out, OutputFailure};
  if (!out.OpenIntermediateOutput(m_output.c_str())) {
    VELTLOG(ERROR) << "Impex(PCAP) Squisher: Unable to open output file " << m_output;
    return false;
  }
  for (auto& in : list) in->curTime = in->baseTime = Stamp32(in->header);
  // With no record anywhere the output stays a header-only file, as the merge leaves it.
  const int64_t globalBase = list.empty() ? 0 : list[0]->baseTime;
  // The address bytes are those of an IPv4 header behind an Ethernet header: only such frames are cloned.
  const bool ethernet = linkType == DLT_EN10MB;
  constexpr uint32_t kIPv4HeaderEnd = 14 + 20;
  while (!list.empty()) {
    size_t best = 0;
    int64_t bestTime = list[0]->Virtual();
    for (size_t i = 1; i < list.size(); ++i) {
      const int64_t v = list[i]->Virtual();
      if (v < bestTime) {
        best = i;
        bestTime = v;
      }
    }
    MergeInput& in = *list[best];
    const int64_t t = globalBase + bestTime;
    pcap_pkthdr h = in.header;
    SetStamp(h, t);
    if (!out.CopyToIntermediate(&h, in.data, h.caplen)) return false;
    ++PacketCount;
    ByteCount += h.caplen;
    if (PacketCount % 1000000 == 0) {
      const CVeltTime when(static_cast<uint32_t>(h.ts.tv_sec), static_cast<int32_t>(h.ts.tv_usec));
      printf("%lu Packets  %lu Bytes Time %s\n", static_cast<unsigned long>(PacketCount),
             static_cast<unsigned long>(ByteCount), when.to_s().c_str());
      fflush(stdout);
    }
    unsigned char* d = in.data;
    if (clones > 0 && ethernet && h.caplen >= kIPv4HeaderEnd && d[12] == 0x08 && d[13] == 0x00) {
      const bool src = d[26] == 192 && d[27] == 168, dst = d[30] == 192 && d[31] == 168;
      for (int i = 0; i < clones; ++i) {
        if (src) {
          d[26] = 10;
          d[27] = static_cast<unsigned char>(i);
        }
        if (dst) {
          d[30] = 10;
          d[31] = static_cast<unsigned char>(i);
        }
        if (!out.CopyToIntermediate(&h, d, h.caplen)) return false;
      }
      PacketCount += static_cast<uint64_t>(clones);
      ByteCount += static_cast<uint64_t>(clones) * h.caplen;
    }
    const int64_t previous = in.curTime;
    if (in.Next()) {
      const int64_t u = Stamp32(in.header);
      if (u < previous)
        in.shift = previous + in.shift - u;
      else if (u > previous + in.shift)
        in.shift = 0;
      in.curTime = u;
    } else {
      VELTLOG(DEBUG) << "Impex(PCAP) Merger: " << " EOF: on " << in.path;
      printf("EOF on %s, bye ! \n", in.path.c_str());
      FinishInput(in);
      list.erase(list.begin() + static_cast<long>(best));
    }
  }
  VELTLOG(DEBUG) << "Impex(PCAP) Merger: Done pkts=" << PacketCount << " bytes=" << ByteCount << " f=" << m_output;
  return out.CloseIntermediateOutput();
}

}  // namespace veltor::probetools
