// The SQL function regexp on a real SQLite connection: RE2's matching, NULL on either side, invalid
// patterns, and one compiled pattern per statement.

#include "hub/vrpd/SqliteRegexp.h"

#include <gtest/gtest.h>

#include <string>

#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

class SqliteRegexpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AddSqliteRegexp(con.db()), SQLITE_OK); }
  // The statement's one value, or the error text.
  std::string Eval(const std::string& expression) {
    try {
      sqlite3x::sqlite3_command cmd(con, "SELECT " + expression + ";");
      sqlite3x::sqlite3_cursor row = cmd.executecursor();
      if (!row.step()) return "no row";
      return sqlite3_column_type(cmd.handle(), 0) == SQLITE_NULL ? "NULL" : row.getstring(0);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  sqlite3x::sqlite3_connection con{":memory:"};
};

TEST_F(SqliteRegexpTest, MatchesAsRE2PartialMatchDoes) {
  const struct {
    const char* expression;
    const char* result;
  } cases[] = {
      {"'gateway' REGEXP 'te'", "1"},
      {"'gateway' REGEXP '^te$'", "0"},
      {"'gateway' REGEXP '^gate'", "1"},
      {"'Gateway' REGEXP 'gate'", "0"},
      {"'Gateway' REGEXP '(?i)gate'", "1"},
      {"'' REGEXP ''", "1"},
      {"'anything' REGEXP ''", "1"},
      {"'it''s' REGEXP ''''", "1"},
      {"'C0.A8.01.0A' REGEXP '^C0\\.A8\\.01\\.0[0-9A]$'", "1"},
      {"'\xc3\xa9t\xc3\xa9' REGEXP '^.t.$'", "1"},  // UTF-8: one character each
      {"NULL REGEXP 'x'", "0"},
      {"NULL REGEXP '('", "0"},  // not compiled
      {"'text' REGEXP NULL", "0"},
      {"NULL REGEXP NULL", "0"},
      {"regexp('a', 'a', 'a')", "error: "},  // two arguments only
  };
  for (const auto& c : cases) {
    const std::string got = Eval(c.expression);
    if (std::string(c.result) == "error: ")
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.expression << " -> " << got;
    else
      EXPECT_EQ(got, c.result) << c.expression;
  }
  const std::string bad = Eval("'x' REGEXP 'a(b'");
  EXPECT_NE(bad.find("Invalid RE2 regular expression : a(b"), std::string::npos) << bad;
}

TEST_F(SqliteRegexpTest, OnePatternOverManyRowsAndPatternsThatChangeByRow) {
  con.executenonquery("CREATE TABLE t (k TEXT, p TEXT);");
  for (int i = 0; i < 2000; ++i)
    con.executenonquery("INSERT INTO t VALUES ('key" + std::to_string(i) + "', '" + (i % 2 ? "1$" : "^key1") + "');");
  EXPECT_EQ(con.executeint("SELECT COUNT(*) FROM t WHERE k REGEXP '7$';"), 200);
  // Bound, as the topper query passes its filter.
  sqlite3x::sqlite3_command bound(con, "SELECT COUNT(*) FROM t WHERE k REGEXP ?;");
  bound.bind(1, std::string("^key19"));
  EXPECT_EQ(bound.executeint(), 111);
  // The pattern column alternates, so the cached pattern is replaced row by row.
  EXPECT_EQ(con.executeint("SELECT COUNT(*) FROM t WHERE k REGEXP p;"),
            con.executeint("SELECT COUNT(*) FROM t WHERE (p = '1$' AND k LIKE '%1') OR (p = '^key1' AND k LIKE 'key1%');"));
}

}  // namespace
}  // namespace veltor::test
