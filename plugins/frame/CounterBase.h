#pragma once
// The shell of a simple counter (a meter of the layers of one protocol, not a flow counter): its identity,
// the kept site and the answers every such component gives alike. It may also list a group definition.

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

struct CounterIdentity {
  const IID* attachment;  // the protocol whose layers it counts
  const char* shortName;
  const char* name;
};

template <const CounterIdentity& Id, class... Interfaces>
class CPICounter : public CPIComponent<IVeltorSimpleCounter, Interfaces...> {
 public:
  long DetachSite() override {
    m_site.Reset();
    return KOVA_S_OK;
  }
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override {
    return PutPluginID(shortName, name, vendor, major, minor, Id.shortName, Id.name, kStandardVendor);
  }
  long GetAttachmentProtID(IID* protocol) override { return PutValue(protocol, *Id.attachment); }
  long IsFlowCounter(bool* flowCounter) override { return PutValue(flowCounter, false); }

 protected:
  CSiteRef m_site;
};

}  // namespace veltor::plugins
