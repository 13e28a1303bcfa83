#include "engine/engines/SlabStatsEngines.h"

#include <memory>
#include <string>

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
