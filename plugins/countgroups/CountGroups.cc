// libcountgroups: the IP host and aggregate counters with their group definitions.
#include "plugins/countgroups/IPStats.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[COUNTGROUPS] ";
}

using namespace veltor::plugins;

// In the library's registration order; a component that cannot register is left out and the others still
// load.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPIIPStats>(CLSID_PI_IPSTATS);
  package.RegisterComponent<CPIAggStats>(CLSID_PI_AGGREGATES);
  return KOVA_S_OK;
}
