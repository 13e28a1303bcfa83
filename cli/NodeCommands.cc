#include "cli/NodeCommands.h"

#include <cstdlib>
#include <iostream>

#include "common/ConfigUtils.h"
#include "common/VeltTime.h"
#include "idl/VrpFraming.h"

namespace veltor::cli {

namespace {

const char* const kNoDomain = "Error : You must connect to a domain first. Try 'connect domain <domain_name>'";

VRP::Message HelloRequest(const std::string& node, const char* station) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_HELLO_REQUEST);
  request.set_destination_node(node);
  request.mutable_hello_request()->set_station_id(station);
  return request;
}

std::string TypeName(int type) {
  static const char* const names[] = {"HUB", "PROBE", "CONFIG", "ROUTER", "WEB", "MONITOR", "GEO"};
  return type >= 0 && type <= 6 ? names[type] : "???";
}

// A node's row when its answer did not come: in time (with the cause when the agent told it), or before the
// operator's Ctrl-C.
void PrintNoAnswer(const std::string& node, const std::exception& e) {
  std::cout << "Node " << "   * " << Pad(node, 20) << Pad(IsInterruption(e) ? "Interrupted " : "Timeout ", 10)
            << CauseOf(e) << std::endl;
}

}  // namespace

bool Cmd_DomHello::execute(const char* line) {
  std::string filter;
  RE2::PartialMatch(line, R"(hello\s*(\w+)*)", &filter);
  if (state->domain.empty()) {
    std::cerr << "Error : No domain" << std::endl;
    std::cerr << "Error : Usage  'hello <node>' or 'connect domain <domain_name>' and then 'hello <node>'" << std::endl;
    return false;
  }
  if (Verbose())
    std::cout << "     node           station-id               type greeting                                node-localtime"
              << std::endl;
  int asked = 0;
  const int answeredBefore = answered;
  const bool listed = EachDomainNode([&](const VRP::DomainResponse_Node& n) {
    if (!filter.empty() && n.routing_id() != filter) return;
    ++asked;
    try {
      const VRP::Message reply = Exchange(state, HelloRequest(n.routing_id(), "commandline tool"), 3);
      const VRP::HelloResponse& r = reply.hello_response();
      if (Verbose())
        std::cout << "   * " << Pad(n.routing_id(), 15) << Pad(r.node_id(), 25) << Pad(r.is_primary() ? "PRI" : "BAK", 5)
                  << Pad(r.greeting(), 40) << Pad(r.local_time(), 20) << std::endl;
      ++answered;
    } catch (const std::exception& e) {
      PrintNoAnswer(n.routing_id(), e);
      state->Reconnect();
    }
  });
  if (!listed) return false;
  if (!filter.empty() && asked == 0) {
    PrintNodeNotListed(filter);
    return false;
  }
  // A hello that greeted nobody failed; each node that did not answer has its row.
  return answered > answeredBefore;
}

bool Cmd_ListNodes::execute(const char*) {
  if (state->domain.empty()) {
    std::cerr << "Error : domain not connected. use connect domain <domain-name> first" << std::endl;
    return false;
  }
  std::cout << "     node-id        name        mode    type      register_time                 heartbeat_time "
            << std::endl;
  bool listed = false;
  try {
    listed = EachDomainNode([&](const VRP::DomainResponse_Node& n) {
      const auto text = [](const VRP::Timestamp& t) { return CVeltTime(static_cast<uint32_t>(t.tv_sec()), 0).to_s_vshort(); };
      std::cout << "   * " << Pad(n.routing_id(), 15) << Pad(n.node_id(), 12) << Pad(n.primary() ? "PRI" : "BAK", 8)
                << Pad(TypeName(n.node_type()), 10) << Pad(text(n.register_time()), 30)
                << Pad(text(n.heartbeat_time()), 30) << std::endl;
    });
  } catch (const std::exception& e) {
    std::cerr << "Error : " << e.what() << std::endl;
    return false;
  }
  // A list that could not be fetched is no empty domain.
  return listed;
}

void Cmd_ListNodes::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  list nodes

Description
-----------
  Shows the nodes currently joined to the domain, with the time each registered with the router and the
  time of its last heartbeat. Use it to check that every node of the domain is live.
)") << std::flush;
}

bool Cmd_ConnNode::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string node;
  RE2::PartialMatch(line, R"(\s*connect\s*node\s*(\S*))", &node);
  if (node.empty()) {
    std::cerr << "Error : Usage  connect node <node_name>" << std::endl;
    return false;
  }
  std::cout << "Connecting to node " << node << std::endl;
  VRP::Message reply;
  try {
    reply = Exchange(state, HelloRequest(node, "commandline tool setnode"), 3);
  } catch (const std::exception& e) {
    std::cout << "Node is *down*. Try restarting domain.  Error: " << e.what() << std::endl;
    state->Reconnect();
    return false;
  }
  // The router answers for a node it does not know ("not connected"): no node to select.
  if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
    std::cerr << "Error : node " << node << " : " << reply.error_response().error_message() << std::endl;
    return false;
  }
  state->node = node;
  state->Prompt();
  std::cout << "Successfully connected to node  " << node << std::endl << std::endl;
  return true;
}

