/*
 * Builds a control-plane domain on disk for a test, starts its routers and agents as child
 * processes, and offers helpers to exchange messages with them and read their logs. The fixture's
 * constructor settles the endpoints first and stores them in the domain certificate's metadata,
 * because the configuration files it writes next do not name them. AddNode and AddRouter add
 * certificates later, and a copy in client_certs is what marks one as authorized. The Start
 * methods make no certificates themselves. Log and socket paths are rebuilt from names the
 * constructor wrote, so both must change together.
 */
#include "cplane/tests/support/CplaneDomain.h"

#include <czmq.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "idl/ReqClient.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {

std::string MakeCert(const std::string& dir, const std::string& name, const std::map<std::string, std::string>& meta) {
  zcert_t* cert = zcert_new();
  // The value is passed as an argument to "%s" because zcert_set_meta takes a format string; a
  // percent sign in a value would otherwise be read as a conversion.
  for (const auto& [key, value] : meta) zcert_set_meta(cert, key.c_str(), "%s", value.c_str());
  const std::string path = dir + "/" + name + ".cert";
  if (zcert_save(cert, path.c_str()) != 0) {
    // The certificate is a plain C handle, so it has to be released by hand before the throw.
    zcert_destroy(&cert);
    throw std::runtime_error("cannot save certificate " + path);
  }
  // The text belongs to the certificate, so it is copied into a string before the certificate is
  // destroyed.
  std::string key = zcert_public_txt(cert);
  zcert_destroy(&cert);
  return key;
}

std::string BuiltProgram(const std::string& name) { return std::string(VELTOR_BIN_DIR) + "/" + name; }

// Tests the condition before looking at the clock, so it runs at least once even with 0 seconds,
// and once more after a sleep that crosses the deadline. A call of done that blocks is not cut
// short.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitForText(const std::string& path, const std::string& piece, int seconds) {
  return WaitUntil(
      [&] {
        // The file is opened anew on each poll, so one that does not exist yet reads as empty and
        // the wait goes on.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find(piece) != std::string::npos;
      },
      seconds);
}

std::vector<std::string> FirstLogMessages(const std::string& path, size_t count) {
  std::vector<std::string> messages = LogMessages(ReadFile(path));
  // Only ever shortens: an unconditional resize would pad a short log with empty messages.
  if (messages.size() > count) messages.resize(count);
  return messages;
}

int CountText(const std::string& path, const std::string& piece) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  int count = 0;
  // Counts without overlap, as the search resumes behind each hit: "aa" in "aaaa" is found at 0
  // and 2, which gives 2. The piece must not be empty, since its length is what moves the search
  // forward.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

VRP::Message Exchange(const std::string& endpoint, const VRP::Message& request, int seconds) {
  VRP::CZmqContext context;
  VRP::Message reply;
  {
    // The inner scope ends the client before the function returns, and so before the context whose
    // sockets it uses.
    VRP::CReqClient client(context.get(), endpoint, 0);
    client.Exchange(request, reply, seconds);
  }
  return reply;
}

// Takes the request by value because it sets run_async on it. When time runs out the last
// ASYNC_RESPONSE is returned rather than an exception thrown, so the caller has to check the
// command of the reply.
VRP::Message ExchangeAsync(const std::string& endpoint, VRP::Message request, int seconds) {
  request.set_run_async(true);
  VRP::Message reply = Exchange(endpoint, request, 30);
  // The clock starts after the first exchange and is read only between polls; a poll under way
  // keeps its own limit of 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (reply.command() == VRP::Message_Command_ASYNC_RESPONSE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    VRP::Message poll;
    poll.set_command(VRP::Message_Command_ASYNC_REQUEST);
    poll.set_destination_node(request.destination_node());
    // The token comes from the latest reply, not from the first one, so each ASYNC_RESPONSE has to
    // carry it.
    poll.mutable_async_request()->set_token(reply.async_response().token());
    reply = Exchange(endpoint, poll, 30);
  }
  return reply;
}

