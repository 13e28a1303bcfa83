#pragma once
// A hub context laid out in a scratch directory for the flush daemon: the hub configuration file, the traffic
// root, the database and log directories and ipc endpoints inside it; the daemon run as a child process on
// it; and a FLUSHER sender that pushes to its connections.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "idl/ZmqSocket.h"
#include "idl/flusher.pb.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {

struct HubProbe {
  std::string id;
  int layer;
};

struct HubConnection {
  std::string endpoint;
  std::string dedicated;  // probe id; empty for a shared connection
};

struct HubFlusher {
  int instance;
  std::vector<HubConnection> connections;
};

class HubTree {
 public:
  // One shared flusher (instance 0) on `endpoint` and probes probe0 (layer 0) and probe2 (layer 2); hourly
  // slices; the caller's own user as //App/User, so that a run as root drops to itself.
  HubTree();

  // An endpoint inside the scratch directory.
  std::string Ipc(const std::string& name) const { return "ipc://" + m_dir.path() + "/" + name + ".ipc"; }
  // Sets an element below the root ("StatsEngine/SlicePolicy/SliceWindow"); an empty value removes it.
  void Set(const std::string& key, const std::string& value);
  // Writes the configuration file from the fields and keys.
  void Write() const;
  // Every log file of the log directory, joined.
  std::string Log() const;
  // Waits up to `timeoutMs` until the log holds `piece` `count` times.
  bool WaitForLog(const std::string& piece, int count = 1, int timeoutMs = 20000) const;
  // The rows of an SQL query on METASLICE.SQDB by the sqlite3 program, "|" between columns.
  std::string Catalog(const std::string& sql) const;
  std::string Path(const std::string& name) const { return m_dir / name; }

  std::string root, config, trafficRoot, dbRoot, logDir, pidFile, endpoint, extPub, intPub;
  std::vector<HubProbe> probes;
  std::vector<HubFlusher> flushers;
  bool writeFlushers = true;  // false leaves out the //StatsEngine/Flushers element

 private:
  TempDir m_dir;
  std::map<std::string, std::string> m_keys;
};

// The daemon of this build as a child process; killed when still running at destruction.
class FlushdProcess {
 public:
  // Starts veltor_flushd with `mode` ("-nodemon" or "-demon") on the tree's configuration (written first),
  // with TZ as given.
  FlushdProcess(const HubTree& tree, const std::string& mode = "-nodemon", const std::string& tz = "UTC");
  // Waits for the end (bounded) and returns the exit status, -1 on time-out.
  int Wait(int timeoutMs = 30000) { return m_process.WaitFor(timeoutMs); }
  bool Signal(int sig) { return m_process.Signal(sig); }
  const std::string& Output() const { return m_process.output(); }
  pid_t pid() const { return m_process.pid(); }

 private:
  CPeerProcess m_process;
};

std::string FlushdPath();

// A PUSH socket connected to a flusher connection; the messages carry `probe` in field 2.
class FlusherSender {
 public:
  FlusherSender(const std::string& endpoint, std::string probe);
  void Send(FLUSHER::Message msg);
  void SendRaw(const std::string& frame);

  void OpenEngine(int64_t engine, const std::string& mode = "online");
  void BeginEngineFlush(int64_t engine, int64_t ts);
  void EndEngineFlush(int64_t engine, int64_t ts);
  void CloseEngine();
  void Terminate(const std::string& text = "TERMINATE ENGINE send to Flushd ");
  // A message with only the command set (its sub-message reads as default).
  void Command(FLUSHER::Message::Command command);
  void BeginCG(const std::string& guid, int64_t ts);
  void EndCG(const std::string& guid);

  // How long the socket's close waits for messages not yet delivered (5 s unless set).
  void SetLinger(int ms);
  const std::string& probe() const { return m_probe; }
  void SetProbe(const std::string& probe) { m_probe = probe; }

 private:
  VRP::CZmqContext m_context;
  VRP::CZmqSocket m_socket;
  std::string m_probe;
};

// Polls `done` until it holds or `timeoutMs` have passed.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);

// Seconds since the epoch of a local wall-clock text in the zone, by `date -d`.
int64_t DateSeconds(const std::string& text, const std::string& tz);

}  // namespace veltor::test
