#pragma once
// How an agent's main thread runs the node framework: the requester, the responder and the command
// executor, each on a thread of its own with a ZeroMQ context of its own, meeting only through their
// endpoints and, for their end, the main thread's stop signals. RunNodeFramework returns once the responder
// has ended (an HA switch, the router network declared down with a backup pair, SUBSYSTEM_EXIT or SIGTERM)
// and the other two have been stopped; what follows (restarting the agent in the other mode, exiting) is the
// agent's own start-up.

#include <string>

#include "cplane/CmdExecThread.h"
#include "cplane/TaskContext.h"
#include "idl/vrp.pb.h"

struct NodeFrameworkOptions {
  std::string nodeId;
  VRP::DomainNodeType nodeType = VRP::PROBE;
  std::string configFile;        // handed to every handler in task_context_t
  std::string requestEndpoint;   // bound by the requester, for local programs
  std::string executorEndpoint;  // bound by the executor, connected by the responder
  std::string frontendEndpoint;  // the router's front end (the backup one in backup mode)
  std::string backendEndpoint;   // the router's back end (likewise)
  int heartbeatSecs = 10;
  int heartbeatRetries = 3;
  std::string nodeCertFile;  // empty: no CURVE
  std::string domainCertFile;
  bool haConfigured = false;  // the domain certificate names a backup pair
  DomainHandlerInstaller installHandlers;
  // Bounds on the executor, from the agent's configuration (ReadFrameworkLimits).
  int handlerTimeoutSecs = 60;
  CmdExecLimits execLimits;
};

// The optional keys "//Node/HandlerTimeoutSecs" (default 60), "//Node/AsyncMaxPending" (32) and
// "//Node/AsyncResultSecs" (600) of an agent's configuration file; also sets the process-wide message bound
// (ReadMessageLimit, DomainSockets.h).
void ReadFrameworkLimits(const std::string& configFile, NodeFrameworkOptions& options);

// Makes the directory of an "ipc://" endpoint's path; other endpoints need nothing. False when it cannot.
bool EnsureIpcDirectory(const std::string& endpoint);

// How the node framework ended, for the agent's main: an HA switch or the router network lost with a backup
// pair (the agent starts again in the other mode), told to stop (an accepted SUBSYSTEM_EXIT, or SIGTERM with
// -demon: it exits), or unable to serve at all (its executor could not bind: it exits with a status other than 0).
enum class NodeFrameworkEnd { kSwitch, kStopped, kFailed };

// Starts the requester, then the executor and, once the executor is bound, the responder, which registers the
// node: a node whose executor cannot take requests is never routed any. Such a node is said at ERROR (and on
// standard error, for a starter that waits) and ends as kFailed. Otherwise waits for the responder to end, then
// tells the executor and then the requester to end, as SUBSYSTEM_EXIT does but through a stop signal of each
// one's own (whatever became of the endpoints' paths meanwhile), and joins each. Logs the "HA-SWITCH" steps.
// Starts nothing after a SIGTERM already recorded.
NodeFrameworkEnd RunNodeFramework(const NodeFrameworkOptions& options);
