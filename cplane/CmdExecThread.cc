/*
 * Runs a node's commands one after another from a single REP socket, which allows the next receive
 * only after a reply to the last request. The loop waits for a request or the stop descriptor,
 * works out when the request came and passes it to Serve, which refuses it, collects an earlier
 * result or runs a handler. Asynchronous work is held in futures under its token until Collect
 * fetches it or ExpireResults drops it. Handlers may leave actions in the context, and these run
 * on the executor's thread once the reply has been sent. Only that thread touches the futures and
 * the token counter, so they need no lock.
 */
#include "cplane/CmdExecThread.h"

#include <zmq.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "cplane/ArrivalClock.h"
#include "cplane/DomainSockets.h"
#include "idl/Deadline.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace {

// Lingering replies are never worth waiting for when the executor closes.
constexpr int kLingerMs = 100;

// Runs the handler; its std::exception becomes the error reply, with the failure logged.
VRP::Message Dispatch(const DomainCommandHandler& handler, const VRP::Message& request,
                      const task_context_t& context) {
  // Used on the executor's thread and on those of asynchronous requests. For the latter, a failure
  // is stored in the future as an ordinary reply, so fetching it does not rethrow what the handler
  // threw.
  try {
    return handler(request, context);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "S/R dispatch error = " << e.what();
    return CPBufUtils::MkErrorResponse(request, e.what());
  } catch (...) {
    // Handlers throw std::exception by contract; anything else still gets an answer instead of ending
    // the agent.
    VELTLOG(ERROR) << context.logPrefix << "S/R dispatch error = a handler threw a non-standard exception";
    return CPBufUtils::MkErrorResponse(request, "handler failed with a non-standard exception");
  }
}

// Answers both a newly queued request and a poll that came too early; the token goes back each
// time so that the caller can ask again with it.
VRP::Message MkAsyncResponse(int64_t token, const char* text) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_ASYNC_RESPONSE);
  reply.mutable_async_response()->set_token(token);
  reply.mutable_async_response()->set_status(text);
  return reply;
}

}  // namespace

CCmdExecThread::CCmdExecThread(const std::string& configFile, const std::string& nodeId,
                               const std::string& endpoint, DomainHandlerInstaller installer,
                               CmdExecLimits limitsIn)
    : installHandlers(std::move(installer)), limits(limitsIn) {
  context.configFile = configFile;
  context.nodeId = nodeId;
  context.internalEndpoint = endpoint;
  // The prefix travels with the context, so asynchronous requests, which get a copy, log under the
  // same node id.
  context.logPrefix = "[CFGEXC][" + nodeId + "]";
}

// The wait for running requests comes from the map of futures: one made by std::async with
// launch::async blocks in its destructor until its thread is done. Post-reply actions of results
// still held then are not run.
CCmdExecThread::~CCmdExecThread() = default;

// Runs the actions in the order they were queued, each in its own try so that one failure does not
// stop the rest. The list is emptied at the end, or the next request would run them again.
void CCmdExecThread::RunActions(std::vector<std::function<void()>>& actions) const {
  for (auto& action : actions) {
    try {
      action();
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << context.logPrefix << "post-reply action failed: " << e.what();
    }
  }
  actions.clear();
}