std::string LeftPlaceholder(const std::string& text) {
  // The order of this list decides which name is returned, not the position in the text: "VXLOGDIR
  // VXBINDIR" gives VXBINDIR.
  for (const char* name : {"VXBINDIR", "VXCFGDIR", "VXCONTEXTROOT", "VXDATADIR", "VXETCDIR", "VXLIBDIR", "VXLOGDIR",
                           "VXUSERDOTGROUP"})
    if (text.find(name) != std::string::npos) return name;
  return "";
}

VRP::Message HelloTo(const std::string& node, const std::string& what, bool async) {
  VRP::Message msg;
  msg.set_command(VRP::Message_Command_HELLO_REQUEST);
  msg.mutable_hello_request()->set_station_id("test");
  msg.mutable_hello_request()->set_message(what);
  msg.set_destination_node(node);
  if (async) msg.set_run_async(true);
  return msg;
}

namespace {

// Gives "user.group" of the effective ids for the router's User element, so that the router is
// configured for the account the test runs under. An id without a database entry falls back to
// "root".
std::string RunAsUser() {
  const passwd* pw = getpwuid(geteuid());
  const group* gr = getgrgid(getegid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

}  // namespace

CDomainFixture::CDomainFixture(DomainOptions options) : m_options(std::move(options)) {
  namespace fs = std::filesystem;
  m_configRoot = m_dir / "etc/domain0";
  fs::create_directories(m_configRoot + "/client_certs");
  fs::create_directories(m_dir / "log");
  fs::create_directories(m_dir / "run");
  frontend = Endpoint("fe");
  backend = Endpoint("be");
  std::map<std::string, std::string> meta = {{"domain-frontend", frontend}, {"domain-backend", backend}};
  if (m_options.backupPair) {
    frontendBackup = Endpoint("fe-ha");
    backendBackup = Endpoint("be-ha");
    meta["domain-frontend-backup-ha"] = frontendBackup;
    meta["domain-backend-backup-ha"] = backendBackup;
  }
  // The endpoints must be settled by now: the metadata is a copy, and a later change to the
  // members would not reach the certificate.
  MakeCert(m_configRoot, "domain0", meta);
  // The routers' own certificates, authorized for the executors' loopback connections.
  for (const char* name : {"router0", "harouter0"}) {
    // Both certificates carry the node-id router0, because the hub compares that property with the
    // node named by a connection's identity. Only the file names differ.
    MakeCert(m_configRoot, name, {{"node-id", "router0"}});
    // Copies the public file alone; the matching .cert_secret stays in the configuration root.
    fs::copy_file(m_configRoot + "/" + name + ".cert", m_configRoot + "/client_certs/" + name + ".cert");
  }

  // With 0 the element is left out altogether instead of being written as 0. The same text goes
  // into the router and agent configurations, so both sides get the same limit.
  const std::string messageLimit =
      m_options.maxMessageMiB > 0 ? "<MaxMessageMiB>" + std::to_string(m_options.maxMessageMiB) + "</MaxMessageMiB>" : "";
  // The suffix keeps the two routers apart: "-ha" gives domain-ha.xml, run-ha and log-ha, the last
  // of which RouterLog expects. The configuration root, and with it the certificates, is shared.
  const auto routerConfig = [this, &messageLimit](const std::string& suffix) {
    const std::string path = m_dir / ("domain" + suffix + ".xml");
    std::filesystem::create_directories(m_dir / ("run" + suffix));
    // The services text is inserted unescaped, so it must be well-formed XML.
    WriteFile(path,
              "<ZYDASurgeConfig>\n"
              "  <Server><User>" + RunAsUser() + "</User></Server>\n"
              "  <Logging><Logdir>" + (m_dir / ("log" + suffix)) + "</Logdir><Logfile>ignored.log</Logfile>"
              "<Loglevel>DBG</Loglevel></Logging>\n"
              "  <Node><DomainRoot>" + (m_dir / ("run" + suffix)) + "</DomainRoot><ConfigRoot>" + m_configRoot +
              "</ConfigRoot>" + messageLimit + "</Node>\n"
              "  <DomainServices>" + m_options.services + "</DomainServices>\n"
              "</ZYDASurgeConfig>\n");
    return path;
  };
  m_routerConfig = routerConfig("");
  m_backupRouterConfig = routerConfig("-ha");
  m_agentConfig = m_dir / "cplane.xml";
  // One file serves all agents, as the node id is given on the command line. LocalReq and LocalRep
  // are therefore only stems: for a node "n1", RequestEndpoint expects sock/lq_n1 and
  // ExecutorEndpoint sock/lr_n1.
  WriteFile(m_agentConfig,
            "<ZYDASurgeConfig>\n"
            "  <Node><HeartbeatSecs>" + std::to_string(m_options.heartbeatSecs) + "</HeartbeatSecs>"
            "<HeartbeatRetries>" + std::to_string(m_options.heartbeatRetries) + "</HeartbeatRetries>"
            "<DomainRoot>" + (m_dir / "run") + "</DomainRoot><ConfigRoot>" + m_configRoot + "</ConfigRoot>"
            "<HandlerTimeoutSecs>" + std::to_string(m_options.handlerTimeoutSecs) + "</HandlerTimeoutSecs>"
            "<AsyncMaxPending>" + std::to_string(m_options.asyncMaxPending) + "</AsyncMaxPending>"
            "<AsyncResultSecs>" + std::to_string(m_options.asyncResultSecs) + "</AsyncResultSecs>" + messageLimit +
            "</Node>\n"
            "  <Logging><Logdir>" + (m_dir / "log") + "</Logdir><Logfile>agent.log</Logfile>"
            "<Loglevel>DBG</Loglevel></Logging>\n"
            "  <Domain><LocalReq>ipc://" + (m_dir / "sock/lq") + "</LocalReq><LocalRep>ipc://" +
            (m_dir / "sock/lr") + "</LocalRep></Domain>\n"
            "</ZYDASurgeConfig>\n");
}

std::string CDomainFixture::Endpoint(const std::string& name) const {
  // The name plays no part with tcp, and each call asks for a port again, so callers keep the
  // result instead of calling twice for one endpoint.
  if (m_options.tcp) return "tcp://127.0.0.1:" + std::to_string(FreeListenPort());
  return "ipc://" + (m_dir / name);
}

// May be called again for the same node, which replaces its certificate. With authorized false an
// earlier copy in client_certs stays, but it holds the former key.
void CDomainFixture::AddNode(const std::string& nodeId, const std::string& certNodeId, bool authorized) {
  MakeCert(m_configRoot, nodeId, {{"node-id", certNodeId.empty() ? nodeId : certNodeId}});
  if (authorized)
    std::filesystem::copy_file(NodeCert(nodeId), m_configRoot + "/client_certs/" + nodeId + ".cert",
                               std::filesystem::copy_options::overwrite_existing);
}

// The flag selects the configuration file and the extra argument together. The domain certificate
// names backup endpoints only when the fixture was made with backupPair.
std::unique_ptr<CPeerProcess> CDomainFixture::StartRouter(bool backup, const std::string& routerId) {
  std::vector<std::string> argv = {BuiltProgram("veltor_cp_router"), "-nodemon", RouterConfig(backup), routerId};
  if (backup) argv.push_back("backup-ha");
  return std::make_unique<CPeerProcess>(argv, "", m_options.stoppableRouters);
}

// Call it once per id and not for router0: unlike AddNode, the copy does not overwrite, and
// copy_file throws when the target exists.
void CDomainFixture::AddRouter(const std::string& routerId) {
  for (const std::string& name : {routerId, "ha" + routerId}) {
    MakeCert(m_configRoot, name, {{"node-id", routerId}});
    std::filesystem::copy_file(m_configRoot + "/" + name + ".cert", m_configRoot + "/client_certs/" + name + ".cert");
  }
}

std::unique_ptr<CPeerProcess> CDomainFixture::StartAgent(const std::string& nodeId, bool backup,
                                                         const std::string& program) {
  std::vector<std::string> argv = {BuiltProgram(program), m_agentConfig, nodeId};
  if (backup) argv.push_back("backup-ha");
  return std::make_unique<CPeerProcess>(argv, "", m_options.stoppableAgents);
}

std::string CDomainFixture::RouterLog(const std::string& routerId, bool backup) const {
  return m_dir.path() + (backup ? "/log-ha/" : "/log/") + routerId + "/rt-001.log";
}

std::string CDomainFixture::AgentLog(const std::string& nodeId) const {
  return m_dir.path() + "/log/" + nodeId + "/agent.log";
}

std::string CDomainFixture::RequestEndpoint(const std::string& nodeId) const {
  return "ipc://" + m_dir.path() + "/sock/lq_" + nodeId;
}

std::string CDomainFixture::ExecutorEndpoint(const std::string& nodeId) const {
  return "ipc://" + m_dir.path() + "/sock/lr_" + nodeId;
}

// The path needs at least two steps. "/Root/Parent/Name" splits into the name "Name", the parent
// path "/Root/Parent" and the parent "Parent". Spellings that start with "//" also match other
// elements of the same name elsewhere in the file.
std::vector<std::string> XPathSpellings(const std::string& file, const std::string& elementPath) {
  std::vector<std::string> spellings;
  const std::string name = elementPath.substr(elementPath.rfind('/') + 1);
  const std::string parentPath = elementPath.substr(0, elementPath.rfind('/'));
  const std::string parent = parentPath.substr(parentPath.rfind('/') + 1);
  spellings = {elementPath, "//" + name, "//" + parent + "/" + name, "//*[name()='" + name + "']",
               "//" + parent + "/" + name + "/text()", "//" + parent + "/" + name + "[1]",
               "//" + name + "/self::node()", "//" + parent + "/" + name + "/../" + name};
  // The default options drop text that is only white space, while parse_ws_pcdata keeps it as
  // nodes, which shifts the node() positions but not the * positions. Spellings may therefore
  // occur twice in the result.
  for (const unsigned options : {pugi::parse_default, pugi::parse_default | pugi::parse_ws_pcdata}) {
    pugi::xml_document doc;
    // A file that does not load, or lacks the element, adds no positional spellings; the eight
    // fixed ones are still returned.
    if (!doc.load_file(file.c_str(), options)) continue;
    const pugi::xml_node element = doc.select_node(elementPath.c_str()).node();
    if (!element) continue;
    // Positions of the element and of each ancestor among all its siblings, and among elements only.
    std::vector<std::pair<int, int>> steps;  // node() position, * position
    // Climbs until the document node, which has no parent and gets no step of its own.
    for (pugi::xml_node n = element; n.parent(); n = n.parent()) {
      int any = 0, elements = 0;
      // Starts at the node itself, so positions count from 1 as in XPath. If line breaks surround
      // a sibling A that precedes Name, Name is {4, 2} with white space kept and {2, 2} without.
      for (pugi::xml_node sibling = n; sibling; sibling = sibling.previous_sibling()) {
        ++any;
        if (sibling.type() == pugi::node_element) ++elements;
      }
      // The climb runs from the element upwards, so each step goes in front to leave the root
      // first.
      steps.insert(steps.begin(), {any, elements});
    }
    std::string allAny, allElements;
    for (const auto& [any, elements] : steps) {
      allAny += "/node()[" + std::to_string(any) + "]";
      allElements += "/*[" + std::to_string(elements) + "]";
    }
    // There is at least one step here, since a found element has the document as its parent or
    // ancestor.
    const auto& [lastAny, lastElements] = steps.back();
    spellings.push_back(allAny);
    spellings.push_back(allElements);
    spellings.push_back("//" + parent + "/node()[" + std::to_string(lastAny) + "]");
    spellings.push_back("//" + parent + "/*[" + std::to_string(lastElements) + "]");
    spellings.push_back(parentPath + "/node()[" + std::to_string(lastAny) + "]");
    // Replaces only the root's name by its position: "/Root/Parent/Name" becomes
    // "/node()[1]/Parent/Name" when the root is the first node.
    spellings.push_back("/node()[" + std::to_string(steps.front().first) + "]" + elementPath.substr(elementPath.find('/', 1)));
  }
  return spellings;
}

}  // namespace veltor::test
