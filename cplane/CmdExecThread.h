#pragma once
// The command executor of every control-plane agent: a REP socket at the node's executor endpoint, to which
// the responder hands every request the router routes to this node. Each request runs its handler from the
// agent's table, at once on this thread, or on a thread of its own when the request sets run_async: the
// caller then gets ASYNC_RESPONSE with a token and polls with ASYNC_REQUEST until the reply is ready.
// SUBSYSTEM_EXIT (no reply) ends the thread, and so does the agent's stop signal (SetStopSignal). A request
// whose deadline (idl/Deadline.h) has passed when the executor gets to it, counted from its arrival
// (CArrivalClock), is not run: it is logged ("Not carried out") and answered "past deadline: ", since its caller
// has already reported it as not done.
//
// The agent's main thread constructs the object and moves it into a std::thread; from then on only that
// thread touches it. Destroying it waits for asynchronous requests still running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/VeltTime.h"
#include "cplane/TaskContext.h"

struct CmdExecLimits {
  // Asynchronous requests running or holding a result nobody fetched yet; one more is refused with an
  // error reply instead of starting another thread.
  size_t maxPendingAsync = 32;
  // A finished asynchronous result nobody fetched for this long is dropped (its post-reply actions run).
  int asyncResultSecs = 600;
};

class CCmdExecThread {
 public:
  // Configuration file, node id, endpoint to bind, the agent's installer. Opens nothing until run.
  CCmdExecThread(const std::string& configFile, const std::string& nodeId, const std::string& endpoint,
                 DomainHandlerInstaller installHandlers, CmdExecLimits limits = {});
  CCmdExecThread(CCmdExecThread&&) = default;
  ~CCmdExecThread();

  // The thread body: binds, installs the handlers, runs SUBSYSTEM_INIT's handler once when there is one,
  // and serves until SUBSYSTEM_EXIT. A failed bind is logged at ERROR, reported (SetBindReport) and ends the
  // thread.
  void operator()();

  // Called once on the executor's thread as soon as its bind is done: with "" when the socket is bound, else
  // with why it could not be (the node cannot serve then). Set before the thread starts.
  void SetBindReport(std::function<void(const std::string& error)> report) { bindReport = std::move(report); }

  // A descriptor (platform::CStopSignal) that the agent's main thread raises to end the thread as SUBSYSTEM_EXIT
  // does, without the endpoint, a path that a removal of the node's files takes away; -1 for none. The caller
  // keeps it open for the thread's life.
  void SetStopSignal(int fd) { stopFd = fd; }

 private:
  struct AsyncResult {
    VRP::Message reply;
    std::vector<std::function<void()>> actions;
  };
  struct Pending {
    std::future<AsyncResult> future;
    bool ready = false;
    std::chrono::steady_clock::time_point readySince;
  };

  // One request in, exactly one reply out (none for SUBSYSTEM_EXIT); `arrival` is when it may have come.
  void Serve(void* socket, const VRP::Message& request, std::chrono::steady_clock::time_point arrival);
  void RunSync(void* socket, const VRP::Message& request, const DomainCommandHandler& handler);
  void RunAsync(void* socket, const VRP::Message& request, const DomainCommandHandler& handler);
  void Collect(void* socket, const VRP::Message& request);
  void ExpireResults();
  void RunActions(std::vector<std::function<void()>>& actions) const;
  void EndOnCommand();

  CVeltTime startTime;
  bool exitRequested = false;
  int stopFd = -1;
  std::function<void(const std::string&)> bindReport;
  DomainHandlerInstaller installHandlers;
  task_context_t context;
  DomainHandlerTable handlers;
  std::map<int64_t, Pending> futures;  // keyed by the whole token
  int64_t lastToken = 0;
  CmdExecLimits limits;
};
