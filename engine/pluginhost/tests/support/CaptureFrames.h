#pragma once
// The frames of a capture file, read with libpcap, for datagram and meter-run tests.

#include <pcap/pcap.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace veltor::test {

// The loopback capture of an HTTP exchange over IPv4 and over IPv6 and a DNS query, made with tcpdump
// (Ethernet link type, 128-byte snapshot length).
inline const char* const kLoopbackCapture = VELTOR_SOURCE_DIR "/common/tests/data/loopback-http-dns.pcap";

struct Frame {
  pcap_pkthdr header;
  std::vector<unsigned char> bytes;
};

inline std::vector<Frame> ReadFrames(const char* path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(path, error);
  if (!pcap) throw std::runtime_error(error);
  std::vector<Frame> frames;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(pcap, &h, &data) == 1) frames.push_back({*h, std::vector<unsigned char>(data, data + h->caplen)});
  pcap_close(pcap);
  return frames;
}

}  // namespace veltor::test
