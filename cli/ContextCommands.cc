#include "cli/ContextCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "cli/DomainTrees.h"
#include "cli/Interrupt.h"
#include "cli/NodeInstall.h"
#include "cli/NodeLog.h"
#include "cli/RelocatedContexts.h"
#include "common/AESCipher.h"
#include "common/CodeFileTrust.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli {

namespace {

const char* const kNoDomain = "Error : You must connect to a domain first. Try 'connect domain <domain_name>'";

// One request to the node on the session socket; false (with the "Error from" line and a reconnect) when it
// could not be sent or got no answer in time.
bool AskNode(Cmd_State* state, VRP::Message& request, const std::string& node, int seconds, VRP::Message& reply) {
  request.set_destination_node(node);
  try {
    reply = Exchange(state, request, seconds);
    return true;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Error from  " << node << " msg=" << e.what() << std::endl;
    state->Reconnect();
    return false;
  }
}

// How long a node may take to answer a stop: its agent gives an engine 30 s for an orderly end (its last
// flush) before it kills it, and then says so.
constexpr int kStopAnswerSecs = 40;
// How long a node may take to answer a start: its agent watches a program's start for up to 30 s, until the
// program says it runs (an engine once its capture has come up) or ends.
constexpr int kStartAnswerSecs = 40;
// How long one poll for such an answer may take.
constexpr int kPollAnswerSecs = 3;

// One request the node runs on its own: it answers at once with a token, and its final answer is collected
// until `seconds` have passed, so that a request that takes longer than the agents' wait for one reply is still
// answered. False as AskNode, and with a row naming the node when no final answer came in time; Ctrl-C ends
// the wait ("Interrupted").
bool AskNodeAsync(Cmd_State* state, VRP::Message request, const std::string& node, int seconds, VRP::Message& reply) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  // The node holds a poll up to a second while the answer is not ready: a shorter time-out would take that for
  // silence.
  const int pollSeconds = std::max(state->timeout, kPollAnswerSecs);
  request.set_run_async(true);
  if (!AskNode(state, request, node, state->timeout, reply)) return false;
  while (reply.command() == VRP::Message_Command_ASYNC_RESPONSE) {
    if (Clock::now() >= deadline) {
      std::cout << "   x " << Pad(node, 20) << " error    no answer within " << seconds << " s" << std::endl;
      return false;
    }
    if (!PauseUnlessInterrupted(100)) throw std::runtime_error("Interrupted");
    VRP::Message next;
    next.set_command(VRP::Message_Command_ASYNC_REQUEST);
    next.mutable_async_request()->set_token(reply.async_response().token());
    if (!AskNode(state, next, node, pollSeconds, reply)) return false;
  }
  return true;
}

// The nodes of this machine whose trees of the domain hold the context (a hub's or a probe's context file): the
// domain's own record of where the context lies here, whether router0 lists those nodes at the moment or not.
std::vector<std::string> LocalHolders(const Cmd_State* state, const std::string& context) {
  namespace proc = veltor::utils::proc;
  std::vector<std::string> holders;
  const std::string dir = ContextDirName(context);
  if (!IsDomainId(state->domain) || !IsContextDir(dir)) return holders;
  for (const std::string& hub : LocalHubsOf(state->prefix, state->domain))
    if (MiscUtils::ValidFile(proc::MkPath({DomainTreesOf(state->prefix, "veltor-hub", state->domain).config, hub, dir,
                                           "veltorHubConfig.xml"})))
      holders.push_back(hub);
  const std::string probes = DomainTreesOf(state->prefix, "veltor-probe", state->domain).config;
  veltor::platform::Directory listing(AT_FDCWD, probes);
  std::vector<veltor::platform::Directory::Entry> entries;
  if (listing.valid() && listing.List(entries))
    for (const auto& e : entries)
      if (e.type == veltor::platform::Directory::kDir && IsProbeId(e.name) &&
          MiscUtils::ValidFile(proc::MkPath({probes, e.name, dir, "veltorProbeConfig.xml"})))
        holders.push_back(e.name);
  std::sort(holders.begin(), holders.end());
  return holders;
}

// Where the probes come among the nodes a context command asks. A probe's engine flushes to its hubs, so a
// stop asks the probes first, while their hubs still take the last flushes, and a start asks them last, once
// their hubs run the context (an engine refuses to start without); the other nodes keep the router's order.
enum class ProbesAsked { kInRouterOrder, kFirst, kLast };

// Every node that holds the context: each node router0 lists (but router and geo nodes) goes to `listed`, the
// probes where `probes` puts them; then each node of this machine that holds it (LocalHolders) but is not
// listed goes to `unlisted`, since a node that is down or hangs still holds its copy. Limited to the selected
// node or node_target as the node walk is. False when the node list could not be fetched or the walk was
// interrupted.
bool EachContextHolder(CHandlerBase& command, const std::string& context, ProbesAsked probes,
                       const std::function<void(const VRP::DomainResponse_Node&)>& listed,
                       const std::function<void(const std::string&)>& unlisted) {
  Cmd_State* state = command.state;
  std::set<std::string> seen;
  std::string notListed;
  std::vector<VRP::DomainResponse_Node> nodes;
  const bool walked = command.EachDomainNodeWithContext(
      [&](const VRP::DomainResponse_Node& n) {
        seen.insert(n.routing_id());
        nodes.push_back(n);
      },
      &notListed);
  if (!walked) return false;
  const auto rank = [probes](const VRP::DomainResponse_Node& n) {
    if (n.node_type() != VRP::PROBE || probes == ProbesAsked::kInRouterOrder) return 1;
    return probes == ProbesAsked::kFirst ? 0 : 2;
  };
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](const VRP::DomainResponse_Node& a, const VRP::DomainResponse_Node& b) { return rank(a) < rank(b); });
  for (const VRP::DomainResponse_Node& n : nodes) {
    // Ctrl-C ends the walk: the nodes after it are not asked.
    if (Interrupted()) return false;
    listed(n);
  }
  if (Interrupted()) return false;
  const std::string& wanted = !state->node.empty() ? state->node : state->node_target;
  const std::vector<std::string> holders = LocalHolders(state, context);
  // A node named that is neither listed nor holds the context here is no node of the domain.
  if (!notListed.empty() && std::find(holders.begin(), holders.end(), notListed) == holders.end()) {
    PrintNodeNotListed(notListed);
    return false;
  }
  for (const std::string& node : holders)
    if (!seen.count(node) && (wanted.empty() || wanted == node)) unlisted(node);
  return true;
}

