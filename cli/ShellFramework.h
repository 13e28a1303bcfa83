#pragma once
// The command framework both shells share: a command (CHandlerBase: a pattern that takes a whole typed line,
// and execute), the session state (Cmd_State: the connected domain, the selections, the one REQ socket to
// the node's own agent, the settings) with its dispatcher, and the helpers of the remote commands (node
// walks, the asynchronous poll). A shell derives its state from Cmd_State for its own connect (Reconnect) and
// registers its commands in its own order.
//
// execute answers done as asked (true) or not (false). An exception that leaves a command is its failure:
// RunCommand prints its text on standard error and answers false, wherever a command runs (the dispatcher,
// the interactive loop, a shell's start-up connect, and the commands other commands run privately).

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include <stdexcept>

#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"

namespace veltor::cli {

class CHandlerBase;

extern const char* const kBold;
extern const char* const kRed;
extern const char* const kGreen;
extern const char* const kReset;

class Cmd_State {
 public:
  Cmd_State();
  virtual ~Cmd_State();
  Cmd_State(const Cmd_State&) = delete;
  Cmd_State& operator=(const Cmd_State&) = delete;

  // Rebuilds `prompt` from prompt_name, hostname, domain, node and context.
  virtual void Prompt();
  // Connect the session to `domain` again on a fresh socket, without the clock check (a failed exchange asks
  // for no more than that); nothing in the base.
  virtual void Reconnect() {}
  virtual void ReconnectNoDriftCheck() {}
  // Clears the per-command fields (node_target, drift_retries); never the selected context.
  virtual void ResetContext();
  // The first registered command that takes the line runs it (through RunCommand); false when none does.
  virtual bool Dispatch(const char* line);
  virtual void AddHandler(CHandlerBase* handler);

  // The session socket: a new context and REQ socket (the old ones closed first), and the close of both.
  void NewContext();
  void CloseSocket();
  // A new REQ socket to the same agent in place of one whose reply was given up (a REQ socket takes no other
  // request before that reply): the old connection closes, and the agent gives that request up too.
  void ReopenSocket();
  void CloseContext();
  void* Socket() const { return req_socket.get(); }
  bool HasSocket() const { return req_socket.get() != nullptr; }
  bool HasContext() const { return zmq_ctx != nullptr; }

  std::string prompt;
  std::vector<std::string> search_path;
  // The entries of search_path that are development trees in the system's temporary directory: a domain
  // found there counts only when its files belong to this user or root and nobody else can write them.
  std::set<std::string> dev_trees;
  std::string domain;
  std::string context;
  std::string node;
  int timeout = 5;
  std::string probe_cfg;
  std::string hub_cfg;
  std::string geo_cfg;
  std::unique_ptr<VRP::CZmqContext> zmq_ctx;
  VRP::CZmqSocket req_socket;
  int linger = 4;
  std::string node_target;
  std::string prefix = "/usr/local";
  bool quiet = false;
  bool ask_confirm = true;
  std::string hostname;
  int drift_retries = 0;
  std::string endpoint;
  // The local agent's endpoint the session socket is connected to, in both shells (the probe shell leaves
  // `endpoint`, which show state prints, empty).
  std::string agent_endpoint;

  // The prompt's first word ("veltor_probe" in the probe shell).
  std::string prompt_name;
  // The alias file's directory (HOME); empty when HOME is unset.
  std::string home;

  // How deep the connect commands run inside each other (a clock check reconnects by running the connect
  // again); the outermost one is the one the operator typed.
  int connect_depth = 0;

  std::vector<CHandlerBase*> handlers;
};

// Why an exchange got no answer from its node: the local agent's own error replies (idl/Deadline.h) and the
// session's own wait tell.
enum class NoAnswerCause {
  kNoAgent,       // no agent of this node listens at the session's endpoint: nothing was sent
  kAgentSilent,   // the agent there took the request but did not answer (stopped or hung)
  kAgentBusy,     // the agent was waiting for another request's answer: this one was not sent
  kRouterSilent,  // router0 did not answer either
  kNodeSilent,    // the node did not answer, router0 did
  kPastDeadline,  // the node, or one on the way, got to it after the deadline and did not carry it out
};

// The failure of an exchange that got no answer, said once with its cause; what() is the text a command prints
// ("Timeout: hub0 did not answer within 5 s (router0 did)", "Busy: ...", "No agent: ...").
class CNoAnswer : public std::runtime_error {
 public:
  CNoAnswer(NoAnswerCause cause, const std::string& text);
  // Whether the node may have carried the request out all the same (it may have reached it in time).
  bool MayHaveRun() const;
  NoAnswerCause cause;
};

class CHandlerBase {
 public:
  CHandlerBase(Cmd_State* state, const char* pattern);
  virtual ~CHandlerBase() = default;
  CHandlerBase(const CHandlerBase&) = delete;
  CHandlerBase& operator=(const CHandlerBase&) = delete;

  // Full match of the whole line against the pattern.
  virtual bool match(const char* line);
  virtual bool execute(const char* line) = 0;

  // Progress lines are written only when neither the command nor the session is quiet.
  bool Verbose() const { return !quiet && !state->quiet; }
  // Asks only when both the command and the session allow it.
  bool MayConfirm() const { return confirm && state->ask_confirm; }

