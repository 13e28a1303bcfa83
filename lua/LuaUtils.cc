#include "lua/LuaUtils.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"
#include "common/TextUtils.h"
#include "sdk/VeltorEngine.h"

namespace {

// One left-to-right pass, so "///" becomes "//".
void CollapseSlashes(std::string& text) { RE2::GlobalReplace(&text, "//", "/"); }

void AppendDir(std::string& dirs, std::string& search, const std::string& dir) {
  dirs += dir + "/;";
  search += dir + "/?.lua;" + dir + "/helpers/?.lua;";
}

}  // namespace

std::pair<std::string, std::string> CLuaUtils::MkLuaDirAndSearchPath(const std::string& libraryDir,
                                                                     const std::string& localDir,
                                                                     const std::string& configuredDir) {
  std::string dirs = localDir + "/;" + configuredDir + "/;" + libraryDir + "/";
  std::string search;
  for (const std::string* dir : {&localDir, &configuredDir, &libraryDir})
    search += *dir + "/?.lua;" + *dir + "/helpers/?.lua;";
  CollapseSlashes(dirs);
  CollapseSlashes(search);

  const char* extra = std::getenv("VELTOR_LUA_PATHS");
  if (extra != nullptr && *extra != '\0') {
    dirs += ";";
    search += ";";
    StrTokenizer(extra, ";").each_token([&](const char* entry) { AppendDir(dirs, search, entry); });
    CollapseSlashes(dirs);
    CollapseSlashes(search);
  }
  return {dirs, search};
}

void CLuaUtils::WalkScriptDirectories(const std::string& configFile, bool logged,
                                      const std::function<void(const std::string&, const std::string&)>& callback) {
  namespace cfg = veltor::utils::config;
  const std::string dbRoot = cfg::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot");
  const std::string pluginsDir = cfg::GetString(configFile, "/ZYDASurgeConfig/App/PluginsLibDirectory");
  const auto [dirs, search] =
      MkLuaDirAndSearchPath(pluginsDir + "/lua/", dbRoot + "/config/local-lua/", dbRoot + "/config/lua/");
  StrTokenizer(dirs.c_str(), ";").each_token([&](const char* dir) {
    const auto offer = [&](const std::string& path) {
      // The quiet walk also reports sockets and directories whose names fit.
      if (logged || MiscUtils::ValidFile(path)) callback(path, search);
      return true;
    };
    if (logged) {
      veltor::utils::proc::L_files_in_directory_log(dir, ".*.lua$", 2, offer);
    } else {
      veltor::utils::proc::L_files_in_directory(dir, ".*.lua$", 2, offer);
    }
  });
}

void CLuaUtils::MkLuaSearchPath(const std::string& configFile,
                                const std::function<void(const std::string&)>& callback) {
  WalkScriptDirectories(configFile, false, [&](const std::string& path, const std::string&) { callback(path); });
}

std::string CLuaUtils::FindScript(const std::string& configFile, const std::string& name) {
  std::string found;
  MkLuaSearchPath(configFile, [&](const std::string& path) {
    if (found.empty() && MiscUtils::EndsWith(path, name)) found = path;
  });
  return found;
}

// ---- Argument checkers.

namespace {

std::string Joined(std::initializer_list<long> values) {
  std::string text;
  for (long v : values) text += std::to_string(v) + ",";
  return text;
}

[[noreturn]] void Fail(const std::string& message) { throw std::invalid_argument(message); }

std::string TypeName(lua_State* L, int position) { return lua_typename(L, lua_type(L, position)); }

}  // namespace

int CLuaUtils::CheckArgsExact(lua_State* L, int count, const char* fn) {
  const int n = lua_gettop(L);
  if (n != count)
    Fail(std::string(fn) + " : expected " + std::to_string(count) + " args, got " + std::to_string(n) + " args.");
  return n;
}

int CLuaUtils::CheckArgsMin(lua_State* L, int count, const char* fn) {
  const int n = lua_gettop(L);
  if (n < count)
    Fail(std::string(fn) + " : expected minimum args " + std::to_string(count) + " args, got " + std::to_string(n) +
         " args.");
  return n;
}

int CLuaUtils::CheckArgsRange(lua_State* L, int lo, int hi, const char* fn) {
  const int n = lua_gettop(L);
  if (n < lo || n > hi)
    Fail(std::string(fn) + " : expected " + std::to_string(lo) + " to " + std::to_string(hi) + " args, got " +
         std::to_string(n) + " args.");
  return n;
}

