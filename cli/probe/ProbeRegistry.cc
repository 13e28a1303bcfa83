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

const std::vector<CommandSlot>& Registry() {
  // Slot numbers run on through the shared part.
  static const std::vector<CommandSlot> slots = JoinSlots({
      {
          {"Cmd_Alias", MakeCommand<Cmd_Alias>},
          {"Cmd_ShowState", MakeCommand<Cmd_ShowState>},
          {"Cmd_SetState", MakeCommand<Cmd_SetState>},
          {"Cmd_ConnDomain", MakeCommand<Cmd_ConnDomain>},
          {"Cmd_DomStart", MakeCommand<Cmd_DomStart>},
          {"Cmd_DomStop", MakeCommand<Cmd_DomStop>},
          {"Cmd_DomStatus", MakeCommand<Cmd_DomStatus>},
          {"Cmd_ListNodes", MakeCommand<Cmd_ListNodes>},
          {"Cmd_DomHello", MakeCommand<Cmd_DomHello>},
      },
      ContextCommandSlots(),
      {
          {"Cmd_DomHelp", MakeCommand<Cmd_DomHelp>},
          {"Cmd_DomQuit", MakeCommand<Cmd_DomQuit>},
          {"Cmd_Disconnect", MakeCommand<Cmd_Disconnect>},
          {"Cmd_ConnNode", MakeCommand<Cmd_ConnNode>},
          {"Cmd_PrbStats", MakeCommand<Cmd_PrbStats>},
          {"Cmd_ImpLua", MakeCommand<Cmd_ImpLua>},
          {"Cmd_ImpPcapIDS", MakeCommand<Cmd_ImpPcapIDS>},
          {"Cmd_ImpPcap", MakeCommand<Cmd_ImpPcap>},
          {"Cmd_NodeLog", MakeCommand<Cmd_NodeLog>},
          {"Cmd_PcapSlice", MakeCommand<Cmd_PcapSlice>},
          {"Cmd_NodeGrep", MakeCommand<Cmd_NodeGrep>},
          {"Cmd_NodePcap", MakeCommand<Cmd_NodePcap>},
          {"Cmd_InstContext", MakeCommand<Cmd_InstContext>},
          {"Cmd_InstDomain", MakeCommand<Cmd_InstDomain>},
          {"Cmd_CrProbe", MakeCommand<Cmd_CrProbe>},
          {"Cmd_CrNode", MakeCommand<Cmd_CrNode>},
          {"Cmd_LsProbe", MakeCommand<Cmd_LsProbe>},
          {"Cmd_InstProbe", MakeCommand<Cmd_InstProbe>},
          {"Cmd_UninstProbe", MakeCommand<Cmd_UninstProbe>},
          {"Cmd_NodeConfig", MakeCommand<Cmd_NodeConfig>},
          {"Cmd_RelocContext", MakeCommand<Cmd_RelocContext>},
          {"Cmd_TestBenchRun", MakeCommand<Cmd_TestBenchRun>},
          {"Cmd_TestBenchGuid", MakeCommand<Cmd_TestBenchGuid>},
          {"Cmd_TestBenchLuaIF", MakeCommand<Cmd_TestBenchLuaIF>},
          {"Cmd_LsLua", MakeCommand<Cmd_LsLua>},
          {"Cmd_FeedAdd", MakeCommand<Cmd_FeedAdd>},
          {"Cmd_FeedRm", MakeCommand<Cmd_FeedRm>},
          {"Cmd_CreateRamfs", MakeCommand<Cmd_CreateRamfs>},
          {"Cmd_ChuserDomain", MakeCommand<Cmd_ChuserDomain>},
          {"Cmd_LsDomain", MakeCommand<Cmd_LsDomain>},
          {"Cmd_CheckXML", MakeCommand<Cmd_CheckXML>},
      },
  });
  return slots;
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
