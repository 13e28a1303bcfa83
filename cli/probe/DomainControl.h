#pragma once
// The node's agents: "start domain", "stop domain" and "status domain" start, end and report one
// veltor_cp_probe per probe certificate of the probe tree, and one veltor_cp_geo per geo certificate of a
// colocated geo tree, by their PID files and /proc. Nothing goes over the network.

#include <string>
#include <vector>

#include "cli/AgentControl.h"

namespace veltor::cli::probe {

class Cmd_DomStart : public CHandlerBase {
 public:
  explicit Cmd_DomStart(Cmd_State* s) : CHandlerBase(s, R"(\s*start\s+domain\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  // Starts one agent unless it runs: true when it runs, already or now (`started`, when given, then holds this
  // start's agent), false after an error line.
  bool do_start(const std::string& cfg, const std::string& program, const std::string& id, const std::string& cert,
                AgentStart* started = nullptr);
};

class Cmd_DomStop : public CHandlerBase {
 public:
  explicit Cmd_DomStop(Cmd_State* s) : CHandlerBase(s, R"(\s*stop\s*domain\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  bool do_stop(const std::string& cfg, const std::string& program, const std::string& id, const std::string& cert);
};

class Cmd_DomStatus : public CHandlerBase {
 public:
  explicit Cmd_DomStatus(Cmd_State* s) : CHandlerBase(s, R"(\s*status\s*domain\s*.*)") {}
  bool execute(const char* line) override;

  bool do_status(const std::string& cfg, const std::string& program, const std::string& id, const std::string& cert);
  // Some agent examined was alive; never reset by execute.
  bool any_running = false;
};

// The ids of the probe certificates directly in the configuration root, one agent each.
std::vector<std::string> ProbeAgentIds(const std::string& configRoot);
// The same for the colocated geo node's agents ("geo*.cert").
std::vector<std::string> GeoAgentIds(const std::string& configRoot);

}  // namespace veltor::cli::probe