  // The domain's nodes as router0 lists them, limited to the selected node or else to node_target. A list that
  // times out reconnects the session (a REQ socket that lost its reply is dead). False when the list could
  // not be fetched, and when the node it is limited to is not listed (PrintNodeNotListed names it); with
  // `notListed`, such a node is put there instead, unreported, and the walk answers true.
  bool EachDomainNode(const std::function<void(const VRP::DomainResponse_Node&)>& callback,
                      std::string* notListed = nullptr);
  // The same without ROUTER and GEO nodes.
  bool EachDomainNodeWithContext(const std::function<void(const VRP::DomainResponse_Node&)>& callback,
                                 std::string* notListed = nullptr);
  // The context names the node reports; false when it did not answer.
  bool EachContextOnNode(const std::string& nodeId, const std::function<void(const std::string&)>& callback);
  // Sends a run_async request and polls once a second until its final reply. After `maxPolls` polls that
  // got no final reply it gives up: an error row naming the node, a reconnect, and an ERROR_RESPONSE saying
  // so, so that a node that never finishes cannot hold the shell.
  VRP::Message GetAsyncResponse(const VRP::Message& request, int maxPolls = kAsyncPolls);
  static constexpr int kAsyncPolls = 600;

  Cmd_State* state;
  RE2 pattern;
  bool quiet = false;
  bool confirm = true;
};

// What a wait for agents' registration found: the ids router0 did not list, and whether anyone answered.
struct RegistrationWait {
  std::vector<std::string> missing;
  bool agentListening = false;  // the session's agent was there to ask
  bool agentEnded = false;      // an agent the command started ended, and none listens there now: nobody to ask
  bool routerAnswered = false;  // router0 sent its node list at least once
  std::string lastError;        // the agent's error answer when router0 could not be asked
};
// Until router0 lists every node of `ids` (their agents registered), asked through the session's agent,
// within the session's time-out; Ctrl-C ends it. An id for which `gone` (may be empty) says its agent no
// longer runs is waited for no more, and is not missing. `ends` are the handles (pidfds) of the agents the
// command started, readable once one ended: a question to router0 that is out when one turns readable is given
// up at once (the session's agent may be the one that ended, and its answer would never come), `gone` is asked
// again, and once the session's agent no longer listens the wait ends.
RegistrationWait WaitForRegistration(Cmd_State* state, std::vector<std::string> ids,
                                     const std::function<bool(const std::string&)>& gone = nullptr,
                                     std::vector<int> ends = {});
// Nothing when every agent registered. Otherwise one line: which agents router0 did not list ("   ! not
// registered with router0 within <n> s: <ids>") only when router0 answered; else that the agent asked through
// ended, that router0 did not answer, or that no agent of this node listens, so that their registration is not
// known.
void PrintNotRegistered(const Cmd_State* state, const RegistrationWait& wait);

// The red line of a command addressed to a node that router0 does not list.
void PrintNodeNotListed(const std::string& node);

// Runs the command on the line: its result, or false after printing the text of an exception that left it.
bool RunCommand(CHandlerBase& command, const char* line);

// The help text with its headings ("Usage", "Description", "Example", "See also", "Options", each followed by
// a dash line) and its starred words in bold.
std::string FormatHelpText(const std::string& text);

// The help command of either shell: without a topic, the summary's groups; with one, the printer of the first
// topic whose pattern the text holds (a topic without a printer yet, or none, answers the no-help line).
struct HelpGroup {
  const char* heading;
  std::vector<const char*> entries;
};
using HelpTopics = std::vector<std::pair<const char*, void (*)()>>;
bool RunHelpCommand(const char* line, const std::vector<HelpGroup>& groups, const HelpTopics& topics);
bool ShowHelpTopic(const std::string& topic, const HelpTopics& topics);

// One request and its reply on the session socket. The request carries `seconds` as its deadline (remaining_ms),
// and the session waits a little longer for the agent's answer, which names the cause when the node did not
// answer in time. Throws CNoAnswer for an answer that did not come (no agent here: nothing is sent; the agent
// silent: the socket is opened anew), "Interrupted" when the operator interrupts the wait (or did before it:
// nothing is sent then), and the framing's errors.
VRP::Message Exchange(Cmd_State* state, const VRP::Message& request, int seconds);
// Whether an exchange's error is the operator's Ctrl-C (an answer given up), not a node that did not answer.
bool IsInterruption(const std::exception& e);
// How much longer than a request's deadline the session waits for its agent's answer.
constexpr int kAnswerGraceMs = 1500;

// For a row that already says "Timeout": the cause of a CNoAnswer without that word, "" for any other failure.
std::string CauseOf(const std::exception& failure);
// The row of a node an exchange got no answer from ("<node> ** is not running ** (Timeout...) "): one that was
// not asked (no agent here, the agent busy) is not said to be down, and one whose wait the operator
// interrupted is said as such.
std::string NoAnswerRow(const std::string& node, const std::exception& failure);

// The red line a command prints when the node list did not come: what got no answer and what to do.
std::string NodeListFailure(const Cmd_State* state, const CNoAnswer& failure);

// Whether a process listens at the ZeroMQ endpoint on this machine: for "ipc://" a connect to its socket
// file; other transports count as listening, since only their agent's answer tells.
bool EndpointListening(const std::string& endpoint);

// Left-aligned text in a field of at least `width` characters.
std::string Pad(const std::string& text, size_t width);

}  // namespace veltor::cli
