#pragma once
// What both shells' "changeuser" share: the domain layout (node id → context names, from the context files
// below the domain's configuration directory), its confirmation, and the node's own trees, the only places
// whose whole subtrees are handed to the new account.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/ShellFramework.h"

class CResourcePerms;

namespace veltor::cli {

// Node ids in byte order; each node's contexts in the order the walk found them.
using DomainLayout = std::map<std::string, std::vector<std::string>>;

// Walks `dir` five levels deep for entries whose name matches `namePattern` (searched) and records capture 1
// (node id) and capture 2 (context name) of `pathPattern` searched in each full path; paths without a match
// are skipped. False when the directory cannot be opened.
bool DiscoverDomainLayout(const std::string& dir, const char* namePattern, const char* pathPattern,
                          DomainLayout& layout);

// The directory of a context name as the layout records it: "default" and "context0" are "context0", any
// other N is "context" followed by N.
std::string LayoutContextDir(const std::string& name);

// Prints the layout in red under the account (each node as "+  <nodeWord> :<id>") and asks for YES on
// standard input, one word; true only for exactly "YES".
bool ConfirmLayout(const DomainLayout& layout, const std::string& nodeWord, const std::string& account);

// The trees that belong to this node's domain, as canonical paths. A recursive hand-over goes only into
// one of them, so that a context file edited by the old account cannot name /etc or a home.
class OwnTrees {
 public:
  // Adds the tree when it exists; a path that does not resolve adds nothing.
  void Add(const std::string& path);
  // Whether the directory resolves to one of the trees or to a place below one; `canonical` gets the
  // resolved path.
  bool Holds(const std::string& path, std::string& canonical) const;
  // Hands the directory and everything below it to `perms` when it lies in a tree; a tree elsewhere is
  // refused with a red line naming it on standard error, a missing directory passed over. False only for a
  // refusal.
  bool HandOverTree(CResourcePerms& perms, const std::string& path) const;

 private:
  std::vector<std::string> roots_;
};

// The processes of one context, found by the PID files the probe agent keeps (the engine's //App/PidFile,
// and the IDS and ping tools' "snort.pid" and "veltor_bulkping.pid" beside it).
struct ContextProcess {
  std::string program;  // veltor, snort, veltor_bulkping
  std::string pidFile;
  std::string mark;     // an argument every process of this context's program is started with
};
std::vector<ContextProcess> ProbeContextProcesses(const std::string& contextFile);

// The live process the PID file names when it runs the program and names the mark (a file or directory
// compared by identity) among its arguments; 0 otherwise.
pid_t ContextProcessPid(const ContextProcess& p);

// What one shell's changeuser does at each step; the order of the steps and their messages are shared.
struct ChangeUserSteps {
  const char* tree;      // the shell's configuration tree below the prefix: "etc/veltor-probe", "etc/veltor-hub"
  const char* nodeWord;  // "probe", "hub"
  bool redAccountError;  // the probe shell's account refusal is red and indented
  // Connects the session to the domain when it is on another one or none.
  std::function<void(const std::string& domain)> connect;
  // Whether an agent of the domain runs (its status command, quiet).
  std::function<bool(const std::string& domain)> agentsRunning;
  std::function<void(const std::string& line)> startDomain;
  std::function<void(const std::string& line)> stopDomain;
  std::function<void(const std::string& domain, DomainLayout& layout)> discover;
  // After the contexts were stopped through the domain: their processes left on this machine; false aborts.
  std::function<bool(const std::string& domain, const DomainLayout& layout)> stopLocal;
  // The hand-over of the domain, of each node and of each context, each with the rewrite of its run-as
  // account; an exception ends that one only.
  std::function<void(const std::string& domain, const std::string& account)> transferDomain;
  std::function<void(const std::string& domain, const std::string& node, const std::string& account)> transferNode;
  std::function<void(const std::string& domain, const std::string& node, const std::string& context,
                     const std::string& account)>
      transferContext;
};

// The domain steps as the shell's own status, start and stop commands, each a temporary object on the session.
template <class Status, class Start, class Stop>
void SetDomainCommands(ChangeUserSteps& steps, Cmd_State* state, bool Status::*running) {
  steps.agentsRunning = [state, running](const std::string& domain) {
    Status status(state);
    status.quiet = true;
    RunCommand(status, ("status domain " + domain).c_str());
    return status.*running;
  };
  steps.startDomain = [state](const std::string& line) {
    Start start(state);
    RunCommand(start, line.c_str());
  };
  steps.stopDomain = [state](const std::string& line) {
    Stop stop(state);
    RunCommand(stop, line.c_str());
  };
}

// The transfer steps as the command's own routines (its node routine named by the shell's kind of node).
template <class Command>
void SetTransfers(ChangeUserSteps& steps, Command* command,
                  bool (Command::*transferNode)(const std::string&, const std::string&, const std::string&)) {
  steps.transferDomain = [command](const std::string& domain, const std::string& account) {
    command->TransferDomainOwner(domain, account);
  };
  steps.transferNode = [command, transferNode](const std::string& domain, const std::string& node,
                                               const std::string& account) {
    (command->*transferNode)(domain, node, account);
  };
  steps.transferContext = [command](const std::string& domain, const std::string& node, const std::string& context,
                                    const std::string& account) {
    command->TransferContextOwner(domain, node, context, account);
  };
}

// changeuser on the typed line: checks, layout and confirmation, the stops, the hand-over and the start
// under the new account. True once the domain was started again; false on a refusal, cancel or abort.
bool RunChangeUser(CHandlerBase& command, const char* line, const ChangeUserSteps& steps);

// The domain certificate, at the domain's directory of the tree or, as older trees kept it, beside it.
bool DomainCertificateFound(const std::string& prefix, const char* tree, const std::string& domain);

// Writes the account at `xpath` of a configuration file, never through a link planted in its place.
void WriteAccount(const std::string& file, const char* xpath, const std::string& account);

// A setting that may be missing: "" then.
std::string OptionalSetting(const std::string& file, const char* xpath);
// Each directory itself with the files and sockets directly in it; missing ones are passed over.
void HandOverDirs(CResourcePerms& perms, const std::vector<std::string>& dirs);
// The directories an agent writes its PID file and logs in: <DomainRoot>/<id>, its run directory, <Logdir>/<id>.
void HandOverAgentDirs(CResourcePerms& perms, const std::string& domainFile, const std::string& id);

// What one node's and one context's hand-over read and print, in the shell's own words.
struct NodeHandOver {
  std::string domainFile;
  std::string nodeConfigDir;  // the node's directory in the domain's configuration directory
  const char* kindUpper;      // "PROBE", "HUB"
  const char* kindLower;      // "probe", "hub"
};
// The node's configuration directory, its directory and run directory below DomainRoot and its log directory,
// each non-recursively; false (with the error line) when its directory below DomainRoot is missing.
bool TransferNodeDirs(const NodeHandOver& node, const std::string& id, const std::string& account);

struct ContextHandOver {
  std::string domain;
  std::string domainFile;
  const char* fileName;  // "veltorProbeConfig.xml", "veltorHubConfig.xml"
  const char* lead;      // the start of the transfer line
  // The trees the context file names, handed over recursively inside `trees`; those marked optional may be
  // missing from the file.
  std::vector<std::pair<const char*, bool>> treeSettings;
};
// The context's directory, its trees and its //App/User; false (with the error line) without a context file.
bool TransferContextTrees(const ContextHandOver& what, const OwnTrees& trees, const std::string& node,
                          const std::string& context, const std::string& account);

}  // namespace veltor::cli