int CLuaUtils::CheckArgsInSet(lua_State* L, std::initializer_list<int> counts, const char* fn) {
  const int n = lua_gettop(L);
  std::string allowed;
  for (int c : counts) {
    if (c == n) return n;
    allowed += std::to_string(c) + ",";
  }
  Fail(std::string(fn) + " wrong number of args " + std::to_string(n) + " expecting " + allowed);
}

bool CLuaUtils::ArgBool(lua_State* L, int position, const char* fn) {
  CheckArgsMin(L, position, "arg check");
  if (!lua_isboolean(L, position))
    Fail(std::string(fn) + " : expected boolean in arg " + std::to_string(position) + " got  " + TypeName(L, position));
  return lua_toboolean(L, position) != 0;
}

std::string CLuaUtils::ArgString(lua_State* L, int position, const char* fn) {
  CheckArgsMin(L, position, "arg check");
  if (!lua_isstring(L, position))
    Fail(std::string(fn) + " : expected string in arg " + std::to_string(position) + " got  " + TypeName(L, position));
  return std::string(lua_tostring(L, position));
}

std::string CLuaUtils::ArgStringOpt(lua_State* L, int position, const char* fn, const std::string& fallback) {
  if (lua_type(L, position) == LUA_TNIL) return fallback;
  return ArgString(L, position, fn);
}

std::string CLuaUtils::ArgBinaryString(lua_State* L, int position, const char* fn) {
  CheckArgsMin(L, position, "arg check");
  if (!lua_isstring(L, position))
    Fail(std::string(fn) + " : expected string in arg " + std::to_string(position) + " got  " + TypeName(L, position));
  size_t length = 0;
  const char* data = lua_tolstring(L, position, &length);
  return std::string(data, length);
}

std::string CLuaUtils::CheckMaxLen(lua_State* L, int position, size_t maximum, const char* fn) {
  std::string text = ArgString(L, position, fn);
  if (text.size() > maximum)
    Fail(std::string(fn) + " : string argument of len=" + std::to_string(text.size()) + " greater than maxlen=" +
         std::to_string(maximum) + " v=" + text.substr(0, maximum > 0 ? maximum - 1 : 0));
  return text;
}

long CLuaUtils::ArgNumber(lua_State* L, int position, const char* fn) {
  CheckArgsMin(L, position, "arg check");
  if (!lua_isnumber(L, position))
    Fail(std::string(fn) + " : expected number in arg " + std::to_string(position) + " got  " + TypeName(L, position));
  const double value = lua_tonumber(L, position);
  // Out of the 64-bit range (and NaN) the conversion is undefined; saturate instead.
  if (!(value > -9223372036854775808.0)) return value != value ? 0 : std::numeric_limits<long>::min();
  if (value >= 9223372036854775808.0) return std::numeric_limits<long>::max();
  return static_cast<long>(value);
}

long CLuaUtils::ArgIntRange(lua_State* L, int position, long lo, long hi, const char* fn) {
  const long value = ArgNumber(L, position, "int vals");
  if (value < lo || value > hi)
    Fail(std::string(fn) + " arg " + std::to_string(position) + " value  " + std::to_string(value) +
         " out of range " + std::to_string(lo) + " to " + std::to_string(hi));
  return value;
}

long CLuaUtils::ArgIntInSet(lua_State* L, int position, std::initializer_list<long> allowed, const char* fn) {
  const long value = ArgNumber(L, position, "int vals");
  for (long a : allowed)
    if (a == value) return value;
  Fail(std::string(fn) + " arg " + std::to_string(position) + " value  " + std::to_string(value) +
       " not in allowed set " + Joined(allowed));
}

IID CLuaUtils::ArgGUID(lua_State* L, int position, const char* fn) {
  const std::string text = ArgString(L, position, "checking for guid");
  IID guid{};
  if (!MiscUtils::ParseGUIDString(text, guid))
    Fail(std::string(fn) + " : expected guid in arg " + std::to_string(position) + " got " + text +
         " (example '{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')");
  return guid;
}

IID CLuaUtils::ArgGUIDOpt(lua_State* L, int position, const char* fn) {
  if (lua_type(L, position) == LUA_TNIL) return IID{};
  return ArgGUID(L, position, fn);
}

void CLuaUtils::CheckNotNull(const void* object, const char* fn) {
  if (object == nullptr) Fail(std::string(fn) + "nil object");
}

