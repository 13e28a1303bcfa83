/*
 * Captures live packets through libpcap and prepares each packet's bytes, lengths and time. Open
 * leaves the handle nonblocking, with a filter in place that drops everything; OpenGate then swaps
 * in the real filter, so packets flow only once the caller is ready. Dispatch waits in poll where
 * the handle allows it and passes packets to the callback, while Rebind moves the same socket to a
 * replacement interface. PreparePcapPacket stands apart from the adapter and works on one packet
 * and a clock that the caller keeps between packets.
 */
#include "engine/capture/PcapAdapter.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/VeltLogger.h"
#include "engine/capture/BpfFilter.h"
#include "engine/capture/PacketSocket.h"

namespace veltor::packetpipe {

// Copies no packet data: `out.data` points into the caller's buffer and is good only as long as
// that buffer. Use `out` only when the verdict is Take, since a refusal can leave it unset or half
// prepared.
PcapVerdict PreparePcapPacket(const pcap_pkthdr& header, const uint8_t* bytes, const CaptureProfile& p,
                              int linkType, EmbeddedClock& clock, PcapPacket& out) {
  if (header.caplen > 65536) return PcapVerdict::Giant;
  out = {bytes, header.caplen, header.len, static_cast<uint32_t>(header.ts.tv_sec),
         static_cast<uint32_t>(header.ts.tv_usec)};
  // A negative snapLen means no cut. Only the captured length shrinks; the wire length keeps the
  // packet's real size.
  if (p.snapLen >= 0 && out.captureLength > static_cast<uint32_t>(p.snapLen))
    out.captureLength = static_cast<uint32_t>(p.snapLen);
  // Callers check that `n` bytes were captured, as captureLength would wrap below zero. The wire
  // length stops at 0 instead: stripping 14 from a wire length of 10 leaves 0.
  const auto strip = [&out](uint32_t n) {
    out.data += n;
    out.captureLength -= n;
    out.wireLength -= std::min(n, out.wireLength);
  };
  // Has to run before the embedded time is read, which is expected in the first 8 bytes after this
  // header.
  if (linkType == DLT_EN10MB && out.captureLength >= 14 && out.data[12] == 0x0A && out.data[13] == 0xAA) strip(14);
  if (p.fakeTimestamp) {
    if (out.captureLength < 8) return PcapVerdict::BadEmbeddedTime;
    uint32_t stamp[2];
    memcpy(stamp, out.data, sizeof(stamp));
    // Seconds may repeat but not fall, and microseconds are not compared. With the clock at 100, a
    // stamp of 99 is refused while 100 and 105 pass; a refused stamp leaves the clock as it was.
    if (stamp[0] == 0 || stamp[0] < clock.seconds) return PcapVerdict::BadEmbeddedTime;
    clock = {stamp[0], stamp[1]};
    out.seconds = stamp[0];
    out.microseconds = stamp[1];
    strip(8);
  }
  return PcapVerdict::Take;
}

bool CPcapAdapter::Open(const CaptureProfile& p, int instance) {
  const std::string tag = "[FilterNetPcap-" + std::to_string(instance) + "]";
  const char* version = pcap_lib_version();
  VELTLOG(INFO) << tag << " libpcap dyn library version " << version;
  // The version text starts with words, so this skips to the first digit; a leading 0 means a
  // release before 1.0, which is logged but does not end the open.
  const char* number = version;
  while (*number && (*number < '0' || *number > '9')) ++number;
  if (*number == '0')
    VELTLOG(ERROR) << tag << " libpcap (via library search path) is older then minimum 1.0.0. Version = " << version;
  SURGELOG.debug("Opening and registering adapter %d %s", p.instance, p.adapter.c_str());

  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) != 0) {
    VELTLOG(ERROR) << "Error registering adapter  " << p.adapter << " pcap_findalldevs error:  " << errbuf;
    return false;
  }
  bool listed = false;
  int position = 1;
  for (pcap_if_t* d = devices; d != nullptr; d = d->next, ++position) {
    if (p.adapter == d->name) {
      listed = true;
      break;
    }
    SURGELOG.debug("Found adapter [%d] %s :  (%s)", position, d->name,
                   d->description ? d->description : "No description available");
  }
  // The names belong to this list and die with it, so only `listed` is used from here on.
  pcap_freealldevs(devices);
  if (!listed)
    SURGELOG.warn("Requested adapter %d [%s] not in enumeration, will try opening anyway", p.instance,
                  p.adapter.c_str());

  m_handle = pcap_open_live(p.adapter.c_str(), p.snapLen, p.promiscuous ? 1 : 0, p.readTimeoutMs, errbuf);
  if (m_handle == nullptr) {
    char message[512];
    snprintf(message, sizeof(message), "Unable to open the adapter. %s : Err = %s", p.adapter.c_str(), errbuf);
    VELTLOG(ERROR) << message;
    return false;
  }
  m_linkType = pcap_datalink(m_handle);
  if (m_linkType != DLT_EN10MB && m_linkType != DLT_LINUX_SLL) {
    VELTLOG(FATAL) << "Veltor found a card with data link type = " << m_linkType
                   << " only supports ETH and SLL, cant continue ";
    Close();
    return false;
  }
  // Without an expression the filter the gate opens to takes everything.
  if (pcap_compile(m_handle, &m_filter, p.filterText.c_str(), 1, kBpfNetmask) != 0) {
    VELTLOG(ERROR) << "Unable to compile the BPF filter. Check syntax for = " << p.filterText;
    Close();
    return false;
  }
  // A single instruction that accepts 0 bytes of each packet. The real expression is already
  // compiled by now, so a syntax error fails Open rather than OpenGate.
  bpf_insn takeNothing = BPF_STMT(BPF_RET | BPF_K, 0);
  bpf_program gate{1, &takeNothing};
  if (pcap_setfilter(m_handle, &gate) != 0) {
    VELTLOG(ERROR) << "Error setting the BPF filter";
    Close();
    return false;
  }
  m_promiscuous = p.promiscuous;
  m_selectable = pcap_get_selectable_fd(m_handle);
  if (m_selectable == -1)
    VELTLOG(ALERT) << "Libpcap or the adapter " << p.adapter << " does not support select/poll "
                   << " falling back on nonblocking pcap_dispatch ";
  // libpcap's own read time-out does not end a read on a quiet TPACKET_V3 socket, so the head waits in
  // poll for at most the time-out and dispatches without blocking.
  m_waitMs = p.readTimeoutMs > 0 ? p.readTimeoutMs : 1000;
  if (pcap_setnonblock(m_handle, 1, errbuf) != 0)
    VELTLOG(WARN) << "Unable to make the adapter " << p.adapter << " nonblocking: " << errbuf;
  VELTLOG(INFO) << "Will listen on " << p.adapter << " instance " << instance;
  return true;
}

