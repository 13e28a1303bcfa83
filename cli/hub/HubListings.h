#pragma once
// The hub shell's admission and listing commands: authorize hub (a hub of another machine joins through its
// public certificate in the allowed clients), list hubs and list probes (the certificates of a domain
// directory; hubs with hub0's answer on their authorization), list domains, and notify feed (the nodes that
// use a feed are told that new data waits on the configuration node).

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_AuthHub : public CHandlerBase {
 public:
  explicit Cmd_AuthHub(Cmd_State* s) : CHandlerBase(s, R"(\s*authorize\s*hub\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  // Copies the public certificate into the domain's allowed clients under its node-id. False when it stops
  // early or the copy could not be written.
  bool AuthorizeHub(const std::string& domain, const std::string& certFile);
  // The last AuthorizeHub could not write the allowed-client copy.
  bool copy_failed = false;
};

class Cmd_LsHub : public CHandlerBase {
 public:
  explicit Cmd_LsHub(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s*hubs\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_LsProbe : public CHandlerBase {
 public:
  explicit Cmd_LsProbe(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s*probes\s*.*)") {}
  bool execute(const char* line) override;
};

class Cmd_LsDomain : public CHandlerBase {
 public:
  explicit Cmd_LsDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s*domains\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_NotifyFeed : public CHandlerBase {
 public:
  explicit Cmd_NotifyFeed(Cmd_State* s) : CHandlerBase(s, R"(\s*notify\s+feed\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

}  // namespace veltor::cli::hub