// The row's text for a node that holds the context but that router0 does not list.
std::string NotListedText(const std::string& context) {
  return "holds context " + context + " but is not registered with router0: not reached";
}

const std::string& OkText(const VRP::Message& reply) { return reply.ok_response().message(); }
const std::string& ErrorText(const VRP::Message& reply) { return reply.error_response().error_message(); }

// The names config0 holds, collected before any of them runs a command on the session socket.
bool Config0Contexts(CHandlerBase& command, std::vector<std::string>& names) {
  return command.EachContextOnNode("config0", [&](const std::string& name) { names.push_back(name); });
}

// The contexts the node lists; none when it gave no list, so that such a node is still asked for each context
// and its failure shows there.
std::optional<std::set<std::string>> NodeContexts(Cmd_State* state, const std::string& node) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  request.set_destination_node(node);
  request.mutable_context_info_request()->set_get_size_on_disk(false);
  VRP::Message reply;
  try {
    reply = Exchange(state, request, state->timeout);
  } catch (const std::exception&) {
    state->Reconnect();
    return std::nullopt;
  }
  if (reply.command() != VRP::Message_Command_CONTEXT_INFO_RESPONSE) return std::nullopt;
  std::set<std::string> names;
  for (const VRP::ContextInfoResponse_Item& item : reply.context_info_response().items())
    names.insert(item.context_name());
  return names;
}

// config0 lists every context of the domain, and a node holds only some of them: of each node that said which
// it holds, the contexts of `names` it lacks.
std::map<std::string, std::set<std::string>> NodesLacking(CHandlerBase& command, const std::vector<std::string>& names) {
  std::map<std::string, std::set<std::string>> lacking;
  if (names.empty()) return lacking;
  // A node named that router0 does not list is reported by each context's own walk.
  std::string notListed;
  command.EachDomainNodeWithContext(
      [&](const VRP::DomainResponse_Node& n) {
        const std::optional<std::set<std::string>> held = NodeContexts(command.state, n.routing_id());
        if (!held) return;
        for (const std::string& name : names)
          if (!held->count(name)) lacking[name].insert(n.routing_id());
      },
      &notListed);
  return lacking;
}

// The row of a node skipped for a context it does not hold.
void PrintNotHeld(const std::string& node, const std::string& context) {
  std::cout << "   - " << Pad(node, 20) << " skipped  does not hold context " << context << std::endl;
}

// What a node reports of the context: whether it lists it, whether it runs, and how many runs it recorded.
struct ContextSeen {
  bool answered = false;
  bool listed = false;
  bool running = false;
  int runs = 0;
};

ContextSeen LookAtContext(Cmd_State* state, const std::string& context, const std::string& node, int seconds) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  request.set_destination_node(node);
  request.mutable_context_info_request()->set_context_name(context);
  request.mutable_context_info_request()->set_get_size_on_disk(false);
  ContextSeen seen;
  VRP::Message reply;
  try {
    reply = Exchange(state, request, seconds);
  } catch (const std::exception&) {
    state->Reconnect();
    return seen;
  }
  seen.answered = reply.command() == VRP::Message_Command_CONTEXT_INFO_RESPONSE;
  for (const VRP::ContextInfoResponse_Item& item : reply.context_info_response().items()) {
    seen.listed = true;
    seen.running = seen.running || item.running();
    seen.runs += item.run_intervals_size();
  }
  return seen;
}

// Until the node's start of the context has settled, within the session's time-out (Ctrl-C ends the wait):
// the programs ran and ended (seen running, or a run recorded, and now down), so their last run's lines are
// all written; or they run: a hub's daemons once both run (the hub agent answers a daemon that fails at once
// itself), a probe's engine once it also recorded its run, which it does after its configuration loaded.
// A node that no longer lists the context, or does not answer, ends it too.
void WaitForContextStart(Cmd_State* state, const std::string& context, const VRP::DomainResponse_Node& node,
                         const ContextSeen& before) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(state->timeout);
  bool seenRunning = false;
  for (;;) {
    const ContextSeen now = LookAtContext(state, context, node.routing_id(), state->timeout);
    if (!now.answered || !now.listed) return;
    const bool recorded = now.runs > before.runs;
    if (now.running && (node.node_type() == VRP::HUB || recorded || before.running)) return;
    if (!now.running && (seenRunning || recorded)) return;
    seenRunning = seenRunning || now.running;
    if (Clock::now() >= deadline || !PauseUnlessInterrupted(100)) return;
  }
}

}  // namespace

std::string ApplyContextArgument(Cmd_State* state, const std::string& text) {
  std::string context, node;
  if (text.find('@') == std::string::npos || !RE2::PartialMatch(text, R"((\S+)@(\S+))", &context, &node)) return text;
  state->node_target = node;
  return context;
}

