#pragma once
// The configuration agent's domain command handlers (node config0) and its handler table. Every handler has
// the executor's form: it returns the whole reply or throws a std::exception whose text becomes the error
// reply. They keep no state between requests and read the store's keys afresh from the agent's
// configuration file on each request, so they are safe on several executor threads at once.

#include <string>

#include "cplane/TaskContext.h"
#include "idl/vrp.pb.h"

namespace veltor::domain::config {

// Fills the table with the agent's commands.
void InstallHandlers(DomainHandlerTable& table);

// Set once by main before the framework starts: the greeting reports a backup agent as not primary.
void SetBackupMode(bool backup);

// Store tree and context lifecycle.
VRP::Message InitTree(const VRP::Message& request, const task_context_t& context);
VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context);
VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context);

// CONTEXT_CONFIG_REQUEST and what it chooses between.
VRP::Message ConfigContext(const VRP::Message& request, const task_context_t& context);
VRP::Message GetConfigBulk(const VRP::Message& request, const task_context_t& context);
VRP::Message PutConfigBulk(const VRP::Message& request, const task_context_t& context);
VRP::Message SetParamConfig(const VRP::Message& request, const task_context_t& context);

// The feed registry. A feed lives in RootDir/domain0/allcontexts/feeds/feed-<GUID, upper case>, holding its
// "rules.xml" and one "usedby.<node id>" file per node that wants it. NODE_CONFIG_REQUEST adds (field 2) or
// removes (field 6) a feed for its nodes; FILE_REQUEST serves a chunk of a file below the feeds directory.
VRP::Message NodeConfig(const VRP::Message& request, const task_context_t& context);
VRP::Message FileDownloadRequest(const VRP::Message& request, const task_context_t& context);
// The feed directory of a feed id (its GUID upper-cased, cplane/FeedNames.h), made (with the feeds directory) when
// missing; throws std::invalid_argument for an id without a GUID, std::runtime_error when it cannot be made.
std::string FeedDirectory(const std::string& feedId, const task_context_t& context);

VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context);

// Directory of a requested context name under domain0: "context0" for an absent, empty, "default" or
// "context0" name, "context_" + name otherwise. Throws std::invalid_argument for a name outside the control
// plane's naming rule (cplane/ContextNames.h).
std::string ContextDirName(const std::string& name);
// Throws std::invalid_argument unless `name` (a context or profile name) is one path component or empty.
void CheckPathComponent(const std::string& what, const std::string& name);

}  // namespace veltor::domain::config
