// libdnsmonitor: the DNS watcher.
#include "plugins/dnsmonitor/DNSWatch.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[DNSMONITOR] ";
}

using namespace veltor::plugins;

// The class identifier given here is also the one under which CPIDNSWatch opens its policy file
// when attached.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPIDNSWatch>(CLSID_PI_DNSWATCH);
  return KOVA_S_OK;
}
