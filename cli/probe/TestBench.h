#pragma once
// The developers' commands of the probe shell: the test bench, which brings up the sandbox context debug0 and
// then becomes the engine (testbench run, testbench runluainput), a new GUID for a script (testbench guid),
// and the Lua plug-in scripts a context would load (list lua).

#include <sys/types.h>

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_TestBenchRun : public CHandlerBase {
 public:
  explicit Cmd_TestBenchRun(Cmd_State* s) : CHandlerBase(s, R"(\s*testbench\s+run\s+.*)") {}
  // Returns only when it stops at a check; otherwise the process is the engine (or veltor_cft) from then on.
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_TestBenchLuaIF : public CHandlerBase {
 public:
  explicit Cmd_TestBenchLuaIF(Cmd_State* s) : CHandlerBase(s, R"(\s*testbench\s+runluainput\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_TestBenchGuid : public CHandlerBase {
 public:
  explicit Cmd_TestBenchGuid(Cmd_State* s) : CHandlerBase(s, R"(\s*testbench\s+guid.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_LsLua : public CHandlerBase {
 public:
  explicit Cmd_LsLua(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s+lua\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // One section of the listing: the plug-in scripts under `dir` and the kinds each implements.
  void DiscoverLuaInDirectory(const std::string& dir, const std::string& heading);

  // The Lua search path of the last run, for every script state of it.
  std::string search_path;
  // Who besides root may own the scripts of the last run (the context's run-as user).
  uid_t code_owner = 0;
};

// The registry form of a new random GUID: 128 bits of the system's random source, the third group beginning
// with "4".
std::string NewGuidText();
// Its DEFINE_GUID declaration.
std::string DefineGuidLine(const std::string& registryForm);

}  // namespace veltor::cli::probe
