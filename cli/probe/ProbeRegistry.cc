#include "cli/probe/ProbeRegistry.h"

#include "cli/ContextCommands.h"
#include "cli/NodeCommands.h"
#include "cli/NodeLog.h"
#include "cli/StateCommands.h"
#include "cli/probe/ChuserDomain.h"
#include "cli/probe/ConnDomain.h"
#include "cli/probe/CreateRamfs.h"
#include "cli/probe/DomainControl.h"
#include "cli/probe/ImportCommands.h"
#include "cli/probe/PacketStore.h"
#include "cli/probe/ProbeHelp.h"
#include "cli/probe/ProbeInstall.h"
#include "cli/probe/ProbeListings.h"
#include "cli/probe/RelocContext.h"
#include "cli/probe/TestBench.h"

namespace veltor::cli::probe {

namespace {

template <class T>
std::unique_ptr<CHandlerBase> Make(Cmd_State* s) {
  return std::make_unique<T>(s);
}

}  // namespace

const std::vector<Slot>& Registry() {
  static const std::vector<Slot> slots = {
      {"Cmd_Alias", Make<Cmd_Alias>},
      {"Cmd_ShowState", Make<Cmd_ShowState>},
      {"Cmd_SetState", Make<Cmd_SetState>},
      {"Cmd_ConnDomain", Make<Cmd_ConnDomain>},
      {"Cmd_DomStart", Make<Cmd_DomStart>},
      {"Cmd_DomStop", Make<Cmd_DomStop>},
      {"Cmd_DomStatus", Make<Cmd_DomStatus>},
      {"Cmd_ListNodes", Make<Cmd_ListNodes>},
      {"Cmd_DomHello", Make<Cmd_DomHello>},
      {"Cmd_ConnCtx", Make<Cmd_ConnCtx>},
      {"Cmd_CtxInfo", Make<Cmd_CtxInfo>},
      {"Cmd_CtxCreate", Make<Cmd_CtxCreate>},
      {"Cmd_CtxDelete", Make<Cmd_CtxDelete>},
      {"Cmd_CtxConfig", Make<Cmd_CtxConfig>},
      {"Cmd_CtxStart", Make<Cmd_CtxStart>},
      {"Cmd_CtxStop", Make<Cmd_CtxStop>},
      {"Cmd_CtxSetConfig", Make<Cmd_CtxSetConfig>},
      {"Cmd_DomHelp", Make<Cmd_DomHelp>},
      {"Cmd_DomQuit", Make<Cmd_DomQuit>},
      {"Cmd_Disconnect", Make<Cmd_Disconnect>},
      {"Cmd_ConnNode", Make<Cmd_ConnNode>},
      {"Cmd_PrbStats", Make<Cmd_PrbStats>},
      {"Cmd_ImpLua", Make<Cmd_ImpLua>},
      {"Cmd_ImpPcapIDS", Make<Cmd_ImpPcapIDS>},
      {"Cmd_ImpPcap", Make<Cmd_ImpPcap>},
      {"Cmd_NodeLog", Make<Cmd_NodeLog>},
      {"Cmd_PcapSlice", Make<Cmd_PcapSlice>},
      {"Cmd_NodeGrep", Make<Cmd_NodeGrep>},
      {"Cmd_NodePcap", Make<Cmd_NodePcap>},
      {"Cmd_InstContext", Make<Cmd_InstContext>},
      {"Cmd_InstDomain", Make<Cmd_InstDomain>},
      {"Cmd_CrProbe", Make<Cmd_CrProbe>},
      {"Cmd_CrNode", Make<Cmd_CrNode>},
      {"Cmd_LsProbe", Make<Cmd_LsProbe>},
      {"Cmd_InstProbe", Make<Cmd_InstProbe>},
      {"Cmd_UninstProbe", Make<Cmd_UninstProbe>},
      {"Cmd_NodeConfig", Make<Cmd_NodeConfig>},
      {"Cmd_RelocContext", Make<Cmd_RelocContext>},
      {"Cmd_TestBenchRun", Make<Cmd_TestBenchRun>},
      {"Cmd_TestBenchGuid", Make<Cmd_TestBenchGuid>},
      {"Cmd_TestBenchLuaIF", Make<Cmd_TestBenchLuaIF>},
      {"Cmd_LsLua", Make<Cmd_LsLua>},
      {"Cmd_FeedAdd", Make<Cmd_FeedAdd>},
      {"Cmd_FeedRm", Make<Cmd_FeedRm>},
      {"Cmd_CreateRamfs", Make<Cmd_CreateRamfs>},
      {"Cmd_ChuserDomain", Make<Cmd_ChuserDomain>},
      {"Cmd_LsDomain", Make<Cmd_LsDomain>},
      {"Cmd_CheckXML", Make<Cmd_CheckXML>},
  };
  return slots;
}

void RegisterCommands(Cmd_State& state, std::vector<std::unique_ptr<CHandlerBase>>& owned) {
  const std::vector<Slot>& slots = Registry();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].make || (i == 0 && state.home.empty())) continue;
    owned.push_back(slots[i].make(&state));
    state.AddHandler(owned.back().get());
  }
}

const std::vector<std::string>& CompletionWords() {
  static const std::vector<std::string> words = {
      "help", "quit", "hello", "show", "status", "connect", "disconnect", "list", "set", "start", "stop", "log",
      "config", "create", "delete", "default", "reset", "probe", "install", "importpcap ", "importpcap_ids ",
      "importlua ", "grep", "pcap", "pcapslices", "alias", "show state", "set state", "status domain",
      "restart domain", "connect domain", "connect context", "connect node", "node config", "disconnect context",
      "disconnect domain", "disconnect node", "start domain", "stop domain", "list domains", "list nodes",
      "list probes", "show config ", "create node", "create probe", "create context", "delete context",
      "reset context ", "start context ", "stop context ", "info context ", "install context", "install domain",
      "install remote-domain", "install probe", "uninstall probe", "config context", "probe stats",
      "start context default", "stop context default", "set config", "relocate context", "testbench run ",
      "testbench guid", "testbench runluainput ", "list lua", "list lua default@probe0", "createramfs ",
      "add feed ", "remove feed ", "changeuser ", "checkxml ",
  };
  return words;
}

}  // namespace veltor::cli::probe
