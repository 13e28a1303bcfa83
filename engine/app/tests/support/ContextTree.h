#pragma once
// A probe context laid out in a temporary directory as the engine expects it:
//   <root>/veltor-probe/dom1/probe7/<context>/veltorProbeConfig.xml, with domain.xml two levels up,
// and the database root, log, packet-store and run-state directories of its configuration under <root>.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {

class CStandInAgent;

class ContextTree {
 public:
  explicit ContextTree(const std::string& contextDir = "context0");
  ~ContextTree();

  // Serves the domain file's //Domain/LocalReq with a stand-in node agent (a thread of this process, so only
  // for tests that run the built program, never before a fork that goes on without exec): every node
  // answers hellos, the configuration node has no configuration to hand out, the hub no flush endpoints.
  void ServeDomain();

  // Sets a key of the configuration ("App/User") and rewrites the file; an empty value removes the key.
  void Set(const std::string& key, const std::string& value);
  // The key present with an empty value ("Ring/BaseDiskname").
  void SetEmpty(const std::string& key);
  // Every log file of the log directory, in name order, joined.
  std::string Log() const;
  std::string Path(const std::string& name) const { return m_dir / name; }

  std::string root, contextDir, config, domainFile, dbRoot, logDir, ringDir, runStateDir, pidFile, configDB;

 private:
  void Write() const;

  TempDir m_dir;
  std::map<std::string, std::string> m_keys;
  std::unique_ptr<CStandInAgent> m_agent;
};

struct RunResult {
  int status;          // exit status, -1 when killed
  std::string output;  // standard output when the status is 0, else standard error
};

// Runs argv[0] with argv and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv);

#ifdef VELTOR_BIN_DIR
// The engine program of this build.
inline std::string VeltorPath() { return VELTOR_BIN_DIR "/veltor"; }
// Runs the engine with `args` (word 0 added).
inline RunResult RunVeltor(std::vector<std::string> args) {
  args.insert(args.begin(), VeltorPath());
  return RunProgram(args);
}
#endif

}  // namespace veltor::test
