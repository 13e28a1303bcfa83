#include "cli/probe/ProbeListings.h"

#include <iostream>

#include "cli/CertListing.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

// One feed request to config0; `remove` takes the feed off its user nodes instead of adding it.
bool SendFeed(CHandlerBase& command, const char* line, const char* parse, bool remove) {
  Cmd_State* state = command.state;
  if (state->domain.empty()) {
    std::cerr << "Error : You must connect to a domain first. Try 'connect domain <domain_name>'" << std::endl;
    return false;
  }
  std::string rules, second, third;
  RE2::PartialMatch(line, parse, &rules, &second, &third);
  std::string userNode;
  bool restore = false;
  if (second == "restore_mode") {
    restore = true;
  } else if (!second.empty()) {
    userNode = second;
    restore = third == "restore_mode";
  }
  if (!MiscUtils::ValidFile(rules)) {
    std::cerr << "Error : missing rules file " << rules << std::endl;
    return false;
  }
  try {
    VRP::Message request;
    request.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
    request.set_destination_node("config0");
    VRP::NodeConfigRequest_IntelFeed* feed = remove ? request.mutable_node_config_request()->mutable_remove_feed()
                                                    : request.mutable_node_config_request()->mutable_add_feed();
    feed->set_feed_id(config::GetString(rules, "//Feed/ID"));
    feed->set_feed_name(config::GetString(rules, "//Feed/Name"));
    if (!remove) feed->set_rules(MiscUtils::File2String(rules.c_str()));
    if (restore) feed->set_restore_mode(true);
    if (!userNode.empty()) {
      feed->add_user_nodes(userNode);
    } else {
      Cmd_LsProbe probes(state);
      if (!RunCommand(probes, "list probes")) throw std::runtime_error("the probes of this node could not be listed");
      for (const std::string& id : probes.probe_ids) feed->add_user_nodes(id);
    }
    const VRP::Message reply = Exchange(state, request, state->timeout);
    // An error answer is config0 refusing: its text is the outcome, and the command did not do as asked.
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << std::flush;
      std::cerr << VRP::CommandName(reply.command()) << " " << reply.error_response().error_message() << std::endl;
      return false;
    }
    std::cout << VRP::CommandName(reply.command()) << " " << reply.ok_response().message() << std::endl;
    return true;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Error msg=" << e.what() << std::endl;
    state->Reconnect();
    return false;
  }
}

}  // namespace

// ---- list probes ----

bool Cmd_LsProbe::execute(const char* line) {
  std::string domain;
  RE2::PartialMatch(line, R"(\s*list\s*probes\s*(\S+)*)", &domain);
  if (domain.empty()) domain = state->domain;
  if (domain.empty()) {
    std::cerr << "Error:  You must connect to a domain or use 'list probes domain0' " << std::endl;
    return false;
  }
  std::cout << std::endl << "Listing probes in  " << domain << std::endl
            << "Probe-ID            Description                     Public Key                                  Authorized"
            << std::endl
            << std::string(106, '-') << std::endl;
  ListAuthorizedCerts(state, NodeCertDirectory(state, "veltor-probe", domain), R"(probe\w+.cert$)", "probe", 20,
                      "checkprobeauth", &probe_ids);
  std::cout << std::endl;
  return true;
}

void Cmd_LsProbe::PrintHelp() {
  std::cout << FormatHelpText(R"(
List the probes of this node

Usage
-----
  list probes     On this local node, list all the probes installed and check their domain credentials 

Description
-----------
  Lists the probes found on this node and checks with the domain whether each is authorized.

Example
-------
  list probes  			print probe ID, description, public key, and authorization 

See also
--------
  list  domains
)");
}

// ---- list domains ----

bool Cmd_LsDomain::execute(const char* line) {
  RE2::PartialMatch(line, R"(\s*list\s*domains)");
  return ListConnectedDomains(state, state->probe_cfg, "veltor-probe",
                              {"Listing domain certificate and nodes found on this system ",
                               "Domain-ID           Description                     #Probes #Contexts Public Key", 97,
                               R"(probe\w+.cert$)", "veltorProbeConfig.xml"});
}

void Cmd_LsDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
List the probe nodes and contexts found on the local  system 

Usage
-----
  list domains     List the probe nodes and contexts found on the local  system 

Description
-----------
  Prints the domain certificate, which holds the server end points, and shows how many probes and contexts
  are installed on this machine.

Example
-------
  list domains  			print domain cert and nodes 

See also
--------
  start domain, stop domain
)");
}

// ---- add feed, remove feed ----

bool Cmd_FeedAdd::execute(const char* line) {
  return SendFeed(*this, line, R"(add\s+feed\s+(\S+)(?:\s+(\S+))?(?:\s+(\S+))?)", false);
}

bool Cmd_FeedRm::execute(const char* line) {
  return SendFeed(*this, line, R"(remove\s+feed\s+(\S+)(?:\s+(\S+))?(?:\s+(\S+))?)", true);
}

void Cmd_FeedAdd::PrintHelp() {
  std::cout << FormatHelpText(R"(
Add a feed to the domain

Usage
-----
  add feed rules_file [domain_node] [restore_mode]

Description
-----------
  Registers the feed that the rules file names with the domain's configuration node (config0), which
  downloads the feed once and pushes it to the nodes that use it. Without a domain node every probe of
  this node becomes a user node (usedby.probe0, ...); a node given (for example geo0) is the only user node.
  restore_mode restores the backup of the rules that an earlier removal kept.

Example
-------
  add feed /usr/local/share/veltor-probe/plugins/Roguelist.xml
  add feed /usr/local/share/veltor-geo/plugins/Geo.xml geo0
  add feed /tmp/Geo.xml geo0 restore_mode

See also
--------
  remove feed
)");
}

void Cmd_FeedRm::PrintHelp() {
  std::cout << FormatHelpText(R"(
Remove a feed from the domain

Usage
-----
  remove feed rules_file [domain_node] [restore_mode]

Description
-----------
  Takes the user nodes off the feed that the rules file names: the node given, or every probe of this node.
  The configuration node counts the user nodes left through their usedby.<node> files and removes the feed
  when none remain; restore_mode keeps a backup of the rules instead of removing the file.

Example
-------
  remove feed /tmp/Geo.xml geo0
  remove feed /tmp/Roguelist.xml

See also
--------
  add feed
)");
}

}  // namespace veltor::cli::probe
