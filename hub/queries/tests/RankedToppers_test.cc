// The rank-order reading of a rebucketing copy's top lists, judged by SQLite's own aggregation of every row
// of the same table: copies laid out as the rebucketing lays them out (hand-made windows for the edge cases)
// and copies the rebucketing itself made from random raw minutes.

#include "hub/queries/RankedToppers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/SliceTables.h"
#include "hub/vrpd/SqliteRegexp.h"
#include "tools/hubtasks/Bucketizer.h"

namespace veltor::test {
namespace {

struct Totals {
  std::string key;
  // The average is the sum divided by the count in whole numbers, as SQLite divides two integers
  // in the reference statement.
  int64_t sum, max, min, avg;
  bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Totals& t) {
  return os << t.key << " " << t.sum << "/" << t.max << "/" << t.min << "/" << t.avg;
}

using Rows = std::vector<std::pair<std::string, int64_t>>;
struct Window {
  int64_t ts;
  Rows rows;  // in rank order
};

// Goes behind an existing WHERE condition and holds one placeholder, the pattern. The group total
// passes whatever the pattern is and takes up one of the places asked for.
constexpr const char* kTotalsFilter = " AND (Key = 'SYS:GROUP_TOTALS' OR Key REGEXP ?)";

// The windows one after another, each window's rows in the order given and ranked from 0.
void WriteCopy(const std::string& path, const std::vector<Window>& windows) {
  // The schema is made before the connection below opens the file, since the insert is prepared
  // against a table that must exist.
  CTopperDBW::CreateSchema(path);
  sqlite3x::sqlite3_connection con(path);
  sqlite3x::sqlite3_transaction trans(con);
  sqlite3x::sqlite3_command insert(con, "INSERT INTO TOPS_00 VALUES (?,?,?,?);");
  for (const Window& w : windows)
    for (size_t r = 0; r < w.rows.size(); ++r) {
      // Rank follows from position alone, and nothing sorts or checks the rows. That lets the
      // tests write files that break the order.
      insert.bind(1, static_cast<int>(r));
      insert.bind(2, static_cast<long long>(w.ts));
      insert.bind(3, w.rows[r].first);
      insert.bind(4, static_cast<long long>(w.rows[r].second));
      insert.executenonquery();
    }
  trans.commit();
}

// n keys named prefix0.. whose values fall from `top` to 1.
Rows Tail(const std::string& prefix, int n, int64_t top) {
  Rows rows;
  // Multiplying before dividing gives even steps in whole numbers. With n = 400 and top = 20, i =
  // 0 to 19 all get 20, i = 20 gets 19 and i = 399 gets 1, so long tails also contain many ties.
  for (int i = 0; i < n; ++i) rows.push_back({prefix + std::to_string(i), std::max<int64_t>(1, top - i * top / n)});
  return rows;
}

// n keys named prefix0.. of one value.
Rows Flat(const std::string& prefix, int n, int64_t value) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back({prefix + std::to_string(i), value});
  return rows;
}

Rows Join(Rows a, const Rows& b) {
  // Only appends. The caller decides whether the joined rows still fall in value.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Query {
  std::string table = "TOPS_00";
  int64_t from = 0, to = 1'000'000'000'000;
  // An empty pattern means no filter at all, not a filter that matches everything.
  std::string pattern{};
  int64_t keep = 3;
};

sqlite3x::sqlite3_connection& Open(sqlite3x::sqlite3_connection& con, const std::string& path) {
  con.open(path);
  // SQLite has a REGEXP operator but no function behind it, so the function must be registered
  // before a statement with the filter is prepared. Returning the connection lets callers do this
  // inside the constructor of the command.
  EXPECT_EQ(AddSqliteRegexp(con.db()), SQLITE_OK);
  return con;
}

// SQLite's answer over every row, by key.
std::vector<Totals> Reference(const std::string& path, const Query& q) {
  sqlite3x::sqlite3_connection con;
  // Equal sums are ordered by key before LIMIT cuts, so the last place has one definite winner.
  sqlite3x::sqlite3_command cmd(
      Open(con, path), "SELECT Key, SUM(StatVal), MAX(StatVal), MIN(StatVal), SUM(StatVal) / COUNT(*) FROM " + q.table +
                           " WHERE BucketTS BETWEEN " + std::to_string(q.from) + " AND " + std::to_string(q.to) +
                           (q.pattern.empty() ? "" : kTotalsFilter) + " GROUP BY Key ORDER BY SUM(StatVal) DESC, Key LIMIT " +
                           std::to_string(q.keep) + ";");
  // Without a pattern the statement has no placeholder to bind.
  if (!q.pattern.empty()) cmd.bind(1, q.pattern);
  std::vector<Totals> out;
  sqlite3x::sqlite3_cursor rows = cmd.executecursor();
  while (rows.step()) out.push_back({rows.getstring(0), rows.getint64(1), rows.getint64(2), rows.getint64(3), rows.getint64(4)});
  // Both answers are sorted by key, so the comparison covers which keys are chosen and their
  // numbers, not the order in which they are delivered.
  std::sort(out.begin(), out.end(), [](const Totals& a, const Totals& b) { return a.key < b.key; });
  return out;
}

// The rank-order answer by key, nothing when the file breaks the copy's order; `read` counts the rows.
std::optional<std::vector<Totals>> Ranked(const std::string& path, const Query& q, int64_t& read) {
  sqlite3x::sqlite3_connection con;
  std::vector<Totals> out;
  const bool ordered = veltor::queries::RankedTop(
      Open(con, path), q.table, q.from, q.to, q.pattern.empty() ? "" : kTotalsFilter, q.pattern, q.keep,
      [&](std::string_view key, __int128 sum, int64_t max, int64_t min, int64_t avg) {
        // The sum arrives in 128 bits and is narrowed here, which loses nothing with the small
        // values of these tests.
        out.push_back({std::string(key), static_cast<int64_t>(sum), max, min, avg});
      },
      read);
  if (!ordered) {
    // A refusal must come before the first key is delivered, so that a caller can turn to the
    // whole table without having taken in part of an answer.
    EXPECT_TRUE(out.empty());
    return std::nullopt;
  }
  std::sort(out.begin(), out.end(), [](const Totals& a, const Totals& b) { return a.key < b.key; });
  return out;
}

int64_t CountRows(const std::string& path, const std::string& table) {
  sqlite3x::sqlite3_connection con(path);
  return con.executeint64("SELECT COUNT(*) FROM " + table + ";");
}

TEST(RankedToppers, AnswersAsTheWholeTableDoesOnEveryShapeOfCopy) {
  struct Case {
    const char* name;
    std::vector<Window> windows;
    Query query;
  };
  // "a" leads three windows but is absent from the fourth: its sum is 3000, against 2700 + 800 =
  // 3500 for "b" and 2400 + 900 = 3300 for "c". The order within the windows is not the order of
  // the sums.
  const Rows heavy = {{"a", 1000}, {"b", 900}, {"c", 800}};
  // In the case of the key met once, "a" and "b" both reach 5 + 5 = 10 and "a" wins by key, though
  // its second row is the very last. In the one with values far down, "e" keeps its -1 and
  // precedes the "f" keys; charging it for the window it is absent from would drop it wrongly.
  // With the key filter, the two places go to the group total with 190 and "A3" with 45.
  const std::vector<Case> cases = {
      {"ties at the last place are settled by key, whatever their rank order",
       {{60, {{"a", 50}, {"b", 40}, {"e", 30}, {"d", 30}, {"c", 30}, {"f", 20}}}},
       {}},
      {"the same with a single place", {{60, {{"q", 9}, {"p", 9}, {"r", 8}}}}, Query{.keep = 1}},
      {"a tie with a key far below, not read yet", {{60, Join(Flat("m", 300, 1), {{"a", 1}})}},
       Query{.keep = 1}},
      {"a key met once that can still tie the last place and precede it",
       {{60, Join({{"b", 5}, {"a", 5}}, Flat("f", 70, 1))}, {120, Join(Join({{"b", 5}}, Flat("g", 70, 5)), {{"a", 5}})}},
       Query{.keep = 1}},
      {"a candidate absent from one window and met at the very end of another",
       {{60, Join({{"a", 900}, {"b", 400}, {"c", 300}}, Tail("x", 400, 20))},
        {120, Join({{"b", 450}, {"c", 300}}, Tail("y", 400, 20))},
        {180, Join(Join({{"c", 200}}, Tail("z", 400, 20)), {{"a", 1}})}},
       Query{.keep = 2}},
      {"heavy keys recurring over many windows, long tails",
       {{60, Join(heavy, Tail("s", 2000, 300))},
        {120, Join(heavy, Tail("t", 2000, 300))},
        {180, Join(heavy, Tail("s", 2000, 300))},
        {240, Join({{"c", 900}, {"b", 800}}, Tail("u", 2000, 300))}},
       {}},
      {"fewer keys than asked", {{60, {{"a", 5}, {"b", 4}}}, {120, {{"c", 6}}}}, Query{.keep = 10}},
      {"negative values", {{60, {{"a", 5}, {"b", -1}, {"c", -3}}}, {120, {{"c", 2}, {"d", 0}, {"b", -10}}}},
       Query{.keep = 2}},
      {"negative values far down: a key absent from a window loses nothing there",
       {{60, Join(Flat("f", 70, -1), {{"e", -1}})}, {120, Flat("g", 70, -100)}},
       Query{.keep = 1}},
      {"only the windows of the time range",
       {{60, {{"a", 900}, {"b", 1}}}, {120, {{"b", 5}, {"c", 4}}}, {180, {{"c", 3}, {"d", 2}}}, {240, {{"a", 900}}}},
       Query{.from = 100, .to = 200, .keep = 2}},
      {"no window in the time range", {{60, {{"a", 1}}}}, Query{.from = 61}},
      {"an empty table", {}, {}},
      {"a key filter keeps the group total",
       {{60, {{"SYS:GROUP_TOTALS", 100}, {"Z1", 50}, {"A1", 20}, {"Z2", 15}, {"A2", 10}, {"A3", 5}}},
        {120, {{"SYS:GROUP_TOTALS", 90}, {"A3", 40}, {"Z1", 30}, {"A1", 5}}}},
       Query{.pattern = "^A", .keep = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteCopy(dir / "0.topi", c.windows);
    int64_t read = 0;
    const auto ranked = Ranked(dir / "0.topi", c.query, read);
    // These files all keep the copy's order, so declining to answer is a failure here too.
    ASSERT_TRUE(ranked.has_value());
    EXPECT_EQ(*ranked, Reference(dir / "0.topi", c.query));
    // Reading in rank order may end early or run to the end, but must not count a row twice.
    EXPECT_LE(read, CountRows(dir / "0.topi", "TOPS_00"));
  }
}

TEST(RankedToppers, AFileOutOfTheCopysOrderIsLeftToTheWholeTable) {
  // Each file breaks one rule: values do not rise within a window, a key occurs once per window,
  // and the rows of a window stand together. In the first file the breaking row is the last of 51,
  // so it has to be noticed behind a long regular stretch.
  const std::vector<std::pair<const char*, std::vector<Window>>> cases = {
      {"a value above the one before it", {{60, Join(Tail("x", 50, 100), {{"late", 500}})}}},
      {"a key twice in one window", {{60, Join({{"a", 100}, {"b", 90}}, {{"a", 80}, {"c", 70}})}}},
      {"a window's time changing inside it", {{60, {{"a", 100}, {"b", 90}}}, {30, {{"c", 80}}}, {60, {{"d", 70}}}}},
  };
  for (const auto& [name, windows] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    WriteCopy(dir / "0.topi", windows);
    int64_t read = 0;
    EXPECT_FALSE(Ranked(dir / "0.topi", Query{.keep = 2}, read).has_value());
  }
}

// Hours of raw minutes whose keys are drawn with power-law weights, so heavy keys recur, in two meters.
void WriteRawHours(const std::string& path, int hours, uint64_t seed) {
  CTopperDBW::CreateSchema(path);
  sqlite3x::sqlite3_connection con(path);
  sqlite3x::sqlite3_transaction trans(con);
  std::mt19937_64 random(seed);
  std::vector<double> weights;
  // The first key is drawn twice as often as the second and 3000 times as often as the last.
  for (int i = 1; i <= 3000; ++i) weights.push_back(1.0 / i);
  std::discrete_distribution<int> draw(weights.begin(), weights.end());
  for (const char* table : {"TOPS_00", "TOPS_1F"}) {
    sqlite3x::sqlite3_command insert(con, std::string("INSERT INTO ") + table + " VALUES (?,?,?,?);");
    for (int minute = 0; minute < 60 * hours; ++minute) {
      std::vector<int> keys;
      // Draws until there are 80 different keys, skipping repeats, as a key may stand only once in
      // a minute. With 3000 keys to choose from, the loop comes to an end.
      while (keys.size() < 80) {
        const int k = draw(random);
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
      for (size_t r = 0; r < keys.size(); ++r) {
        // Ranks start at 1 here, not at 0 as in WriteCopy, and follow the order of drawing, so a
        // raw minute is not sorted by value.
        insert.bind(1, static_cast<int>(r + 1));
        insert.bind(2, static_cast<long long>(1'700'000'000 + 60 * minute));
        insert.bind(3, "K" + std::to_string(keys[r]));
        // The value falls with the key's number, from about 100000 for K0 to between 33 and 82 for
        // K2999. The random part varies a key's value from minute to minute.
        insert.bind(4, static_cast<long long>(100000 / (keys[r] + 1) + random() % 50));
        insert.executenonquery();
      }
    }
  }
  trans.commit();
}

TEST(RankedToppers, TheRebucketingsCopiesAnswerAsTheirWholeTablesAndHeavyKeysStopEarly) {
  TempDir dir;
  WriteRawHours(dir / "0.topi", 3, 72);
  // One window an hour, twelve, and twelve clipped.
  const std::vector<veltor::hubtasks::Resolution> resolutions = {{1, 300, 3600, 0, 0}, {2, 300, 300, 0, 0},
                                                                  {3, 300, 300, 1, 0}};
  for (const auto& r : resolutions) {
    // Reads the raw file in the directory and leaves the copy in a subdirectory named after the
    // resolution's ID, where the next line picks it up.
    veltor::hubtasks::Rebucketize_Toppers(r, dir.path());
    const std::string copy = dir / ("resol." + std::to_string(r.ID) + "/0.topi");
    for (const char* table : {"TOPS_00", "TOPS_1F"}) {
      for (const int64_t keep : {1, 11, 101}) {
        SCOPED_TRACE(copy + " " + table + " keep " + std::to_string(keep));
        // The default time range reaches far past the raw minutes, so every window of the copy
        // takes part.
        const Query q{.table = table, .keep = keep};
        int64_t read = 0;
        const auto ranked = Ranked(copy, q, read);
        ASSERT_TRUE(ranked.has_value());
        EXPECT_EQ(*ranked, Reference(copy, q));
        // Stopping early is required only of the copy with hourly windows. For the other two the
        // right answer is enough, however many rows it takes.
        if (r.ID == 1) {
          EXPECT_LT(read, CountRows(copy, table) / 2);
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltor::test
