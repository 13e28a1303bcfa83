/*
 * Carries typed commands to a domain's nodes: a line goes to the first registered handler whose
 * pattern takes it, and remote handlers talk through the one REQ socket held in Cmd_State.
 * Requests made here pass through ExchangeUntil, which checks that an agent listens, sends, waits,
 * and either returns the reply or throws with the cause. Node walks, asynchronous polling and the
 * registration wait build on it and share its rule that a socket whose reply was given up must be
 * replaced before the next request. Failures travel as exceptions, CNoAnswer for a missing answer
 * and the text "Interrupted" for Ctrl-C, until a helper turns them into a row or RunCommand prints
 * them.
 */
#include "cli/ShellFramework.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "cli/Interrupt.h"
#include "idl/Deadline.h"
#include "idl/VrpFraming.h"

namespace veltor::cli {

// Terminal escape sequences. FormatHelpText spells the bold and reset ones out again in its own
// table, so a change here does not reach the help headings.
const char* const kBold = "\x1b[1m";
const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kReset = "\x1b[m";

Cmd_State::Cmd_State() = default;

Cmd_State::~Cmd_State() {
  // The socket goes before its context, whose termination waits for it.
  CloseSocket();
  CloseContext();
}

// With prompt_name "shell", hostname "h1", domain "d1", context "default" and node "probe0" this
// gives "shell:h1(d1/default@probe0)> ". Without a domain the context and node are left out even
// when set, which gives "shell:h1> ".
void Cmd_State::Prompt() {
  std::string rest = "> ";
  if (!domain.empty()) {
    rest = "(" + domain;
    if (!context.empty()) rest += "/" + context;
    if (!node.empty()) rest += "@" + node;
    rest += ")> ";
  }
  prompt = prompt_name + ":" + hostname + rest;
}

void Cmd_State::ResetContext() {
  node_target.clear();
  drift_retries = 0;
}

// The order of registration decides between patterns that overlap, so a broad pattern registered
// early hides the narrower ones after it. A command that fails also answers false, so the result
// alone does not tell a failure from a line nobody took.
bool Cmd_State::Dispatch(const char* line) {
  for (CHandlerBase* handler : handlers)
    if (handler->match(line)) return RunCommand(*handler, line);
  return false;
}

// Only the pointer is kept and the destructor here does not delete it, so a handler must outlive
// the dispatching and must not be null.
void Cmd_State::AddHandler(CHandlerBase* handler) { handlers.push_back(handler); }

// The socket is closed before its context for the same reason as in the destructor. Only the
// context is made here: req_socket stays closed until something opens one in it.
void Cmd_State::NewContext() {
  CloseSocket();
  CloseContext();
  zmq_ctx = std::make_unique<VRP::CZmqContext>();
}

void Cmd_State::CloseSocket() { req_socket.Close(); }

void Cmd_State::CloseContext() { zmq_ctx.reset(); }

// The pattern is compiled once, when the command is built, and match reuses it for each line.
CHandlerBase::CHandlerBase(Cmd_State* s, const char* patternText) : state(s), pattern(patternText) {}

bool CHandlerBase::match(const char* line) { return RE2::FullMatch(line, pattern); }

// Keeps the ZeroMQ context and replaces only the socket, so it does nothing for a session that has
// no socket, context or agent endpoint yet.
void Cmd_State::ReopenSocket() {
  if (!HasSocket() || !HasContext() || agent_endpoint.empty()) return;
  CloseSocket();
  req_socket = VRP::CZmqSocket(zmq_ctx->get(), ZMQ_REQ);
  // ZMQ_LINGER is in milliseconds: it bounds how long unsent messages may hold up the context's
  // termination once the socket is closed.
  req_socket.SetOption(ZMQ_LINGER, linger);
  // On failure the session is left without a socket, and the next Exchange says "not connected"
  // instead of using one that leads nowhere. A successful zmq_connect does not prove that an agent
  // is there, since ZeroMQ connects in the background; EndpointListening checks that separately.
  if (zmq_connect(Socket(), agent_endpoint.c_str()) != 0) CloseSocket();
}

CNoAnswer::CNoAnswer(NoAnswerCause c, const std::string& text) : std::runtime_error(text), cause(c) {}

// True for the causes where the request went out and silence followed. False means it was not sent
// (kNoAgent), was turned away (kAgentBusy) or was dropped as too late (kPastDeadline).
bool CNoAnswer::MayHaveRun() const {
  return cause == NoAnswerCause::kAgentSilent || cause == NoAnswerCause::kRouterSilent ||
         cause == NoAnswerCause::kNodeSilent;
}

std::string CauseOf(const std::exception& failure) {
  if (!dynamic_cast<const CNoAnswer*>(&failure)) return "";
  std::string cause = failure.what();
  // "Timeout: " has 9 characters, so "Timeout: hub0 did not answer" becomes "hub0 did not answer".
  // The "Busy: " and "No agent: " texts keep their first word.
  if (cause.rfind("Timeout: ", 0) == 0) cause.erase(0, 9);
  return cause;
}

// Interruption has no exception type of its own and is known by this exact text, which
// ExchangeUntil and GetAsyncResponse throw. Changing the word in one place would make Ctrl-C look
// like a node that timed out.
bool IsInterruption(const std::exception& e) { return std::string_view(e.what()) == "Interrupted"; }

std::string NoAnswerRow(const std::string& node, const std::exception& e) {
  // Tested first because an interruption is no CNoAnswer and would otherwise fall into the next
  // case, which calls the node down.
  if (IsInterruption(e)) return Pad(node, 10) + " ** not answered: interrupted ** ";
  const CNoAnswer* failure = dynamic_cast<const CNoAnswer*>(&e);
  if (!failure) return Pad(node, 10) + " ** is not running ** (Timeout) ";
  const bool asked = failure->cause != NoAnswerCause::kAgentBusy && failure->cause != NoAnswerCause::kNoAgent;
  return Pad(node, 10) + (asked ? " ** is not running ** (" : " ** not asked ** (") + failure->what() + ") ";
}

std::string NodeListFailure(const Cmd_State* state, const CNoAnswer& failure) {
  switch (failure.cause) {
    case NoAnswerCause::kNoAgent:
      return "   ! Err : Timeout : no agent of this node listens at [" + state->agent_endpoint +
             "]. Start the domain on this node: 'start domain'";
    case NoAnswerCause::kAgentSilent:
      return "   ! Err : " + std::string(failure.what()) + ": it runs but serves nothing (stopped or hung?)";
    case NoAnswerCause::kAgentBusy: return "   ! Err : " + std::string(failure.what()) + ": try again once it is done";
    default:
      // The causes left over get their texts from AgentsAnswer, where each starts with "Timeout:
      // "; substr(9) drops that word because the line already says it. A new cause that lands here
      // needs the same prefix, or the start of its text is cut off.
      return "   ! Err : Timeout contacting node [router0]: " + std::string(failure.what()).substr(9) +
             ". Try starting domain on the hub node 'veltorctl_hub start domain'";
  }
}

bool CHandlerBase::EachDomainNode(const std::function<void(const VRP::DomainResponse_Node&)>& callback,
                                  std::string* notListed) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  request.set_destination_node("router0");
  request.mutable_domain_request()->set_operation(VRP::GETNODES);
  VRP::Message reply;
  try {
    // The list has a fixed limit of 3 seconds, whatever the session's timeout is.
    reply = Exchange(state, request, 3);
  } catch (const CNoAnswer& e) {
    // Standard output is flushed before anything goes to standard error, so that the two streams
    // appear in the order they were written.
    std::cout << std::flush;
    std::cerr << kRed << std::flush << NodeListFailure(state, e) << std::endl << kReset << std::flush;
    return false;
  } catch (const std::exception& e) {
    if (std::string(e.what()) != "Interrupted") std::cerr << "   x Err contacting [router0]  " << e.what() << std::endl;
    return false;
  }
  if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
    std::cerr << kRed << std::flush;
    std::cerr << "   ! Err : router0 did not answer : " << reply.error_response().error_message()
              << ". Try starting domain on the hub node 'veltorctl_hub start domain'" << std::endl;
    std::cerr << kReset << std::flush;
    return false;
  }
  if (reply.command() != VRP::Message_Command_DOMAIN_RESPONSE) return false;
  const VRP::DomainResponse nodes = reply.domain_response();
  // The selected node wins over node_target; when both are empty the walk takes in the whole list.
  const std::string& wanted = !state->node.empty() ? state->node : state->node_target;
  int calls = 0;
  for (const VRP::DomainResponse_Node& n : nodes.nodes()) {
    // Ctrl-C ends the walk: the nodes after it are not asked.
    if (Interrupted()) return false;
    if (!wanted.empty() && n.routing_id() != wanted) continue;
    callback(n);
    // Counts the listed nodes handed over, not the callback's success, so zero means that the
    // wanted node was missing from the list.
    ++calls;
  }
  if ((!state->node.empty() || !state->node_target.empty()) && calls == 0) {
    // A node named that router0 does not list is the caller's to judge when it asks for it (a node of this
    // machine may hold the context unlisted); otherwise the walk failed.
    if (notListed) {
      *notListed = wanted;
      return true;
    }
    PrintNodeNotListed(state->node_target + state->node);
    return false;
  }
  return true;
}

