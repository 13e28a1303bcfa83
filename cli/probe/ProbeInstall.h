#pragma once
// The probe node's installation: certificate pairs for new nodes ("create probe", "create node"), the domain
// trees from the shared template ("install domain"), a probe's certificate pair with its colocated geo node
// ("install probe"), a context's tree ("install context") and the removal of a probe ("uninstall probe").
// Local files only; nothing is sent to an agent. Run as root, what they make is handed to the domain owner.

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_CrProbe : public CHandlerBase {
 public:
  explicit Cmd_CrProbe(Cmd_State* s) : CHandlerBase(s, R"(\s*create\s*probe\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  bool CreateColocatedGeoCert(const std::string& domain, const std::string& probeId, const std::string& dir);
};

class Cmd_CrNode : public CHandlerBase {
 public:
  explicit Cmd_CrNode(Cmd_State* s) : CHandlerBase(s, R"(\s*create\s+node\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_InstDomain : public CHandlerBase {
 public:
  explicit Cmd_InstDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s*(domain|remote-domain)\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  bool InstallProbeDomainTree(const std::string& domain, const std::string& certFile);
  bool InstallGeoDomainTree(const std::string& domain, const std::string& certFile);
};

class Cmd_InstProbe : public CHandlerBase {
 public:
  explicit Cmd_InstProbe(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s*probe\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  bool InstallProbeCert(const std::string& domain, const std::string& certFile);
  bool InstallColocatedGeo(const std::string& domain, const std::string& probeId, const std::string& certFile);
};

class Cmd_InstContext : public CHandlerBase {
 public:
  explicit Cmd_InstContext(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s+context\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  bool InstallContextTree(const std::string& domain, const std::string& probeId, const std::string& contextDir);
};

class Cmd_UninstProbe : public CHandlerBase {
 public:
  explicit Cmd_UninstProbe(Cmd_State* s) : CHandlerBase(s, R"(\s*uninstall\s*probe\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  bool UninstallProbe(const std::string& domain, const std::string& probeId);
  void UninstallColocatedGeo(const std::string& domain, const std::string& probeId);
};

}  // namespace veltor::cli::probe
