// The regular-expression and Aho-Corasick classes: objects scripts make themselves.
#include <re2/re2.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AhoCorasick.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"

using veltor::lua::TakeSelf;

namespace {

// ---- Regular expressions.

struct RE2Object {
  // Owned by the userdata: RE2Create hands it over and RE2Release deletes it.
  RE2* regex;  // null once released
};

struct RE2Switch {
  const char* key;
  void (RE2::Options::*set)(bool);
};

// Names are compared exactly, the trailing underscore of log_errors_ included. RE2 consults
// perl_classes, word_boundary and one_line only while posix_syntax is on.
const RE2Switch kSwitches[] = {
    {"posix_syntax", &RE2::Options::set_posix_syntax},   {"longest_match", &RE2::Options::set_longest_match},
    {"log_errors_", &RE2::Options::set_log_errors},      {"literal", &RE2::Options::set_literal},
    {"never_nl", &RE2::Options::set_never_nl},           {"dot_nl", &RE2::Options::set_dot_nl},
    {"never_capture", &RE2::Options::set_never_capture}, {"case_sensitive", &RE2::Options::set_case_sensitive},
    {"perl_classes", &RE2::Options::set_perl_classes},   {"word_boundary", &RE2::Options::set_word_boundary},
    {"one_line", &RE2::Options::set_one_line},
};

// Applies the table entry by entry: {case_sensitive=false, dot_nl=true} makes two setter calls,
// and switches not named keep their RE2 defaults. An unknown name or a non-boolean value throws,
// which abandons the whole create.
void ReadOptions(lua_State* L, RE2::Options& options) {
  CLuaTable table(L, 2);  // throws for a non-table; consumes argument 2 when done
  lua_pushnil(L);
  while (lua_next(L, table.position()) != 0) {
    // The key's type is tested before lua_tostring touches it, because converting a numeric key in
    // place would confuse lua_next. Key and value both come off before the throw, so the stack is
    // back to how the loop found it.
    if (lua_type(L, -2) != LUA_TSTRING || !lua_isboolean(L, -1)) {
      lua_pop(L, 2);
      throw std::runtime_error("invalid RE2 option : expecting {optiona_name:string, enabled:boolean} ");
    }
    const std::string key = lua_tostring(L, -2);
    const bool on = lua_toboolean(L, -1) != 0;
    // The value goes but the key stays, since lua_next needs it to find the next entry.
    lua_pop(L, 1);
    const RE2Switch* found = nullptr;
    for (const RE2Switch& s : kSwitches)
      if (key == s.key) found = &s;
    if (found == nullptr) {
      lua_pop(L, 1);
      throw std::runtime_error("Unsupported RE2 option:" + key);
    }
    (options.*(found->set))(on);
  }
}

// TakeSelf removes the object from the stack, which is why MatchText then expects exactly one
// value, at index 1. Call this one first.
RE2* LiveRegex(lua_State* L) {
  auto* object = TakeSelf<RE2Object>(L, DispatchRE2::kMetatable);
  if (object->regex == nullptr) throw std::runtime_error("regular expression used after release");
  return object->regex;
}

// The one text argument of the match methods.
std::string MatchText(lua_State* L) {
  // lua_isstring also accepts numbers, so a text of 42 is matched as "42".
  if (lua_gettop(L) != 1 || !lua_isstring(L, 1)) throw std::runtime_error("invalid, expecting a string");
  return lua_tostring(L, 1);
}

// A match with `groups` receivers; pushes true and the texts, or false and `nils` nils.
int MatchGroups(lua_State* L, bool whole, int groups, int nils) {
  RE2* regex = LiveRegex(L);
  const std::string text = MatchText(L);
  // A negative count means every group of the pattern: (\w+)=(\d+) has 2, so the text a=12 returns
  // true, "a", "12". A fixed count takes just the first groups, and RE2 reports no match if the
  // pattern has fewer.
  if (groups < 0) groups = regex->NumberOfCapturingGroups();
  // The vectors get their final size here, because args points into captured and argp into args;
  // growing one later would leave those pointers dangling.
  std::vector<std::string> captured(groups > 0 ? groups : 0);
  std::vector<RE2::Arg> args(captured.size());
  std::vector<const RE2::Arg*> argp(captured.size());
  for (size_t i = 0; i < captured.size(); ++i) {
    args[i] = &captured[i];
    argp[i] = &args[i];
  }
  const bool matched = whole ? RE2::FullMatchN(text, *regex, argp.data(), static_cast<int>(argp.size()))
                             : RE2::PartialMatchN(text, *regex, argp.data(), static_cast<int>(argp.size()));
  lua_settop(L, 0);
  lua_pushboolean(L, matched);
  if (!matched) {
    // The nils keep the number of results steady: partial_match_c2 returns three values whether it
    // matches or not. The _n forms pass 0 and return a lone false.
    for (int i = 0; i < nils; ++i) lua_pushnil(L);
    return 1 + nils;
  }
  // An optional group that took no part in the match gives an empty string, not nil.
  for (const std::string& c : captured) lua_pushstring(L, c.c_str());
  return 1 + static_cast<int>(captured.size());
}

int RE2Create(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    const int n = lua_gettop(L);
    if (n < 1 || !lua_isstring(L, 1)) throw std::runtime_error("invalid, expecting a regex string");
    const std::string pattern = lua_tostring(L, 1);
    RE2::Options options;
    if (n == 2) ReadOptions(L, options);
    auto* regex = new RE2(pattern, options);
    // RE2 reports a bad pattern through ok() and not by throwing, so the object is freed by hand
    // before the exception leaves.
    if (!regex->ok()) {
      delete regex;
      lua_settop(L, 0);
      throw std::runtime_error("invalid regex, must be perl compatible");
    }
    veltor::lua::PushObject(L, DispatchRE2::kMetatable, RE2Object{regex});
    return 1;
  });
}

