#include "cli/hub/HubCtxSync.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

#include "cli/Interrupt.h"
#include "idl/VrpFraming.h"

namespace veltor::cli::hub {

namespace {

const char* const kConfigNode = "config0";

// The text of an error reply, else the kind of the reply that was not expected.
std::string UnexpectedReply(const VRP::Message& reply) {
  if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) return reply.error_response().error_message();
  return std::string("unexpected reply ") + VRP::CommandName(reply.command());
}

}  // namespace

bool Cmd_CtxSync::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << "Error : You must connect to a domain first. Try 'connect domain <domain_name>'" << std::endl;
    return false;
  }
  std::string context, profile;
  RE2::PartialMatch(line, R"(\s*sync\s+context\s+(\S+)\s*(?:profile=(\S+))*)", &context, &profile);
  if (context.empty()) context = state->context;
  if (context.empty()) {
    std::cerr << "Error : No context specified. Use 'connect context <ctx>' and then start " << std::endl;
    return false;
  }
  if (context.find('@') != std::string::npos) {
    std::string name, node;
    if (RE2::PartialMatch(context, R"((\S+)@(\S+))", &name, &node)) {
      state->node_target = node;
      context = name;
    }
  }
  std::cout << std::left;
  if (Verbose()) std::cout << "   * getting config blob from node " << kConfigNode << " " << std::endl;
  std::string archive;
  if (!FetchArchive(context, profile, archive)) return false;

  const bool listed = EachDomainNode([&](const VRP::DomainResponse_Node& node) {
    if (node.node_type() != VRP::PROBE) return;
    VRP::Message push;
    push.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    push.set_destination_node(node.routing_id());
    VRP::ContextConfigRequest* req = push.mutable_context_config_request();
    req->set_context_name(context);
    req->set_profile(profile);
    req->set_config_payload(archive);
    VRP::Message reply;
    try {
      reply = Exchange(state, push, state->timeout);
    } catch (const std::exception& e) {
      std::cerr << "Error from  " << node.routing_id() << " msg=" << e.what() << std::endl;
      state->Reconnect();
      return;
    }
    // A probe that refused the archive kept its old configuration: it is not reported synchronized.
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cerr << "Error from  " << node.routing_id() << " msg=" << reply.error_response().error_message()
                << std::endl;
      return;
    }
    if (Verbose()) std::cout << "   * synchronized config for " << Pad(node.routing_id(), 20) << std::endl;
  });
  return listed;
}

bool Cmd_CtxSync::FetchArchive(const std::string& context, const std::string& profile, std::string& archive) {
  const auto failed = [this](const std::string& text) {
    std::cerr << "Error from  " << kConfigNode << "  msg=" << text << std::endl;
    return false;
  };
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
  request.set_destination_node(kConfigNode);
  request.set_run_async(true);
  request.mutable_context_config_request()->set_context_name(context);
  request.mutable_context_config_request()->set_profile(profile);
  VRP::Message reply;
  try {
    reply = Exchange(state, request, state->timeout);
    if (reply.command() != VRP::Message_Command_ASYNC_RESPONSE) return failed(UnexpectedReply(reply));
    const int64_t token = reply.async_response().token();
    if (Verbose()) std::cout << "   * got async token " << Pad(std::to_string(token), 20) << std::endl;
    // The archive is polled for until it is ready, within the session's time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(state->timeout);
    do {
      if (!PauseUnlessInterrupted(1000)) throw std::runtime_error("Interrupted");
      VRP::Message collect;
      collect.set_command(VRP::Message_Command_ASYNC_REQUEST);
      collect.set_destination_node(kConfigNode);
      collect.mutable_async_request()->set_token(token);
      reply = Exchange(state, collect, state->timeout);
    } while (reply.command() == VRP::Message_Command_ASYNC_RESPONSE && std::chrono::steady_clock::now() < deadline);
  } catch (const std::exception& e) {
    failed(e.what());
    state->Reconnect();
    return false;
  }
  if (reply.command() == VRP::Message_Command_ASYNC_RESPONSE)
    return failed("Timeout waiting for the configuration blob");
  if (reply.command() != VRP::Message_Command_CONTEXT_CONFIG_RESPONSE) return failed(UnexpectedReply(reply));
  if (!reply.context_config_response().has_config_archive() || reply.context_config_response().config_archive().empty())
    return failed("no configuration blob in the reply");
  archive = reply.context_config_response().config_archive();
  if (Verbose()) std::cout << "   * got config blob size " << Pad(std::to_string(archive.size()), 20) << std::endl;
  return true;
}

}  // namespace veltor::cli::hub
