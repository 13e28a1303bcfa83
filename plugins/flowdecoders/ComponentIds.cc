// The class identifiers of this library's components are part of its binary interface: a host or a tool may
// take them from the loaded library by name, as it takes the shared identifiers.
#include "plugins/frame/PluginIdDefinitions.h"