int RE2Partial(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    RE2* regex = LiveRegex(L);
    const bool matched = RE2::PartialMatch(MatchText(L), *regex);
    lua_pushboolean(L, matched);
    return 1;
  });
}

int RE2Full(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    RE2* regex = LiveRegex(L);
    const bool matched = RE2::FullMatch(MatchText(L), *regex);
    lua_pushboolean(L, matched);
    return 1;
  });
}

int RE2PartialN(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) { return MatchGroups(L, false, -1, 0); });
}
int RE2FullN(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) { return MatchGroups(L, true, -1, 0); });
}
int RE2PartialC1(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) { return MatchGroups(L, false, 1, 1); });
}
int RE2PartialC2(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) { return MatchGroups(L, false, 2, 2); });
}

// A second release is harmless.
int RE2Release(lua_State* L) {
  // LiveRegex would refuse a released object, but here one must be accepted: the collector calls
  // this through __gc even after a script has called release.
  auto* object = static_cast<RE2Object*>(luaL_checkudata(L, 1, DispatchRE2::kMetatable));
  delete object->regex;
  // Makes that later delete a no-op and lets LiveRegex refuse further matches.
  object->regex = nullptr;
  return 0;
}

const luaL_Reg kRE2Methods[] = {
    {"create", RE2Create},
    {"partial_match", RE2Partial},
    {"partial_match_n", RE2PartialN},
    {"full_match", RE2Full},
    {"full_match_n", RE2FullN},
    {"release", RE2Release},
    {"partial_match_c1", RE2PartialC1},
    {"partial_match_c2", RE2PartialC2},
    {"__gc", RE2Release},
    {nullptr, nullptr},
};

// ---- Aho-Corasick.

struct ACObject {
  AC_AUTOMATA_t* automaton;
};

struct ACSearch {
  lua_State* L;
  bool all;
};

