// libsessionmeter: the TCP session meter and the TCP session group.
#include "plugins/frame/PluginIds.h"
#include "plugins/sessionmeter/TCPSessMeter.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[SESSIONMETER] ";
}

using namespace veltor::plugins;

// A component that cannot register is left out and the others still load.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPITCPSessMeter>(CLSID_PI_TCPSESSMETER);
  package.RegisterComponent<CPISGTCP>(CLSID_PI_SGTCP);
  return KOVA_S_OK;
}
