#pragma once
// The hub's agents: "start domain", "stop domain" and "status domain" start, end and report one agent per
// router, configuration and hub certificate of the domain's configuration root (veltor_cp_router,
// veltor_cp_config, veltor_cp_hub), by their PID files and /proc. Nothing goes over the network.

#include <string>
#include <vector>

#include "cli/AgentControl.h"

namespace veltor::cli::hub {

// One row of the agent table, in start order.
struct AgentKind {
  const char* listing;   // searched in the names of the configuration root
  const char* idPattern; // group 1 is the node id
  const char* program;
  const char* logPrefix;
};
const std::vector<AgentKind>& AgentTable();

struct AgentCert {
  std::string id;
  std::string cert;
};
// The certificates of one kind directly in the configuration root, in directory order.
std::vector<AgentCert> AgentCertificates(const std::string& root, const AgentKind& kind);

class Cmd_DomStart : public CHandlerBase {
 public:
  explicit Cmd_DomStart(Cmd_State* s) : CHandlerBase(s, R"(\s*start\s+domain.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  // Starts one agent unless it runs: true when it runs, already or now (`started`, when given, then holds this
  // start's agent), false after an error line.
  bool StartAgent(const std::string& cfg, const std::string& program, const std::string& id, const std::string& cert,
                  AgentStart* started = nullptr);
};

// The agent's logs as they are before a start (PrintErrorsSince then shows what the start added).
AgentLogMark MarkLogs(const std::string& cfg, const AgentKind& kind, const std::string& id);

class Cmd_DomStop : public CHandlerBase {
 public:
  explicit Cmd_DomStop(Cmd_State* s) : CHandlerBase(s, R"(\s*stop\s+domain.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  bool do_stop(const std::string& cfg, const std::string& program, const std::string& id);
  // Every agent of the domain file `cfg`, whichever domain the session is connected to.
  void StopAll(const std::string& cfg);
};

class Cmd_DomStatus : public CHandlerBase {
 public:
  explicit Cmd_DomStatus(Cmd_State* s) : CHandlerBase(s, R"(\s*status\s*domain.*$)") {}
  bool execute(const char* line) override;
  // The agents of the domain file `cfg`, whichever domain the session is connected to.
  void ReportAll(const std::string& cfg);

  // Some agent reported was running; never reset by execute.
  bool agent_running = false;

 private:
  void Report(const std::string& cfg, const std::string& program, const std::string& id);
};

}  // namespace veltor::cli::hub