void PrintNodeNotListed(const std::string& node) {
  std::cout << std::flush;
  std::cerr << kRed << std::flush;
  std::cerr << "   ! Err : Domain function not invoked, check node name (like hubXYZ, probeXYZ,?) : [" << node << "] "
            << std::endl;
  std::cerr << kReset << std::flush;
}

bool CHandlerBase::EachDomainNodeWithContext(const std::function<void(const VRP::DomainResponse_Node&)>& callback,
                                             std::string* notListed) {
  const std::set<int> without{VRP::ROUTER, VRP::GEO};
  return EachDomainNode(
      [&](const VRP::DomainResponse_Node& n) {
        // The filter sits inside the callback, so a selected router or geo node still counts as
        // listed: the walk answers true without having called the caller's callback.
        if (without.count(n.node_type())) return;
        callback(n);
      },
      notListed);
}

bool CHandlerBase::EachContextOnNode(const std::string& nodeId, const std::function<void(const std::string&)>& callback) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  request.set_destination_node(nodeId);
  try {
    const VRP::Message reply = Exchange(state, request, state->timeout);
    for (const auto& item : reply.context_info_response().items()) callback(item.context_name());
  } catch (const CNoAnswer& e) {
    // No reconnect is needed here: with a CNoAnswer either nothing was sent, or the agent's reply
    // was read, or ExchangeUntil has already opened a new socket.
    std::cerr << "Timeout : Getting context names from " << nodeId << ": " << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    std::cerr << (IsInterruption(e) ? "Interrupted" : "Timeout") << " : Getting context names from " << nodeId
              << std::endl;
    state->Reconnect();
    return false;
  }
  return true;
}

