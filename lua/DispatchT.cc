#include "lua/DispatchT.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "lua/LuaClasses.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorHash.h"

namespace {

SLuaProcessTexts g_processTexts;

// A Lua number as a 64-bit integer, truncated toward zero and saturated (NaN is 0).
int64_t ToInt64(lua_Number value) {
  if (value != value) return 0;
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// The low 32 bits, negative numbers as two's complement.
uint32_t Low32(lua_State* L, int index) { return static_cast<uint32_t>(ToInt64(lua_tonumber(L, index))); }

void NeedArgs(lua_State* L, int count) {
  if (lua_gettop(L) != count)
    throw std::runtime_error(count == 2 ? "expecting 2 arguments " : "expecting 3 arguments ");
}

int Ntop(lua_State* L) {
  const uint32_t address = lua_gettop(L) > 0 ? Low32(L, -1) : 0;
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
           address & 0xFF);
  lua_pushstring(L, text);
  return 1;
}

// The inverse of ntop; nil for a text that is not a dotted IPv4 address.
int Pton(lua_State* L) {
  in_addr address{};
  if (lua_gettop(L) < 1 || lua_type(L, 1) != LUA_TSTRING || inet_pton(AF_INET, lua_tostring(L, 1), &address) != 1) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushnumber(L, ntohl(address.s_addr));
  return 1;
}

int Bor(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    NeedArgs(L, 2);
    lua_pushnumber(L, Low32(L, 1) | Low32(L, 2));
    return 1;
  });
}

int Band(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    NeedArgs(L, 2);
    lua_pushnumber(L, Low32(L, 1) & Low32(L, 2));
    return 1;
  });
}

int TestBit32(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    NeedArgs(L, 2);
    const uint32_t value = Low32(L, 1);
    const unsigned bit = static_cast<unsigned>(static_cast<uint64_t>(ToInt64(lua_tonumber(L, 2))) % 32);
    lua_pushboolean(L, (value >> bit) & 1u);
    return 1;
  });
}

int BitVal32(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    NeedArgs(L, 3);
    const uint32_t value = Low32(L, 1);
    const int from = static_cast<int>(ToInt64(lua_tonumber(L, 2)));
    const int width = static_cast<int>(ToInt64(lua_tonumber(L, 3)));
    if (from > 31 || from - width < -1) throw std::runtime_error("bad parameters for from/width ");
    const unsigned shift = static_cast<unsigned>(from - width + 1) % 32;
    const uint32_t mask = (1u << (static_cast<unsigned>(width) % 32)) - 1u;
    lua_pushnumber(L, (value >> shift) & mask);
    return 1;
  });
}

// The tokens of argument 1 cut at any character of argument 2.
StrTokenizer Tokens(lua_State* L) {
  NeedArgs(L, 2);
  const std::string text = CLuaUtils::ArgString(L, 1, "split");
  const std::string separators = CLuaUtils::ArgString(L, 2, "split");
  return StrTokenizer(text.c_str(), separators.c_str());
}

int Split(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const StrTokenizer tokens = Tokens(L);
    lua_createtable(L, static_cast<int>(tokens.GetCount()), 0);
    for (size_t i = 0; i < tokens.GetCount(); ++i) {
      lua_pushstring(L, tokens.GetToken(i));
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
  });
}

int SplitM(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const StrTokenizer tokens = Tokens(L);
    luaL_checkstack(L, static_cast<int>(tokens.GetCount()), "too many tokens");
    for (size_t i = 0; i < tokens.GetCount(); ++i) lua_pushstring(L, tokens.GetToken(i));
    return static_cast<int>(tokens.GetCount());
  });
}

int Hash(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const int n = CLuaUtils::CheckArgsRange(L, 1, 2, "hash");
    const std::string text = CLuaUtils::ArgBinaryString(L, 1, "hash: string needed");
    const uint64_t hash = veltor::MurmurHash2(text.data(), text.size(), veltor::kKeyHashSeed);
    uint64_t result = hash;
    if (n == 2) {
      const unsigned bits = static_cast<unsigned>(static_cast<uint64_t>(ToInt64(lua_tonumber(L, 2))) % 64);
      result = hash & ~(uint64_t{0xFFFFFFFF} << bits);
    }
    lua_pushnumber(L, static_cast<lua_Number>(result));
    return 1;
  });
}

