#include "cli/NodeLog.h"

#include <iostream>
#include <utility>
#include <vector>

#include "cli/ShellMain.h"

namespace veltor::cli {

std::string LevelFilter(const std::string& level) {
  if (level.empty()) return ".*";
  // Each level takes every label the logger writes that is at least as severe: the level words' own labels,
  // and those no level word names (EMERG, CRIT, NOTIC), which a program's lines and a script's may carry.
  static const std::vector<std::pair<const char*, const char*>> filters = {
      {"DEBUG", R"(\s+(DEBUG|INFO|NOTIC|WARN|ERROR|CRIT|FATAL|ALERT|EMERG)\s+)"},
      {"INFO", R"(\s+(INFO|NOTIC|WARN|ERROR|CRIT|FATAL|ALERT|EMERG)\s+)"},
      {"WARN", R"(\s+(WARN|ERROR|CRIT|FATAL|ALERT|EMERG)\s+)"},
      {"ERROR", R"(\s+(ERROR|CRIT|FATAL|ALERT|EMERG)\s+)"},
      {"ALERT", R"(\s+(FATAL|ALERT|EMERG)\s+)"},
      {"FATAL", R"(\s+(FATAL|EMERG)\s+)"},
  };
  for (const auto& [word, filter] : filters)
    if (level == word) return filter;
  return level;
}

bool Cmd_NodeLog::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << "Error : You must connect to a domain first. Try 'connect domain <domain_name>'" << std::endl;
    return false;
  }
  std::string target, level, code, tail, lastrun;
  RE2::PartialMatch(line, R"(log\s*(\S*)*\s*(?:level=(\w*))*\s*(?:log=([-\._\w]*))*\s*(tail)*\s*(lastrun)*)", &target,
                    &level, &code, &tail, &lastrun);
  if (code.empty()) {
    std::cerr << "Error : missing log=<param>  example 'log default@probe2 log=ns' " << std::endl;
    return false;
  }
  std::string context, node;
  RE2::PartialMatch(target, R"(([-_\w]*)@(\w*))", &context, &node);
  if (node.empty()) node = state->node;
  if (node.empty()) {
    std::cerr << "Error : You must connect to a node first or use 'log <ctx@node>' " << std::endl;
    return false;
  }
  if (context.empty()) context = state->context;
  if (context.empty()) {
    std::cerr << "Error : You must connect to a contxt first or use 'log <ctx@node>' " << std::endl;
    return false;
  }
  bool header = !quiet && !state->quiet;
  // A typed command says what it reads before it asks; a log read for a check shows its header with its
  // first line, and none without lines.
  if (header && !headerWithLines) {
    std::cout << "Log from " << target << " context " << context << std::endl;
    header = false;
  }
  VRP::Message request;
  request.set_command(VRP::Message_Command_LOG_REQUEST);
  request.set_destination_node(node);
  VRP::LogRequest* log = request.mutable_log_request();
  log->set_context_name(context);
  log->set_log_type(code);
  log->set_filter(filter.empty() ? LevelFilter(level) : filter);
  if (!lastrun.empty()) log->set_last_run(true);
  try {
    for (;;) {
      const VRP::Message reply = Exchange(state, request, state->timeout);
      // A node that is not there, or a log it cannot read, is answered with an error: no log was read.
      if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
        std::cout << std::flush;
        std::cerr << "Error msg=" << reply.error_response().error_message() << std::endl;
        return false;
      }
      const VRP::LogResponse& answer = reply.log_response();
      if (header && answer.lines_size() > 0) {
        std::cout << "Log from " << target << " context " << context << std::endl;
        header = false;
      }
      for (const std::string& text : answer.lines()) {
        std::cout << text << std::endl;
        ++lines;
      }
      log->set_log_file(answer.log_file());
      log->set_file_position(answer.file_position());
      // Following the log: half a second between two looks, until Ctrl-C.
      if (tail.empty() || !PauseUnlessInterrupted(500)) return true;
    }
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Error msg=" << e.what() << std::endl;
    state->Reconnect();
    return false;
  }
}

}  // namespace veltor::cli
