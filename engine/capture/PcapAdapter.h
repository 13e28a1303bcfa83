#pragma once
// The libpcap head's adapter: a live libpcap handle opened on the profile's device, with the profile's
// snap length, promiscuous flag, read time-out and filter expression.

#include <pcap/pcap.h>

#include <cstdint>
#include <string>

#include "engine/capture/CaptureProfile.h"

namespace veltor::packetpipe {

// One packet as libpcap delivered it, after the head's checks: the giant-packet refusal, the snap-length cut,
// the 0x0AAA shim strip and the embedded time stamp.
struct PcapPacket {
  const uint8_t* data;
  uint32_t captureLength;
  uint32_t wireLength;
  uint32_t seconds;
  uint32_t microseconds;
};
enum class PcapVerdict { Take, Giant, BadEmbeddedTime };

struct EmbeddedClock {
  uint64_t seconds = 0;
  uint64_t microseconds = 0;
};

// `clock` is the last embedded time stamp, moved on when the packet carries one.
PcapVerdict PreparePcapPacket(const pcap_pkthdr& header, const uint8_t* bytes, const CaptureProfile& profile,
                              int linkType, EmbeddedClock& clock, PcapPacket& out);

// Opened with its start gate shut: libpcap's filter is one that takes nothing, and the profile's expression
// (compiled at the opening, so that a bad one fails the set-up) replaces it at OpenGate, once the head's
// pipeline can drain what comes. Rebind takes a new interface of the device's name after the old one went
// away: libpcap's socket bound again, with its promiscuous membership, which needs no capture right.
class CPcapAdapter {
 public:
  ~CPcapAdapter() { Close(); }
  // False, with the failed step logged, when the device cannot be captured on.
  bool Open(const CaptureProfile& profile, int instance);
  bool OpenGate();
  bool Rebind(int ifindex, std::string& error);
  void Close();
  // Waits up to the read time-out for packets, then one pcap_dispatch that does not block; libpcap's result
  // (0 when the wait timed out). A pending error of the socket (its interface went down or away), which the
  // wait reports, is taken before libpcap sees it and left in `socketError` (0 when none).
  int Dispatch(int count, pcap_handler callback, u_char* user, int& socketError);

  pcap_t* handle() const { return m_handle; }
  int socket() const { return m_handle ? pcap_fileno(m_handle) : -1; }
  int linkType() const { return m_linkType; }
  int selectableFd() const { return m_selectable; }

 private:
  pcap_t* m_handle = nullptr;
  bpf_program m_filter{};  // the profile's expression, or one that takes everything
  bool m_promiscuous = true;
  int m_linkType = 0;
  int m_selectable = -1;
  int m_waitMs = 1000;
};

}  // namespace veltor::packetpipe