// Records the longest pattern at this end position in the result table on top of the stack.
int OnACMatch(AC_MATCH_t* match, void* param) {
  auto* search = static_cast<ACSearch*>(param);
  const AC_PATTERN_t& first = match->patterns[0];
  lua_pushlstring(search->L, first.astring, first.length);
  // The pattern text is the key, so under match_all a pattern found at several positions keeps the
  // last one recorded.
  lua_pushnumber(search->L, static_cast<lua_Number>(match->position));
  lua_settable(search->L, -3);
  // Non-zero ends the search at the first hit, zero lets it run on.
  return search->all ? 0 : 1;
}

int ACCreate(lua_State* L) {
  return CLuaUtils::GuardedCall(L, [](lua_State* L) {
    if (lua_gettop(L) != 1) throw std::runtime_error("invalid arg, expecting an array of strings ");
    if (!lua_istable(L, 1)) throw std::runtime_error("invalid arg,expecting an array of strings ");
    AC_AUTOMATA_t* automaton = AcAutomatonCreate(OnACMatch);
    if (automaton == nullptr) throw std::bad_alloc();
    // The automaton has no owner until PushObject, so a failure while filling it must release it
    // here before the exception goes on.
    try {
      CLuaTable patterns(L, 1);
      const int count = static_cast<int>(patterns.size());
      for (int i = 1; i <= count; ++i) {
        std::string pattern;
        try {
          pattern = patterns.s_val(i);
        } catch (const std::runtime_error&) {
          throw std::runtime_error("Expecting a table (array) of strings");
        }
        if (AcAutomatonAdd(automaton, pattern.data(), static_cast<unsigned>(pattern.size())) != ACERR_SUCCESS)
          throw std::runtime_error("Failed to add one pattern to Aho-Corasick automata");
      }
      AcAutomatonFinalize(automaton);
    } catch (...) {
      AcAutomatonRelease(automaton);
      throw;
    }
    veltor::lua::PushObject(L, DispatchAC::kMetatable, ACObject{automaton});
    return 1;
  });
}

int ACMatch(lua_State* L, bool all) {
  return CLuaUtils::GuardedCall(L, [all](lua_State* L) {
    auto* object = TakeSelf<ACObject>(L, DispatchAC::kMetatable);
    if (lua_gettop(L) != 1 || !lua_isstring(L, 1)) throw std::runtime_error("invalid, expecting a string");
    if (object->automaton == nullptr) throw std::runtime_error("automaton released");
    // The text stays at index 1 throughout the search, which keeps Lua from collecting the buffer
    // behind this pointer.
    const char* text = lua_tostring(L, 1);
    // Must be on top when the search starts: OnACMatch pushes key and value above it and stores
    // through index -3. Without a hit the script gets this table empty.
    lua_newtable(L);
    ACSearch search{L, all};
    AcAutomatonSearch(object->automaton, text, strlen(text), &search);
    // Returns the automaton to its start, so that the next text is not searched as a continuation
    // of this one.
    AcAutomatonReset(object->automaton);
    return 1;
  });
}

int ACMatchOne(lua_State* L) { return ACMatch(L, false); }
int ACMatchAll(lua_State* L) { return ACMatch(L, true); }

int ACCollect(lua_State* L) {
  auto* object = static_cast<ACObject*>(luaL_checkudata(L, 1, DispatchAC::kMetatable));
  if (object->automaton) AcAutomatonRelease(object->automaton);
  object->automaton = nullptr;
  return 0;
}

const luaL_Reg kACMethods[] = {
    {"new", ACCreate},
    {"match_one", ACMatchOne},
    {"match_all", ACMatchAll},
    {"__gc", ACCollect},
    {nullptr, nullptr},
};

}  // namespace

void DispatchRE2::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "re2", kRE2Methods); }
int DispatchRE2::create(lua_State* L) { return RE2Create(L); }

void DispatchAC::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "ac", kACMethods); }
int DispatchAC::create(lua_State* L) { return ACCreate(L); }
