/*
 * Checks the helpers that build SQL column lists, pack a timeval into one 64-bit integer, look up
 * tables and copy whole databases, the last two against real SQLite files in a temporary
 * directory.
 */
#include "cplane/hub/DBUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/DBUtils.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

TEST(DBUtils, TextBuilders) {
  // The second argument is the first index and the third a count, not an end: 5 and 2 give C5 and
  // C6.
  EXPECT_EQ(DBUtils::RepeatColumns("C", 5, 2), "C5,C6");
  EXPECT_EQ(DBUtils::RepeatColumns("C", 5, 0), "");
  EXPECT_EQ(DBUtils::RepeatColumns("C", 5, -1), "");
  EXPECT_EQ(DBUtils::RepeatColumnSums("C", 0, 2), "SUM(C0),SUM(C1)");
  EXPECT_EQ(DBUtils::RepeatAssignment("C", 0, 2), "C0=?,C1=?");
  EXPECT_EQ(DBUtils::RepeatIncrement("C", 0, 2), "C0=C0 + ?,C1=C1 + ?");
  // No cut to a scratch size: a long prefix stays whole.
  const std::string longPrefix(40, 'x');
  EXPECT_EQ(DBUtils::RepeatColumns(longPrefix, 1, 1), longPrefix + "1");
  EXPECT_EQ(DBUtils::RepeatQuestions(1), "?");
  EXPECT_EQ(DBUtils::RepeatQuestions(3), "?,?,?");
  EXPECT_EQ(DBUtils::RepeatQuestions(0), "");
}

TEST(DBUtils, PackedTimes) {
  const timeval tv{1, 500000};
  // Seconds sit above the low 32 bits, which hold the microseconds: 4294967296 + 500000 =
  // 4295467296 here.
  EXPECT_EQ(DBUtils::Time2Int(tv), (int64_t{1} << 32) + 500000);
  const timeval back = DBUtils::Int2Time(DBUtils::Time2Int(tv));
  EXPECT_EQ(back.tv_sec, 1);
  EXPECT_EQ(back.tv_usec, 500000);
  // Seconds before the epoch must keep their sign through the packing.
  EXPECT_EQ(DBUtils::Int2Time(DBUtils::Time2Int(timeval{-5, 7})).tv_sec, -5);
}

TEST(DBUtils, HasTableReadsOnlyAndCopiesWholeDatabases) {
  TempDir dir;
  const std::string db = dir / "meta.sqdb";
  CommandOutput("sqlite3 " + db + " 'CREATE TABLE SLICES(a); CREATE INDEX ix ON SLICES(a); CREATE VIEW v AS SELECT 1;'");
  // The table was created as SLICES, so the lookup must ignore case.
  EXPECT_TRUE(DBUtils::HasTable(db, "slices"));
  EXPECT_FALSE(DBUtils::HasTable(db, "ix"));
  EXPECT_FALSE(DBUtils::HasTable(db, "v"));
  const std::string missing = dir / "missing.sqdb";
  EXPECT_FALSE(DBUtils::HasTable(missing, "slices"));
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);  // not created

  sqlite3x::sqlite3_connection memory(":memory:");
  DBUtils::SetSyncMode(memory, 7);
  // Flag 0 fills the memory database from the file; flag 1 below writes it out, so the load must
  // come first.
  ASSERT_EQ(DBUtils::loadOrSaveDb(memory.db(), db.c_str(), 0), SQLITE_OK);
  const std::string copy = dir / "copy.sqdb";
  ASSERT_EQ(DBUtils::loadOrSaveDb(memory.db(), copy.c_str(), 1), SQLITE_OK);
  EXPECT_TRUE(DBUtils::HasTable(copy, "SLICES"));
  int rows = 0;
  DBUtils::L_cursor_throw(copy, "select name from sqlite_master", [&](sqlite3_stmt*) { return ++rows, false; });
  // One row each for the table, its index and the view, so the copy carried more than tables.
  EXPECT_EQ(rows, 3);  // a row function answering false still sees every row
}

}  // namespace
}  // namespace veltor::test