bool Cmd_ConnCtx::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string context;
  // Blanks after the name are not part of it (an inline piece always ends in one).
  RE2::PartialMatch(line, R"(\s*connect\s*context\s(.*?)\s*$)", &context);
  if (context.empty()) {
    std::cerr << "Error : Usage  connect context <context_name>" << std::endl;
    return false;
  }
  std::cout << "Connecting to context " << context << std::endl;
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  request.set_destination_node("config0");
  request.mutable_context_info_request()->set_context_name(context);
  VRP::Message reply;
  try {
    reply = Exchange(state, request, 3);
  } catch (const std::exception& e) {
    std::cout << "Error " << e.what() << std::endl;
    state->Reconnect();
    return false;
  }
  if (reply.command() != VRP::Message_Command_CONTEXT_INFO_RESPONSE) {
    std::cerr << "Error " << std::endl;
    return false;
  }
  if (reply.context_info_response().items_size() == 0) {
    std::cerr << "Context " << context << " does not exist on the config0 node. Invalid context" << std::endl;
    return false;
  }
  state->context = context;
  std::cout << "Successfully connected to context " << context << std::endl << std::endl;
  state->Prompt();
  return true;
}

bool Cmd_NodeConfig::execute(const char* line) {
  std::string node, name;
  RE2::PartialMatch(line, R"(\s*node\s*config\s*(\S+)\s*(\S+)*)", &node, &name);
  if (node.empty()) {
    if (state->node.empty()) {
      std::cerr << "Error : Usage  'node config  <node_id>' example : node config hub0 " << std::endl;
      return false;
    }
    node = state->node;
  }
  if (node == "domain") {
    if (name.empty()) {
      std::cerr << "Error: Usage for domain config query;  node config domain cfgname" << std::endl;
      return false;
    }
    const std::string& file = !state->probe_cfg.empty() ? state->probe_cfg : state->hub_cfg;
    if (file.empty()) return true;
    std::string value;
    try {
      value = veltor::utils::config::GetString(file, name.c_str());
    } catch (const std::exception&) {
      std::cerr << "Error: config " << name << " not found" << std::endl;
      return false;
    }
    if (Verbose()) std::cout << name << "=";
    std::cout << value << std::endl;
    return true;
  }
  VRP::Message request;
  request.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
  request.set_destination_node(node);
  request.mutable_node_config_request()->set_requester("commandline tool");
  if (!name.empty()) request.mutable_node_config_request()->add_get_params()->set_name(name);
  VRP::Message reply;
  try {
    reply = Exchange(state, request, 3);
  } catch (const std::exception& e) {
    PrintNoAnswer(node, e);
    state->Reconnect();
    return false;
  }
  if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
    std::cerr << "Error : node " << node << " : " << reply.error_response().error_message() << std::endl;
    return false;
  }
  const VRP::NodeConfigResponse& config = reply.node_config_response();
  if (config.param_values_size() > 0) {
    std::cout << "Config values" << std::endl << "-------------" << std::endl;
    for (const auto& v : config.param_values()) std::cout << Pad(v.name(), 20) << v.value() << std::endl;
  }
  // The schema's fields 2 and 3 hold the hubs and the probes (field 1 is unused).
  const auto rows = [](const auto& nodes, const char* type) {
    for (const auto& n : nodes)
      std::cout << Pad(n.node_id(), 20) << Pad(n.description(), 32) << Pad(type, 10) << Pad(n.public_key(), 48) << std::endl;
  };
  std::cout << "Hubs" << std::endl << "-------------" << std::endl;
  rows(config.hubs(), "HUB");
  std::cout << "Probes" << std::endl << "-------------" << std::endl;
  rows(config.probes(), "PROBE");
  return true;
}

bool Cmd_Disconnect::execute(const char* line) {
  std::string word;
  RE2::PartialMatch(line, R"(\s*disconnect\s(\S*))", &word);
  Cmd_State& s = *state;
  if (word == "node") {
    if (s.node.empty()) {
      std::cerr << "No node is connected" << std::endl;
      return false;
    }
    const std::string was = s.node;
    s.node.clear();
    s.Prompt();
    std::cout << "Disconnected from node " << was << std::endl;
  } else if (word == "context") {
    if (s.context.empty()) {
      std::cerr << "No context is connected" << std::endl;
      return false;
    }
    const std::string was = s.context;
    s.context.clear();
    s.Prompt();
    std::cout << "Disconnected from context " << was << std::endl;
  } else if (word == "domain") {
    if (s.domain.empty()) {
      std::cerr << "No domain is connected" << std::endl;
      return false;
    }
    if (!s.context.empty()) {
      std::cerr << "Disconnect the context " << s.context << " first 'disconnect context' " << std::endl;
      return false;
    }
    if (!s.node.empty()) {
      std::cerr << "Disconnect the node " << s.node << " first 'disconnect node' " << std::endl;
      return false;
    }
    if (s.HasSocket()) {
      std::cout << "Closing sockets for domain " << std::endl;
      s.CloseSocket();
    }
    if (s.HasContext()) {
      std::cout << "Closing 0MQ for domain " << std::endl;
      s.CloseContext();
    }
    const std::string was = s.domain;
    s.domain.clear();
    s.Prompt();
    std::cout << "Disconnected from domain " << was << std::endl;
  }
  return true;
}

bool Cmd_DomQuit::execute(const char*) {
  if (state->HasSocket()) {
    std::cout << "Closing socket" << std::endl;
    state->CloseSocket();
  }
  if (state->HasContext()) {
    std::cout << "Terminating 0MQ " << std::endl;
    state->CloseContext();
  }
  std::cout << std::flush;
  std::exit(0);
}

}  // namespace veltor::cli
