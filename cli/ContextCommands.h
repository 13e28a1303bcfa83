#pragma once
// The context commands both shells register: start and stop context, info context, show config and set
// config. Each sends one request per node of the domain (or the one node named by "<ctx>@<node>", which
// stays the session's node target for the rest of the typed command) and prints one result per node.

#include "cli/ShellFramework.h"

namespace veltor::cli {

// The context text of a command line: "<ctx>@<node>" names the node target (the last "@" splits) and
// answers the context part; otherwise the text itself.
std::string ApplyContextArgument(Cmd_State* state, const std::string& text);

class Cmd_CtxStart : public CHandlerBase {
 public:
  explicit Cmd_CtxStart(Cmd_State* s) : CHandlerBase(s, R"(\s*start\s*context.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_CtxStop : public CHandlerBase {
 public:
  explicit Cmd_CtxStop(Cmd_State* s) : CHandlerBase(s, R"(\s*stop\s*context.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_CtxInfo : public CHandlerBase {
 public:
  explicit Cmd_CtxInfo(Cmd_State* s) : CHandlerBase(s, R"(\s*info\s*context.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // Rows any node returned, over every run of this object.
  int rows = 0;
  // Whether every row of the last run was running.
  bool all_running = true;
};

class Cmd_CtxConfig : public CHandlerBase {
 public:
  explicit Cmd_CtxConfig(Cmd_State* s) : CHandlerBase(s, R"(\s*show\s*config\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_CtxSetConfig : public CHandlerBase {
 public:
  explicit Cmd_CtxSetConfig(Cmd_State* s) : CHandlerBase(s, R"(\s*set\s*config.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_CtxCreate : public CHandlerBase {
 public:
  explicit Cmd_CtxCreate(Cmd_State* s) : CHandlerBase(s, R"(\s*create\s*context\s*.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// delete context and reset context (which keeps the configuration).
class Cmd_CtxDelete : public CHandlerBase {
 public:
  explicit Cmd_CtxDelete(Cmd_State* s) : CHandlerBase(s, R"(\s*(reset|delete)\s*context\s*.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// The hub tasks' logrotate file of one hub context configuration (.../hub<x>/context<y>/veltorHubConfig.xml):
// the template hubtasks.logrotate of the context's //App/DataDirectory with "VXLOGDIR" replaced by its
// //Logging/Logdir, written as /etc/logrotate.d/veltor-hubtasks.hub<x>_<y> when that directory exists.
// logrotate runs the file's scripts as root, so a template that anyone but root owns or may change is
// refused. Throws on a missing key, an untrusted or missing template, or a write failure.
void WriteHubTasksLogrotate(const std::string& hubConfig);

}  // namespace veltor::cli
