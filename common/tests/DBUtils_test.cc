/*
 * Runs the DBUtils readers, writer and error-text helpers against real SQLite files in a temporary
 * directory. The fixture makes a three-row table and opens a log of its own, so tests judge
 * retries by the log lines they count or wait for as well as by results. For locks, a separate
 * sqlite3 process holds an exclusive transaction while the routine under test runs. Tests that let
 * the lock go first wait for the log line showing that the routine met it, which fixes the order
 * without guessed sleeps. The sqlite3 program must be on the search path.
 */
#include "common/DBUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;

namespace {

// Holds "BEGIN EXCLUSIVE" on a database from a separate sqlite3 command-line process until Release().
class LockHolder {
 public:
  explicit LockHolder(const std::string& db) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of in[1] above all: while it holds a write end of its own
      // input, it would not see end of input when the parent closes m_in, and the destructor would
      // wait forever.
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execlp("sqlite3", "sqlite3", db.c_str(), static_cast<char*>(nullptr));
      // Reached only when execlp fails; _exit ends the child without running the test program's
      // exit handlers a second time.
      _exit(127);
    }
    // With the parent's copy of out[1] closed, a read in Say() ends if the program dies, instead
    // of blocking.
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // The constructor returns only once the marker line is back, so a test starts after BEGIN was
    // processed. An exclusive transaction keeps readers out too, because the fixture's database
    // uses the default rollback journal; in WAL mode they could still read.
    Say("BEGIN EXCLUSIVE;\n.print locked\n", "locked\n");
  }
  ~LockHolder() {
    close(m_in);  // end of input ends the program, which drops any lock it still holds
    close(m_out);
    int status;
    // Waiting for the exit leaves no zombie and means that the lock is gone when the destructor
    // returns.
    waitpid(m_pid, &status, 0);
  }
  void Release() { Say("COMMIT;\n.print released\n", "released\n"); }

 private:
  // Sends commands and waits for the answer that shows they ran.
  void Say(const std::string& commands, const std::string& answer) {
    if (write(m_in, commands.data(), commands.size()) != static_cast<ssize_t>(commands.size()))
      throw std::runtime_error("write to sqlite3");
    // Takes exactly as many bytes as the answer has, 7 for "locked\n", so nothing of a later
    // answer is consumed. End of output stops the loop early and the comparison then throws.
    std::string got;
    char c;
    while (got.size() < answer.size() && read(m_out, &c, 1) == 1) got += c;
    if (got != answer) throw std::runtime_error("sqlite3 answered '" + got + "'");
  }
  pid_t m_pid;
  // m_in is the write end of the program's standard input, m_out the read end of its standard
  // output.
  int m_in, m_out;
};

class DBUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SURGELOG.Open(log.c_str());
    SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);
    sqlite3x::sqlite3_connection con(db);
    con.executenonquery("create table kv(k text, v integer)");
    // The keys b'q and c? hold a quote and a placeholder character, which would upset a statement
    // built by pasting values into its text.
    con.executenonquery("insert into kv values('a', 1), ('b''q', 2), ('c?', 3)");
  }
  void TearDown() override { SURGELOG.Close(); }

  std::string Log() const { return ReadFile(log); }
  // Counts occurrences, not lines, and reads the log afresh on each call, so totals grow over the
  // course of a test.
  int Count(const std::string& needle) const {
    const std::string text = Log();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits (generously) until the log holds `needle`: the sign that a routine met the lock.
  void AwaitLog(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Log().find(needle) == std::string::npos) {
      // A fatal assertion leaves only this helper: after a timeout the calling test still goes on
      // to release the lock and collect its thread.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no '" << needle << "' in the log";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Declared first because db and log are built from it; it is also destroyed after them.
  TempDir dir;
  const std::string db = dir / "cfg.SQDB";
  const std::string log = dir / "db.log";
  // Filled by collect, in one test from another thread; that test reads it only after get() has
  // returned.
  std::vector<std::string> rows;
  // Needs a statement with text in column 0 and an integer in column 1; the first fixture row
  // becomes "a=1".
  DBUtils::RowCallback collect = [this](sqlite3x::sqlite3_cursor& c) {
    rows.push_back(c.getstring(0) + "=" + std::to_string(c.getint(1)));
    return false;  // ignored: every row is delivered
  };
};

}  // namespace

