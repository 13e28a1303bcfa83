#pragma once
// The global table T of every script state: where the script runs, logging into the engine's log, small
// numeric and text utilities, constants, the regular-expression and Aho-Corasick constructors and the host
// container object. Built in one call right after a state is opened; a later Register replaces it.

#include <lua.hpp>

#include <string>

class IVeltorContainer;

// The process-wide texts T copies, fixed at start-up before any Lua state exists.
struct SLuaProcessTexts {
  std::string contextName;
  std::string probeId;
  std::string configFile;
  std::string domainConfigFile;
  std::string version;  // the engine's release, "8.0.3434"
};

struct DispatchT {
  // Set once by the engine's start-up, before any state is opened; read without a lock afterwards.
  static void SetProcessTexts(const SLuaProcessTexts& texts);
  static const SLuaProcessTexts& ProcessTexts();

  // Builds T: `host` wraps the container (an empty one when null), id, contextid and execution_contextid
  // are `id`. The stack is left as it was. Registers the Container class when the state lacks it.
  static void Register(lua_State* L, IVeltorContainer* container, unsigned id);
  static void RegisterDefault(lua_State* L) { Register(L, nullptr, 0); }
  static void RegisterWithId(lua_State* L, int id) { Register(L, nullptr, static_cast<unsigned>(id)); }
  // The id is the container's GetContainerID.
  static void RegisterWithContainer(lua_State* L, IVeltorContainer* container);

  // The Lua text that sends a state's print to a file once "KKOUTFILEKK" in it is replaced by the path.
  static const char* const kPrintRedirect;
  // kPrintRedirect for `path`, ready to load.
  static std::string PrintRedirectFor(const std::string& path);
};
