#pragma once
// A network of the test's own: the process moves into a fresh network namespace (so nothing reaches the
// machine's interfaces, and everything ends with the process) with one veth pair or more, MTU 1500, IPv6 off
// so that the kernel adds no frames of its own. Frames are replayed into one end with tcpreplay and captured on the
// other. Root only: Available() tells, and tests skip without it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"  // ReferenceTries, for references recorded here

namespace veltor::test {

class NetLab {
 public:
  static constexpr const char* kSendEnd = "vcap0";
  static constexpr const char* kCaptureEnd = "vcap1";
  // The ends of pair i: "vcap<2i>" sends, "vcap<2i+1>" captures (pair 0: kSendEnd, kCaptureEnd).
  static std::string SendEnd(int pair) { return "vcap" + std::to_string(2 * pair); }
  static std::string CaptureEnd(int pair) { return "vcap" + std::to_string(2 * pair + 1); }

  // Why the lab cannot be made here ("" when it can).
  static std::string Unavailable();
  explicit NetLab(int pairs = 1);
  ~NetLab();
  // Pair i as the constructor makes it (after `ip link del` of one of its ends, say).
  static void MakePair(int pair);
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

 private:
  int m_home = -1;  // the namespace to go back to
};

struct ReplayReport {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  std::string output;
};

// tcpreplay of the file into a send end; `rate` is "--topspeed", "--pps=N" or "--mbps=N". Throws when
// tcpreplay fails.
ReplayReport Replay(const std::string& pcap, const std::string& rate, const std::string& sendEnd = NetLab::kSendEnd);

// tcpdump -w on a capture end, receiving when the constructor returns: after its own "listening on", marker
// frames (ethertype kMarkerType) are sent into the pair's send end until the file holds them, so a recorder
// is never judged on frames sent while it was still opening its socket. Construct it before anything else
// captures on that end: the markers are not traffic under test. Stop() strips them from the file, which
// then holds only what came after; Frames() counts without them.
class TcpdumpRecorder {
 public:
  static constexpr uint16_t kMarkerType = 0x88B5;  // IEEE local experimental
  TcpdumpRecorder(const std::string& file, const std::string& filter = "",
                  const std::string& captureEnd = NetLab::kCaptureEnd);
  ~TcpdumpRecorder();
  // Waits (bounded) until the file holds `frames` records, then stops: tcpdump drops what it has not read
  // yet when it is interrupted.
  void StopAfter(uint64_t frames);
  void Stop();
  // Records in the file so far, markers left out.
  uint64_t Frames() const;
  // What tcpdump wrote to its standard error so far.
  std::string Said() const;

 private:
  void Prime(const std::string& sendEnd);

  std::string m_file;
  std::string m_said;
  pid_t m_pid = -1;
};

// A synthetic capture: `flows` flows (TCP to port 80 and UDP to port 53 by turns), `perFlow` frames each,
// frame lengths cycling over `lengths` (each at least 60, at most 1514). Flow i runs from 10.0.i/250.i%250+1,
// port 20000 + i, to 10.9.0.1.
void WriteTestCapture(const std::string& path, int flows, int perFlow, const std::vector<uint32_t>& lengths);

// Records of a classic pcap file written so far (a partly written last record does not count); with
// `skipType`, records of that ethertype are left out.
uint64_t PcapRecordCount(const std::string& file, uint16_t skipType = 0);

// Frame counts of tshark over a file: `tshark -r file -Y filter` (every frame when the filter is empty).
uint64_t TsharkCount(const std::string& file, const std::string& displayFilter = "");

}  // namespace veltor::test
