#include "common/sqlite3x.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

using namespace sqlite3x;
using veltor::test::TempDir;

namespace {

// The database_error text of a statement, compared with the expected one.
#define EXPECT_DB_ERROR(stmt, text) \
  EXPECT_EQ(veltor::test::ThrownText<database_error>([&] { stmt; }), std::string(text)) << #stmt

class Sqlite3xTest : public ::testing::Test {
 protected:
  void SetUp() override {
    con.open(path);
    con.executenonquery("create table t(i integer, s text, d real, b blob)");
  }
  TempDir dir;
  const std::string path = dir / "x.SQDB";
  sqlite3_connection con;
};

}  // namespace

TEST_F(Sqlite3xTest, BoundValuesComeBackThroughTheGetters) {
  sqlite3_command ins(con, "insert into t values(?,?,?,?)");
  const std::string zeroed("a\0b", 3);
  ins.bind(1, 7);
  ins.bind(2, zeroed);
  ins.bind(3, 2.5);
  ins.bind(4, "\x01\x00\x02", 3);
  ins.executenonquery();
  ins.bind(1, 1LL << 40);
  ins.bind(2, "plain", -1);
  ins.bind(3);
  ins.bind(4, static_cast<const void*>("\xff\xfe"), 2);
  ins.executenonquery();
  ins.bind(1);
  ins.bind(2, std::u16string(u"gr\u00fc\u00df"));
  ins.bind(3);
  ins.bind(4);
  ins.executenonquery();
  EXPECT_EQ(con.insertid(), 3);
  EXPECT_EQ(con.changed_rows(), 1);

  sqlite3_command sel(con, "select i, s, d, b from t order by rowid");
  sqlite3_cursor c = sel.executecursor();
  ASSERT_TRUE(c.step());
  EXPECT_EQ(c.getint(0), 7);
  EXPECT_EQ(c.getstring(1), zeroed);
  EXPECT_EQ(c.getdouble(2), 2.5);
  EXPECT_EQ(c.getblob(3), std::string("\x01\x00\x02", 3));
  int size = 0;
  const char* text = c.getstring(1, size);
  EXPECT_EQ(std::string(text, size), zeroed);
  ASSERT_TRUE(c.step());
  EXPECT_EQ(c.getint64(0), 1LL << 40);
  EXPECT_EQ(c.getstring(1), "plain");
  EXPECT_TRUE(c.isnull(2));
  const void* blob = c.getblob(3, size);
  EXPECT_EQ(std::string(static_cast<const char*>(blob), size), "\xff\xfe");
  ASSERT_TRUE(c.step());
  EXPECT_TRUE(c.isnull(0));
  EXPECT_EQ(c.getstring16(1), u"gr\u00fc\u00df");
  EXPECT_EQ(c.getstring(1), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(c.getstring(2), "");  // NULL reads as empty text; isnull tells them apart
  EXPECT_FALSE(c.step());
  EXPECT_EQ(c.colcount(), 4);
  EXPECT_EQ(c.getcolname(1), "s");
  EXPECT_EQ(c.getcolname16(3), u"b");
}

TEST_F(Sqlite3xTest, SingleValueExecution) {
  con.executenonquery("insert into t(i, s) values(1, 'x'), (2, 'y')");
  EXPECT_EQ(con.executeint("select count(*) from t"), 2);
  EXPECT_EQ(con.executeint64(std::string("select 1 << 40")), 1LL << 40);
  EXPECT_EQ(con.executedouble("select 0.25"), 0.25);
  EXPECT_EQ(con.executestring("select s from t order by i"), "x");
  EXPECT_EQ(con.executestring16(u"select s from t order by i desc"), u"y");
  EXPECT_EQ(con.executeblob("select x'0001'"), std::string("\0\1", 2));
  EXPECT_DB_ERROR(con.executeint("select i from t where i > 5"), "nothing to read");
  con.executenonquery("select i from t");  // rows are fine; only the first is read

  // Only the first statement of the text runs; sqlite3_exec runs them all.
  con.executenonquery("insert into t(i) values(10); insert into t(i) values(11)");
  EXPECT_EQ(con.executeint("select count(*) from t"), 3);
  int rows = 0;
  auto count = [](void* n, int, char**, char**) {
    ++*static_cast<int*>(n);
    return 0;
  };
  EXPECT_EQ(con.executecallback("insert into t(i) values(20); insert into t(i) values(21); select i from t", count,
                                &rows),
            SQLITE_OK);
  EXPECT_EQ(rows, 5);

  std::string error;
  EXPECT_NE(con.executecallback("select * from missing", nullptr, nullptr, error), SQLITE_OK);
  EXPECT_EQ(error, "no such table: missing");

  // A command runs again with new bound values without an explicit reset.
  sqlite3_command q(con, "select s from t where i = ?");
  q.bind(1, 1);
  EXPECT_EQ(q.executestring(), "x");
  q.bind(1, 2);
  int size = 0;
  EXPECT_EQ(std::string(q.executestring(size)), "y");
  EXPECT_EQ(size, 1);
  EXPECT_TRUE(q.reset());
}

TEST_F(Sqlite3xTest, ErrorTexts) {
  sqlite3_command two(con, "select i, s from t");
  sqlite3_cursor open = two.executecursor();
  sqlite3_cursor closed;
  EXPECT_DB_ERROR(open.getint(2), "sqlite3_cursor::getint(2): index out of range");
  EXPECT_DB_ERROR(open.getint(-1), "sqlite3_cursor::getint(-1): index out of range");
  EXPECT_DB_ERROR(open.getstring(5), "sqlite3_cursor::string(5): index out of range");
  EXPECT_DB_ERROR(open.getstring16(2), "sqlite3_cursor::wstring(2): index out of range");
  EXPECT_DB_ERROR(closed.isnull(0), "sqlite3_cursor::isnull(0): reader is closed");
  EXPECT_DB_ERROR(closed.getdouble(1), "sqlite3_cursor::getdouble(1): reader is closed");
  EXPECT_DB_ERROR(closed.step(), "sqlite3_cursor::step(): reader is closed");
  EXPECT_DB_ERROR(closed.reset(), "sqlite3_cursor::reset(): reader is closed");
  EXPECT_DB_ERROR(closed.colcount(), "sqlite3_cursor::colcount(): reader is closed");
  EXPECT_DB_ERROR(sqlite3_command(con, "selec 1"),
                  "sqlite3_command::prepare([selec 1]) failed. Reason=[near \"selec\": syntax error]");
  EXPECT_DB_ERROR(sqlite3_command(con).colcount(), "sqlite3_command::colcount(): statement has not been prepared");
  EXPECT_DB_ERROR(con.executenonquery("insert into t(nope) values(1)"),
                  "sqlite3_command::prepare([insert into t(nope) values(1)]) failed. Reason=[table t has no column "
                  "named nope]");

  sqlite3_connection shut;
  EXPECT_DB_ERROR(shut.insertid(), "database is not open");
  EXPECT_DB_ERROR(shut.changed_rows(), "database is not open");
  EXPECT_DB_ERROR(shut.setbusytimeout(1000), "database is not open");
  EXPECT_DB_ERROR(shut.executenonquery("select 1"), "database is not open");
  EXPECT_DB_ERROR(shut.executestring(u"select 1"), "database is not open");
  EXPECT_DB_ERROR(sqlite3_command(shut, "select 1"), "database is not open");
  EXPECT_EQ(shut.errormsg(), "");
  std::string error;
  EXPECT_EQ(shut.executecallback("select 1", nullptr, nullptr, error), SQLITE_MISUSE);
  EXPECT_THROW(con.executeint(static_cast<const char*>(nullptr)), std::logic_error);

  const std::string missing = dir / "missing.SQDB";
  sqlite3_connection ro;
  EXPECT_DB_ERROR(ro.open(missing.c_str(), SQLITE_OPEN_READWRITE),
                  "unable to open database " + missing + ": unable to open database file");
  EXPECT_EQ(ro.db(), nullptr);

  // Formatted messages are cut to the work buffer with "...".
  const std::string long_text(3000, 'q');
  const std::string cut = database_error("%s", long_text.c_str()).what();
  EXPECT_EQ(cut, std::string(2044, 'q') + "...");
  EXPECT_STREQ(database_error("%s-%d", "x", 5).what(), "x-5");
  EXPECT_TRUE(rc_is_okay(SQLITE_OK) && rc_is_okay(SQLITE_ROW) && rc_is_okay(SQLITE_DONE));
  EXPECT_FALSE(rc_is_okay(SQLITE_BUSY) || rc_is_okay(SQLITE_ERROR));
}

TEST_F(Sqlite3xTest, LastCursorCopyResetsTheStatement) {
  con.executenonquery("insert into t(i) values(1), (2), (3)");
  sqlite3_command sel(con, "select i from t order by i");
  sqlite3_cursor a = sel.executecursor();
  ASSERT_TRUE(a.step());
  sqlite3_cursor b = a;
  ASSERT_TRUE(b.step());  // copies share one position
  EXPECT_EQ(a.getint(0), 2);
  a.close();
  EXPECT_TRUE(sqlite3_stmt_busy(sel.handle()));
  sqlite3_cursor c;
  c = b;
  b.close();
  EXPECT_TRUE(sqlite3_stmt_busy(sel.handle()));
  c = c;  // self-assignment keeps the reference
  EXPECT_EQ(c.getint(0), 2);
  c.close();
  EXPECT_FALSE(sqlite3_stmt_busy(sel.handle()));
  sqlite3_cursor again = sel.executecursor();
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.getint(0), 1);
}

