/*
 * Supplies the help command with its two tables: the grouped one-line summary of the shell's
 * commands, and the list that leads from a topic to the help printer of a command. Both are built
 * inside a function on first use and live until the program ends, so references to them stay
 * valid. The summary holds plain text and the topics refer to static PrintHelp functions, so
 * neither needs a command object or a connected session. Nothing links the two tables to each
 * other or to the patterns the commands are matched by: a new or renamed command has to be entered
 * in both by hand.
 */
#include "cli/hub/HubHelp.h"

#include <vector>

#include "cli/ContextCommands.h"
#include "cli/NodeCommands.h"
#include "cli/NodeLog.h"
#include "cli/StateCommands.h"
#include "cli/hub/HubChuserDomain.h"
#include "cli/hub/HubDomainControl.h"
#include "cli/hub/HubHA.h"
#include "cli/hub/HubHADomain.h"
#include "cli/hub/HubInstall.h"
#include "cli/hub/HubListings.h"
#include "cli/hub/HubRelocContext.h"

namespace veltor::cli::hub {

namespace {

const std::vector<HelpGroup>& Summary() {
  // Built at the first call and not during static initialisation, so the call of
  // GeneralHelpGroup() does not depend on the order in which translation units are set up. Its
  // group stands first, followed by the domain, HA, context and hub groups. The blanks inside the
  // strings line up the colons, so a changed line has to be padded again.
  static const std::vector<HelpGroup> groups = {
      GeneralHelpGroup(),
      {" Domain commands ",
       {" connect domain <domain>                        : connect to a domain installed on this system",
        " start domain                                   : start the domain processes          ",
        " stop  domain                                   : stop  the domain processes          ",
        " list  domains                                  : show domain cert and nodes found on system   ",
        " list  nodes                                    : list all the nodes active in domain ",
        " list  hubs                                     : list and verify connection of all hubs on this local node",
        " hello                                          : get a hello message from all nodes  ",
        " changeuser domain <domain-name>                : change the user.group for an entire domain node"}},
      {" HA commands ",
       {" ha start domain                                : start the HA (high availability) backup domain",
        " ha stop domain                                 : stop the HA backup domain",
        " ha check                                       : test the HA domain, to see if all nodes can switch OK",
        " ha switch                                      : manually switch nodes to backup or primary HA domain "}},
      {" Context commands ",
       {" info context <ctx_name>                        : show context status, leave context blank to show all contexts",
        " start context <ctx_name>                       : start specified context, you can also use context@node format  ",
        " stop context <ctx_name>                        : stop  context or connected context",
        " create context <ctx_name>                      : create a new context with name context ",
        " delete context <ctx_name>                      : delete the context ",
        " reset context <ctx_name>                       : just cleanout the data (keep the configuration) for specified context ",
        " relocate context <domain> <hub> <ctx>          : relocate context to different volume ",
        " show config <ctxname>                          : show context configuration, socket information ",
        " set config <ctxname> prop=value                : set context config parameter "}},
      {" Hub commands ",
       {" create domain                                  : create a new domain priv+pubkey + network ",
        " create hub                                     : a new hub key pair ",
        " install domain domain-cert-file                : install domain (also need private key *.cert_secret) ",
        " install remote-domain domain-cert-file         : install a remote domain (do not need *.cert_secret) ",
        " install ha-domain-cert-file                    : install a HA domain (also need private key *.cert_secret) ",
        " install hub hub-certificate-file               : install a hub (also need private key *.cert_secret) ",
        " authorize probe <probe-certificate>            : authorize a new probe - no need of private key (stays with probe)",
        " authorize geo <geo-certificate>                 : authorize the geo0 domain node - no need of private key (stays with probe)",
        " authorize hub hub-certificate-file             : authorize a hub identified by the hub-cert to connect ",
        " uninstall hub <domain-id> <hub-id>             : Uninstall a hub certificate/key-pair from this local node"}},
  };
  return groups;
}

// Topics in the order they are tested ("uninstall hub" before "install hub", "ha stop domain" before
// "stop domain", "install logrotate" before "log"); a topic that matches none of them gets the no-help line.
const HelpTopics& Topics() {
  // The patterns carry no anchors, so a row also applies when its words are only part of the
  // topic. That is why "list domains" and "list hubs" are covered by the singular forms, and why
  // "ha start domain" has to stand above "start domain", whose words it contains. A new row whose
  // text contains that of another row must go above it. "log" is the widest pattern here: it fits
  // any topic with those three letters in a row, so a later topic containing them would be lost to
  // it. The probe and geo rows take both verbs because the commands themselves accept "install" as
  // well as "authorize".
  static const HelpTopics topics = SharedHelpTopicsThen(Cmd_RelocContext::PrintHelp, {
      {R"(install logrotate)", Cmd_InstLogRotate::PrintHelp},
      {R"(log)", Cmd_NodeLog::PrintHelp},
      {R"(alias)", Cmd_Alias::PrintHelp},
      {R"(changeuser)", Cmd_ChuserDomain::PrintHelp},
      {R"(ha\s+stop\s+domain)", Cmd_DomHAStop::PrintHelp},
      {R"(ha\s+start\s+domain)", Cmd_DomHAStart::PrintHelp},
      {R"(start\s+domain)", Cmd_DomStart::PrintHelp},
      {R"(list\s+domain)", Cmd_LsDomain::PrintHelp},
      {R"(stop\s+domain)", Cmd_DomStop::PrintHelp},
      {R"(authorize\s+hub)", Cmd_AuthHub::PrintHelp},
      {R"((authorize|install)\s+geo)", Cmd_InstGeo::PrintHelp},
      {R"((authorize|install)\s+probe)", Cmd_InstProbe::PrintHelp},
      {R"(create\s+hub)", Cmd_CrHub::PrintHelp},
      {R"(create\s+domain)", Cmd_CrDomain::PrintHelp},
      {R"(install\s+domain)", Cmd_InstDomain::PrintHelp},
      {R"(install\s+remote-domain)", Cmd_InstRemoteDomain::PrintHelp},
      {R"(install\s+ha-domain)", Cmd_InstHADomain::PrintHelp},
      {R"(uninstall\s+hub)", Cmd_UninstHub::PrintHelp},
      {R"(install\s+hub)", Cmd_InstHub::PrintHelp},
      {R"(install\s+context)", Cmd_InstContext::PrintHelp},
      {R"(list\s+hub)", Cmd_LsHub::PrintHelp},
      {R"(notify\s+feed)", Cmd_NotifyFeed::PrintHelp},
      {R"(list\s+nodes)", Cmd_ListNodes::PrintHelp},
      {R"(ha\s+switch)", Cmd_DomHASwitch::PrintHelp},
      {R"(ha\s+check)", Cmd_DomHACheck::PrintHelp},
  });
  return topics;
}

}  // namespace

Cmd_DomHelp::Cmd_DomHelp(Cmd_State* s) : CHelpCommand(s, Summary(), Topics()) {}

}  // namespace veltor::cli::hub
