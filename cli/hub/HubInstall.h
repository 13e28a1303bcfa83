#pragma once
// The hub node's installation: the domain and hub key pairs (create domain, create hub), the domain level of
// the hub tree (install domain; install remote-domain and install ha-domain for a remote or backup hub), a hub and its contexts (install hub, install context, uninstall hub), the
// logrotate files of the hub tasks (install logrotate), and the admission of probe and geo nodes (authorize
// probe, authorize geo). Everything is local files; nothing goes over the network.
//
// An id read from a certificate becomes a path element only after its form was checked; a secret file is
// written 0600 from its creation and put in place by rename; public certificates are copied byte for byte.

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_CrDomain : public CHandlerBase {
 public:
  explicit Cmd_CrDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*create\s*domain\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_InstDomain : public CHandlerBase {
 public:
  explicit Cmd_InstDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s*domain.*)") {}
  bool execute(const char* line) override;
  // The domain level of the tree from the domain certificate; false, after its error line, when it stopped.
  bool InstallDomain(const std::string& certPath);
  static void PrintHelp();
};

// The domain certificate without its private key, on a hub that runs no router or configuration agent of
// the domain.
class Cmd_InstRemoteDomain : public CHandlerBase {
 public:
  explicit Cmd_InstRemoteDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s*remote-domain\s*.*)") {}
  bool execute(const char* line) override;
  // The domain file, the directories and the certificate; false, after its error line, when it stopped.
  bool InstallRemoteDomain(const std::string& domain, const std::string& certPath);
  static void PrintHelp();
};

// The backup ("backup-ha") router and configuration agent of a domain on a hub that install domain prepared:
// the domain pair, the router pair renamed to harouter0 and a new haconfig0 pair admitted by the backup router.
class Cmd_InstHADomain : public CHandlerBase {
 public:
  explicit Cmd_InstHADomain(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s*ha-domain\s*.*)") {}
  bool execute(const char* line) override;
  // As InstallRemoteDomain, then the pairs; false, after its error line, when it stopped.
  bool InstallHADomain(const std::string& domain, const std::string& certPath);
  static void PrintHelp();
};

class Cmd_CrHub : public CHandlerBase {
 public:
  explicit Cmd_CrHub(Cmd_State* s) : CHandlerBase(s, R"(\s*create\s+hub\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_InstHub : public CHandlerBase {
 public:
  explicit Cmd_InstHub(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s*hub\s*.*)") {}
  bool execute(const char* line) override;
  bool InstallHub(const std::string& domain, const std::string& certPath);
  static void PrintHelp();
};

class Cmd_UninstHub : public CHandlerBase {
 public:
  explicit Cmd_UninstHub(Cmd_State* s) : CHandlerBase(s, R"(\s*uninstall\s*hub\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_InstContext : public CHandlerBase {
 public:
  explicit Cmd_InstContext(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s+context\s*.*)") {}
  bool execute(const char* line) override;
  // Writes the context's configuration file and makes its directories; throws on failure.
  void InstallContext(const std::string& domain, const std::string& hub, const std::string& contextDir);
  static void PrintHelp();
};

class Cmd_InstLogRotate : public CHandlerBase {
 public:
  explicit Cmd_InstLogRotate(Cmd_State* s) : CHandlerBase(s, R"(\s*install\s+logrotate\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};


class Cmd_InstProbe : public CHandlerBase {
 public:
  explicit Cmd_InstProbe(Cmd_State* s) : CHandlerBase(s, R"(\s*(install|authorize)\s*probe\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_InstGeo : public CHandlerBase {
 public:
  explicit Cmd_InstGeo(Cmd_State* s) : CHandlerBase(s, R"(\s*(install|authorize)\s*geo\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

}  // namespace veltor::cli::hub
