#pragma once
// The packet-pipeline stages of the derived counter groups and the marker stages, each a parallel stage
// around one processor that loads its configuration in the constructor, from a path or from the one read
// the stages of a pipeline share (a processor that cannot load it throws, and the pipeline is not built),
// and is only read afterwards, so one object serves every worker at once. A stage whose processor holds
// nothing passes slabs on untouched (statistics pages included).
//   CFilterSTID   stat values           CFilterKSET  keysets        CFilterRSET  rulesets
//   CFilterDYNC   dynamic groups        CFilterCROSS cross keys     CFilterCard  cardinality (page "CARDNL")
//   CFilterRO     remote offices ("ro") CFilterFM    flow markers ("fm")
// The generators write only into each datagram's accumulator (the sponge makes the records); cardinality,
// remote offices and flow markers append records to the datagram's own list.

#include <string>

#include "engine/generators/CardinalityMatrix.h"
#include "engine/generators/CrossKeys.h"
#include "engine/generators/Dynagen.h"
#include "engine/generators/FlowMarkers.h"
#include "engine/generators/KeySets.h"
#include "engine/generators/RemoteOffices.h"
#include "engine/generators/RuleSets.h"
#include "engine/generators/StatValRules.h"
#include "engine/pipeline/GenericStages.h"

namespace veltor::packetpipe {

// One processor call per datagram of the slab, carriers included (they hold no keys).
template <typename Processor, void (*Each)(const Processor&, CXDatagram&), bool (*IsEmpty)(const Processor&)>
class CGeneratorStage : public CPacketFilter {
 public:
  CGeneratorStage(const char* name, generators::ConfigConnection& config) : CPacketFilter(parallel), m_name(name) {
    m_processor.Init(config);
  }
  CGeneratorStage(const char* name, const std::string& configDB) : CPacketFilter(parallel), m_name(name) {
    m_processor.Init(configDB);
  }
  const char* name() const override { return m_name; }
  CPipeContext* Process(CPipeContext& slab) override {
    if (IsEmpty(m_processor)) return &slab;
    for (size_t i = 0; i < slab.DatagramCount(); ++i) Each(m_processor, *slab.DatagramAt(i));
    return &slab;
  }
  const Processor& Core() const { return m_processor; }

 private:
  const char* m_name;
  Processor m_processor;
};

namespace generators_detail {
template <typename P>
bool Empty(const P& p) { return p.Empty(); }
inline bool CrossEmpty(const CounterGroupCrossKey& p) { return !p.Enabled(); }
inline void StatVals(const CStatValRules& p, CXDatagram& d) { p.Apply(d.Meters()); }
inline void Keysets(const CKeySets& p, CXDatagram& d) { p.Apply(d.Meters()); }
inline void Rulesets(const CRuleSets& p, CXDatagram& d) { p.Apply(d.Meters()); }
inline void Dynamic(const CCmdDynagen& p, CXDatagram& d) { p.Apply(d.Meters()); }
inline void Cross(const CounterGroupCrossKey& p, CXDatagram& d) { p.Process(d.Meters()); }
}  // namespace generators_detail

class CFilterSTID : public CGeneratorStage<CStatValRules, generators_detail::StatVals, generators_detail::Empty> {
 public:
  explicit CFilterSTID(const std::string& configDB) : CGeneratorStage("STID", configDB) {}
  explicit CFilterSTID(generators::ConfigConnection& config) : CGeneratorStage("STID", config) {}
};
class CFilterKSET : public CGeneratorStage<CKeySets, generators_detail::Keysets, generators_detail::Empty> {
 public:
  explicit CFilterKSET(const std::string& configDB) : CGeneratorStage("KSET", configDB) {}
  explicit CFilterKSET(generators::ConfigConnection& config) : CGeneratorStage("KSET", config) {}
};
class CFilterRSET : public CGeneratorStage<CRuleSets, generators_detail::Rulesets, generators_detail::Empty> {
 public:
  explicit CFilterRSET(const std::string& configDB) : CGeneratorStage("RSET", configDB) {}
  explicit CFilterRSET(generators::ConfigConnection& config) : CGeneratorStage("RSET", config) {}
};
class CFilterDYNC : public CGeneratorStage<CCmdDynagen, generators_detail::Dynamic, generators_detail::Empty> {
 public:
  explicit CFilterDYNC(const std::string& configDB) : CGeneratorStage("DYNC", configDB) {}
  explicit CFilterDYNC(generators::ConfigConnection& config) : CGeneratorStage("DYNC", config) {}
};
class CFilterCROSS
    : public CGeneratorStage<CounterGroupCrossKey, generators_detail::Cross, generators_detail::CrossEmpty> {
 public:
  explicit CFilterCROSS(const std::string& configDB) : CGeneratorStage("CROSS", configDB) {}
  explicit CFilterCROSS(generators::ConfigConnection& config) : CGeneratorStage("CROSS", config) {}
  // The definitions' groups are found in the slab's table once, not per datagram.
  CPipeContext* Process(CPipeContext& slab) override;
};

class CFilterCard : public CPacketFilter {
 public:
  static constexpr const char* kPage = "CARDNL";
  static const FilterStatField kFields[];
  enum Field { kInPackets, kSkipPackets, kCardMsgs, kLongKeys };
  // Flow stages mark both: such a datagram's pairs were counted already.
  static constexpr uint32_t kSkipBoth = 0x20000 | 0x40000;

  explicit CFilterCard(const std::string& configDB);
  explicit CFilterCard(generators::ConfigConnection& config);
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
  const CCardinalityMatrix& Matrix() const { return m_matrix; }

 private:
  CCardinalityMatrix m_matrix;
};

class CFilterRO : public CPacketFilter {
 public:
  static constexpr const char* kPage = "ro";
  static const FilterStatField kFields[];
  enum Field { kMessagesIn, kMessagesGen, kMessagesOut };

  // `sliceSeconds`: the flush slice within which a flow's whitelist alert is raised once.
  explicit CFilterRO(const std::string& configDB, int sliceSeconds = 60);
  explicit CFilterRO(generators::ConfigConnection& config, int sliceSeconds = 60);
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
  const CRemoteOffices& Offices() const { return m_offices; }

 private:
  CRemoteOffices m_offices;
};

class CFilterFM : public CPacketFilter {
 public:
  static constexpr const char* kPage = "fm";
  static const FilterStatField kFields[];
  enum Field { kIn, kGen, kOut };

  explicit CFilterFM(const std::string& configDB);
  explicit CFilterFM(generators::ConfigConnection& config);
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;
  const CFlowMarkers& Markers() const { return m_markers; }

 private:
  CFlowMarkers m_markers;
};

}  // namespace veltor::packetpipe