bool Cmd_CtxStart::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string text, mode, pcap, tool, in, args, nolog;
  RE2::PartialMatch(line,
                    R"(\s*start\s+context\s*([-_@\w]\S+)*\s*(?:mode=(\S+))*\s*(?:pcap=(\S+))*\s*(?:tool=(\S+))*)"
                    R"(\s*(?:in=(\S+))*\s*(?:args=(\S+))*\s*(?:nolog=(\S+))*)",
                    &text, &mode, &pcap, &tool, &in, &args, &nolog);
  if (text.empty()) text = state->context;
  if (text.empty()) {
    std::cerr << "Error : No context specified. Use 'start context <ctx>' " << std::endl;
    return false;
  }
  const std::string context = ApplyContextArgument(state, text);
  const bool logCheck = nolog != "true" && nolog != "1";

  if (context == "all") {
    std::vector<std::string> names;
    bool ok = Config0Contexts(*this, names);
    std::map<std::string, std::set<std::string>> lacking = NodesLacking(*this, names);
    for (const std::string& name : names) {
      std::cout << "   * starting  context " << name << std::endl;
      Cmd_CtxStart start(state);
      start.lacking = std::move(lacking[name]);
      const std::string nested = "start context " + name + (state->node_target.empty() ? "" : "@" + state->node_target);
      ok = RunCommand(start, nested.c_str()) && ok;
    }
    return ok;
  }

  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_START_REQUEST);
  VRP::ContextStartRequest* start = request.mutable_context_start_request();
  start->set_context_name(context);
  if (!mode.empty()) start->set_run_mode(mode);
  start->set_daemon(true);
  if (!pcap.empty()) start->set_pcap_path(pcap);
  if (!tool.empty()) start->set_run_tool(tool);
  if (!in.empty()) start->set_in_param(in);
  if (!args.empty()) start->set_args_param(args);
  // A single tool takes longer to come up; the extra time holds for this command only.
  const int seconds = state->timeout + (tool.empty() ? 0 : 5);

  bool ok = true;
  // What each node the log check waits for reported before the start, so that a run that ended is told
  // apart; only the nodes whose start was accepted are waited for. A tool's start the agent watched itself.
  std::map<std::string, ContextSeen> before;
  std::set<std::string> noLog = lacking;
  const bool waitForStart = logCheck && tool.empty();
  const auto checked = [](const VRP::DomainResponse_Node& n) {
    return n.node_type() == VRP::PROBE || n.node_type() == VRP::HUB;
  };
  const auto startOn = [&](const VRP::DomainResponse_Node& n) {
    if (lacking.count(n.routing_id())) return PrintNotHeld(n.routing_id(), context);
    const ContextSeen seen =
        waitForStart && checked(n) ? LookAtContext(state, context, n.routing_id(), state->timeout) : ContextSeen{};
    VRP::Message reply;
    // Run on the node's own time: its agent answers once the programs run or ended, which may take longer
    // than one exchange waits.
    if (!AskNodeAsync(state, request, n.routing_id(), std::max(seconds, kStartAnswerSecs), reply)) {
      ok = false;
      return;
    }
    if (reply.command() == VRP::Message_Command_OK_RESPONSE) {
      if (waitForStart && checked(n)) before[n.routing_id()] = seen;
      if (!quiet) std::cout << "   + " << Pad(n.routing_id(), 20) << " started " << OkText(reply) << std::endl;
    } else if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << "   x " << Pad(n.routing_id(), 20) << " error   " << ErrorText(reply) << std::endl;
      // A node that does not hold the context has no log of it to show.
      if (ErrorText(reply).rfind("Not found context [", 0) == 0) noLog.insert(n.routing_id());
      ok = false;
    }
  };
  const bool listed = EachContextHolder(*this, context, ProbesAsked::kLast, startOn, [&](const std::string& node) {
    std::cout << "   x " << Pad(node, 20) << " error   " << NotListedText(context) << std::endl;
    ok = false;
  });
  ok = ok && listed;
  // Without the nodes' answers there is no start whose log to show.
  if (!logCheck || !listed) return ok;

  struct Check {
    const char* code;
    const char* label;
  };
  // A node that holds the context but is not listed has its row already.
  std::string notListed;
  EachDomainNodeWithContext([&](const VRP::DomainResponse_Node& n) {
    std::vector<Check> checks;
    if (n.node_type() == VRP::PROBE) checks = {{"ns", "   + "}};
    else if (n.node_type() == VRP::HUB) checks = {{"fs", "   + flushd "}, {"qs", "   + vrpd  "}};
    else return;
    if (noLog.count(n.routing_id())) return;
    const auto accepted = before.find(n.routing_id());
    if (accepted != before.end()) WaitForContextStart(state, context, n, accepted->second);
    if (Interrupted()) return;
    for (const Check& check : checks) {
      Cmd_NodeLog log(state);
      log.quiet = quiet || state->quiet;
      log.headerWithLines = true;
      RunCommand(log, ("log " + context + "@" + n.routing_id() + " level=ERROR log=" + check.code + " lastrun ").c_str());
      // The node's error row: the start did not go as asked.
      if (log.lines > 0) {
        std::cout << check.label << Pad(n.routing_id(), 20) << " error (see message above)  " << std::endl;
        ok = false;
      }
    }
  }, &notListed);
  return ok;
}