void CLuaUtils::CheckFlowContext(IVeltorStatsEngine* engine, const char* fn) {
  bool inFlow = false;
  if (engine == nullptr || engine->InFlowContext(&inFlow) != 0 || !inFlow)
    Fail(std::string(fn) + " : invalid context, needs flow operand ");
}

// ---- Other helpers.

std::string CLuaUtils::ScriptSource(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "veltorstate");
  std::string source;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "lua_source");
    if (lua_isstring(L, -1)) source = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return source;
}

void CLuaUtils::LogLuaError(lua_State* L, const std::string& message) {
  const std::string source = ScriptSource(L);
  VELTLOG(ERROR) << "lua_error : Error in " << " f=" << source << " s=" << message;
  if (MiscUtils::HasTTY()) fprintf(stderr, "Err : %s %s\n", source.c_str(), message.c_str());
}

void CLuaUtils::AddContainerLuaPath(lua_State* L, IVeltorContainer* container) {
  char* path = nullptr;
  if (!container || container->GetLuaPath(&path) != KOVA_S_OK || !path) return;
  const std::string copy(path);
  delete[] path;
  AddPackagePath(L, copy);
}

void CLuaUtils::AddPackagePath(lua_State* L, const std::string& path) {
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    throw std::logic_error("package is not a table");
  }
  lua_getfield(L, -1, "path");
  if (!lua_isstring(L, -1)) {
    lua_pop(L, 2);
    throw std::logic_error("package.path is not a string");
  }
  const std::string joined = std::string(lua_tostring(L, -1)) + ";" + path;
  lua_pop(L, 1);
  lua_pushstring(L, joined.c_str());
  lua_setfield(L, -2, "path");
  lua_pop(L, 1);
}

void CLuaUtils::PushIntArray(lua_State* L, size_t count, const long* values) {
  lua_createtable(L, static_cast<int>(count), 0);
  for (size_t i = 0; i < count; ++i) {
    lua_pushnumber(L, static_cast<lua_Number>(values[i]));
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

namespace {

struct WholeString {
  const std::string* bytes;
  bool given;
};

const char* ReadWhole(lua_State*, void* data, size_t* size) {
  auto* reader = static_cast<WholeString*>(data);
  if (reader->given) {
    *size = 0;
    return nullptr;
  }
  reader->given = true;
  *size = reader->bytes->size();
  return reader->bytes->data();
}

}  // namespace

int CLuaUtils::LoadDumpedFunction(lua_State* L, const std::string& bytes) {
  WholeString reader{&bytes, false};
  return lua_load(L, ReadWhole, &reader, "luautils;pushfn");
}

namespace {

void Indent(int depth) {
  for (int i = 0; i < depth; ++i) printf("       ");
}

}  // namespace

void CLuaUtils::DumpValue(lua_State* L, int index, int depth) {
  if (depth > 0) Indent(depth);
  const int type = lua_type(L, index);
  printf("%2d | %2d %-12s ", index, type, lua_typename(L, type));
  fflush(stdout);
  switch (type) {
    case LUA_TBOOLEAN:
      printf("%s", lua_toboolean(L, index) ? "true" : "false");
      break;
    case LUA_TNUMBER:
      printf("%g", lua_tonumber(L, index));
      break;
    case LUA_TSTRING:
      printf("%s", lua_tostring(L, index));
      break;
    case LUA_TTABLE:
      if (depth == 0 || depth <= 2) DumpTable(L, index, depth);
      break;
    default:
      printf("%s", lua_typename(L, type));
  }
  printf("\n");
}

void CLuaUtils::DumpTable(lua_State* L, int index, int depth) {
  printf("\n");
  Indent(depth);
  printf("        ----- TABLE DUMP BEGIN -----\n");
  lua_pushnil(L);
  const int k = lua_gettop(L);
  while (lua_next(L, index) != 0) {
    DumpValue(L, k, depth + 1);
    DumpValue(L, k + 1, depth + 1);
    lua_pop(L, 1);
  }
  Indent(depth);
  printf("        ----- TABLE DUMP END -----\n");
}

void CLuaUtils::DumpStack(lua_State* L) {
  printf("\n----- STACK DUMP BEGIN %p -----\n", static_cast<void*>(L));
  for (int i = 1; i <= lua_gettop(L); ++i) DumpValue(L, i, 0);
  printf("----- STACK DUMP END %p -----\n\n", static_cast<void*>(L));
}
