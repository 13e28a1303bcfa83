#include "cli/hub/HubHA.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "cli/hub/HubDomainControl.h"
#include "common/ConfigUtils.h"

namespace veltor::cli::hub {

namespace config = veltor::utils::config;

namespace {

constexpr int kCheckSeconds = 3;
constexpr int kSwitchSeconds = 5;

VRP::Message HaRequest(const std::string& nodeId, VRP::HAControlRequest_HAOperation operation) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_HA_CONTROL_REQUEST);
  request.set_destination_node(nodeId);
  request.mutable_ha_control_request()->set_operation(operation);
  return request;
}

// The row of a node that did not answer (in time, with why, or before Ctrl-C), shown whatever the quiet
// settings; the session's socket is replaced.
void TimeoutRow(Cmd_State* state, const std::string& nodeId, const std::exception& failure) {
  std::cout << "Node " << std::left << "   * " << Pad(nodeId, 20)
            << Pad(IsInterruption(failure) ? "Interrupted " : "Timeout ", 10) << CauseOf(failure) << std::endl;
  state->Reconnect();
}

const char* Reach(bool ok) { return ok ? "OK" : "NOTREACH"; }

}  // namespace

std::string ConnectedHubNode(const std::string& endpoint, const std::string& configRoot) {
  std::vector<std::string> hubs;
  for (const AgentCert& a : AgentCertificates(configRoot, AgentTable()[2])) hubs.push_back(a.id);
  std::sort(hubs.begin(), hubs.end());
  std::string named;
  RE2::PartialMatch(endpoint, R"(\.(\w+)$)", &named);
  if (!named.empty() && std::find(hubs.begin(), hubs.end(), named) != hubs.end()) return named;
  return hubs.empty() ? std::string() : hubs.front();
}

bool Cmd_DomHACheck::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << "Error : No domain" << std::endl;
    std::cerr << "Error : Usage  'ha check <node>' or 'connect domain <domain_name>' and then 'check <node>'"
              << std::endl;
    return false;
  }
  std::string only;
  RE2::PartialMatch(line, R"(ha\s+check\s*(\w+)*)", &only);
  std::cout << std::left;
  if (Verbose()) std::cout << "     node           pri-reachable       ha-reachable        message" << std::endl;
  return EachDomainNode([&](const VRP::DomainResponse_Node& node) {
    if (!only.empty() && node.routing_id() != only) return;
    VRP::Message reply;
    try {
      reply = Exchange(state, HaRequest(node.routing_id(), VRP::HAControlRequest::HA_TEST_REACHABILITY), kCheckSeconds);
    } catch (const std::exception& e) {
      TimeoutRow(state, node.routing_id(), e);
      return;
    }
    const VRP::HAControlResponse& r = reply.ha_control_response();
    if (Verbose())
      std::cout << "   * " << Pad(node.routing_id(), 15) << Pad(Reach(r.primary_reachable()), 20)
                << Pad(Reach(r.backup_reachable()), 20) << r.message() << std::endl;
  });
}

void Cmd_DomHACheck::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  ha check  node

Description
-----------
  Test each node for reachability to the backup HA domain. 

Example
-------
  ha check

See also
--------
)") << std::flush;
}

bool Cmd_DomHASwitch::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << "Error : No domain" << std::endl;
    std::cerr << "Error : Usage  'ha switch primary  or ha switch backup'" << std::endl;
    return false;
  }
  std::string mode;
  RE2::PartialMatch(line, R"(ha\s+switch\s+(\w+)*)", &mode);
  // The node the shell goes through is switched last; without it known nothing is switched, since the
  // shell would lose its way into the domain halfway.
  const std::string connected = ConnectedHubNode(state->endpoint, config::GetString(state->hub_cfg, "//Node/ConfigRoot"));
  if (connected.empty()) {
    std::cerr << "Error : cannot tell the hub node behind " << state->endpoint
              << " (no hub certificate in the configuration root); nothing switched" << std::endl;
    return false;
  }
  std::cout << std::left;
  if (Verbose()) std::cout << "     node           ha_switch_status_message" << std::endl;
  const bool listed = EachDomainNode([&](const VRP::DomainResponse_Node& node) {
    const std::string& id = node.routing_id();
    if (id == "router0" || id == "config0" || id == connected || id.empty()) return;
    SwitchNode(id, mode);
  });
  if (!listed) return false;
  SwitchNode(connected, mode);
  std::cout << "Switched the connected node. " << connected << "  Restart the CLI" << std::endl;
  return true;
}

void Cmd_DomHASwitch::SwitchNode(const std::string& nodeId, const std::string& mode) {
  const auto operation =
      mode == "primary" ? VRP::HAControlRequest::HA_SWITCH_PRIMARY : VRP::HAControlRequest::HA_SWITCH_BACKUP;
  VRP::Message reply;
  try {
    reply = Exchange(state, HaRequest(nodeId, operation), kSwitchSeconds);
  } catch (const std::exception& e) {
    TimeoutRow(state, nodeId, e);
    return;
  }
  if (Verbose()) std::cout << std::left << "   * " << Pad(nodeId, 15) << reply.ha_control_response().message() << std::endl;
}

void Cmd_DomHASwitch::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  ha switch  primary|backup

Description
-----------
  Switch all nodes to HA primary or backup

Example
-------
  ha switch primary             switch all nodes to primary 

See also
--------
)") << std::flush;
}

}  // namespace veltor::cli::hub
