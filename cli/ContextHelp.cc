// The help texts of the context commands and the log command.
#include <iostream>

#include "cli/ContextCommands.h"
#include "cli/NodeLog.h"

namespace veltor::cli {

void Cmd_CtxStart::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  start context  <context-name>[@node]
  start context  <context-name>[@node] [mode=demon|nodemon] [pcap=pcap-path]
                 [tool=snort|suricata|pipeeof|bulkping] [in=in-param] [args=args-param]
                 [nolog=true]

Description
-----------
  Starts a context on every node of the domain, or on the node named after "@". The node's agent starts the
  context's programs: the engine on a probe, the flush and query daemons on a hub. With *tool=* only that
  tool starts (hub: vrpd, flushd; probe: snort, bulkping, zudadar, pipeeof). "all" starts every context the
  configuration node knows, each on the nodes that hold it (a node that says it does not is skipped). After the start the errors the programs logged in their last run are shown;
  *nolog=true* skips that check.

Example
-------
  start context default
  start context default@probe0
  start context all
  start context all@hub0
  start context nf1@probe0
  start context default@probe0 tool=snort
  start context default@hub0 tool=vrpd
  start context default@hub0 tool=flushd
  start context default@hub0 nolog=true
)") << std::flush;
}

void Cmd_CtxStop::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  stop context <context-name>[@node] 
  stop context <context-name>[@node]  [tool=snort|bulkping|pipeeof] 

Description
-----------
  Stops a context on every node of the domain, or on the node named after "@"; with *tool=* only that tool.
  "all" stops every context the configuration node knows, each on the nodes that hold it (a node that says it
  does not is skipped).

Example
-------
  stop context default
  stop context default@hub0
  stop context default@probe0
  stop context nf1
  stop context default@hub0 tool=vrpd
  stop context default@hub0 tool=flushd
)") << std::flush;
}

void Cmd_CtxInfo::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  info context  [context-name@node-name] [get-detail] 

Description
-----------
  One row per context and node:
    node          the node that holds the context
    context_name  the context
    version       the software version on the node
    init          INIT while the context is being set up, READY after
    state         RUNNING or DOWN
    size_disk     the context's size on disk; needs *get-detail*, "-" without it
    data_window   the length of the data the node keeps
    #runs         the number of runs
    profile       the context's profile
    runmode       the context's run mode
  Under a hub context's row, "! flush not stored:" and a line for each probe's last engine flush that the
  context's flush daemon began and did not store whole (killed or stopped while it wrote it). Under a running
  probe context's row, "! capture input N:" and what that input lacks or lost: its interface gone or down
  (since when and why; the engine takes an interface of that name again once it is up), or the frames the
  kernel dropped at its start.

Example
-------
  info context
  info context default
  info context default@hub0
  info context default@hub0 get-detail
)") << std::flush;
}

void Cmd_CtxConfig::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  show config  <context-name>[@node] <query=querystring> 

Description
-----------
  Shows a context's configuration as each node holds it. endpoints_query is the endpoint the users' VRP
  scripts connect to; endpoints_flush the one hub nodes listen on for the probes' flushes. A query is an
  XPath into the context's configuration file; a query prefixed by a plug-in's GUID reads that plug-in's
  configuration file.

Example
-------
  show config default
  show config default@hub0
  show config default query=//App/DBRoot
  show config ipdrt@probe0 query={7CA09636-02D4-45E7-AA00-BE0D49B94E26}Policy/AppMode
)") << std::flush;
}

void Cmd_CtxSetConfig::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  set config context  <configname>=<configvalue>

Description
-----------
  Sets one configuration value of a context on the nodes. Names:
    runmode       online_rxring (the default), online_afpacket, online_libpcap, online_pfring, idsalert, lua
    configpreset  enterprise_netflow, service_provider
    interface     the capture interface
    addlayer      a probe id added as a new layer of the context
  A name of the form {guid}configname addresses a value in the configuration of the plug-in with that GUID.
  The value *delete* removes a value.

Example
-------
  set config default runmode=online_afpacket
  set config nn1dialup interface=ppp0
  set config default@hub0 addlayer=probeWEST
  set config nn1dialup@probe0 interface=delete
  set config ipdrt@probe0 {7CA09636-02D4-45E7-AA00-BE0D49B94E26}Policy>AppMode=ipdr
)") << std::flush;
}

void Cmd_NodeLog::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  log <context>@<node> level=<log level or filter>  log=<log file> tail lastrun 

Description
-----------
  Shows a log file of a node, as its agent reads it.
    context   the context whose program logged, or "domain" for the domain processes
    level     DEBUG, INFO, WARN, ERROR, ALERT or FATAL: the lines of that level or more severe; any other
              text is a filter the log is searched for
    log       ns: the probe engine; fs: the hub's flusher (database); qs: the hub's query daemon;
              with the context "domain": cp the probe or hub domain agent, cf the configuration node,
              rt the domain router
    tail      keep showing new lines until Ctrl-C
    lastrun   only the lines of the program's latest run
  A long log command is best kept as an alias (help alias).

Example
-------
  log default@probe0 log=ns
  log default@probe0 level=WARN log=ns
  log default@probe0 level=GLOBALFLUSH log=ns
  log default@probe0 log=ns lastrun
  log default@probe0 log=ns tail
  log domain@probe0 log=cp
)") << std::flush;
}

void Cmd_CtxCreate::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  create context  <context-name>
  Context names must be alphanumeric but can contain hypen(-) and underscore (_) 

Description
-----------
  Creates the context on all nodes of the domain and initialises it; info context then shows it.

Example
-------
  'create context netflow_east'
)") << std::flush;
}

void Cmd_CtxDelete::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  delete context <context_name>
  reset  context <context_name> 

Description
-----------
  *delete* removes the context's data and its configuration on all nodes of the domain; *reset* removes
  only its data and keeps the configuration. The context must be stopped first. When the default context
  is deleted the agents keep the context itself.

Example
-------
  delete context netflow_temp
  reset  context netflow_temp
)") << std::flush;
}

}  // namespace veltor::cli
