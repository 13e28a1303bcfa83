/*
 * Lays out a scratch hub for query daemon tests and runs the daemon, the sqlite3 shell and a
 * Python client against it. HubTree holds the configuration as keys, probes, a flusher count and
 * raw XML, and each setter rewrites the whole file, so the file on disk matches the object after
 * every call. Tests therefore make their settings before VrpdProcess::Serve starts the daemon on
 * that file. Serve learns that the daemon is ready by polling the joined log text through
 * WaitForText.
 */
#include "hub/vrpd/tests/support/HubTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/Platform.h"
#include "idl/tests/support/PythonSchemas.h"

namespace veltor::test {

HubTree::HubTree() {
  root = m_dir.path();
  // A daemon started as root may drop to another user, who must still reach the files below.
  chmod(root.c_str(), 0755);
  logDir = root + "/log";
  dbRoot = root + "/db";
  pidFile = root + "/vrpd.pid";
  endpoint = "ipc://" + root + "/vrp.sock";
  config = root + "/veltorHubConfig.xml";
  mkdir(logDir.c_str(), 0755);
  mkdir(dbRoot.c_str(), 0755);
  // Keys have the form Section/Name, which Write splits into nested elements. The user is the one
  // running the test, so the daemon can use the directories made above.
  m_keys = {
      {"App/User", OwnUserGroup()},
      {"App/TrafficDBRoot", dbRoot},
      {"App/ConfigDB", root + "/VELTORCONFIG.SQDB"},
      {"Logging/Logdir", logDir},
      {"Logging/VrpLogfile", "vrpd-???.log"},
      {"Logging/VrpLoglevel", "DBG"},
      {"Server/ZmqConnection", endpoint},
      {"Server/PidFile", pidFile},
      {"Server/NumServers", "2"},
  };
  m_probes = {{"probe0", "0"}, {"probe1", "1"}};
  Write();
}

void HubTree::Set(const std::string& key, const std::string& value) {
  if (value.empty())
    m_keys.erase(key);
  else
    m_keys[key] = value;
  Write();
}

void HubTree::SetProbes(const std::vector<std::pair<std::string, std::string>>& probes) {
  m_probes = probes;
  Write();
}

void HubTree::SetFlushers(int count) {
  m_flushers = count;
  Write();
}

void HubTree::SetExtra(const std::string& xml) {
  m_extra = xml;
  Write();
}

// Collects the keys by section first, so that each section is written as one element:
// Server/NumServers = 2 adds <NumServers>2</NumServers> to the body of Server. Values go in
// without escaping and must be valid XML text.
void HubTree::Write() const {
  std::map<std::string, std::string> sections;
  for (const auto& [key, value] : m_keys) {
    const size_t slash = key.find('/');
    const std::string name = key.substr(slash + 1);
    sections[key.substr(0, slash)] += "<" + name + ">" + value + "</" + name + ">";
  }
  std::string xml = "<ZYDASurgeConfig>\n";
  for (const auto& [section, body] : sections) xml += "  <" + section + ">" + body + "</" + section + ">\n";
  xml += "  <Probes>";
  for (const auto& [probe, layer] : m_probes)
    xml += "<Probe><ProbeID>" + probe + "</ProbeID><Layer>" + layer + "</Layer></Probe>";
  xml += "</Probes>\n  <StatsEngine><Flushers>";
  // IDs count from 0, so the default of 2 gives flushers 0 and 1.
  for (int i = 0; i < m_flushers; ++i) xml += "<Flusher><ID>" + std::to_string(i) + "</ID></Flusher>";
  xml += "</Flushers></StatsEngine>\n" + m_extra + "</ZYDASurgeConfig>\n";
  WriteFile(config, xml);
}

// Reads the files anew on each call, which is what lets a caller poll it. A log directory that
// can't be opened gives an empty text.
std::string HubTree::Log() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(logDir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir returns names in no fixed order; sorting keeps the joined text stable between calls.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += ReadFile(logDir + "/" + n);
  return text;
}

std::string OwnUserGroup() {
  return veltor::platform::UserName(geteuid()) + "." + veltor::platform::GroupName(getegid());
}

void Sqlite(const std::string& db, const std::string& sql) {
  const std::string script = db + ".sql";
  WriteFile(script, sql);
  // With -bail the shell stops at the first failing statement and exits with an error, which
  // becomes the exception below. The script file is then left beside the database.
  CPeerProcess shell({"/usr/bin/sqlite3", "-bail", db, ".read " + script});
  if (shell.Wait() != 0) throw std::runtime_error("sqlite3 failed: " + shell.output());
  unlink(script.c_str());
}

// The process member needs its complete argument list at construction, hence a lambda called on
// the spot that puts the program path in front.
VrpdProcess::VrpdProcess(const std::vector<std::string>& args) : m_process([&] {
    std::vector<std::string> argv{VrpdPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }()) {}

std::unique_ptr<VrpdProcess> VrpdProcess::Serve(const HubTree& hub, int workers) {
  auto daemon = std::make_unique<VrpdProcess>(std::vector<std::string>{"-nodemon", hub.config});
  if (!WaitForText([&] { return hub.Log(); }, "Backend VRP : DOMAIN_REQUEST", workers))
    throw std::runtime_error("the daemon did not check its workers in:\n" + hub.Log() + daemon->output());
  return daemon;
}

int VrpdProcess::Stop() {
  m_process.Signal(SIGTERM);
  return m_process.WaitFor(20000);
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  // Counts occurrences that don't overlap: "aa" is found twice in "aaaa". The piece must not be
  // empty, or the search would not advance.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

bool WaitForText(const std::function<std::string()>& read, const std::string& piece, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads at least once before looking at the deadline, so text that is already there is found
  // without a sleep.
  while (Count(read(), piece) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> PythonClient(const std::string& endpoint, const std::vector<std::string>& requests) {
  std::vector<std::string> argv{"/usr/bin/python3", VELTOR_TEST_DATA "/vrp_client.py", PythonSchemaDir(), endpoint};
  argv.insert(argv.end(), requests.begin(), requests.end());
  CPeerProcess client(argv);
  const int status = client.Wait();
  std::vector<std::string> lines;
  std::istringstream in(client.output());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A failed client adds its status as the last line, so a test that compares the lines sees the
  // failure even if the output itself was complete.
  if (status != 0) lines.push_back("exit status " + std::to_string(status));
  return lines;
}

}  // namespace veltor::test
