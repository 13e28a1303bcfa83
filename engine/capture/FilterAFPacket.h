#pragma once
// The AF_PACKET capture head: one socket with a TPACKET_V3 block ring, optionally in a kernel fanout group
// (hash mode) so that the heads of one adapter share its flows. Each invocation walks the filled blocks into
// a slab without copying and hands the slab on as soon as one walk put anything in it; a block goes back to
// the kernel when the datagram of its first packet is released.

#include "engine/capture/LiveCaptureHead.h"
#include "engine/capture/RingAdapters.h"

namespace veltor::packetpipe {

class CFilterAFPacket : public CLiveCaptureHead {
 public:
  static constexpr const char* kPage = "FAFPKT";
  static const FilterStatField kFields[];
  enum Field {
    kPackets, kBlocks, kTrafWireBps, kBytesWire, kBytesCap, kTokensGen, kFirstTs, kLastTs, kElapsed, kEpolls,
    kEpollTimeouts, kEpollDrains, kDirectDrains, kTpDrops, kTpPackets, kTpFreezeQCnt, kBlockDrops,
    kBlockPktDrops, kGrainSizeBlocks, kEmptyCloseBlocks, kTruncated, kPktBlkGauge, kPktBlkMax
  };
  enum FillResult { kSlabReady = 0, kIdle = 1, kRingFailed = 2 };

  // Loads the profile and opens the adapter; throws std::domain_error "None of the adapters could be setup"
  // when it cannot be set up, and what the profile load or a missing "//App/RunStateDirectory" throws.
  CFilterAFPacket(const std::string& configPath, int instance, CPMSQueueArray* frontEnd);
  // Releases the slabs (and with them every block their datagrams hold) before the ring.
  ~CFilterAFPacket() override;
  const char* name() const override { return kPage; }

  CPipeContext* Process(CPipeContext& given) override { return Invoke(&given); }
  void* operator()(void* item) override { return Invoke(static_cast<CPipeContext*>(item)); }

  const std::string& Tag() const { return m_tag; }
  CAfpAdapter& Adapter() { return m_adapter; }

 private:
  CPipeContext* Invoke(CPipeContext* given);
  bool OpenInput() override { return m_adapter.OpenGate(); }
  bool Rebind(int ifindex, std::string& error) override { return m_adapter.Rebind(ifindex, error); }
  bool CanRebind() const override { return m_profile.fanoutGroup <= 0; }
  int FillSlab(CPipeContext& slab);
  void DrainBlocks(CPipeContext& slab);
  CXDatagram* AddFrame(CPipeContext& slab, const RingFrame& frame);
  void DropMonitor(CXDatagram& datagram) override;
  uint64_t KernelDropsAtEnd() override;

  std::string m_tag;
  CAfpAdapter m_adapter;
  uint64_t* m_page = nullptr;
};

}  // namespace veltor::packetpipe