bool Cmd_CtxStop::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string text, tool;
  RE2::PartialMatch(line, R"(\s*stop\s*context\s*(\S+)\s*(?:tool=(\S+))*)", &text, &tool);
  if (text.empty()) text = state->context;
  if (text.empty()) {
    std::cerr << "Error : No context specified. Use 'stop context <ctx>' " << std::endl;
    return false;
  }
  const std::string context = ApplyContextArgument(state, text);
  if (context == "all" || context.rfind("all@", 0) == 0) {
    std::vector<std::string> names;
    bool ok = Config0Contexts(*this, names);
    std::map<std::string, std::set<std::string>> lacking = NodesLacking(*this, names);
    for (const std::string& name : names) {
      std::cout << "   * stopping  context " << name << std::endl;
      Cmd_CtxStop stop(state);
      stop.lacking = std::move(lacking[name]);
      const std::string nested = "stop context " + name + (state->node_target.empty() ? "" : "@" + state->node_target);
      ok = RunCommand(stop, nested.c_str()) && ok;
    }
    return ok;
  }
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_STOP_REQUEST);
  request.mutable_context_stop_request()->set_context_name(context);
  if (!tool.empty()) request.mutable_context_stop_request()->set_run_tool(tool);
  bool ok = true;
  const auto stopOn = [&](const VRP::DomainResponse_Node& n) {
    if (lacking.count(n.routing_id())) return PrintNotHeld(n.routing_id(), context);
    VRP::Message reply;
    if (!AskNodeAsync(state, request, n.routing_id(), std::max(state->timeout, kStopAnswerSecs), reply)) {
      ok = false;
      return;
    }
    if (reply.command() == VRP::Message_Command_OK_RESPONSE) {
      std::cout << "   + " << Pad(n.routing_id(), 20) << " stopped " << OkText(reply) << std::endl;
    } else if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << "   x " << Pad(n.routing_id(), 20) << " error    " << ErrorText(reply) << std::endl;
      ok = false;
    }
  };
  const bool listed = EachContextHolder(*this, context, ProbesAsked::kFirst, stopOn, [&](const std::string& node) {
    std::cout << "   x " << Pad(node, 20) << " error    " << NotListedText(context) << std::endl;
    ok = false;
  });
  ok = ok && listed;
  return ok;
}

bool Cmd_CtxInfo::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  all_running = true;
  std::string text, detailWord;
  RE2::PartialMatch(line, R"(\s*info\s*context\s*(\S*)\s*(?:(get-detail))*)", &text, &detailWord);
  if (text == "get-detail") {
    detailWord = text;
    text.clear();
  }
  if (text.empty()) text = state->context;
  const bool detail = !detailWord.empty();
  const std::string context = ApplyContextArgument(state, text);
  if (!quiet) {
    std::cout << "node           context_name             version      init    state    size_disk   data_window         "
                 "#runs   profile        runmode"
              << std::endl
              << std::string(136, '-') << std::endl;
  }
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  if (!context.empty()) request.mutable_context_info_request()->set_context_name(context);
  request.mutable_context_info_request()->set_get_size_on_disk(detail);
  const int rowsBefore = rows;
  int answered = 0;
  bool everyNodeAnswered = true;
  const bool listed = EachDomainNodeWithContext([&](const VRP::DomainResponse_Node& n) {
    request.set_destination_node(n.routing_id());
    VRP::Message reply;
    try {
      reply = Exchange(state, request, state->timeout);
    } catch (const std::exception& e) {
      std::cout << NoAnswerRow(n.routing_id(), e) << std::endl;
      state->Reconnect();
      if (context.empty() || context == "all") std::cout << std::string(123, '-') << std::endl;
      everyNodeAnswered = false;
      return;
    }
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << Pad(n.routing_id(), 20) << "Error " << ErrorText(reply) << std::endl;
      everyNodeAnswered = false;
      return;
    }
    ++answered;
    for (const VRP::ContextInfoResponse_Item& item : reply.context_info_response().items()) {
      if (!quiet) {
        std::string window = CPBufUtils::ToTimewin(item.data_window()).to_s();
        // The microseconds are noise in a window of hours.
        if (window.size() >= 7) window.resize(window.size() - 7);
        std::cout << Pad(n.routing_id(), 15) << Pad(item.context_name(), 25) << Pad(item.version(), 12)
                  << Pad(item.initialized() ? " INIT" : " READY", 8) << Pad(item.running() ? " RUNNING" : " DOWN", 10)
                  << Pad(detail ? MiscUtils::ReadableFileSize(static_cast<long>(item.disk_bytes())) : "-", 12)
                  << Pad(window, 20) << Pad(std::to_string(item.run_intervals_size()), 8) << Pad(item.profile(), 15)
                  << Pad(item.run_mode(), 15) << std::endl;
        for (const std::string& lost : item.lost_flushes()) std::cout << "   ! flush not stored: " << lost << std::endl;
        for (const std::string& fault : item.capture_faults()) std::cout << "   ! " << fault << std::endl;
      }
      if (!item.running()) all_running = false;
      ++rows;
    }
    if (context.empty() || context == "all") std::cout << std::string(123, '-') << std::endl;
  });
  if (!listed) return false;
  // A named context that no node lists is not there: an empty table would not say so.
  if (answered > 0 && everyNodeAnswered && rows == rowsBefore && !context.empty() && context != "all") {
    if (!quiet) {
      const std::string& where = !state->node.empty() ? state->node : state->node_target;
      std::cout << std::flush;
      std::cerr << "Error : context [" << context << "] not found" << (where.empty() ? "" : " on " + where) << std::endl;
    }
    return false;
  }
  return true;
}

