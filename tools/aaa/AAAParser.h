#pragma once
// The AAA log formats behind one interface: which files of a directory belong to the format, the time a
// file name carries, and how one line becomes a lease. The built-in parser reads the "ELITE" logs; the Lua
// parser hands the three operations to an operator's script, so another format needs no new build.

#include <cstdint>
#include <string>

#include "common/VeltTime.h"

struct lua_State;

namespace veltor::aaa {

struct AAALeaseRecord {
  CVeltTime lease_start;
  CVeltTime lease_end;
  std::string ipaddr;
  std::string userid;
  std::string account_id;
  std::string full_record;
  std::string nas;
};

class CAAAParser {
 public:
  CAAAParser() = default;
  virtual ~CAAAParser() = default;
  CAAAParser(const CAAAParser&) = delete;
  CAAAParser& operator=(const CAAAParser&) = delete;

  // An RE2 pattern searched anywhere in a directory entry's name.
  virtual std::string GetFilePrefix();
  // Seconds of the local wall-clock time "YYYY-MM-DD_HHMM" in the path; 0 when the path has none, or one the
  // seconds cannot hold (before 1970, after 2106).
  virtual uint32_t TimestampFromFilename(const std::string& path);
  // True with `record` filled when the line is a lease. Throws std::invalid_argument or std::out_of_range
  // ("stol") when the duration is no number.
  virtual bool ParseLine(const std::string& line, AAALeaseRecord& record);
};

class CAAAParserLua : public CAAAParser {
 public:
  // Loads and runs the script once; throws std::invalid_argument "Error loading <message>".
  explicit CAAAParserLua(const std::string& script);
  ~CAAAParserLua() override;

  // Throw std::runtime_error when the script's function fails or returns the wrong type; TimestampFromFilename
  // also for seconds outside 1970 to 2106.
  std::string GetFilePrefix() override;
  uint32_t TimestampFromFilename(const std::string& path) override;
  // False (with an ERROR line when the call failed or gave no table) for a line that is no lease; throws
  // std::runtime_error for an element that is no string, "stol" for times that are no numbers and
  // std::out_of_range for times before 1970 or past 2106.
  bool ParseLine(const std::string& line, AAALeaseRecord& record) override;

 private:
  lua_State* L_ = nullptr;
};

}  // namespace veltor::aaa