TEST_F(DBUtilsTest, ReadersDeliverEveryRowOnceAndBindOutsideText) {
  EXPECT_TRUE(DBUtils::L_cursor(db, "select k, v from kv order by v", collect));
  EXPECT_EQ(rows, (std::vector<std::string>{"a=1", "b'q=2", "c?=3"}));

  rows.clear();
  EXPECT_TRUE(DBUtils::L_cursor(db, "select k, v from kv where k = ? or v = ?", {std::string("b'q"), int64_t{3}},
                                collect));
  EXPECT_EQ(rows, (std::vector<std::string>{"b'q=2", "c?=3"}));

  rows.clear();
  // The raw form returns 0 once the rows are read and 1 when the database is locked; other errors
  // are thrown.
  EXPECT_EQ(DBUtils::L_cursor_raw(db, "select k, v from kv where k = ?", {std::string("c?")}, collect, 1000), 0);
  EXPECT_EQ(rows, std::vector<std::string>{"c?=3"});

  rows.clear();
  const DBUtils::QueryResult r = DBUtils::L_cursor_retry(db, "select k, v from kv where v > ?", {int64_t{1}}, collect, 1000, 3);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Success");
  EXPECT_EQ(rows.size(), 2u);

  // An empty parameter binds NULL, which matches nothing.
  rows.clear();
  // With "is", a NULL parameter would find a row whose k is NULL, and the fixture has none. With
  // "=" the result would be empty for any table.
  EXPECT_TRUE(DBUtils::L_cursor(db, "select k, v from kv where k is ?", {std::monostate{}}, collect));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(Count("WARN"), 0);
}

TEST_F(DBUtilsTest, ReaderErrorsAreReportedWithoutRetry) {
  EXPECT_FALSE(DBUtils::L_cursor(db, "select * from missing", collect));
  EXPECT_EQ(Count("[DBUTILS] SQL Error n L_cursor select * from missing Message = "), 1);

  // An empty callback fails at the first row only.
  EXPECT_FALSE(DBUtils::L_cursor(db, "select k, v from kv", DBUtils::RowCallback()));
  // Calling an empty std::function throws std::bad_function_call; the reader turns that into a
  // logged message and a false result.
  EXPECT_EQ(Count("Message = bad_function_call"), 1);
  EXPECT_TRUE(DBUtils::L_cursor(db, "select k, v from kv where 0", DBUtils::RowCallback()));

  // A missing database is an error, never a new empty file.
  const std::string absent = dir / "absent.SQDB";
  EXPECT_FALSE(DBUtils::L_cursor(absent, "select 1", collect));
  EXPECT_THROW(DBUtils::L_cursor_raw(absent, "select 1", collect, 100), sqlite3x::database_error);
  // The same failure surfaces in three ways: false from L_cursor, an exception from the raw form,
  // and a message in the result here.
  const DBUtils::QueryResult r = DBUtils::L_cursor_retry(absent, "select 1", collect, 100, 3);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Error: unable to open database " + absent + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(absent));

  EXPECT_THROW(DBUtils::L_cursor_raw(db, "select * from missing", collect, 100), sqlite3x::database_error);
  EXPECT_EQ(Count("[DBUTILS] L_cursor_raw error: select * from missing sqlite3_command::prepare([select * from missing]) "
                  "failed. Reason=[no such table: missing]"), 1);
  EXPECT_EQ(Count("WARN"), 0);
}