bool Cmd_CtxConfig::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << "Error : You must connect to a domain first. Try 'show config  domain <domain_name>'" << std::endl;
    return false;
  }
  std::string text, query;
  RE2::PartialMatch(line, R"(\s*show\s*config\s*(\S*)\s*(?:query=(\S+))*)", &text, &query);
  if (text.empty()) text = state->context;
  if (text.empty()) {
    std::cerr << "Error : No context specified. Use 'show config <ctx>' " << std::endl;
    return false;
  }
  const std::string context = ApplyContextArgument(state, text);
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
  request.mutable_context_config_request()->set_context_name(context);
  if (!query.empty()) request.mutable_context_config_request()->add_get_params()->set_name(query);
  bool answered = true;
  const bool listed = EachDomainNodeWithContext([&](const VRP::DomainResponse_Node& n) {
    VRP::Message reply;
    if (!AskNode(state, request, n.routing_id(), state->timeout, reply)) {
      answered = false;
      return;
    }
    const VRP::ContextConfigResponse& config = reply.context_config_response();
    std::cout << kGreen << "Node info" << std::endl << kReset;
    std::cout << Pad("node", 23) << n.routing_id() << std::endl;
    std::cout << Pad("context_name", 23) << config.context_name() << std::endl;
    if (config.endpoints_flush_size() > 0) {
      std::cout << std::endl << kBold << "Network endpoints" << std::endl << Pad("Type", 23) << "Endpoint" << std::endl << kReset;
      for (const std::string& e : config.endpoints_flush()) std::cout << Pad("endpoints_flush", 23) << e << std::endl;
      for (const std::string& e : config.endpoints_query()) std::cout << Pad("endpoints_query", 23) << e << std::endl;
      for (const std::string& e : config.endpoints_pub()) std::cout << Pad("endpoints_pub", 23) << e << std::endl;
    }
    for (const VRP::NameValue& v : config.param_values()) {
      std::cout << Pad("config_name", 23) << v.name() << std::endl;
      std::cout << Pad("config_value", 23) << v.value() << std::endl;
    }
    if (config.layers_size() > 0) {
      std::cout << std::endl << kBold << "Probes allowed on context" << std::endl << Pad("Layer", 23) << "ProbeID" << std::endl
                << kReset;
      for (const auto& layer : config.layers())
        std::cout << Pad(std::to_string(layer.layer()), 23) << Pad(layer.probe_id(), 20) << std::endl;
    }
    std::cout << std::string(62, '-') << std::endl;
  });
  return listed && answered;
}

bool Cmd_CtxSetConfig::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string text, name, value;
  RE2::PartialMatch(line, R"(\s*set\s*config\s*(\S+)\s*(\S+)=(\S+))", &text, &name, &value);
  if (text.empty() || name.empty() || value.empty()) {
    std::cerr << "Error : Usage 'set config <context> <name>=<value>' " << std::endl;
    return false;
  }
  const std::string context = ApplyContextArgument(state, text);
  if (value == "''" || value == "\"\"") value.clear();
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
  request.mutable_context_config_request()->set_context_name(context);
  VRP::NameValue* set = request.mutable_context_config_request()->add_set_params();
  set->set_name(name);
  set->set_value(value);
  bool ok = true;
  const bool listed = EachDomainNodeWithContext([&](const VRP::DomainResponse_Node& n) {
    request.set_destination_node(n.routing_id());
    VRP::Message reply;
    try {
      reply = Exchange(state, request, state->timeout);
    } catch (const std::exception& e) {
      std::cout << NoAnswerRow(n.routing_id(), e) << std::endl;
      state->Reconnect();
      ok = false;
      return;
    }
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << "Error : " << ErrorText(reply) << std::endl;
      ok = false;
    } else {
      std::cout << "   ✓ OK set " << name << " " << context << "@" << n.routing_id() << std::endl;
    }
  });
  ok = ok && listed;
  return ok;
}

}  // namespace veltor::cli