VRP::Message CHandlerBase::GetAsyncResponse(const VRP::Message& request, int maxPolls) {
  // Without run_async the node would not be asked to answer with a token, and the polling below
  // depends on one.
  if (!request.run_async()) throw std::runtime_error("GetAsyncResponse() - request must have run_async=true");
  VRP::Message reply = Exchange(state, request, state->timeout);
  for (int polls = 0; reply.command() == VRP::Message_Command_ASYNC_RESPONSE; ++polls) {
    // The agents hand out 64-bit tokens; a token cut to 32 bits would ask for another request's answer.
    const int64_t token = reply.async_response().token();
    std::cout << "   <  got async response with token " << token << std::endl;
    // The first request is not counted as a poll. With maxPolls 2, a third asynchronous reply in a
    // row ends the wait: one request and two polls were sent. The default of 600 polls, a second
    // apart, allows at least ten minutes.
    if (polls >= maxPolls) {
      const std::string text = "no final answer after " + std::to_string(polls) + " polls, giving up";
      std::cout << std::flush;
      std::cerr << kRed << "   X " << Pad(request.destination_node(), 20) << text << kReset << std::endl;
      state->Reconnect();
      VRP::Message failed;
      // The failure is handed back as an ordinary error reply, so callers treat giving up like an
      // error from the node and need no extra catch.
      failed.set_command(VRP::Message_Command_ERROR_RESPONSE);
      VRP::ErrorResponse* error = failed.mutable_error_response();
      error->set_original_command(request.command());
      error->set_error_code(-1);
      error->set_error_message(text);
      return failed;
    }
    VRP::Message next;
    next.set_command(VRP::Message_Command_ASYNC_REQUEST);
    next.set_destination_node(request.destination_node());
    // Each poll carries the token of the latest reply and goes to the node of the original
    // request.
    next.mutable_async_request()->set_token(token);
    reply.Clear();
    if (!PauseUnlessInterrupted(1000)) throw std::runtime_error("Interrupted");
    std::cout << "   >  retrying async request with token " << token << std::endl;
    reply = Exchange(state, next, state->timeout);
  }
  return reply;
}

