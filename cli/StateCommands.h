#pragma once
// The local commands both shells register: show state, set state, alias (only when HOME is set) and
// checkxml.

#include <map>
#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli {

class Cmd_ShowState : public CHandlerBase {
 public:
  explicit Cmd_ShowState(Cmd_State* s) : CHandlerBase(s, R"(\s*show\s*state\s*$)") {}
  bool execute(const char* line) override;
};

class Cmd_SetState : public CHandlerBase {
 public:
  explicit Cmd_SetState(Cmd_State* s) : CHandlerBase(s, R"(\s*set\s*state\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// Shortcuts kept in HOME/veltorctl.aliases; "restart" is always defined. Any line whose first word is an
// alias is this command's, so it is registered first.
class Cmd_Alias : public CHandlerBase {
 public:
  explicit Cmd_Alias(Cmd_State* s);
  bool match(const char* line) override;
  bool execute(const char* line) override;
  static void PrintHelp();

  std::string FilePath() const;
  std::map<std::string, std::string> aliases;

 private:
  void Save() const;
};

class Cmd_CheckXML : public CHandlerBase {
 public:
  explicit Cmd_CheckXML(Cmd_State* s) : CHandlerBase(s, R"(\s*checkxml.*)") {}
  bool execute(const char* line) override;
};

}  // namespace veltor::cli
