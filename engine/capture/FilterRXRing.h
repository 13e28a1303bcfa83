#pragma once
// The PF_PACKET capture head: a TPACKET_V2 receive ring read without copying. Each invocation hands on one
// slab of up to GrainSize datagrams that point into ring frames; a frame goes back to the kernel when its
// datagram is released (the janitor's slab reset). Waits at most about a second per invocation, so a quiet
// link still moves slabs along.

#include "engine/capture/LiveCaptureHead.h"
#include "engine/capture/RingAdapters.h"

namespace veltor::packetpipe {

class CFilterRXRing : public CLiveCaptureHead {
 public:
  static constexpr const char* kPage = "FRXRING";
  static const FilterStatField kFields[];
  enum Field {
    kPackets, kTrafWireBps, kBytesWire, kTokensGen, kFirstTs, kLastTs, kElapsed, kBroadcast,
    kLen0_128, kLen129_512, kLen513_1024, kLen1025_1514, kLen1515Plus, kBadTimestamp, kSkipped,
    kEpolls, kEpollTimeouts, kEpollDrains, kSleepDrains, kDirectDrains, kTpDropsGauge, kTpPacketsGauge,
    kSpuriousPoll, kTruncated, kPacerYields
  };
  enum class FillResult { GotPackets, TimedOut, Error };

  // Loads the profile and opens the adapter; throws std::domain_error "None of the adapters could be setup"
  // when the adapter cannot be set up, and what the profile load throws.
  CFilterRXRing(const std::string& configPath, int instance, CPMSQueueArray* frontEnd);
  // Releases the slabs (and so every frame their datagrams hold) before the ring.
  ~CFilterRXRing() override;
  const char* name() const override { return kPage; }

  // Fills and returns one slab; null when the ring failed, which ends the worker.
  CPipeContext* Process(CPipeContext& given) override { return Invoke(&given); }
  void* operator()(void* item) override { return Invoke(static_cast<CPipeContext*>(item)); }

  CRxRingAdapter& Adapter() { return m_adapter; }

 private:
  CPipeContext* Invoke(CPipeContext* given);
  bool OpenInput() override { return m_adapter.OpenGate(); }
  bool Rebind(int ifindex, std::string& error) override { return m_adapter.Rebind(ifindex, error); }
  FillResult FillSlab(CPipeContext& slab);
  void DrainRing(CPipeContext& slab);
  CXDatagram* AddFrame(CPipeContext& slab, const RingFrame& frame);
  void DropMonitor(CXDatagram& datagram) override;
  uint64_t KernelDropsAtEnd() override;

  CRxRingAdapter m_adapter;
  uint64_t* m_page = nullptr;
};

}  // namespace veltor::packetpipe
