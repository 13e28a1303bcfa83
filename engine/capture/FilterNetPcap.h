#pragma once
// The libpcap capture head: each invocation runs one pcap_dispatch into a slab, at most half the slab's free
// slots per dispatch; every packet is copied out of libpcap's buffer, which libpcap reuses after the callback.

#include "engine/capture/LiveCaptureHead.h"
#include "engine/capture/PcapAdapter.h"

namespace veltor::packetpipe {

class CFilterNetPcap : public CLiveCaptureHead {
 public:
  static constexpr const char* kPage = "FLPCAP";
  static const FilterStatField kFields[];
  enum Field {
    kPackets, kBytesWire, kBytesCap, kTokensGen, kFirstTs, kLastTs, kElapsed, kBroadcast, kLen0_128,
    kLen129_512, kLen513_1024, kLen1025_1514, kLen1515Plus, kPcapRecv, kPcapDrop, kPcapIfDrop, kDispatches,
    kDropDispatch
  };

  // Throws std::domain_error "An adapter could not be setup" when the adapter cannot be opened.
  CFilterNetPcap(const std::string& configPath, int instance, CPMSQueueArray* frontEnd);
  ~CFilterNetPcap() override;
  const char* name() const override { return kPage; }

  CPipeContext* Process(CPipeContext& given) override { return Invoke(&given); }
  void* operator()(void* item) override { return Invoke(static_cast<CPipeContext*>(item)); }

  CPcapAdapter& Adapter() { return m_adapter; }

 private:
  static void PacketCallback(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  CPipeContext* Invoke(CPipeContext* given);
  bool OpenInput() override { return m_adapter.OpenGate(); }
  bool Rebind(int ifindex, std::string& error) override { return m_adapter.Rebind(ifindex, error); }
  void Dispatch(CPipeContext& slab);
  void OnPacket(const pcap_pkthdr& header, const u_char* bytes);

  CPcapAdapter m_adapter;
  EmbeddedClock m_embeddedClock;
  CPipeContext* m_filling = nullptr;
  uint64_t* m_page = nullptr;
};

}  // namespace veltor::packetpipe
