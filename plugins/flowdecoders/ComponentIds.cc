// The class identifiers of this library's components are part of its binary interface: a host or a tool
// may take them from the loaded library by name, as it takes the shared identifiers. The values stay in
// PluginIds.h; these are the library's exported copies, with C names.
#include "plugins/frame/PluginIds.h"
#include "sdk/KovaBase.h"

#define VELTOR_EXPORT_CLSID(name) extern "C" VELTOR_SDK_EXPORT const IID name = veltor::plugins::name;
VELTOR_EXPORT_CLSID(CLSID_PI_NETFLOWMETER)
VELTOR_EXPORT_CLSID(CLSID_PI_NETFLOW)
VELTOR_EXPORT_CLSID(CLSID_PI_NETFLOWGEN)
VELTOR_EXPORT_CLSID(CLSID_PI_NETFLOWINTF)
VELTOR_EXPORT_CLSID(CLSID_PI_SFLOWMETER)
VELTOR_EXPORT_CLSID(CLSID_PI_SFLOW)
#undef VELTOR_EXPORT_CLSID
