#pragma once
// A control-plane domain in a scratch directory, for the tests of every control-plane folder: CZMQ
// certificates made in the test (the domain's with its endpoint metadata, the routers', one per node with
// "node-id"), the client certificate directory, the router's domain configuration and an agent
// configuration, and the built programs (veltor_cp_router, cp_test_agent or an agent of a later folder)
// started on them as child processes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/PeerProcess.h"
#include "idl/vrp.pb.h"

namespace veltor::test {

// Saves a new certificate as dir/name.cert and dir/name.cert_secret with the metadata; returns its public
// key text.
std::string MakeCert(const std::string& dir, const std::string& name, const std::map<std::string, std::string>& meta);

// Path of a built program of the build tree (build/<preset>/bin/<name>).
std::string BuiltProgram(const std::string& name);

// Whether `done` comes to hold within `seconds` (polled every 10 ms).
bool WaitUntil(const std::function<bool()>& done, int seconds = 20);
// Whether the file comes to hold `piece` within `seconds` (polled).
bool WaitForText(const std::string& path, const std::string& piece, int seconds = 20);
// How often `piece` occurs in the file now.
int CountText(const std::string& path, const std::string& piece);
// The first `count` messages of a process log file (LogMessages), fewer when it holds fewer.
std::vector<std::string> FirstLogMessages(const std::string& path, size_t count);

// One request/reply on a fresh REQ socket, waiting at most `seconds`; throws "Timeout" and the framing's
// errors.
VRP::Message Exchange(const std::string& endpoint, const VRP::Message& request, int seconds = 15);
// The same run on an executor thread of its own (run_async) and polled (ASYNC_REQUEST to the request's
// destination, every 200 ms) until its reply comes, `seconds` at most: for handlers that may take longer than a
// requester waits for one reply, and for requests that must overlap.
VRP::Message ExchangeAsync(const std::string& endpoint, VRP::Message request, int seconds = 60);

// The first context-template placeholder left in a filled template, "" when none is. Scratch paths are
// random and may hold the letters "VX", so only the placeholders' own names count.
std::string LeftPlaceholder(const std::string& text);

// XPath spellings that name the element at `elementPath` ("/Root/Parent/Name", the first of that path) of
// the XML file: plain, descendant, wildcard, name-test, text and positional ones, positions counted both
// with and without the white space between elements (as two parsers of the one file would count them).
std::vector<std::string> XPathSpellings(const std::string& file, const std::string& elementPath);

// A request for the test agent's HELLO handler (see cplane/tests/agent/cp_test_agent.cc).
VRP::Message HelloTo(const std::string& node, const std::string& what, bool async = false);

struct DomainOptions {
  bool tcp = false;          // ipc endpoints in the scratch directory otherwise
  bool backupPair = false;   // the domain certificate names a backup router pair as well
  int heartbeatSecs = 1;
  int heartbeatRetries = 2;
  int handlerTimeoutSecs = 60;
  int asyncMaxPending = 32;
  int asyncResultSecs = 600;
  std::string services;      // XML of the router's DomainServices section (its children)
  int maxMessageMiB = 0;     // //Node/MaxMessageMiB of the router and the agents; 0: the default
  bool stoppableRouters = false;  // routers in a process group of their own, for a test that stops one
  bool stoppableAgents = false;   // agents alike
};

class CDomainFixture {
 public:
  explicit CDomainFixture(DomainOptions options = {});

  // Makes the node's certificate with "node-id" = certNodeId (the node id when empty) and, when
  // `authorized`, puts its public part into client_certs.
  void AddNode(const std::string& nodeId, const std::string& certNodeId = "", bool authorized = true);

  // veltor_cp_router -nodemon on the domain configuration and `routerId`, with "backup-ha" when asked. The
  // backup router has a configuration of its own (its own domain root and log directory), as it would on
  // the backup hub. A router id other than router0 needs AddRouter first.
  std::unique_ptr<CPeerProcess> StartRouter(bool backup = false, const std::string& routerId = "router0");
  // The certificates of a router with another id ("node-id" = that id), authorized.
  void AddRouter(const std::string& routerId);
  // The configuration file StartRouter uses.
  std::string RouterConfig(bool backup) const { return backup ? m_backupRouterConfig : m_routerConfig; }
  // An agent program (cp_test_agent by default) on the agent configuration: <program> <config> <node> [backup-ha].
  std::unique_ptr<CPeerProcess> StartAgent(const std::string& nodeId, bool backup = false,
                                           const std::string& program = "cp_test_agent");

  const std::string& Dir() const { return m_dir.path(); }
  const std::string& ConfigRoot() const { return m_configRoot; }
  const std::string& AgentConfig() const { return m_agentConfig; }
  std::string DomainCert() const { return m_configRoot + "/domain0.cert"; }
  std::string NodeCert(const std::string& nodeId) const { return m_configRoot + "/" + nodeId + ".cert"; }
  std::string RouterLog(const std::string& routerId = "router0", bool backup = false) const;
  std::string AgentLog(const std::string& nodeId) const;
  // The test agent's local request endpoint, where local programs send requests into the domain.
  std::string RequestEndpoint(const std::string& nodeId) const;
  std::string ExecutorEndpoint(const std::string& nodeId) const;

  std::string frontend, backend, frontendBackup, backendBackup;

 private:
  std::string Endpoint(const std::string& name) const;

  TempDir m_dir;
  DomainOptions m_options;
  std::string m_configRoot;
  std::string m_routerConfig;
  std::string m_backupRouterConfig;
  std::string m_agentConfig;
};

}  // namespace veltor::test
