#include "engine/app/EngineMain.h"
#include "engine/reassembly/LuaFlowScripts.h"

int main(int argc, char* argv[]) {
  // The flow stages' reassembly and packet-storage scripts come from the context's Lua directories.
  static veltor::packetpipe::CLuaFlowScriptDiscovery scripts;
  veltor::packetpipe::SetFlowScriptDiscovery(&scripts);
  return VeltorMain(argc, argv);
}