namespace veltor::cli {

namespace {

const char* const kLogrotateDir = "/etc/logrotate.d";

std::string WindowText(const VRP::TimeInterval& window) {
  std::string text = CPBufUtils::ToTimewin(window).to_s();
  if (text.size() >= 7) text.resize(text.size() - 7);
  return text;
}

}  // namespace

namespace {

// The text after "context" in a context directory's name: "0" or "_<name>".
std::string ContextSuffix(const std::string& contextDir) { return contextDir.substr(std::string("context").size()); }

std::string CanonicalPrefix(const std::string& prefix) {
  try {
    return veltor::utils::proc::RealPath(prefix);
  } catch (const std::exception&) {
    return veltor::utils::proc::MkPath({prefix});
  }
}

// Where the context's logs may be: the domain's log tree and the places a relocation recorded.
std::vector<std::string> HubLogRoots(const std::string& prefix, const std::string& domain, const std::string& hub,
                                     const std::string& contextDir) {
  std::vector<std::string> roots = {DomainTreesOf(prefix, "veltor-hub", domain).log};
  for (const RelocatedPlace& p : RelocatedPlacesOf(prefix, "veltor-hub", domain, hub, contextDir)) roots.push_back(p.log);
  return roots;
}

// An earlier release named the file by the hub and the context alone; such a file that rotates one of these
// log directories is this context's and goes, so that no two files name the same logs.
void RemoveEarlierFile(const std::string& hub, const std::string& contextDir, const std::vector<std::string>& logDirs) {
  const std::string path = veltor::utils::proc::MkPath({kLogrotateDir, "veltor-hubtasks." + hub + "_" + ContextSuffix(contextDir)});
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string text = MiscUtils::File2String(path.c_str());
  for (const std::string& dir : logDirs) {
    if (RE2::PartialMatch(text, "(?m)^\\s*" + RE2::QuoteMeta(dir) + "/") && unlink(path.c_str()) == 0) {
      std::cout << "Removed logrotate.d file " << path << std::endl;
      return;
    }
  }
}

}  // namespace

std::string HubTasksLogrotateFile(const std::string& prefix, const std::string& domain, const std::string& hub,
                                  const std::string& contextDir) {
  if (!IsDomainId(domain) || !IsHubId(hub) || !IsContextDir(contextDir))
    throw std::invalid_argument("not a hub context: " + domain + "/" + hub + "/" + contextDir);
  const std::string digest = SHA1Hex(CanonicalPrefix(prefix)).substr(0, 8);
  return veltor::utils::proc::MkPath(
      {kLogrotateDir, "veltor-hubtasks." + domain + "_" + hub + "_" + ContextSuffix(contextDir) + "-" + digest});
}

void WriteHubTasksLogrotate(const std::string& prefix, const std::string& domain, const std::string& hub,
                            const std::string& contextDir) {
  namespace proc = veltor::utils::proc;
  const std::string path = HubTasksLogrotateFile(prefix, domain, hub, contextDir);
  const DomainTrees trees = DomainTreesOf(prefix, "veltor-hub", domain);
  const std::string hubConfig = proc::MkPath({trees.config, hub, contextDir, "veltorHubConfig.xml"});
  const std::string logDir =
      AdmittedSetting(hubConfig, "//Logging/Logdir", HubLogRoots(prefix, domain, hub, contextDir));
  // The stanza is logrotate's syntax: a path with a blank, a brace, a quote, a glob or a line end in it would
  // name other files or start another stanza.
  if (!RE2::FullMatch(logDir, R"([A-Za-z0-9/._+@=,:-]+)"))
    throw PathRefused("Error : refused //Logging/Logdir \"" + logDir + "\" of " + hubConfig +
                      ": not one plain path (letters, digits and / . _ + @ = , : - only)");
  const std::string dataDir =
      AdmittedSetting(hubConfig, "//App/DataDirectory", {proc::MkPath({prefix, "share/veltor-hub"})});
  const std::string templ = proc::MkPath({dataDir, "hubtasks.logrotate"});
  if (!veltor::sdk::TrustedCodeFile(templ, 0, "[CLI]"))
    throw std::runtime_error(templ + " may be changed by others than root; no logrotate file written");
  std::string text = MiscUtils::File2String(templ.c_str());
  for (size_t at = text.find("VXLOGDIR"); at != std::string::npos; at = text.find("VXLOGDIR", at + logDir.size()))
    text.replace(at, 8, logDir);
  if (!MiscUtils::ValidDir(kLogrotateDir)) return;
  std::string error;
  if (!WriteTextFile(text, path, false, error)) throw std::runtime_error(error);
  std::cout << "Wrote new logrotate.d file " << path << std::endl;
  RemoveEarlierFile(hub, contextDir, {logDir});
}

void RemoveHubTasksLogrotate(const std::string& prefix, const std::string& domain, const std::string& hub,
                             const std::string& contextDir) {
  const std::string path = HubTasksLogrotateFile(prefix, domain, hub, contextDir);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0)
    std::cout << "Removed logrotate.d file " << path << std::endl;
  std::vector<std::string> logDirs = HubLogRoots(prefix, domain, hub, contextDir);
  logDirs[0] = veltor::utils::proc::MkPath({logDirs[0], hub, contextDir});
  RemoveEarlierFile(hub, contextDir, logDirs);
}

std::vector<std::string> LocalHubsOf(const std::string& prefix, const std::string& domain) {
  std::vector<std::string> hubs;
  if (!IsDomainId(domain)) return hubs;
  veltor::platform::Directory dir(AT_FDCWD, DomainTreesOf(prefix, "veltor-hub", domain).config);
  std::vector<veltor::platform::Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) return hubs;
  for (const auto& e : entries)
    if (e.type == veltor::platform::Directory::kDir && IsHubId(e.name)) hubs.push_back(e.name);
  std::sort(hubs.begin(), hubs.end());
  return hubs;
}

bool Cmd_CtxCreate::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string text;
  if (!RE2::FullMatch(line, R"(\s*create\s*context\s*([-_@\w]+)\s*$)", &text)) {
    std::cerr << "Error : Usage  create context <context-name> " << std::endl;
    return false;
  }
  const std::string name = ApplyContextArgument(state, text);
  if (RE2::FullMatch(name, "(default|context0|all|_0|0)")) {
    std::cerr << "Error : Invalid context name " << name << std::endl
              << "If you want to install the default context. Log on to the node and do a 'install context <..>"
              << std::endl;
    return false;
  }
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_CREATE_REQUEST);
  request.mutable_context_create_request()->set_context_name(name);
  // A node that refused or did not answer, or an initialization that failed, fails the command; the other
  // nodes are still asked.
  bool failed = false, unanswered = false;
  const bool listed = EachDomainNodeWithContext([&](const VRP::DomainResponse_Node& n) {
    request.set_destination_node(n.routing_id());
    VRP::Message reply;
    try {
      reply = Exchange(state, request, state->timeout);
    } catch (const std::exception& e) {
      std::cout << std::flush;
      std::cerr << kRed << std::flush << "   ! Error from  " << n.routing_id() << " msg=" << e.what() << kReset
                << std::endl;
      state->Reconnect();
      unanswered = true;
      return;
    }
    if (reply.command() == VRP::Message_Command_OK_RESPONSE) {
      std::cout << "   + " << Pad(n.routing_id(), 20) << " create  success " << OkText(reply) << std::endl;
    } else if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << "   ! " << Pad(n.routing_id(), 20) << " create  error   " << ErrorText(reply) << std::endl;
      failed = true;
    }
  });
  bool initialized = true;
  if (!failed) {
    std::cout << "Initializing context (mode=initdb)" << std::endl;
    Cmd_CtxStart start(state);
    const bool started = RunCommand(start, ("start context " + name + " mode=initdb").c_str());
    if (started) {
      std::cout << kGreen << "   + " << "Successfully created context [" << name << "]" << std::endl
                << "   + " << "You can now make any config changes (set config) and start the context" << std::endl;
    } else {
      std::cout << kRed << "   ! " << "Failed to initialize context [" << name << "]" << std::endl;
      initialized = false;
    }
    std::cout << kReset << "Waiting for initdb (mode=initdb)" << std::endl;
  }
  // The logrotate file of each hub of this machine that holds the new context. One refused or not written
  // fails the command, since those logs would never rotate; the other hubs' files are still written.
  bool rotated = true;
  const auto refused = [&](const std::string& hub, const std::string& why) {
    std::cout << std::flush;
    std::cerr << kRed << " x Error : no logrotate file for context " << name << (hub.empty() ? "" : " on " + hub)
              << ": " << why << kReset << std::endl;
    rotated = false;
  };
  try {
    for (const std::string& hub : LocalHubsOf(state->prefix, state->domain)) {
      const std::string hubConfig = veltor::utils::proc::MkPath(
          {state->prefix, "etc/veltor-hub", state->domain, hub, ContextDirName(name), "veltorHubConfig.xml"});
      if (!MiscUtils::ValidFile(hubConfig)) continue;
      try {
        WriteHubTasksLogrotate(state->prefix, state->domain, hub, ContextDirName(name));
      } catch (const std::exception& e) {
        refused(hub, e.what());
      }
    }
  } catch (const std::exception& e) {
    refused("", e.what());
  }
  return rotated && listed && initialized && !failed && !unanswered;
}

