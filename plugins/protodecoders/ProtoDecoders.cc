// libprotodecoders: the link, network and transport protocol handlers.
#include "plugins/frame/PluginIds.h"
#include "plugins/protodecoders/LinkHandlers.h"
#include "plugins/protodecoders/NetworkHandlers.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[PROTODECODERS] ";
}

using namespace veltor::plugins;

// A component that cannot register is left out and the others still load.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPIEthernet>(CLSID_PI_ETHERNET);
  package.RegisterComponent<CPITCP>(CLSID_PI_TCP);
  package.RegisterComponent<CPIIP>(CLSID_PI_IP);
  package.RegisterComponent<CPIUDP>(CLSID_PI_UDP);
  package.RegisterComponent<CPILinuxSLL>(CLSID_PI_LINUXSLL);
  package.RegisterComponent<CPIPPP>(CLSID_PI_PPP);
  package.RegisterComponent<CPIPPPoE>(CLSID_PI_PPPoE);
  package.RegisterComponent<CPIIP6>(CLSID_PI_IP6);
  package.RegisterComponent<CPIICMP>(CLSID_PI_ICMP);
  package.RegisterComponent<CPIMPLS>(CLSID_PI_MPLS);
  package.RegisterComponent<CPIIPGTPU>(CLSID_PI_IPGTPU);
  return KOVA_S_OK;
}