namespace {

// Exchange, given up (nothing returned, the session's socket opened anew) as soon as one of `ends` turns readable.
std::optional<VRP::Message> ExchangeUntil(Cmd_State* state, const VRP::Message& request, int seconds,
                                          const std::vector<int>& ends);

// Looks without waiting. Any event counts, including a hang-up or an error that poll reports
// unasked, so a broken handle is dropped from the list too.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

RegistrationWait WaitForRegistration(Cmd_State* state, std::vector<std::string> ids,
                                     const std::function<bool(const std::string&)>& gone, std::vector<int> ends) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the deadline in place when the system time is changed.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(state->timeout);
  VRP::Message request;
  request.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  request.set_destination_node("router0");
  request.mutable_domain_request()->set_operation(VRP::GETNODES);
  RegistrationWait wait;
  bool anEnded = false;  // an agent of `ends` ended
  while (!ids.empty()) {
    // Asked again on each look, so an agent that dies during the wait shortens the list instead of
    // using up the whole time-out.
    if (gone) std::erase_if(ids, gone);
    if (ids.empty()) break;
    // Handles that have fired are removed, because a pidfd stays readable and would cut short
    // every later question at once. anEnded keeps the fact for the following looks.
    anEnded = std::erase_if(ends, Readable) > 0 || anEnded;
    const bool listening = EndpointListening(state->agent_endpoint);
    // The agent asked through was one of those that ended: nobody is left to ask.
    if (anEnded && !listening) {
      wait.agentEnded = true;
      break;
    }
    // Whole seconds, rounded down: with 0.4 s left this is 0 and is raised to 1 below, so the last
    // question can run somewhat past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    // An agent just started binds its socket a moment later: asked before that, nobody would answer.
    if (listening) {
      wait.agentListening = true;
      try {
        const std::optional<VRP::Message> answer =
            ExchangeUntil(state, request, static_cast<int>(std::max<int64_t>(left, 1)), ends);
        // An agent of `ends` ended while the question was out: the next look settles its id, or the wait.
        if (!answer) continue;
        // Going round without the pause or deadline check cannot loop for ever: the handle that
        // ended the question is taken out of `ends` at the top.
        const VRP::Message& reply = *answer;
        if (reply.command() == VRP::Message_Command_DOMAIN_RESPONSE) {
          wait.routerAnswered = true;
          // Ids are struck off as they appear, so an agent seen once counts as registered even if
          // a later list lacks it.
          for (const VRP::DomainResponse_Node& n : reply.domain_response().nodes()) std::erase(ids, n.routing_id());
        } else if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
          wait.lastError = reply.error_response().error_message();
        }
      } catch (const CNoAnswer& e) {
        // The agent said why; a time-out is what the line says anyway.
        if (e.cause == NoAnswerCause::kAgentBusy) wait.lastError = e.what();
      } catch (const std::exception& e) {
        // The ids still open are then reported as missing, as after a time-out.
        if (std::string(e.what()) == "Interrupted") break;
        // The socket that lost its reply is dead; the next look goes on a fresh one.
        state->Reconnect();
      }
    }
    if (ids.empty() || Clock::now() >= deadline || !PauseUnlessInterrupted(100)) break;
  }
  // One last look, since an agent may have ended after the check at the top of the loop, and such
  // an id is not missing.
  if (gone) std::erase_if(ids, gone);
  wait.missing = ids;
  return wait;
}

