#pragma once
// The node and selection commands both shells register: hello, list nodes, connect node, connect context,
// node config, disconnect and quit.

#include "cli/ShellFramework.h"

namespace veltor::cli {

class Cmd_DomHello : public CHandlerBase {
 public:
  explicit Cmd_DomHello(Cmd_State* s) : CHandlerBase(s, R"(\s*hello\s*.*$)") {}
  bool execute(const char* line) override;
  // Nodes that answered, over every run of this object.
  int answered = 0;
};

class Cmd_ListNodes : public CHandlerBase {
 public:
  explicit Cmd_ListNodes(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s+nodes\s*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_ConnNode : public CHandlerBase {
 public:
  explicit Cmd_ConnNode(Cmd_State* s) : CHandlerBase(s, R"(\s*connect\s*node\s.*$)") {}
  bool execute(const char* line) override;
};

class Cmd_ConnCtx : public CHandlerBase {
 public:
  explicit Cmd_ConnCtx(Cmd_State* s) : CHandlerBase(s, R"(\s*connect\s*context\s.*$)") {}
  bool execute(const char* line) override;
};

class Cmd_NodeConfig : public CHandlerBase {
 public:
  explicit Cmd_NodeConfig(Cmd_State* s) : CHandlerBase(s, R"(\s*node\s*config\s*.*)") {}
  bool execute(const char* line) override;
};

class Cmd_Disconnect : public CHandlerBase {
 public:
  explicit Cmd_Disconnect(Cmd_State* s) : CHandlerBase(s, R"(\s*disconnect\s*(domain|node|context)\s*$)") {}
  bool execute(const char* line) override;
};

class Cmd_DomQuit : public CHandlerBase {
 public:
  explicit Cmd_DomQuit(Cmd_State* s) : CHandlerBase(s, R"(\s*quit\s*$)") {}
  bool execute(const char* line) override;
};

}  // namespace veltor::cli