bool Cmd_CtxDelete::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string text;
  bool reset = false;
  if (!RE2::PartialMatch(line, R"(\s*delete\s*context\s*([-_@\w]+))", &text)) {
    if (!RE2::PartialMatch(line, R"(\s*reset\s*context\s*([-_@\w]+))", &text)) {
      std::cerr << "Error : Usage  [delete|reset]  context <context-name> " << std::endl;
      return false;
    }
    reset = true;
  }
  const bool ask = MayConfirm() && !confirmed;
  if (!MayConfirm() && !confirmed && !MayGoUnasked(text)) return false;
  const std::string name = ApplyContextArgument(state, text);
  if (!Review(name, true, !confirmed, ask)) {
    if (!not_found) return false;
    // Gone from every node, but a delete whose part on a hub was not known may have left its logrotate file:
    // clearing that finishes the delete.
    if (!reset && ClearLeftovers(name)) return true;
    PrintNotFound(name);
    return false;
  }
  if (ask && !AskToProceed()) return false;
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_DELETE_REQUEST);
  request.mutable_context_delete_request()->set_context_name(name);
  request.mutable_context_delete_request()->set_reset_only(reset);
  const char* const failed = reset ? " reset   error   " : " delete  error   ";
  const char* const verb = reset ? "reset" : "deleted";
  bool ok = true;
  std::set<std::string> done;
  // The nodes that may have carried it out without saying so.
  std::vector<std::string> unknown;
  const auto deleteOn = [&](const VRP::DomainResponse_Node& n) {
    // A node that said it holds none of it has nothing to delete (an earlier delete may have done its part).
    if (not_held.count(n.routing_id())) return PrintNotHeld(n.routing_id(), name);
    request.set_destination_node(n.routing_id());
    VRP::Message reply;
    try {
      reply = Exchange(state, request, state->timeout);
    } catch (const CNoAnswer& e) {
      // Said once, on the node's row: a node that did not get it did nothing; one that may have, is not known.
      std::cout << "   ! " << Pad(n.routing_id(), 20) << failed << e.what()
                << (e.MayHaveRun() ? std::string(": whether it ") + verb + " the context is not known"
                                   : std::string(": not ") + verb)
                << std::endl;
      if (e.MayHaveRun()) unknown.push_back(n.routing_id());
      ok = false;
      return;
    } catch (const std::exception& e) {
      ok = false;
      unknown.push_back(n.routing_id());
      if (std::string(e.what()) == "Interrupted") return;
      std::cout << "   ! " << Pad(n.routing_id(), 20) << failed << e.what() << std::endl;
      state->Reconnect();
      return;
    }
    if (reply.command() == VRP::Message_Command_OK_RESPONSE) {
      std::cout << "   + " << Pad(n.routing_id(), 20) << (reset ? " reset   success " : " delete  success ") << OkText(reply)
                << std::endl;
      done.insert(n.routing_id());
    } else if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << "   ! " << Pad(n.routing_id(), 20) << failed << ErrorText(reply) << std::endl;
      ok = false;
    }
  };
  const bool listed = EachContextHolder(*this, name, ProbesAsked::kInRouterOrder, deleteOn, [&](const std::string& node) {
    std::cout << "   ! " << Pad(node, 20) << failed << NotListedText(name) << std::endl;
    ok = false;
  });
  ok = ok && listed;
  // A context that stays (reset) keeps its logrotate file, and so does one whose hub keeps its copy: a hub of
  // this machine that did not delete it, or whose part is not known.
  if (!reset && IsContextDir(ContextDirName(name))) {
    const std::vector<std::string> holders = LocalHolders(state, name);
    try {
      for (const std::string& hub : LocalHubsOf(state->prefix, state->domain)) {
        const bool holds = std::find(holders.begin(), holders.end(), hub) != holders.end();
        if (holds && !done.count(hub)) continue;
        RemoveHubTasksLogrotate(state->prefix, state->domain, hub, ContextDirName(name));
      }
    } catch (const std::exception& e) {
      std::cerr << " x Warning. Remove logrotate file " << e.what() << std::endl;
    }
  }
  if (!unknown.empty()) {
    std::string nodes;
    for (const std::string& node : unknown) nodes += (nodes.empty() ? "" : ", ") + node;
    std::cout << std::flush;
    std::cerr << kRed << "   ! What " << nodes << " did is not known: once " << (unknown.size() > 1 ? "they answer" : "it answers")
              << ", '" << (reset ? "reset" : "delete") << " context " << name << "' again "
              << (reset ? "resets what is left" : "clears what is left (its logrotate file is kept until then)")
              << kReset << std::endl;
  }
  return ok;
}

