#include "cli/probe/ProbeHelp.h"

#include <vector>

#include "cli/ContextCommands.h"
#include "cli/NodeCommands.h"
#include "cli/NodeLog.h"
#include "cli/StateCommands.h"
#include "cli/probe/ChuserDomain.h"
#include "cli/probe/CreateRamfs.h"
#include "cli/probe/DomainControl.h"
#include "cli/probe/ImportCommands.h"
#include "cli/probe/ProbeInstall.h"
#include "cli/probe/ProbeListings.h"
#include "cli/probe/RelocContext.h"
#include "cli/probe/TestBench.h"

namespace veltor::cli::probe {

namespace {

const std::vector<HelpGroup>& Summary() {
  static const std::vector<HelpGroup> groups = {
      GeneralHelpGroup(),
      {" Domain commands ",
       {" connect domain <domain>                        : connect to a domain installed on this system",
        " start domain                                   : start the domain processes          ",
        " stop domain                                    : stop  the domain processes          ",
        " list domains                                   : show domain cert and nodes found on this system",
        " list nodes                                     : list all the nodes active in domain ",
        " list probes                                    : list and test all probes found on local node ",
        " hello <node>                                   : exchange a hello with domain <node> or from all domain nodes",
        " relocate context <domain> <probe> <context_nm> : move context storage to different disk volume ",
        " changeuser domain <domain>                     : change the user.group for an entire domain node ",
        " create probe                                   : create new probe cert/key and request permission from hub admin",
        " create node                                    : create a generic domain node cert/key pair",
        " install domain domain-cert-file                : install a new domain using the certificate file given by admin ",
        " install probe probe-cert-file                  : install a new probe using the certificate file given by hub ",
        " install context probe-id context-name          : install a new context inside the probe ",
        " uninstall probe domain probe-id                : uninstall a probe ",
        " add feed rules_file [domain_node] [restore_mode] : add a data or intel feed",
        " remove feed rules_file [domain_node] [restore_mode] : remove a data or intel feed "}},
      {" Context commands ",
       {" info context <context_name>                    : show context status, leave context_name blank to show all contexts",
        " create context context_name                    : create a new context with name context_name ",
        " delete context context_name                    : delete the context_name ",
        " reset context context_name                     : clean the data in the context, but keep the config",
        " start context <context_name>                   : start context_name or connected context",
        " stop context <context_name>                    : stop  context_name or connected context",
        " set config <context_name> name=value           : set ctx config parameter ",
        " show config <context_name>                     : show context configuration, socket information "}},
      {" Probe commands ",
       {" createramfs probe context                      : create a ramfs filesystem for use with File Extraction ",
        " importpcap      pcap_path <context=n>          : import a pcap file or dir into specified context (or default)",
        " importpcap_ids  pcap_path <context=n>          : same as importpcap but runs a 2nd pass over pcaps using snort/suricata"}},
      {" Developer commands ",
       {" list lua context@probe                         : list all the LUA scripts discovered in context and probe ",
        " testbench run  pcap <frontend_only>            : start the testbench in a debug mode, use this to test your LUA scripts ",
        " testbench guid                                 : generate a GUID for use with your new LUA scripts "}},
  };
  return groups;
}

// Topics in the order they are tested; a topic that matches none of them gets the no-help line.
const HelpTopics& Topics() {
  static const HelpTopics topics = SharedHelpTopicsThen(Cmd_RelocContext::PrintHelp, {
      {R"(testbench\s+guid)", Cmd_TestBenchGuid::PrintHelp},
      {R"(testbench\s+run$)", Cmd_TestBenchRun::PrintHelp},
      {R"(testbench\s+runluainput)", Cmd_TestBenchLuaIF::PrintHelp},
      {R"(log)", Cmd_NodeLog::PrintHelp},
      {R"(alias)", Cmd_Alias::PrintHelp},
      {R"(list\s+lua)", Cmd_LsLua::PrintHelp},
      {R"(start\s+domain)", Cmd_DomStart::PrintHelp},
      {R"(stop\s+domain)", Cmd_DomStop::PrintHelp},
      {R"(list\s+domain)", Cmd_LsDomain::PrintHelp},
      {R"(create\s+node)", Cmd_CrNode::PrintHelp},
      {R"(create\s+probe)", Cmd_CrProbe::PrintHelp},
      {R"(install\s+domain)", Cmd_InstDomain::PrintHelp},
      {R"(uninstall\s+probe)", Cmd_UninstProbe::PrintHelp},
      {R"(install\s+probe)", Cmd_InstProbe::PrintHelp},
      {R"(install\s+context)", Cmd_InstContext::PrintHelp},
      {R"(list\s+probes)", Cmd_LsProbe::PrintHelp},
      {R"(changeuser)", Cmd_ChuserDomain::PrintHelp},
      {R"(createramfs)", Cmd_CreateRamfs::PrintHelp},
      {R"(importpcap_ids)", Cmd_ImpPcapIDS::PrintHelp},
      {R"(importpcap)", Cmd_ImpPcap::PrintHelp},
      {R"(importlua)", Cmd_ImpLua::PrintHelp},
      {R"(add\s+feed)", Cmd_FeedAdd::PrintHelp},
      {R"(remove\s+feed)", Cmd_FeedRm::PrintHelp},
  });
  return topics;
}

}  // namespace

Cmd_DomHelp::Cmd_DomHelp(Cmd_State* s) : CHelpCommand(s, Summary(), Topics()) {}

}  // namespace veltor::cli::probe
