#pragma once
// LOG_REQUEST as every agent answers it: the filtered tail of the newest log file of a kind, resumable from a
// byte position of an earlier reply.

#include <functional>
#include <string>

#include "cplane/TaskContext.h"

#include "idl/vrp.pb.h"

namespace veltor::cplane {

// The LOG_RESPONSE for `request` from the files of `logDir` (not its subdirectories) whose names begin with
// the request's log type, a literal prefix: the newest of them (by modification second; the first found of
// equal ones), read from the request's position when it names that same file, blank lines skipped, a version
// banner discarding what came before when the request asks for the last run, at most its maximum of the last
// lines that match its filter. Throws std::runtime_error "could not find a log file", the filter's error for
// a filter that is no valid pattern, and the system's error text when the file cannot be opened.
VRP::Message ReadLogTail(const std::string& logDir, const VRP::LogRequest& request);

// The directory a LOG_REQUEST reads: for the context "domain" the agent's own log directory (its node's folder
// for the type "cp"), otherwise "//Logging/Logdir" of the context configuration `contextConfig` names.
std::string LogDirectory(const VRP::LogRequest& request, const task_context_t& context,
                         const std::function<std::string(const std::string&)>& contextConfig);

}  // namespace veltor::cplane
