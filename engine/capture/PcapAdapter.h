#pragma once
// The libpcap head's adapter: a live libpcap handle opened on the profile's device, with the profile's
// snap length, promiscuous flag, read time-out and filter expression.

#include <pcap/pcap.h>

#include <string>

#include "engine/capture/CaptureProfile.h"

namespace veltor::packetpipe {

class CPcapAdapter {
 public:
  ~CPcapAdapter() { Close(); }
  // False, with the failed step logged, when the device cannot be captured on.
  bool Open(const CaptureProfile& profile, int instance);
  void Close();

  pcap_t* handle() const { return m_handle; }
  int linkType() const { return m_linkType; }
  int selectableFd() const { return m_selectable; }

 private:
  pcap_t* m_handle = nullptr;
  int m_linkType = 0;
  int m_selectable = -1;
};

}  // namespace veltor::packetpipe
