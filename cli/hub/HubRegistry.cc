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
      {"Cmd_DomHAStop", Make<Cmd_DomHAStop>},
      {"Cmd_DomStatus", Make<Cmd_DomStatus>},
      {"Cmd_ListNodes", Make<Cmd_ListNodes>},
      {"Cmd_DomHello", Make<Cmd_DomHello>},
      {"Cmd_DomHelp", Make<Cmd_DomHelp>},
      {"Cmd_DomQuit", Make<Cmd_DomQuit>},
      {"Cmd_InstContext", Make<Cmd_InstContext>},
      {"Cmd_InstDomain", Make<Cmd_InstDomain>},
      {"Cmd_InstRemoteDomain", Make<Cmd_InstRemoteDomain>},
      {"Cmd_InstProbe", Make<Cmd_InstProbe>},
      {"Cmd_InstGeo", Make<Cmd_InstGeo>},
      {"Cmd_ConnCtx", Make<Cmd_ConnCtx>},
      {"Cmd_CtxInfo", Make<Cmd_CtxInfo>},
      {"Cmd_CtxCreate", Make<Cmd_CtxCreate>},
      {"Cmd_CtxDelete", Make<Cmd_CtxDelete>},
      {"Cmd_CtxConfig", Make<Cmd_CtxConfig>},
      {"Cmd_CtxStart", Make<Cmd_CtxStart>},
      {"Cmd_CtxStop", Make<Cmd_CtxStop>},
      {"Cmd_CtxSetConfig", Make<Cmd_CtxSetConfig>},
      {"Cmd_Disconnect", Make<Cmd_Disconnect>},
      {"Cmd_ConnNode", Make<Cmd_ConnNode>},
      {"Cmd_NodeLog", Make<Cmd_NodeLog>},
      {"Cmd_InstHub", Make<Cmd_InstHub>},
      {"Cmd_AuthHub", Make<Cmd_AuthHub>},
      {"Cmd_UninstHub", Make<Cmd_UninstHub>},
      {"Cmd_CrDomain", Make<Cmd_CrDomain>},
      {"Cmd_LsDomain", Make<Cmd_LsDomain>},
      {"Cmd_CrHub", Make<Cmd_CrHub>},
      {"Cmd_LsProbe", Make<Cmd_LsProbe>},
      {"Cmd_LsHub", Make<Cmd_LsHub>},
      {"Cmd_NodeConfig", Make<Cmd_NodeConfig>},
      {"Cmd_RelocContext", Make<Cmd_RelocContext>},
      {"Cmd_CtxSync", Make<Cmd_CtxSync>},
      {"Cmd_NotifyFeed", Make<Cmd_NotifyFeed>},
      {"Cmd_ChuserDomain", Make<Cmd_ChuserDomain>},
      {"Cmd_DomHAStart", Make<Cmd_DomHAStart>},
      {"Cmd_DomHACheck", Make<Cmd_DomHACheck>},
      {"Cmd_DomHASwitch", Make<Cmd_DomHASwitch>},
      {"Cmd_InstHADomain", Make<Cmd_InstHADomain>},
      {"Cmd_InstLogRotate", Make<Cmd_InstLogRotate>},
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