int Bin2Hex(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    CLuaUtils::CheckArgsExact(L, 1, "bin2hex");
    const std::string hex = MiscUtils::Bin2HexString(CLuaUtils::ArgBinaryString(L, 1, "bin2hex: binary_str "));
    lua_pushlstring(L, hex.data(), hex.size());
    return 1;
  });
}

int Hex2Bin(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    CLuaUtils::CheckArgsExact(L, 1, "hex2bin");
    const std::string bytes = MiscUtils::Hex2BinString(CLuaUtils::ArgString(L, 1, "hex2bin: hex_str "));
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
  });
}

void LogLine(lua_State* L, int priority, const char* message) {
  const auto level = static_cast<VeltLogger::PRIORITY_T>(priority);
  if (!SURGELOG.Enabled(level)) return;
  VeltLogger::StreamGuard(&(SURGELOG << level))->operator<<("[" + CLuaUtils::ScriptSource(L) + "] " + message);
}

// Never raises: a wrong call is itself logged.
int Log(lua_State* L) {
  const int n = lua_gettop(L);
  if (n == 2 && lua_isnumber(L, 1) && lua_isstring(L, 2))
    LogLine(L, static_cast<int>(ToInt64(lua_tonumber(L, 1))), lua_tostring(L, 2));
  else if (n == 1 && lua_isstring(L, 1))
    LogLine(L, VeltLogger::DEBUG, lua_tostring(L, 1));
  else
    LogLine(L, VeltLogger::ERROR, "Parameter error: Must be log(int level, string msg)");
  return 0;
}

template <int Priority>
int LogAt(lua_State* L, const char* name, const char* label) {
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    CLuaUtils::CheckArgsExact(L, 1, name);
    LogLine(L, Priority, CLuaUtils::ArgString(L, 1, label).c_str());
    return 0;
  });
}

int LogError(lua_State* L) { return LogAt<VeltLogger::ERROR>(L, "logerror", "logerror: string needed"); }
int LogWarning(lua_State* L) { return LogAt<VeltLogger::WARN>(L, "logwarning", "logwarning: string needed"); }
int LogInfo(lua_State* L) { return LogAt<VeltLogger::INFO>(L, "loginfo", "loginfo: string needed"); }

int QueryFile(lua_State* L, const std::string& file, const char* name) {
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    CLuaUtils::CheckArgsExact(L, 1, name);
    const std::string path = CLuaUtils::ArgString(L, 1, "config_xml_path");
    const std::string value = veltor::utils::config::GetString(file, path.c_str());
    lua_pushstring(L, value.c_str());
    return 1;
  });
}

int QueryConfig(lua_State* L) { return QueryFile(L, g_processTexts.configFile, "query_config"); }
int QueryDomainConfig(lua_State* L) { return QueryFile(L, g_processTexts.domainConfigFile, "query_domain_config"); }

void SetFunction(lua_State* L, const char* name, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_setfield(L, -2, name);
}

void SetString(lua_State* L, const char* name, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, name);
}

void SetNumber(lua_State* L, const char* name, lua_Number value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, name);
}

struct NamedNumber {
  const char* name;
  int value;
};

void SetTable(lua_State* L, const char* name, std::initializer_list<NamedNumber> entries) {
  lua_newtable(L);
  for (const NamedNumber& e : entries) SetNumber(L, e.name, e.value);
  lua_setfield(L, -2, name);
}

}  // namespace

void DispatchT::SetProcessTexts(const SLuaProcessTexts& texts) { g_processTexts = texts; }
const SLuaProcessTexts& DispatchT::ProcessTexts() { return g_processTexts; }

