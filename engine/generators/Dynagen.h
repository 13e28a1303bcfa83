#pragma once
// Dynamic (auto-filtered) groups: the parent group's keys copied into the dynamic group for the datagrams
// whose filter group carries listed keys, or none of them (rows of VELTOR_COUNTER_GROUP_FILTERS).
// Definitions naming one exact key are filed under that key ("unikey") and cost one lookup per key of the
// filter group; the others are matched one by one. A definition whose filter is the flow-export
// interfaces group and whose parent is Apps, Hosts or NetworkLayerStats also sets the copied keys'
// interface meters from the matched interface key. Loaded once, then only read; Apply allocates nothing.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"
#include "engine/metering/KeyConstraints.h"

class CXDatagram;

class CCmdDynagen {
 public:
  static const GUID kFlowInterfaces, kApps, kHosts, kNetworkLayerStats;

  struct CFilterGroupEntry {
    std::shared_ptr<const IConstraintsBase> constraint;
    veltor::generators::GroupRef ParentCGID;
    veltor::generators::GroupRef FilterCGID;
    veltor::generators::GroupRef NewCGID;
    std::string uniKey;  // the one exact key of a unikey definition
    uint8_t NFAppFilter = 0, NFPortFilter = 0, NFProtoFilter = 0;
  };

  // Loads the definitions; logs "Dynamic Cmd Generator cannot initialized from DB <path>" and throws on a
  // database error. Bad rows are logged and skipped.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  void Apply(CXDatagram& datagram) const { Apply(DatagramView(datagram)); }
  void Apply(CMeterAccumulator& view) const;
  bool Empty() const { return m_linear.empty() && m_unikey.empty(); }
  size_t Size() const;

 private:
  static CMeterAccumulator& DatagramView(CXDatagram& datagram);
  void Load(veltor::generators::ConfigConnection& config);
  void Adjust(CMeterAccumulator& view, const CFilterGroupEntry& entry) const;

  CActiveGuidTable m_guids;
  std::vector<CFilterGroupEntry> m_linear;
  // Filter group slot -> klenhash of the key -> definitions, in load order.
  std::map<int, std::multimap<uint32_t, CFilterGroupEntry>> m_unikey;
};
