#pragma once
// What both shells' "changeuser" share: the domain layout (node id → context names, from the context files
// below the domain's configuration directory), its confirmation, and the node's own trees, the only places
// whose whole subtrees are handed to the new account.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/DomainTrees.h"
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

// The context's name as the operator knows it ("default" for the directory context0, "main" for
// context_main) from the name as the layout records it.
std::string LayoutContextName(const std::string& name);

// Prints the layout in red under the account (each node as "+  <nodeWord> : <id>", each of its contexts by
// name as "   +--- context : <name>") and asks for YES on standard input, one word; true only for exactly
// "YES".
bool ConfirmLayout(const DomainLayout& layout, const std::string& nodeWord, const std::string& account);

// ---- The hand-over: what changeuser gives the new account, every path admitted before anything changes ----

// One change of owner. Its path lies in one of `roots` (the domain's trees, DomainTrees) and is reached from
// that root without following a link below it, when it is admitted and again when it runs.
struct HandOverStep {
  enum Kind {
    kItself,   // the directory alone (a run directory whose other sockets are other nodes')
    kShallow,  // the directory with the files and sockets directly in it
    kTree,     // the directory and everything below it
    kSocket,   // one unix socket
  };
  std::string path;
  Kind kind;
  std::vector<std::string> roots;
};
using HandOverSteps = std::vector<HandOverStep>;

// Admits `value`, read at `key` of `file` (or derived from it), inside `roots` and adds it as a step; an
// empty value adds nothing. Throws PathRefused naming the file, the key and the value.
void AddStep(HandOverSteps& steps, const std::string& value, HandOverStep::Kind kind,
             const std::vector<std::string>& roots, const std::string& file, const std::string& key);
// The domain level both shells hand over: the domain's configuration tree, DomainRoot and its run directory,
// Logdir (each shallow) and the run directory DomainRun alone, whose sockets are also the other node's.
void AddDomainSteps(HandOverSteps& steps, const DomainTrees& trees, const std::string& domainFile);
// An agent's own directories, each shallow: <DomainRoot>/<id>, its run directory and <Logdir>/<id>.
void AddAgentSteps(HandOverSteps& steps, const std::string& domainFile, const std::string& id,
                   const std::vector<std::string>& roots);
// The unix sockets an "ipc://" endpoint setting names (nothing for another transport), with each of
// `suffixes` appended ("" for the setting's own name).
void AddSocketSteps(HandOverSteps& steps, const std::string& domainFile, const char* key,
                    const std::vector<std::string>& suffixes, const std::vector<std::string>& roots);
// Runs the steps as `perms`. A path that is missing is passed over; one that can no longer be reached
// without a link (swapped in since it was admitted) is named in red on standard error and left as it is.
void RunSteps(CResourcePerms& perms, const HandOverSteps& steps);

// The processes of one context as the probe agent knows them: the engine by its command line, whatever its
// //App/PidFile holds (the account writes that file), the IDS and ping tools by their PID files ("snort.pid" and
// "veltor_bulkping.pid" beside it).
struct ContextProcess {
  std::string program;  // veltor, snort, veltor_bulkping
  std::string pidFile;
  std::string mark;     // an argument every process of this context's program is started with
  bool byCommandLine = false;  // each process of the program on the mark is the context's, whatever pidFile holds
};
std::vector<ContextProcess> ProbeContextProcesses(const std::string& contextFile);

// The live process the PID file names when it runs the program and names the mark (a file or directory
// compared by identity) among its arguments; 0 otherwise.
pid_t ContextProcessPid(const ContextProcess& p);
// Ends that process (TerminateProcessByHandle) once it is admitted: the PID file read once (with `uid` only
// a regular file of that user, through no link at its name and without waiting: AccountPid), the process
// opened before it is looked at and, with `uid`, running as that user and no other (the domain's account: a
// context's PID file may name any process). False when nothing was admitted; `pid` the number read,
// `failed` the stop's answer.
bool StopContextProcess(const ContextProcess& p, const std::optional<uid_t>& uid, pid_t& pid, std::string& failed);
// The ids a stop of the context's program ends, each once admitted (StopContextProcessAt): with byCommandLine
// every live process of the program on the mark (found through /proc under any spelling of it, as the probe
// agent finds its engines), otherwise the number the PID file holds (read as StopContextProcess reads it; none
// when it names no process).
std::vector<pid_t> ContextProcessIds(const ContextProcess& p, const std::optional<uid_t>& uid);
// Ends `pid` as StopContextProcess does once it is admitted; false when it was not (nothing sent).
bool StopContextProcessAt(const ContextProcess& p, pid_t pid, const std::optional<uid_t>& uid, std::string& failed);