TEST_F(Sqlite3xTest, TransactionGuardRollsBackUnlessCommitted) {
  {
    sqlite3_transaction tr(con);
    con.executenonquery("insert into t(i) values(1)");
  }
  EXPECT_EQ(con.executeint("select count(*) from t"), 0);
  {
    sqlite3_transaction tr(con, false);
    tr.begin_immediate();
    con.executenonquery("insert into t(i) values(2)");
    tr.commit();
  }
  {
    sqlite3_transaction tr(con, false);
    tr.begin_exclusive();
    con.executenonquery("insert into t(i) values(3)");
    tr.rollback();
  }
  EXPECT_EQ(con.executeint("select group_concat(i) from t"), 2);

  // A deferred foreign key makes the commit fail; the guard still rolls back.
  con.executenonquery("pragma foreign_keys = on");
  con.executenonquery("create table parent(id integer primary key)");
  con.executenonquery(
      "create table child(pid integer references parent(id) deferrable initially deferred)");
  {
    sqlite3_transaction tr(con);
    con.executenonquery("insert into child values(42)");
    EXPECT_DB_ERROR(tr.commit(), "FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(con.executeint("select count(*) from child"), 0);
  EXPECT_TRUE(sqlite3_get_autocommit(con.db()));
}

TEST_F(Sqlite3xTest, ReadOnlyOpenTakesAnyPathAndNoLocks) {
  for (const std::string name : {"plain.SQDB", "quote'd \"x\".SQDB", "a?immutable=0&mode=rwc.SQDB", "h#sh.SQDB",
                                 "pct%20%3F.SQDB"}) {
    const std::string file = dir / name;
    {
      sqlite3_connection w(file);
      w.executenonquery("create table v(x)");
      w.executenonquery("insert into v values(5)");
    }
    sqlite3_connection holder(file);
    holder.executenonquery("begin exclusive");
    sqlite3_connection r;
    r.open_readonly(file);
    EXPECT_EQ(r.name(), file);
    EXPECT_EQ(r.executeint("select x from v"), 5) << name;
    EXPECT_STREQ(sqlite3_db_filename(r.db(), "main"), file.c_str());
    EXPECT_DB_ERROR(r.executenonquery("insert into v values(6)"), "attempt to write a readonly database");
    holder.executenonquery("rollback");
  }
  sqlite3_connection r;
  EXPECT_THROW(r.open_readonly(dir / "absent.SQDB"), database_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.SQDB"));
}

TEST_F(Sqlite3xTest, OnOpenFailureClosesTheConnection) {
  struct Picky : sqlite3_connection {
    void on_open() override { throw database_error("refused"); }
  } picky;
  EXPECT_DB_ERROR(picky.open(path), "refused");
  EXPECT_EQ(picky.db(), nullptr);
  EXPECT_EQ(picky.name(), path);
}

TEST_F(Sqlite3xTest, TableGeneratorQuotesNamesAndComparesThemExactly) {
  EXPECT_DB_ERROR(table_generator(con, "t"), "table_generator() db table 't' already exists.");
  EXPECT_DB_ERROR(table_generator(con, "T"), "table_generator() db table 'T' already exists.");
  EXPECT_DB_ERROR(table_generator(con, "NewT").create(),
                  "table_generator::operator(): cannot create a table with no fields. Try using operator()(string) "
                  "to add fields.");

  struct Case {
    std::string name;
    std::string sql;  // as sqlite_master keeps it
  };
  const std::vector<Case> cases = {
      {"T2", "CREATE TABLE T2(a integer,b text)"},
      {"_", "CREATE TABLE _(a integer,b text)"},  // "_" would LIKE-match every one-letter table
      {"t%", "CREATE TABLE \"t%\"(a integer,b text)"},
      {"we\"ird'?#", "CREATE TABLE \"we\"\"ird'?#\"(a integer,b text)"},
      {"x(y); drop table t; --", "CREATE TABLE \"x(y); drop table t; --\"(a integer,b text)"},
      {"select", "CREATE TABLE \"select\"(a integer,b text)"},
      {"9lives", "CREATE TABLE \"9lives\"(a integer,b text)"},
  };
  for (const Case& c : cases) {
    table_generator gen(con, c.name);
    gen("a integer")("b text").create();
    sqlite3_command q(con, "select sql from sqlite_master where name = ?");
    q.bind(1, c.name);
    EXPECT_EQ(q.executestring(), c.sql) << c.name;
    EXPECT_THROW(table_generator(con, c.name), database_error) << c.name;
  }
  EXPECT_EQ(con.executeint("select count(*) from t"), 0);  // still there
}
