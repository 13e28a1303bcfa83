/*
 * Calls UseLuaFlowScripts before VeltorMain, whose result becomes the exit status.
 */
#include "engine/app/EngineMain.h"
#include "engine/reassembly/LuaFlowScripts.h"

int main(int argc, char* argv[]) {
  veltor::packetpipe::UseLuaFlowScripts();
  return VeltorMain(argc, argv);
}
