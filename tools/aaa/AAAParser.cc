#include "tools/aaa/AAAParser.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <lua.hpp>
#include <stdexcept>
#include <vector>

#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "lua/LuaTable.h"

namespace veltor::aaa {

std::string CAAAParser::GetFilePrefix() { return "elite*"; }

uint32_t CAAAParser::TimestampFromFilename(const std::string& path) {
  static const RE2 stamp(R"((\d{4})-(\d{2})-(\d{2})_(\d\d)(\d\d))");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!RE2::PartialMatch(path, stamp, &year, &month, &day, &hour, &minute)) return 0;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Wall-clock time as the zone keeps it, as the lease lines' own times are read: a log of 23:30 in summer
  // belongs to that day.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // A date the seconds cannot hold (a year past 2106) is no date: its low bits would name another one.
  if (t == static_cast<time_t>(-1) || !CVeltTime::Representable(t)) return 0;
  return static_cast<uint32_t>(t);
}

bool CAAAParser::ParseLine(const std::string& line, AAALeaseRecord& record) {
  StrTokenizer fields(line.c_str(), line.size(), ",");
  if (fields.GetCount() < 10) return false;
  CVeltTime end;
  if (end.Parse_Fmt1(fields.GetToken(0))) record.lease_end = end;
  const long duration = std::stol(fields.GetToken(9));
  // The seconds are unsigned: a start before 1970 is 1970's, one past 2106 is 2106's.
  const int64_t start = static_cast<int64_t>(record.lease_end.tv_sec) - duration;
  record.lease_start = CVeltTime(static_cast<uint32_t>(std::clamp<int64_t>(start, 0, UINT32_MAX)), 0);
  record.userid = fields.GetToken(3);
  record.ipaddr = fields.GetToken(4);
  record.account_id = fields.GetToken(2);
  record.nas = fields.GetToken(5);
  record.full_record = line;
  return true;
}

namespace {

constexpr const char* kTag = "[AAAING] ";

// A lease time of the script, as std::stol reads it; one before 1970 or past 2106 is refused with the line
// (std::out_of_range), as one that is no number is, instead of wrapping into another year.
uint32_t LeaseSeconds(const std::string& text) {
  const long seconds = std::stol(text);
  if (!CVeltTime::Representable(seconds))
    throw std::out_of_range("lease time " + std::to_string(seconds) + " is not from 1970 to 2106");
  return static_cast<uint32_t>(seconds);
}

// The error message on top as text, popped.
std::string PopMessage(lua_State* L) {
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  std::string message = s != nullptr ? std::string(s, n) : std::string(lua_typename(L, lua_type(L, -1)));
  lua_pop(L, 1);
  return message;
}

}  // namespace

CAAAParserLua::CAAAParserLua(const std::string& script) {
  L_ = luaL_newstate();
  if (L_ == nullptr) throw std::invalid_argument("Error loading " + script + ": no memory for a Lua state");
  luaL_openlibs(L_);
  if (luaL_loadfile(L_, script.c_str()) != 0 || lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
    const std::string message = PopMessage(L_);
    lua_close(L_);
    L_ = nullptr;
    throw std::invalid_argument("Error loading " + message);
  }
  lua_settop(L_, 0);  // whatever the chunk returned
}

CAAAParserLua::~CAAAParserLua() {
  if (L_ != nullptr) lua_close(L_);
}

std::string CAAAParserLua::GetFilePrefix() {
  lua_getglobal(L_, "getfileprefix");
  if (lua_pcall(L_, 0, 1, 0) != 0) throw std::runtime_error("Error luapcall getfileprefix " + PopMessage(L_));
  if (!lua_isstring(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error("getfileprecix must return string");
  }
  return PopMessage(L_);
}

uint32_t CAAAParserLua::TimestampFromFilename(const std::string& path) {
  lua_getglobal(L_, "timestampfromfilename");
  lua_pushlstring(L_, path.data(), path.size());
  if (lua_pcall(L_, 1, 1, 0) != 0)
    throw std::runtime_error("Error luapcall timestampfromfilename " + PopMessage(L_));
  if (!lua_isnumber(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error("timestampfromfilename must return number");
  }
  const double value = std::trunc(lua_tonumber(L_, -1));
  lua_pop(L_, 1);
  // A stamp before 1970 or past 2106 would wrap into another year's slice.
  if (!(value >= 0 && value <= UINT32_MAX)) {
    char shown[64];
    snprintf(shown, sizeof shown, "%.0f", value);
    throw std::runtime_error(std::string("timestampfromfilename must return seconds from 1970 to 2106, not ") + shown +
                             " for " + path);
  }
  return static_cast<uint32_t>(value);
}

bool CAAAParserLua::ParseLine(const std::string& line, AAALeaseRecord& record) {
  lua_getglobal(L_, "parseline");
  lua_pushlstring(L_, line.data(), line.size());
  if (lua_pcall(L_, 1, 1, 0) != 0) {
    VELTLOG(ERROR) << kTag << "Error luapcall parseline " << PopMessage(L_);
    return false;
  }
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    VELTLOG(ERROR) << kTag << "parseline  must return table";
    return false;
  }
  CLuaTable table(L_, -1);  // pops the table on every way out
  const size_t count = table.size();
  if (count < 6) return false;
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 1; i <= count; ++i) {
    const int index = static_cast<int>(i);
    lua_rawgeti(L_, table.position(), index);
    const bool isText = lua_isstring(L_, -1) != 0;
    const std::string type = lua_typename(L_, lua_type(L_, -1));
    lua_pop(L_, 1);
    if (!isText)
      throw std::runtime_error("s_val expects string value at index " + std::to_string(index) + " found " + type);
    texts.push_back(table.s_val(index));
  }
  record.userid = texts[0];
  record.ipaddr = texts[1];
  record.lease_start = CVeltTime(LeaseSeconds(texts[2]), 0);
  record.lease_end = CVeltTime(LeaseSeconds(texts[3]), 0);
  record.account_id = texts[4];
  record.full_record = texts[5];
  if (count > 6) record.nas = texts[6];
  return true;
}

}  // namespace veltor::aaa
