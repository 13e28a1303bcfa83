// libcountgroups: host, aggregate, application, MAC, layer, VLAN, ICMP, IPv6, remote-office, MPLS and
// cooked-capture counters with their group definitions.
#include "plugins/countgroups/AppStats.h"
#include "plugins/countgroups/ICMPStats.h"
#include "plugins/countgroups/IP6Stats.h"
#include "plugins/countgroups/IPStats.h"
#include "plugins/countgroups/LayerGroups.h"
#include "plugins/countgroups/MacStats.h"
#include "plugins/countgroups/RemoteOffice.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[COUNTGROUPS] ";
}

using namespace veltor::plugins;

// In the library's registration order; a component that cannot register is left out and the others still
// load.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPIMacStats>(CLSID_PI_MACSTATS);
  package.RegisterComponent<CPIIPStats>(CLSID_PI_IPSTATS);
  package.RegisterComponent<CPIUDPStats>(CLSID_PI_UDPSTATS);
  package.RegisterComponent<CPITCPStats>(CLSID_PI_TCPSTATS);
  package.RegisterComponent<CPIAggStats>(CLSID_PI_AGGREGATES);
  package.RegisterComponent<CPICGDirMac>(CLSID_PI_CGDIRMAC);
  package.RegisterComponent<CPICGMac>(CLSID_PI_CGMAC);
  package.RegisterComponent<CPICGApp>(CLSID_PI_CGAPP);
  package.RegisterComponent<CPICGLinkLayer>(CLSID_PI_CGLINKLAYER);
  package.RegisterComponent<CPICGNetworkLayer>(CLSID_PI_CGNETWORKLAYER);
  package.RegisterComponent<CPIICMPStats>(CLSID_PI_ICMPSTATS);
  package.RegisterComponent<CPICGVLAN>(CLSID_PI_CGVLAN);
  package.RegisterComponent<CPIIP6Stats>(CLSID_PI_IP6STATS);
  package.RegisterComponent<CPICGROBranch>(CLSID_PI_ROBRANCH);
  package.RegisterComponent<CPICGROOrg>(CLSID_PI_ROORG);
  package.RegisterComponent<CPILxSLLStats>(CLSID_PI_LXSLLSTATS);
  package.RegisterComponent<CPICGMPLS>(CLSID_PI_CGMPLS);
  return KOVA_S_OK;
}