void CCmdExecThread::operator()() {
  startTime.SetNow();
  VELTLOG(INFO) << context.logPrefix << "Thread entering loop at time " << startTime.to_s();
  // Declared before the socket so that it outlives it: ending a ZeroMQ context waits until its
  // sockets are closed.
  VRP::CZmqContext zmqContext;
  VRP::CZmqSocket socket(zmqContext.get(), ZMQ_REP);
  veltor::cplane::ApplyMessageLimit(socket.get());
  socket.SetOption(ZMQ_LINGER, kLingerMs);
  if (zmq_bind(socket.get(), context.internalEndpoint.c_str()) != 0) {
    // Saved at once, since the logging below may change errno before the report uses it.
    const int err = errno;
    VELTLOG(ERROR) << context.logPrefix << "INTERNAL  REP failed zmq_bind e=" << CPrintErrno(err).text() << " at "
                   << context.internalEndpoint;
    // Without this socket no request reaches a handler: the node must not go on as if it served.
    if (bindReport) bindReport(zmq_strerror(err));
    return;
  }
  VELTLOG(INFO) << context.logPrefix << "INTERNAL  REP  socket connected at " << context.internalEndpoint;
  // Reported before the handlers are in place: from here on requests can already queue at the
  // socket, and they are served once the loop starts.
  if (bindReport) bindReport("");

  installHandlers(handlers);
  VELTLOG(INFO) << context.logPrefix << "Installed  domain command handlers count = " << handlers.size();
  if (auto init = handlers.find(VRP::Message_Command_SUBSYSTEM_INIT); init != handlers.end()) {
    VRP::Message request;
    request.set_command(VRP::Message_Command_SUBSYSTEM_INIT);
    try {
      // Nobody asked for this, so the reply is dropped and a failure is only logged; the node
      // still goes on to serve.
      init->second(request, context);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << context.logPrefix << "SUBSYSTEM_INIT handler failed: " << e.what();
    }
    RunActions(context.postReplyActions);
  }

  exitRequested = false;
  veltor::cplane::CArrivalClock arrivals;
  while (!exitRequested) {
    VRP::Message request;
    // ZeroMQ polls the plain descriptor of an item whose socket is null. Without a stop descriptor
    // only the first item is passed, so -1 is never polled.
    zmq_pollitem_t items[2] = {{socket.get(), 0, ZMQ_POLLIN, 0}, {nullptr, stopFd, ZMQ_POLLIN, 0}};
    const int rc = arrivals.Wait(items, stopFd >= 0 ? 2 : 1, -1);
    if (VRP::RetryInterrupted(rc, "[CFGEXC] poll")) continue;
    if (rc < 0) {
      VELTLOG(ERROR) << context.logPrefix << "poll failed: " << zmq_strerror(zmq_errno());
      return;
    }
    // Looked at before the socket, so a stop wins over a request that is waiting at the same
    // moment; that request is neither run nor answered.
    if (stopFd >= 0 && (items[1].revents & ZMQ_POLLIN) != 0) {
      EndOnCommand();
      break;
    }
    std::chrono::steady_clock::time_point arrival = arrivals.Earliest();
    try {
      std::vector<std::string> labels;
      VRP::RecvWithLabel(socket.get(), request, labels);
      // A request the responder handed over while this thread served another may look as if it had come
      // before that one: the responder's label says when it came.
      if (const auto handed = veltor::cplane::HandedOverAt(labels)) arrival = *handed;
    } catch (const std::exception& e) {
      // A REP socket that took a request must answer before it can take the next one.
      VELTLOG(ERROR) << context.logPrefix << "receive failed: " << e.what();
      // Compares the 20 characters of the prefix, so details may follow it. The check depends on
      // that wording: if it changed, the request would get no answer and the socket would refuse
      // the next receive.
      if (std::strncmp(e.what(), "VRP/recvlabels/parse", 20) == 0)
        VRP::Send(socket.get(), CPBufUtils::MkErrorResponse(request, "malformed request"));
      continue;
    }
    VELTLOG(DEBUG) << context.logPrefix << "Rcv " << VRP::CommandName(request.command());
    try {
      Serve(socket.get(), request, arrival);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << context.logPrefix << "reply failed: " << e.what();
    }
  }
  VELTLOG(INFO) << context.logPrefix << "Thread exiting on user request";
}

// The order of the checks matters. An exit is obeyed even past its deadline, and a late
// ASYNC_REQUEST is refused before Collect, so the result stays stored for another poll. Both
// commands are dealt with before the table is searched, so a handler installed for either would
// not be called from here.
void CCmdExecThread::Serve(void* socket, const VRP::Message& request, std::chrono::steady_clock::time_point arrival) {
  ExpireResults();
  const VRP::Message_Command command = request.command();
  if (command == VRP::Message_Command_SUBSYSTEM_EXIT) {
    EndOnCommand();
    return;
  }
  // Its caller has stopped waiting: what the caller reported as not done must stay not done.
  if (const auto late = VRP::MsPastDeadline(request, arrival)) {
    VELTLOG(WARN) << context.logPrefix << " Not carried out: " << VRP::CommandName(command) << " came " << *late
                  << " ms after its caller's deadline";
    VRP::Send(socket, VRP::MkPastDeadlineReply(request, context.nodeId, *late));
    return;
  }
  if (command == VRP::Message_Command_ASYNC_REQUEST) {
    Collect(socket, request);
    return;
  }
  auto it = handlers.find(command);
  if (it == handlers.end()) {
    VELTLOG(ERROR) << context.logPrefix << "Unknown VRP command received  " << static_cast<int>(command);
    VRP::Send(socket, CPBufUtils::MkErrorResponse(request, "Unknown command received " +
                                                               std::to_string(static_cast<int>(command))));
    return;
  }
  if (request.run_async())
    RunAsync(socket, request, it->second);
  else
    RunSync(socket, request, it->second);
}

// Shared by the exit command and the stop descriptor, so the log shows a received SUBSYSTEM_EXIT
// for both. It only sets the flag; the loop ends when it next tests it.
void CCmdExecThread::EndOnCommand() {
  VELTLOG(INFO) << context.logPrefix << "Rcv " << VRP::CommandName(VRP::Message_Command_SUBSYSTEM_EXIT);
  VELTLOG(INFO) << context.logPrefix << "Exiting subsystem thread due to command ";
  exitRequested = true;
}

