/*
 * Builds a temporary configuration tree for engine tests and offers a helper that runs a program.
 * The constructor creates the directories, writes domain.xml and fills m_keys with defaults; Set
 * and SetEmpty change that map, and Write then regenerates the whole configuration file from it.
 * The domain file names an ipc address under root, which this class serves only once ServeDomain
 * is called.
 */
#include "engine/app/tests/support/ContextTree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/ProcUtils.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace veltor::test {

namespace {

// Each pass creates the path up to the next slash: /tmp/a/b gives /tmp, /tmp/a, then the full
// path, since substr with npos takes the whole string. The result of mkdir is ignored because
// parents may already exist.
void MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    mkdir(path.substr(0, at).c_str(), 0755);
  }
}

}  // namespace

// The header only forward-declares CStandInAgent, and unique_ptr needs the full type to delete it,
// so the destructor is defined here.
ContextTree::~ContextTree() = default;

// A hello is answered with the node id it was addressed to, so one agent can stand for any node.
void ContextTree::ServeDomain() {
  m_agent = std::make_unique<CStandInAgent>("ipc://" + root + "/agent", [](const VRP::Message& request) {
    VRP::Message reply;
    if (request.command() == VRP::Message::HELLO_REQUEST) {
      reply.set_command(VRP::Message::HELLO_RESPONSE);
      reply.mutable_hello_response()->set_node_id(request.destination_node());
    } else {
      reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
      reply.mutable_context_config_response()->set_context_name(request.context_config_request().context_name());
    }
    return std::optional<VRP::Message>(reply);
  });
}

ContextTree::ContextTree(const std::string& context) : contextDir(context) {
  // Set in the body because root is declared before m_dir: an initializer for it would run before
  // m_dir is constructed.
  root = m_dir.path();
  // An engine started as root reads its configuration again after dropping to the run-as user.
  chmod(root.c_str(), 0755);
  const std::string domainDir = root + "/veltor-probe/dom1";
  MakeDirs(domainDir + "/probe7/" + contextDir);
  config = domainDir + "/probe7/" + contextDir + "/veltorProbeConfig.xml";
  domainFile = domainDir + "/domain.xml";
  WriteFile(domainFile,
            "<ZYDASurgeConfig><Domain><LocalReq>ipc://" + root + "/agent</LocalReq></Domain></ZYDASurgeConfig>\n");
  dbRoot = root + "/db";
  logDir = root + "/log";
  ringDir = root + "/ring";
  runStateDir = root + "/state";
  pidFile = runStateDir + "/veltor.pid";
  configDB = dbRoot + "/config/VELTORCONFIG.SQDB";
  for (const std::string* dir : {&logDir, &ringDir, &runStateDir}) MakeDirs(*dir);
  MakeDirs(dbRoot + "/run");
  MakeDirs(dbRoot + "/config");
  m_keys = {
      {"App/DBRoot", dbRoot},
      {"App/ConfigDB", configDB},
      {"App/ProbeID", "probe7"},
      {"App/ProbeDesc", "test probe"},
      {"App/TempFolder", root},
      {"App/PidFile", pidFile},
      {"App/DataDirectory", dbRoot},
      {"App/RunStateDirectory", runStateDir},
      {"App/PluginsLibDirectory", root + "/plugins"},
      {"App/User", "nobody.nogroup"},
      {"Logging/Logdir", logDir},
      {"Logging/Logfile", "ns-???.log"},
      {"Logging/Loglevel", "DBG"},
      {"Logging/LogRotateSize", "5000000"},
      {"Logging/LogRotateCount", "5"},
      {"Ring/BaseDir", ringDir},
      {"IDSAlerts/UnixSocket", runStateDir + "/alerts"},
  };
  Write();
}

void ContextTree::Set(const std::string& key, const std::string& value) {
  if (value.empty()) {
    m_keys.erase(key);
  } else {
    m_keys[key] = value;
  }
  Write();
}

void ContextTree::Write() const {
  std::string xml = "<ZYDASurgeConfig>\n";
  std::string section;
  // The map's sorted order keeps keys of one section together, so each section is opened and
  // closed once.
  for (const auto& [key, value] : m_keys) {
    const std::string sec = key.substr(0, key.find('/'));
    if (sec != section) {
      if (!section.empty()) xml += " </" + section + ">\n";
      xml += " <" + sec + ">\n";
      section = sec;
    }
    // Deeper keys ("Ring/SlicePolicy/Operational/SliceCount") nest, each on its own.
    std::string name = key.substr(key.find('/') + 1), open, close;
    // For SlicePolicy/Operational/SliceCount, the first two names go to open in order and to close
    // in reverse, leaving SliceCount in name.
    for (size_t at; (at = name.find('/')) != std::string::npos; name = name.substr(at + 1)) {
      open += "<" + name.substr(0, at) + ">";
      close = "</" + name.substr(0, at) + ">" + close;
    }
    xml += "  " + open + "<" + name + ">" + value + "</" + name + ">" + close + "\n";
  }
  if (!section.empty()) xml += " </" + section + ">\n";
  WriteFile(config, xml + "</ZYDASurgeConfig>\n");
}

void ContextTree::SetEmpty(const std::string& key) {
  // operator[] adds the key if it is missing.
  m_keys[key].clear();
  Write();
}

std::string ContextTree::Log() const {
  // readdir promises no order, so the set sorts the names.
  std::set<std::string> names;
  if (DIR* d = opendir(logDir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  std::string text;
  for (const std::string& name : names) text += ReadFile(logDir + "/" + name);
  return text;
}

RunResult RunProgram(const std::vector<std::string>& argv) {
  RunResult result;
  result.status = veltor::utils::proc::RunPopen2(argv, result.output);
  return result;
}

}  // namespace veltor::test
