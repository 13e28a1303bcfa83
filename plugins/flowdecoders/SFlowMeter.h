#pragma once
// The sFlow meter: attached to the sFlow protocol as a flow counter. It meters nothing yet; the sFlow
// decoder fills Count.

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

class CPISFlowMeter : public CPIComponent<IVeltorSimpleCounter> {
 public:
  BEGIN_KOVA_MAP(CPISFlowMeter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  long AttachSite(IVeltorContainer* site) override;
  long DetachSite() override;
  long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor) override;
  long GetAttachmentProtID(IID* protocol) override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
  long IsFlowCounter(bool* flowCounter) override { return PutValue(flowCounter, true); }

 private:
  CSiteRef m_site;
};

}  // namespace veltor::plugins
