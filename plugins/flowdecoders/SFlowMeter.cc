#include "plugins/flowdecoders/SFlowMeter.h"

#include "plugins/frame/PluginIds.h"

namespace veltor::plugins {

long CPISFlowMeter::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogDebug, "Attached site to SFlow Counter Plugin");
  return KOVA_S_OK;
}

long CPISFlowMeter::DetachSite() {
  m_site.Reset();
  return KOVA_S_OK;
}

long CPISFlowMeter::GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  return PutPluginID(s, n, v, major, minor, "SFlow Meter", "Accounting based on SFlow sample content",
                     kStandardVendor);
}

long CPISFlowMeter::GetAttachmentProtID(IID* protocol) { return PutValue(protocol, UPID_SFLOW); }

long CPISFlowMeter::Count(IVeltorStatsEngine*, IVeltorProtData*) { return KOVA_S_OK; }

}  // namespace veltor::plugins