// What one node's and one context's hand-over read and print, in the shell's own words.
struct NodeHandOver {
  std::string domainFile;
  std::string nodeConfigDir;  // the node's directory in the domain's configuration directory
  const char* kindUpper;      // "PROBE", "HUB"
  const char* kindLower;      // "probe", "hub"
  DomainTrees trees;
};
// A tree a context file names, handed over whole. It must lie in the domain's tree of its kind (a data or
// log tree also in a place relocate context recorded for the context, RelocatedContexts.h). An optional one
// may be missing from the file; one inside the installation's own library tree (P/lib/<tree>, the plug-in
// directories all domains share) is left as it is without a word, and one that is refused elsewhere is left
// as it is with a line naming it.
struct ContextTree {
  enum Kind { kConfig, kData, kLog };
  const char* xpath;
  Kind kind;
  bool optional;
};
struct ContextHandOver {
  std::string domain;
  std::string domainFile;
  const char* fileName;  // "veltorProbeConfig.xml", "veltorHubConfig.xml"
  const char* lead;      // the start of the transfer line
  std::vector<ContextTree> treeSettings;
  std::string prefix;
  const char* tree;      // "veltor-probe", "veltor-hub"
  DomainTrees trees;
};
struct ContextPlan {
  std::string file;                  // the context file, whose //App/User is rewritten
  HandOverSteps steps;               // its directory (shallow), its trees and its recorded places (whole)
  std::vector<std::string> skipped;  // the optional trees left as they are, each with why
};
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
  // What the hand-over of the domain, of a node and of the domain's contexts changes; RunChangeUser admits all
  // of it for the layout before anything changes (PathRefused, or the configuration reader's error, refuses).
  std::function<HandOverSteps(const std::string& domain)> domainSteps;
  std::function<NodeHandOver(const std::string& domain, const std::string& node)> nodeHandOver;
  std::function<ContextHandOver(const std::string& domain)> contextHandOver;
  // After the contexts were stopped through the domain: their processes left on this machine; false aborts.
  std::function<bool(const std::string& domain, const DomainLayout& layout)> stopLocal;
  // The hand-over of the domain, of each node and of each context, each with the rewrite of its run-as
  // account; an exception ends that one only.
  std::function<void(const std::string& domain, const std::string& account)> transferDomain;
  // `previous` is the domain's account before its hand-over, which rewrote the file that names it.
  std::function<void(const std::string& domain, const std::string& node, const std::string& previous,
                     const std::string& account)>
      transferNode;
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
                  bool (Command::*transferNode)(const std::string&, const std::string&, const std::string&,
                                                const std::string&)) {
  steps.transferDomain = [command](const std::string& domain, const std::string& account) {
    command->TransferDomainOwner(domain, account);
  };
  steps.transferNode = [command, transferNode](const std::string& domain, const std::string& node,
                                               const std::string& previous, const std::string& account) {
    (command->*transferNode)(domain, node, previous, account);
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

// The node's configuration directory, its directory and run directory below DomainRoot and its log directory,
// each shallow.
HandOverSteps NodeSteps(const NodeHandOver& node, const std::string& id);
// Those steps with the node's lines ("owner from <previous> to <account>"); false (with the error line) when
// its directory below DomainRoot is missing.
bool TransferNodeDirs(const NodeHandOver& node, const std::string& id, const std::string& previous,
                      const std::string& account);

// False when the context has no file; PathRefused for a tree outside its roots, std::runtime_error for a
// relocation record that cannot be trusted.
bool PlanContext(const ContextHandOver& what, const std::string& node, const std::string& context, ContextPlan& plan);
// The plan carried out with the context's lines and its //App/User; false (with the error line) without a
// context file.
bool TransferContextTrees(const ContextHandOver& what, const std::string& node, const std::string& context,
                          const std::string& account);

}  // namespace veltor::cli