void CCmdExecThread::RunSync(void* socket, const VRP::Message& request, const DomainCommandHandler& handler) {
  // The handler holds up the executor: until it returns, no other request is served, polls for
  // asynchronous results included.
  const VRP::Message reply = Dispatch(handler, request, context);
  try {
    VRP::Send(socket, reply);
  } catch (...) {
    // Left in place, the actions of this unsent reply would run after the next request's reply.
    context.postReplyActions.clear();
    throw;
  }
  RunActions(context.postReplyActions);
}

void CCmdExecThread::RunAsync(void* socket, const VRP::Message& request, const DomainCommandHandler& handler) {
  context.postReplyActions.clear();
  // Running and unfetched requests both count: with a limit of 32, the 33rd is refused. Serve has
  // already dropped overdue results by now, so they take up no place.
  if (futures.size() >= limits.maxPendingAsync) {
    VELTLOG(ERROR) << context.logPrefix << "Refused ASYNC request: " << futures.size()
                   << " asynchronous requests pending";
    VRP::Send(socket, CPBufUtils::MkErrorResponse(
                          request, "too many asynchronous requests pending (" +
                                       std::to_string(futures.size()) + "), try again later"));
    return;
  }
  // Kept outside the map until the thread has started, so that a failed start leaves no entry and
  // uses no token.
  std::future<AsyncResult> future;
  try {
    // The request's thread works on its own copies; what its handler leaves as post-reply actions comes back
    // with the reply and runs once that reply has been fetched.
    future = std::async(std::launch::async, [handler, request, ctx = context]() {
      AsyncResult result;
      result.reply = Dispatch(handler, request, ctx);
      result.actions = std::move(ctx.postReplyActions);
      return result;
    });
  } catch (const std::system_error& e) {
    VELTLOG(ERROR) << context.logPrefix << "cannot start ASYNC request thread: " << e.what();
    VRP::Send(socket, CPBufUtils::MkErrorResponse(request, std::string("cannot start request: ") + e.what()));
    return;
  }
  // Tokens start at 1 and are not reused, which leaves 0 free to mean "no token" in Collect.
  const int64_t token = ++lastToken;
  futures[token].future = std::move(future);
  VELTLOG(DEBUG) << context.logPrefix << "Run ASYNC token id =  " << token << " futures size =  "
                 << futures.size();
  // If this send fails, the caller never learns the token; the entry then stays until
  // ExpireResults drops it.
  VRP::Send(socket, MkAsyncResponse(token, "async queued"));
}

void CCmdExecThread::Collect(void* socket, const VRP::Message& request) {
  context.postReplyActions.clear();
  // A request without the async_request part gets 0, which matches no entry and ends in the "not
  // found" reply.
  const int64_t token = request.has_async_request() ? request.async_request().token() : 0;
  VELTLOG(DEBUG) << context.logPrefix << "Searching for future with token  " << token
                 << " in future db size=" << futures.size();
  auto it = futures.find(token);
  if (it == futures.end()) {
    VELTLOG(ERROR) << context.logPrefix << "No future found with token " << token;
    VRP::Send(socket,
              CPBufUtils::MkErrorResponse(request, "Async request token not found id = " + std::to_string(token)));
    return;
  }
  // Waits up to a second for the result, which saves the caller some polls but holds up other
  // requests for as long.
  if (it->second.future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    VELTLOG(DEBUG) << "Future not ready yet, try again after some time ";
    VRP::Send(socket, MkAsyncResponse(token, "not ready yet "));
    return;
  }
  VELTLOG(DEBUG) << "Future ready, sending response ";
  AsyncResult result = it->second.future.get();
  // A future gives up its value only once, so the entry goes with it: a second poll with the same
  // token is told it was not found.
  futures.erase(it);
  VRP::Send(socket, result.reply);
  RunActions(result.actions);
}

// Works in two steps: the call that first finds a result ready stamps it, and a later one drops it
// once it is old enough. Only Serve calls this, so age counts from the first request after the
// work finished. With 600 seconds, work done at second 10 and noticed at 50 is kept at 649 and
// dropped at 650. A poll arriving at 650 finds its token gone, because this runs before Collect.
void CCmdExecThread::ExpireResults() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = futures.begin(); it != futures.end();) {
    Pending& pending = it->second;
    if (!pending.ready) {
      // A wait of zero seconds only asks for the state, so work still running does not delay the
      // request being served.
      if (pending.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        pending.ready = true;
        pending.readySince = now;
      }
      ++it;
      continue;
    }
    if (now - pending.readySince < std::chrono::seconds(limits.asyncResultSecs)) {
      ++it;
      continue;
    }
    VELTLOG(WARN) << context.logPrefix << "Dropping ASYNC result of token " << it->first << " unfetched for "
                  << limits.asyncResultSecs << " seconds";
    // Cannot block, as the result is known to be ready. It is taken out for its actions, which run
    // although the reply is thrown away.
    AsyncResult result = pending.future.get();
    it = futures.erase(it);
    RunActions(result.actions);
  }
}
