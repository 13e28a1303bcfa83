#pragma once
// What both shells' "changeuser" share: the domain layout (node id → context names, from the context files
// below the domain's configuration directory), its confirmation, and the node's own trees, the only places
// whose whole subtrees are handed to the new account.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class CResourcePerms;

namespace veltor::cli {

class CHandlerBase;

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
  // The hand-over of the domain, each node and each context, and the rewrite of the run-as accounts.
  std::function<void(const std::string& domain, const DomainLayout& layout, const std::string& account)> transfer;
};

// changeuser on the typed line: checks, layout and confirmation, the stops, the hand-over and the start
// under the new account. True once the domain was started again; false on a refusal, cancel or abort.
bool RunChangeUser(CHandlerBase& command, const char* line, const ChangeUserSteps& steps);

// The domain certificate, at the domain's directory of the tree or, as older trees kept it, beside it.
bool DomainCertificateFound(const std::string& prefix, const char* tree, const std::string& domain);

// Writes the account at `xpath` of a configuration file, never through a link planted in its place.
void WriteAccount(const std::string& file, const char* xpath, const std::string& account);

}  // namespace veltor::cli