void DispatchT::Register(lua_State* L, IVeltorContainer* container, unsigned id) {
  const int top = lua_gettop(L);
  luaL_getmetatable(L, DispatchContainer::kMetatable);
  const bool haveContainerClass = lua_istable(L, -1);
  lua_pop(L, 1);
  if (!haveContainerClass) DispatchContainer::Register(L);

  lua_newtable(L);
  DispatchContainer::Push(L, container);
  lua_setfield(L, -2, "host");
  SetFunction(L, "log", Log);
  lua_getfield(L, -1, "log");  // the same function, not a second closure
  lua_setfield(L, -2, "logdebug");
  SetFunction(L, "logerror", LogError);
  SetFunction(L, "loginfo", LogInfo);
  SetFunction(L, "logwarning", LogWarning);
  SetNumber(L, "id", id);
  SetNumber(L, "contextid", id);
  SetNumber(L, "execution_contextid", id);
  SetString(L, "context_name", g_processTexts.contextName);
  SetString(L, "probeversion", g_processTexts.version);
  SetString(L, "probeid", g_processTexts.probeId);
  SetFunction(L, "re2", DispatchRE2::create);
  SetFunction(L, "ac", DispatchAC::create);
  SetString(L, "enginetype", "frontend");

  lua_newtable(L);
  SetFunction(L, "ntop", Ntop);
  SetFunction(L, "pton", Pton);
  SetFunction(L, "bor", Bor);
  SetFunction(L, "band", Band);
  SetFunction(L, "testbit32", TestBit32);
  SetFunction(L, "bitval32", BitVal32);
  SetFunction(L, "split", Split);
  SetFunction(L, "splitm", SplitM);
  SetFunction(L, "hash", Hash);
  SetFunction(L, "bin2hex", Bin2Hex);
  SetFunction(L, "hex2bin", Hex2Bin);
  lua_setfield(L, -2, "util");

  lua_newtable(L);
  SetTable(L, "loglevel",
           {{"EMERG", 0}, {"FATAL", 1}, {"ALERT", 2}, {"CRIT", 3}, {"ERROR", 4}, {"WARN", 5}, {"NOTICE", 6},
            {"INFO", 7}, {"DEBUG", 8}});
  SetTable(L, "vartype",
           {{"COUNTER", 2}, {"RATE_COUNTER", 4}, {"GAUGE", 5}, {"RUNNING_COUNTER", 8}, {"AVERAGE", 9},
            {"DELTA_RATE_COUNTER", 10}, {"MAXIMUM", 11}, {"MINIMUM", 12}});
  lua_setfield(L, -2, "K");

  lua_newtable(L);
  SetString(L, "configfile", g_processTexts.configFile);
  SetFunction(L, "get_config", QueryConfig);
  SetString(L, "domain_configfile", g_processTexts.domainConfigFile);
  SetFunction(L, "get_domain_config", QueryDomainConfig);
  lua_setfield(L, -2, "env");

  lua_setfield(L, LUA_GLOBALSINDEX, "T");
  lua_settop(L, top);
}

void DispatchT::RegisterWithContainer(lua_State* L, IVeltorContainer* container) {
  unsigned long id = 0;
  if (container) container->GetContainerID(&id);
  Register(L, container, static_cast<unsigned>(id));
}

const char* const DispatchT::kPrintRedirect =
    "\n"
    "\tglobal_redirect_needed=true\n"
    "\tprint = function(...)\n"
    "\t\tif global_redirect_needed then \n"
    "\t\t\tio.output(\"KKOUTFILEKK\")\n"
    "\t\t\tglobal_redirect_needed=false;\n"
    "\t\tend \n"
    "\t\tio.write(...)\n"
    "\t\tio.write(\"\\n\")\n"
    "\t\tio.flush()\n"
    "\tend\n";

std::string DispatchT::PrintRedirectFor(const std::string& path) {
  std::string text = kPrintRedirect;
  std::string rewrite;  // a backslash is the rewrite's escape
  for (char c : path) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  RE2::GlobalReplace(&text, "KKOUTFILEKK", rewrite);
  return text;
}