void PrintNotRegistered(const Cmd_State* state, const RegistrationWait& wait) {
  if (wait.missing.empty()) return;
  std::string ids;
  for (const std::string& id : wait.missing) ids += " " + id;
  std::cout << std::flush;
  // The order of the tests matters: a single list from router0 makes "not registered" a known
  // fact, whatever happened to the agent later. The other branches may only say that the
  // registration is not known.
  if (wait.routerAnswered) {
    std::cerr << "   ! not registered with router0 within " << state->timeout << " s:" << ids << std::endl;
  } else if (wait.agentEnded) {
    std::cerr << "   ! the agent at [" << state->agent_endpoint
              << "] ended before router0 answered: whether these registered is not known:" << ids << std::endl;
  } else if (!wait.agentListening) {
    std::cerr << "   ! no agent of this node listens at [" << state->agent_endpoint
              << "]: router0 was not asked whether these registered:" << ids << std::endl;
  } else if (wait.lastError.rfind("Busy: ", 0) == 0) {
    // Only the busy text of AgentsAnswer is expected to start this way; other error texts go in
    // brackets in the last branch.
    std::cerr << "   ! " << wait.lastError << ": whether these registered is not known:" << ids << std::endl;
  } else {
    std::cerr << "   ! router0 did not answer within " << state->timeout << " s through this node's agent at ["
              << state->agent_endpoint << "]" << (wait.lastError.empty() ? "" : " (" + wait.lastError + ")")
              << ": whether these registered is not known:" << ids << std::endl;
  }
}

bool RunCommand(CHandlerBase& command, const char* line) {
  try {
    return command.execute(line);
  } catch (const std::exception& e) {
    std::cout << std::flush;
    // The reset comes first because a command may have thrown after switching to a colour and
    // before switching back.
    std::cerr << kReset << e.what() << std::endl;
  } catch (...) {
    std::cout << std::flush;
    std::cerr << kReset << "unknown error in the command" << std::endl;
  }
  return false;
}

std::string FormatHelpText(const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {R"((?i)Usage\s+\-+)", "\x1b[1mUSAGE\x1b[m"},
      {R"((?i)Description\s+\-+)", "\x1b[1mDESCRIPTION\x1b[m"},
      {R"((?i)Example\s+\-+)", "\x1b[1mEXAMPLE\x1b[m"},
      {R"((?i)See also\s+\-+)", "\x1b[1mSEE ALSO\x1b[m"},
      {R"((?i)Options\s+\-+)", "\x1b[1mOPTIONS\x1b[m"},
      // Each starred word of a line on its own: "*delete* removes ...; *reset* removes" stresses two words.
      {R"(\*([^*\n]+)\*)", "\x1b[1m\\1\x1b[m"},
  };
  std::string out = text;
  // The rules run in order over the same text. `\s+` also takes line breaks, so "Usage", a new
  // line and "-----" shrink to one bold "USAGE" and the dash line is gone.
  for (const auto& [from, to] : rules) RE2::GlobalReplace(&out, RE2(from), to);
  return out;
}

namespace {

// The agent's own answer in place of the node's, as the failure it tells of; nothing for any other reply.
std::optional<CNoAnswer> AgentsAnswer(const VRP::Message& reply) {
  if (reply.command() != VRP::Message_Command_ERROR_RESPONSE) return std::nullopt;
  const std::string& text = reply.error_response().error_message();
  // Gives what follows the prefix, or nothing when the text does not begin with it; the prefixes
  // are the contract with the agent that tells its own replies from a node's errors.
  const auto rest = [&](std::string_view word) -> std::optional<std::string> {
    if (text.rfind(word, 0) != 0) return std::nullopt;
    return text.substr(word.size());
  };
  if (const auto r = rest(VRP::kBusyReply)) return CNoAnswer(NoAnswerCause::kAgentBusy, "Busy: this node's agent is " + *r);
  if (const auto r = rest(VRP::kNodeSilentReply)) return CNoAnswer(NoAnswerCause::kNodeSilent, "Timeout: " + *r);
  if (const auto r = rest(VRP::kRouterSilentReply)) return CNoAnswer(NoAnswerCause::kRouterSilent, "Timeout: " + *r);
  if (const auto r = rest(VRP::kPastDeadlineReply)) return CNoAnswer(NoAnswerCause::kPastDeadline, "Timeout: " + *r);
  // Any other error came from further on and stays a normal reply, so callers of Exchange must
  // still check for ERROR_RESPONSE.
  return std::nullopt;
}

}  // namespace

VRP::Message Exchange(Cmd_State* state, const VRP::Message& request, int seconds) {
  // ExchangeUntil returns nothing only when a watched handle ends, and none is passed here, so the
  // result can be dereferenced.
  return *ExchangeUntil(state, request, seconds, {});
}

