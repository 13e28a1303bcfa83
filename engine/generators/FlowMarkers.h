#pragma once
// Flow markers: rules on the keys the meters recorded for a packet (active rows of
// VELTOR_SESS_TAGGER_POLICIES) that tag the packet's flow in the default session group, with a fixed text
// or, for a tag beginning "AUTO:", with each key of the group the rule passed on (behind "[<TaggerGroup>]"
// when one is given). Loaded once, then only read; marking allocates only the records.

#include <memory>
#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"
#include "engine/metering/KeyConstraints.h"

class CXDatagram;

class CFlowMarkers {
 public:
  struct CFlowMarker {
    std::shared_ptr<const IConstraintsBase> rule;
    std::string tag;
    bool autoTag = false;
    std::string label;
  };

  // Loads the markers; logs "SQL Error configuring FlowMarks (may have to quit) " and throws on a database
  // error. Rules that do not parse are logged and skipped.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  void MarkDatagram(CXDatagram& datagram) const;
  bool Empty() const { return m_markers.empty(); }
  const std::vector<CFlowMarker>& Markers() const { return m_markers; }

 private:
  std::vector<CFlowMarker> m_markers;
};
