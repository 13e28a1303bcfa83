/*
 * Holds the hub shell's two fixed tables: the command slots that dispatch goes through and the
 * phrases Tab can complete. Both are built on first use and handed out by reference, and main puts
 * them into the shell program before it starts RunShellProgram. Nothing ties the two tables
 * together, so a new command needs its slot in the one and its phrases in the other.
 */
#include "cli/hub/HubRegistry.h"

#include "cli/ContextCommands.h"
#include "cli/NodeCommands.h"
#include "cli/NodeLog.h"
#include "cli/StateCommands.h"
#include "cli/hub/HubChuserDomain.h"
#include "cli/hub/HubConnDomain.h"
#include "cli/hub/HubCtxSync.h"
#include "cli/hub/HubDomainControl.h"
#include "cli/hub/HubHA.h"
#include "cli/hub/HubHADomain.h"
#include "cli/hub/HubHelp.h"
#include "cli/hub/HubInstall.h"
#include "cli/hub/HubListings.h"
#include "cli/hub/HubRelocContext.h"

namespace veltor::cli::hub {

// Joins three lists in order: 17 slots of the hub shell, the shared context commands, then 21 more
// of the hub shell. The position counted from 1 is the slot number, so Cmd_InstGeo is slot 17 and
// the first shared command is slot 18. As the first match wins, a command inserted near the top
// can take input from those below it, and it renumbers the slots that follow.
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
          {"Cmd_DomHAStop", MakeCommand<Cmd_DomHAStop>},
          {"Cmd_DomStatus", MakeCommand<Cmd_DomStatus>},
          {"Cmd_ListNodes", MakeCommand<Cmd_ListNodes>},
          {"Cmd_DomHello", MakeCommand<Cmd_DomHello>},
          {"Cmd_DomHelp", MakeCommand<Cmd_DomHelp>},
          {"Cmd_DomQuit", MakeCommand<Cmd_DomQuit>},
          {"Cmd_InstContext", MakeCommand<Cmd_InstContext>},
          {"Cmd_InstDomain", MakeCommand<Cmd_InstDomain>},
          {"Cmd_InstRemoteDomain", MakeCommand<Cmd_InstRemoteDomain>},
          {"Cmd_InstProbe", MakeCommand<Cmd_InstProbe>},
          {"Cmd_InstGeo", MakeCommand<Cmd_InstGeo>},
      },
      ContextCommandSlots(),
      {
          {"Cmd_Disconnect", MakeCommand<Cmd_Disconnect>},
          {"Cmd_ConnNode", MakeCommand<Cmd_ConnNode>},
          {"Cmd_NodeLog", MakeCommand<Cmd_NodeLog>},
          {"Cmd_InstHub", MakeCommand<Cmd_InstHub>},
          {"Cmd_AuthHub", MakeCommand<Cmd_AuthHub>},
          {"Cmd_UninstHub", MakeCommand<Cmd_UninstHub>},
          {"Cmd_CrDomain", MakeCommand<Cmd_CrDomain>},
          {"Cmd_LsDomain", MakeCommand<Cmd_LsDomain>},
          {"Cmd_CrHub", MakeCommand<Cmd_CrHub>},
          {"Cmd_LsProbe", MakeCommand<Cmd_LsProbe>},
          {"Cmd_LsHub", MakeCommand<Cmd_LsHub>},
          {"Cmd_NodeConfig", MakeCommand<Cmd_NodeConfig>},
          {"Cmd_RelocContext", MakeCommand<Cmd_RelocContext>},
          {"Cmd_CtxSync", MakeCommand<Cmd_CtxSync>},
          {"Cmd_NotifyFeed", MakeCommand<Cmd_NotifyFeed>},
          {"Cmd_ChuserDomain", MakeCommand<Cmd_ChuserDomain>},
          {"Cmd_DomHAStart", MakeCommand<Cmd_DomHAStart>},
          {"Cmd_DomHACheck", MakeCommand<Cmd_DomHACheck>},
          {"Cmd_DomHASwitch", MakeCommand<Cmd_DomHASwitch>},
          {"Cmd_InstHADomain", MakeCommand<Cmd_InstHADomain>},
          {"Cmd_InstLogRotate", MakeCommand<Cmd_InstLogRotate>},
      },
  });
  // The function-local static is made once and lives until the program ends; main relies on this
  // when it stores the vector's address.
  return slots;
}

// Whole phrases stand beside their first words, so "list" and "list nodes" are separate entries. A
// few, such as "show config " and "changeuser ", end in a blank that belongs to the entry. An
// entry is only text and makes no command exist.
const std::vector<std::string>& CompletionWords() {
  static const std::vector<std::string> words = {
      "help", "quit", "hello", "set", "show", "status", "connect", "disconnect", "list", "start", "stop", "log",
      "config", "create", "delete", "default", "reset", "install", "alias", "show state", "set state",
      "set config", "show config ", "connect domain", "connect context", "connect node", "disconnect context",
      "disconnect domain", "disconnect node", "start domain", "ha start domain", "ha stop domain", "ha check ",
      "ha switch primary", "ha switch backup", "stop domain", "list nodes", "list domains", "list probes",
      "list hubs", "create context", "delete context", "reset context", "start context", "stop context",
      "info context", "sync context", "install context", "install domain", "install remote-domain",
      "install ha-domain", "authorize probe", "authorize hub", "install probe", "install hub",
      "install remote-hub", "uninstall hub", "config context", "start context default", "stop context default",
      "create domain", "create hub", "create probe", "node config", "relocate context", "notify feed",
      "changeuser ", "install logrotate",
  };
  return words;
}

}  // namespace veltor::cli::hub