// A result of 0 can mean a quiet wait or a socket error, so the caller has to look at
// `socketError` too. Without a pollable descriptor it does not wait at all.
int CPcapAdapter::Dispatch(int count, pcap_handler callback, u_char* user, int& socketError) {
  socketError = 0;
  if (m_selectable >= 0) {
    pollfd p{m_selectable, POLLIN, 0};
    // Open makes the wait positive: 0 would turn this into a busy loop and a negative value could
    // block forever. If poll itself fails, the nonblocking dispatch below still runs.
    const int ready = poll(&p, 1, m_waitMs);
    if (ready == 0) return 0;
    // The head judges the interface itself, the same way for every capture head.
    if (ready > 0 && (p.revents & POLLERR)) socketError = TakeSocketError(m_selectable);
    // With packets still readable, the error is reported and they are dispatched as well. Reading
    // the error cleared it, so it has to be passed on now.
    if (socketError != 0 && !(p.revents & POLLIN)) return 0;
  }
  return pcap_dispatch(m_handle, count, callback, user);
}

bool CPcapAdapter::OpenGate() {
  if (pcap_setfilter(m_handle, &m_filter) == 0) return true;
  VELTLOG(ERROR) << "Error setting the BPF filter: " << pcap_geterr(m_handle);
  return false;
}

bool CPcapAdapter::Rebind(int ifindex, std::string& error) {
  // The promiscuous setting saved by Open is applied again, because the old membership went with
  // the old interface.
  return BindToNewInterface(pcap_fileno(m_handle), ifindex, m_promiscuous, error);
}

void CPcapAdapter::Close() {
  pcap_freecode(&m_filter);
  // Emptied so that a second Close does not free the program twice. The pollable descriptor
  // belongs to libpcap and is only forgotten, not closed here.
  m_filter = {};
  if (m_handle) pcap_close(m_handle);
  m_handle = nullptr;
  m_selectable = -1;
}

}  // namespace veltor::packetpipe
