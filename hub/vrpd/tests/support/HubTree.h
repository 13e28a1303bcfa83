#pragma once
// A hub context laid out in a scratch directory for the query daemon: its configuration file, log
// directory, traffic database root with a slice catalogue, and the daemon run as a child process.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

class HubTree {
 public:
  HubTree();

  // Sets a key of the configuration ("Server/NumServers"); an empty value removes it. Rewrites the file.
  void Set(const std::string& key, const std::string& value);
  // Replaces the probe list (ProbeID, Layer pairs) and the number of Flusher entries.
  void SetProbes(const std::vector<std::pair<std::string, std::string>>& probes);
  void SetFlushers(int count);
  // Raw XML placed inside the root element as it stands.
  void SetExtra(const std::string& xml);
  // Every log file of the log directory, in name order, joined.
  std::string Log() const;
  std::string Path(const std::string& name) const { return m_dir / name; }

  std::string root, config, logDir, dbRoot, pidFile, endpoint;

 private:
  void Write() const;

  TempDir m_dir;
  std::map<std::string, std::string> m_keys;
  std::vector<std::pair<std::string, std::string>> m_probes;
  int m_flushers = 2;
  std::string m_extra;
};

// "user.group" of the effective user, so that a test started as root stays root after the drop.
std::string OwnUserGroup();

// Runs a statement list with the sqlite3 shell on a database file; throws when it fails.
void Sqlite(const std::string& db, const std::string& sql);

// The built daemon as a child process.
class VrpdProcess {
 public:
  explicit VrpdProcess(const std::vector<std::string>& args);
  // Starts "-nodemon <config>" and waits until `workers` workers have checked in.
  static std::unique_ptr<VrpdProcess> Serve(const HubTree& hub, int workers);

  // SIGTERM, then the exit status (-1 when it did not end within 20 s).
  int Stop();
  int WaitFor(int timeoutMs) { return m_process.WaitFor(timeoutMs); }
  const std::string& output() const { return m_process.output(); }
  pid_t pid() const { return m_process.pid(); }

 private:
  CPeerProcess m_process;
};

inline std::string VrpdPath() { return VELTOR_BIN_DIR "/veltor_vrpd"; }

// Polls `read` every 20 ms until it holds `piece` `count` times or 20 s have passed; true when found.
bool WaitForText(const std::function<std::string()>& read, const std::string& piece, int count = 1);
int Count(const std::string& text, const std::string& piece);

// Runs tests/data/vrp_client.py against `endpoint` with the requests; returns its output lines.
std::vector<std::string> PythonClient(const std::string& endpoint, const std::vector<std::string>& requests);

}  // namespace veltor::test
