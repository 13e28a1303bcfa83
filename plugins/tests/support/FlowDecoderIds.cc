// The tests name the flow-export library's components without linking the library (they load it as the host
// does), so they hold their own definitions of its exported identifiers, from the one table.
#include "plugins/frame/PluginIdDefinitions.h"
