#include "hub/vrpd/SqliteRegexp.h"

#include <re2/re2.h>

#include <memory>
#include <string>

struct RegexpAuxData {
  std::unique_ptr<RE2> re;
  std::string pattern;
};

void FreeRegexpAuxData(void* data) { delete static_cast<RegexpAuxData*>(data); }

void SqliteRegexp(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  // A NULL on either side matches nothing; a NULL pattern is not the empty pattern, which matches all.
  if (text == nullptr || pattern == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  const std::string patternText = pattern;
  const auto* cached = static_cast<const RegexpAuxData*>(sqlite3_get_auxdata(context, 0));
  if (cached != nullptr && cached->pattern == patternText) {
    sqlite3_result_int(context, RE2::PartialMatch(text, *cached->re) ? 1 : 0);
    return;
  }
  auto re = std::make_unique<RE2>(patternText, RE2::Quiet);
  if (!re->ok()) {
    const std::string error = "Invalid RE2 regular expression : " + patternText;
    sqlite3_result_error(context, error.c_str(), -1);
    return;
  }
  const bool match = RE2::PartialMatch(text, *re);
  // SQLite owns the record from here and may free it at any time, even at once.
  sqlite3_set_auxdata(context, 0, new RegexpAuxData{std::move(re), patternText}, FreeRegexpAuxData);
  sqlite3_result_int(context, match ? 1 : 0);
}

int AddSqliteRegexp(sqlite3* db) {
  return sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8, nullptr, SqliteRegexp, nullptr, nullptr);
}