TEST_F(DBUtilsTest, LCursorWaitsForAnotherProcessesLock) {
  LockHolder holder(db);
  // std::launch::async is required: a deferred task would start only at get(), and AwaitLog would
  // wait for a line nobody writes.
  auto reader = std::async(std::launch::async, [&] { return DBUtils::L_cursor(db, "select k, v from kv", collect); });
  AwaitLog("L_cursor database is locked fo4 select k, v from kv retrying attempt = 4");
  holder.Release();
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(DBUtilsTest, LCursorReportsALockThatStays) {
  LockHolder holder(db);
  EXPECT_FALSE(DBUtils::L_cursor(db, "select k, v from kv", collect));
  EXPECT_TRUE(rows.empty());
  // The logged number counts down from 4 to 0, so a lasting lock costs five attempts and five
  // warnings before the error line.
  for (int n = 4; n >= 0; --n)
    EXPECT_EQ(Count("L_cursor database is locked fo4 select k, v from kv retrying attempt = " + std::to_string(n)), 1);
  EXPECT_EQ(Count("WARN"), 5);
  EXPECT_EQ(Count("ERROR [DBUTILS] L_cursor gave up"), 1);
}

TEST_F(DBUtilsTest, RawAndRetryFormsOnALockedDatabase) {
  LockHolder holder(db);
  EXPECT_EQ(DBUtils::L_cursor_raw(db, "select k, v from kv", collect, 10), 1);
  EXPECT_EQ(Count("WARN  [DBUTILS] L_cursor database is locked fo4 select k, v from kv"), 1);

  const DBUtils::QueryResult r = DBUtils::L_cursor_retry(db, "select k, v from kv", collect, 10, 3);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Failed to execute query after 3 attempts due to database lock");
  // One warning from the raw call plus three from the retry call; the call with 0 attempts below
  // fails without adding any.
  EXPECT_EQ(Count("WARN"), 4);
  const DBUtils::QueryResult none = DBUtils::L_cursor_retry(db, "select k, v from kv", collect, 10, 0);
  EXPECT_EQ(none.message, "Failed to execute query after 0 attempts due to database lock");
  EXPECT_EQ(Count("WARN"), 4);
  EXPECT_TRUE(rows.empty());
}

TEST_F(DBUtilsTest, ExecuteNonQueryBindsEveryType) {
  // The columns have no declared type, so SQLite applies no conversion and each value keeps the
  // type it was bound with.
  sqlite3x::sqlite3_connection(db).executenonquery("create table vals(a, b, c, d, e)");
  std::vector<DBUtils::BindValue> values(5);
  values[0].type = DBUtils::BIND_INT, values[0].value.i = -7;
  // 2 to the 40th is 1099511627776, too large for 32 bits, so a truncated binding would show.
  values[1].type = DBUtils::BIND_INT64, values[1].value.i64 = 1LL << 40;
  values[2].type = DBUtils::BIND_DOUBLE, values[2].value.d = 0.5;
  values[3].type = DBUtils::BIND_TEXT, values[3].text = "it's \"?\"";
  // A type value of 7 is not bound from the text field: the column ends up NULL.
  values[4].type = static_cast<DBUtils::BIND_TYPE_T>(7), values[4].text = "ignored";
  DBUtils::ExecuteNonQuery(db, "insert into vals values(?, ?, ?, ?, ?)", 1000, 3, values);

  sqlite3x::sqlite3_connection con(db);
  // quote() writes text in quotes with apostrophes doubled and numbers bare, so the comparison
  // shows types as well as values.
  EXPECT_EQ(con.executestring("select quote(a)||','||quote(b)||','||quote(c)||','||quote(d)||','||quote(e) from vals"),
            "-7,1099511627776,0.5,'it''s \"?\"',NULL");

  // With 0 attempts the call returns without an exception and without touching the path.
  DBUtils::ExecuteNonQuery(dir / "never.SQDB", "create table x(a)", 1000, 0, {});
  EXPECT_FALSE(std::filesystem::exists(dir / "never.SQDB"));

  // An error other than a lock is thrown at once, although three attempts are allowed.
  EXPECT_THROW(DBUtils::ExecuteNonQuery(db, "insert into missing values(1)", 1000, 3, {}), sqlite3x::database_error);
  EXPECT_EQ(Count("[DBUTILS] SQL Error in ExecuteNonQuery (non-retryable): "), 1);
  EXPECT_EQ(Count("WARN"), 0);
}

TEST_F(DBUtilsTest, ExecuteNonQueryGivesUpOnALockThatStays) {
  LockHolder holder(db);
  const auto start = std::chrono::steady_clock::now();
  try {
    DBUtils::ExecuteNonQuery(db, "insert into kv values('z', 9)", 20, 3, {});
    FAIL() << "no error";
  } catch (const sqlite3x::database_error& e) {
    EXPECT_NE(std::string(e.what()).find("Reason=[database is locked]"), std::string::npos) << e.what();
  }
  // The pauses of 100 and 200 ms lie between the attempts (a lower bound only).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The last attempt is logged as a retry as well (3/3), ahead of the final error line.
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(Count("Database locked, retrying ExecuteNonQuery (attempt " + std::to_string(n) +
                    "/3): sqlite3_command::prepare("),
              1);
  EXPECT_EQ(Count("ERROR [DBUTILS] Failed to execute query after 3 attempts due to database lock"), 1);
}

TEST_F(DBUtilsTest, ExecuteNonQueryWritesOnceTheLockGoes) {
  // Held by pointer so that the sqlite3 process can be ended before the final read.
  auto holder = std::make_unique<LockHolder>(db);
  auto writer = std::async(std::launch::async, [&] {
    DBUtils::BindValue v{DBUtils::BIND_TEXT, {}, "late"};
    DBUtils::ExecuteNonQuery(db, "insert into kv values(?, 4)", 50, 1000, {v});
  });
  AwaitLog("Database locked, retrying ExecuteNonQuery (attempt 1/1000)");
  holder->Release();
  // get() also rethrows whatever the writer threw, which would fail the test here.
  writer.get();
  holder.reset();
  EXPECT_EQ(sqlite3x::sqlite3_connection(db).executeint("select v from kv where k = 'late'"), 4);
}

TEST(DBUtilsCopy, LoadingAMissingFileCreatesNothing) {
  veltor::test::TempDir dir;
  const std::string missing = dir / "METASLICE.SQDB";
  sqlite3x::sqlite3_connection memory(":memory:");
  EXPECT_NE(DBUtils::loadOrSaveDb(memory.db(), missing.c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(DBUtilsTest, DatabaseProblemsAreSaidInWordsNamingTheFile) {
  const std::string garbage = dir / "garbage.SQDB", empty = dir / "empty.SQDB", fifo = dir / "fifo.SQDB";
  veltor::test::WriteFile(garbage, std::string(4096, 'x'));
  veltor::test::WriteFile(empty, "");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::vector<std::string> tables;
    std::string why;
  };
  // An empty answer means no problem was found. KV matches the table kv because SQLite ignores
  // case in table names, and an empty table list asks about the file alone.
  const Case cases[] = {
      {db, {"kv"}, ""},
      {db, {"KV"}, ""},
      {db, {"kv", "SLICES"}, db + " has no table SLICES"},
      {garbage, {"kv"}, garbage + " is not a database"},
      {empty, {"kv"}, empty + " is empty"},
      {fifo, {"kv"}, fifo + ": not a regular file"},
      {dir.path(), {}, dir.path() + ": not a regular file"},
      {dir / "missing.SQDB", {}, dir / "missing.SQDB" + ": No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(DBUtils::DatabaseFileError(c.path, c.tables), c.why) << c.path;
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.SQDB"));

  // What the access layer throws, without its statement or prefix.
  const auto thrown = [](const std::string& path, const char* sql) {
    try {
      // SQLite reads a file's header only when a statement first needs it, so the statement has to
      // run inside the try as well as the open.
      sqlite3x::sqlite3_connection con;
      con.open_readonly(path);
      sqlite3x::sqlite3_command(con, sql).executeint();
    } catch (const std::exception& e) {
      return DBUtils::DatabaseErrorText(path, e.what());
    }
    // Nothing was thrown; none of the expectations below accepts an empty text.
    return std::string();
  };
  EXPECT_EQ(thrown(garbage, "SELECT COUNT(*) FROM kv"), garbage + " is not a database");
  EXPECT_EQ(thrown(db, "SELECT COUNT(*) FROM SLICES"), db + " has no table SLICES");
  EXPECT_EQ(thrown(db, "SELECT nocolumn FROM kv"), db + " has no column nocolumn");
  EXPECT_EQ(thrown(dir / "missing.SQDB", "SELECT 1"), dir / "missing.SQDB" + " cannot be opened");
}

TEST_F(DBUtilsTest, ADatabaseHeldLockedIsStillADatabase) {
  LockHolder holder(db);
  // The database has no table SLICES, yet the answer is empty: while the lock is held, a missing
  // table is not reported as a fault of the file.
  EXPECT_EQ(DBUtils::DatabaseFileError(db, {"kv", "SLICES"}), "");
}