namespace {

std::optional<VRP::Message> ExchangeUntil(Cmd_State* state, const VRP::Message& request, int seconds,
                                          const std::vector<int>& ends) {
  if (!state->HasSocket()) throw std::runtime_error("not connected: no socket to the domain's agent");
  if (Interrupted()) throw std::runtime_error("Interrupted");
  // Nobody to ask: said at once, and nothing is left in the socket for an agent that may come later.
  if (!EndpointListening(state->agent_endpoint))
    throw CNoAnswer(NoAnswerCause::kNoAgent, "No agent: no agent of this node listens at [" + state->agent_endpoint + "]");
  const int wait = std::max(seconds, 0);
  VRP::Message sent = request;
  // A deadline the caller has already set is kept. Otherwise 5 seconds become 5000 ms in the
  // request, while the wait below lasts 6500 ms, which lets the agent's explanation arrive before
  // the session gives up.
  if (!sent.has_remaining_ms()) sent.set_remaining_ms(static_cast<int64_t>(wait) * 1000);
  VRP::Send(state->Socket(), sent);
  const WaitResult got = WaitForInput(state->Socket(), -1, wait * 1000 + kAnswerGraceMs, ends);
  // The socket is replaced before the cause is looked at, since an interruption, an ended agent
  // and a silent one all leave the same unanswered request behind.
  if (got != WaitResult::kReady) {
    // A REQ socket takes no other request before this reply: the next one goes on a new connection, and the
    // agent gives this request up as that one closes.
    state->ReopenSocket();
    if (got == WaitResult::kInterrupted) throw std::runtime_error("Interrupted");
    if (got == WaitResult::kEnded) return std::nullopt;
    throw CNoAnswer(NoAnswerCause::kAgentSilent, "Timeout: this node's agent at [" + state->agent_endpoint +
                                                     "] did not answer within " + std::to_string(wait) + " s");
  }
  VRP::Message reply;
  // The wait has already reported input, so a time-out of 0 is enough.
  VRP::RecvWithTimeout(state->Socket(), reply, 0);
  if (std::optional<CNoAnswer> failure = AgentsAnswer(reply)) throw *failure;
  return reply;
}

}  // namespace

bool EndpointListening(const std::string& endpoint) {
  if (endpoint.rfind("ipc://", 0) != 0) return true;
  const std::string path = endpoint.substr(6);
  sockaddr_un address {};
  // A path that fills sun_path would leave no room for the closing zero byte, so it counts as not
  // listening rather than being cut to another file's name.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Having no descriptor to test with says nothing about the agent, so the exchange is allowed to
  // go on and find out.
  if (fd < 0) return true;
  // A socket file left behind by a dead process refuses the connection, which a mere check that
  // the file exists would not notice.
  const bool listening = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return listening;
}

std::string Pad(const std::string& text, size_t width) {
  // Text that is too long is not cut: "hub0" at width 10 gets six blanks, while a longer node id
  // pushes the rest of the row to the right.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

bool RunHelpCommand(const char* line, const std::vector<HelpGroup>& groups, const HelpTopics& topics) {
  std::string topic;
  // The lazy group leaves the blanks around the topic out: "help  start domain " gives "start
  // domain". A bare "help" leaves it empty and prints the summary.
  RE2::FullMatch(line, R"(\s*help\s*(.*?)\s*$)", &topic);  // inline pieces end in a blank
  if (!topic.empty()) return ShowHelpTopic(topic, topics);
  std::cout << "type help <cmdname> for detailed help " << std::endl;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::cout << kBold << groups[g].heading << std::endl << kReset;
    for (const char* entry : groups[g].entries) std::cout << entry << std::endl;
    if (g + 1 < groups.size()) std::cout << std::endl;
  }
  return true;
}

bool ShowHelpTopic(const std::string& topic, const HelpTopics& topics) {
  for (const auto& [pattern, printer] : topics) {
    // The pattern may match anywhere in the topic, so the more specific patterns have to stand
    // before the general ones.
    if (!RE2::PartialMatch(topic, pattern)) continue;
    // An entry without a printer ends the search, so a later and broader pattern cannot show help
    // for a different command.
    if (!printer) break;
    printer();
    return true;
  }
  std::cout << "No detailed help available for the requested topic " << topic << std::endl;
  // An unknown topic still counts as a command done, so the shell does not treat it as a failure.
  return true;
}

}  // namespace veltor::cli
