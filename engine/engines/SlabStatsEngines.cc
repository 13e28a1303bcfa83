#include "engine/engines/SlabStatsEngines.h"

#include <limits>
#include <memory>
#include <string>

#include "engine/pipeline/ChannelStages.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pipeline/PipeContext.h"

namespace veltor::engines {

namespace {

// The slab as the stats engine's source of new datagrams.
class CSlabSupply final : public IDatagramSupply {
 public:
  explicit CSlabSupply(veltor::packetpipe::CPipeContext& slab) : m_slab(slab), m_name(slab.Name()) {}
  CXDatagram* NewDatagram() override {
    CXDatagram* datagram = m_slab.NewDatagram();
    m_slab.PushDatagram(datagram);
    return datagram;
  }
  const std::string& Name() const override { return m_name; }
  // The slabs taken before this one have passed every stage up to the output, so whatever they broadcast is
  // in this slab's queue: the listeners take it now instead of at this slab's next pass.
  bool CanAwaitEarlierBroadcasts() const override { return m_slab.FrontEnd() != nullptr; }
  void AwaitEarlierBroadcasts() override {
    if (veltor::packetpipe::CSlabRing* ring = m_slab.Ring())
      ring->WaitEarlierOut(m_slab, std::numeric_limits<int64_t>::max());
    veltor::packetpipe::CFilterBCast::Deliver(
        m_slab, *m_slab.FrontEnd(),
        m_slab.GetFilterStats(veltor::packetpipe::CFilterBCast::kPage, veltor::packetpipe::CFilterBCast::kFields));
  }

 private:
  veltor::packetpipe::CPipeContext& m_slab;
  std::string m_name;
};

// A slab's engine with the supply it draws from (the supply must be built first: the engine reads its name).
struct SupplyHolder {
  explicit SupplyHolder(veltor::packetpipe::CPipeContext& slab) : supply(slab) {}
  CSlabSupply supply;
};
class CSlabLocalStatsEngine final : private SupplyHolder, public CLocalStatsEngine {
 public:
  CSlabLocalStatsEngine(veltor::packetpipe::CPipeContext& slab, CPMSQueueArray* frontEnd)
      : SupplyHolder(slab), CLocalStatsEngine(&supply, frontEnd) {}
};

}  // namespace

void RegisterSlabStatsEngines() {
  veltor::packetpipe::SlabStatsEngineFactories factories;
  factories.forSlab = [](veltor::packetpipe::CPipeContext& slab, CPMSQueueArray* frontEnd)
      -> std::unique_ptr<veltor::packetpipe::ISlabStatsEngine> {
    return std::make_unique<CSlabLocalStatsEngine>(slab, frontEnd);
  };
  factories.forDatagram = [](CXDatagram& datagram, const char* name)
      -> std::unique_ptr<veltor::packetpipe::ISlabStatsEngine> {
    return std::make_unique<CLocalStatsEngine>(&datagram, name);
  };
  veltor::packetpipe::SetSlabStatsEngineFactories(std::move(factories));
}

}  // namespace veltor::engines