bool Cmd_CtxDelete::ClearLeftovers(const std::string& name) {
  if (!IsContextDir(ContextDirName(name))) return false;
  const std::vector<std::string> holders = LocalHolders(state, name);
  bool cleared = false;
  try {
    for (const std::string& hub : LocalHubsOf(state->prefix, state->domain)) {
      if (std::find(holders.begin(), holders.end(), hub) != holders.end()) continue;
      struct stat st {};
      const std::string file = HubTasksLogrotateFile(state->prefix, state->domain, hub, ContextDirName(name));
      if (lstat(file.c_str(), &st) != 0) continue;
      if (!cleared)
        std::cout << "   + context " << name << " is gone from every node; clearing what it left on this machine"
                  << std::endl;
      cleared = true;
      RemoveHubTasksLogrotate(state->prefix, state->domain, hub, ContextDirName(name));
    }
  } catch (const std::exception& e) {
    std::cerr << " x Warning. Remove logrotate file " << e.what() << std::endl;
  }
  return cleared;
}

void Cmd_CtxDelete::PrintNotFound(const std::string& name) {
  std::cout << std::flush;
  std::cerr << "Error : context [" << name << "] not found" << std::endl;
}

bool Cmd_CtxDelete::Review(const std::string& name, bool runningAborts, bool show, bool header) {
  not_found = false;
  not_held.clear();
  // The heading comes with the first row: a context no node holds gets only its error.
  const auto heading = [&]() {
    if (!header) return;
    header = false;
    std::cout << "The following data in context " << name << " will be deleted" << std::endl
              << "Please review following changes to context [" << name << "] " << std::endl;
  };
  // A node whose data could not be listed is a row too, saying why: the question is never asked over a list
  // that leaves it out.
  const auto notListed = [&](const std::string& node, const std::string& why) {
    if (!show) return;
    heading();
    std::cout << std::flush << "\x1b[1;31m" << "   ! Cannot list  on " << Pad(node, 20) << "  " << why << std::endl
              << kReset;
  };
  VRP::Message info;
  info.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  info.mutable_context_info_request()->set_context_name(name);
  info.mutable_context_info_request()->set_get_size_on_disk(true);
  bool aborted = false;
  // Whether any node holds the context: one that no node lists is not there, and nothing is asked.
  bool held = false;
  bool everyNodeAnswered = true;
  const auto reviewOn = [&](const VRP::DomainResponse_Node& n) {
    if (aborted) return;
    info.set_destination_node(n.routing_id());
    VRP::Message reply;
    try {
      reply = Exchange(state, info, state->timeout);
    } catch (const std::exception& e) {
      everyNodeAnswered = false;
      if (std::string(e.what()) == "Interrupted") return;
      notListed(n.routing_id(), e.what());
      if (!dynamic_cast<const CNoAnswer*>(&e)) state->Reconnect();
      return;
    }
    if (reply.command() != VRP::Message_Command_CONTEXT_INFO_RESPONSE) {
      everyNodeAnswered = false;
      notListed(n.routing_id(), reply.command() == VRP::Message_Command_ERROR_RESPONSE
                                    ? ErrorText(reply)
                                    : std::string("answered ") + VRP::CommandName(reply.command()));
      return;
    }
    if (reply.context_info_response().items_size() == 0) not_held.insert(n.routing_id());
    for (const VRP::ContextInfoResponse_Item& item : reply.context_info_response().items()) {
      held = true;
      // The configuration node reports every context running.
      if (runningAborts && item.running() && n.routing_id() != "config0") {
        std::cout << std::flush;
        std::cerr << "Err:  Context is still running on " << n.routing_id() << " Do 'stop context " << name << "'"
                  << std::endl;
        aborted = true;
        return;
      }
      if (!show) continue;
      heading();
      std::cout << std::flush << "\x1b[1;31m" << "   * Will erase data  on " << Pad(n.routing_id(), 20) << "  disk space  "
                << Pad(std::to_string(item.disk_bytes()), 15) << " bytes "
                << Pad(MiscUtils::ReadableFileSize(static_cast<long>(item.disk_bytes())), 10) << "  time interval "
                << Pad(WindowText(item.data_window()), 20) << std::endl
                << kReset;
    }
  };
  const bool listed = EachContextHolder(*this, name, ProbesAsked::kInRouterOrder, reviewOn, [&](const std::string& node) {
    held = true;
    if (!show) return;
    heading();
    std::cout << std::flush << "\x1b[1;31m" << "   ! Cannot erase on " << Pad(node, 20) << "  " << NotListedText(name)
                << std::endl
                << kReset;
  });
  if (listed && !aborted && !held && everyNodeAnswered) {
    not_found = true;
    return false;
  }
  return listed && !aborted && !Interrupted();
}

bool Cmd_CtxDelete::AskToProceed() {
  std::cout << "Do you want to proceed ? Enter YES to continue : " << std::flush;
  if (ReadAnswerWord() == "YES") return true;
  std::cout << "Cancelled due to user request" << std::endl;
  return false;
}

bool Cmd_CtxDelete::MayGoUnasked(const std::string& text) {
  // Only a debug context may lose its data unasked: a name that merely holds "debug" is not one.
  if (text.rfind("debug", 0) == 0) return true;
  std::cerr << "Error:  Cannot disable delete confirmation for contexts that are not 'debug' contexts" << std::endl;
  return false;
}

bool Cmd_CtxDelete::AgreeAhead(const std::string& name) {
  if (!MayConfirm()) return MayGoUnasked(name);
  if (!Review(name, false, true, true)) {
    if (not_found) PrintNotFound(name);
    return false;
  }
  if (!AskToProceed()) return false;
  confirmed = true;
  return true;
}

}  // namespace veltor::cli
