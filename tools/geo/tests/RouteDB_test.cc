// The route-database rules both BGP readers share, on real SQLite files.
#include "tools/geo/RouteDB.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/FileUtils.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"
#include "common/tests/support/TestSupport.h"

using namespace veltor::geo;
using veltor::test::TempDir;

namespace {

// Both tables are made even when a list is empty, so a query on either family finds its table. No
// transaction is opened: each insert commits by itself.
void MakeRouteDb(const std::string& db, const std::vector<RouteRow>& v4, const std::vector<RouteRow>& v6) {
  sqlite3x::sqlite3_connection con(db);
  con.executenonquery("CREATE TABLE PREFIX_PATHS_V4 (PREFIX TEXT, ASPATH TEXT)");
  con.executenonquery("CREATE TABLE PREFIX_PATHS_V6 (PREFIX TEXT, ASPATH TEXT)");
  // The address of the list tells which table its rows go to; a copy of v4 would compare unequal
  // and its rows would land in PREFIX_PATHS_V6.
  for (auto* rows : {&v4, &v6}) {
    sqlite3x::sqlite3_command ins(con, std::string("INSERT INTO ") + (rows == &v4 ? "PREFIX_PATHS_V4" : "PREFIX_PATHS_V6") +
                                           " VALUES (?, ?)");
    for (const auto& r : *rows) {
      ins.bind(1, r.prefix);
      ins.bind(2, r.aspath);
      ins.executenonquery();
    }
  }
}

}  // namespace

// Patterns run from the longest to the shortest. An IPv4 length gives whole octets, at least one
// and at most four: /24 starts at 10.1.2.%, while /0 and /-5 both leave 10.%. An IPv6 length gives
// whole 16-bit groups in the same way, zero groups written out, and the list stops after four
// patterns, so fe80::1/128 goes from eight groups down to five. The dot before the percent sign
// keeps 10.% from matching 100.0.0.0.
TEST(RouteDB, CoveringPatterns) {
  struct Case {
    const char* target;
    std::vector<std::string> patterns;
  } cases[] = {
      {"10.1.2.0/24", {"10.1.2.%", "10.1.%", "10.%"}},
      {"10.1.2.3", {"10.1.2.3%", "10.1.2.%", "10.1.%", "10.%"}},
      {"10.0.0.0/0", {"10.%"}},
      {"10.0.0.0/-5", {"10.%"}},
      {"10.0.0.0/40", {"10.0.0.0%", "10.0.0.%", "10.0.%", "10.%"}},
      {"010.001.2.3/16", {"10.1.%", "10.%"}},  // not an address for inet_pton: read as numbers
      {"2001:db8::1/48", {"2001:db8:0%", "2001:db8%", "2001%"}},
      {"::1/0", {"0%"}},
      {"fe80::1/128", {"fe80:0:0:0:0:0:0:1%", "fe80:0:0:0:0:0:0%", "fe80:0:0:0:0:0%", "fe80:0:0:0:0%"}},
      // Lengths at the ends of the int range and past it: no overflow, the whole address asked for.
      {"2001:db8::1/2147483647", {"2001:db8:0:0:0:0:0:1%", "2001:db8:0:0:0:0:0%", "2001:db8:0:0:0:0%",
                                  "2001:db8:0:0:0%"}},
      {"2001:db8::1/-2147483648", {"2001%"}},
      {"10.1.2.3/2147483647", {"10.1.2.3%", "10.1.2.%", "10.1.%", "10.%"}},
      {"10.1.2.3/99999999999999999999", {"10.1.2.3%", "10.1.2.%", "10.1.%", "10.%"}},
      {"not-an-address", {"not-an-address%"}},
      {"zz::zz", {"zz::zz%"}},
  };
  // Comparing whole vectors checks order and count too, not only which patterns occur.
  for (const auto& c : cases) EXPECT_EQ(coverage_like_patterns(parse_target(c.target)), c.patterns) << c.target;
}

// The address is brought to one spelling, here lower case with the zero group folded into the
// double colon. A missing length means a single host: 32 or 128.
TEST(RouteDB, ParseTarget) {
  ParsedTarget t = parse_target("2001:DB8:0::1/64");
  EXPECT_EQ(t.is_v6, 1);
  EXPECT_EQ(t.addr, "2001:db8::1");
  EXPECT_EQ(t.prefix_len, 64);
  t = parse_target("10.1.2.3");
  EXPECT_EQ(t.is_v6, 0);
  EXPECT_EQ(t.prefix_len, 32);
  EXPECT_EQ(parse_target("::1").prefix_len, 128);
  // A length that is no number reads as 0, not as the full length a target without a slash gets.
  EXPECT_EQ(parse_target("10.0.0.0/x").prefix_len, 0);
  // Numbers past the int range stop at its ends instead of wrapping round to a length that looks
  // valid.
  EXPECT_EQ(parse_target("::1/99999999999").prefix_len, INT32_MAX);
  EXPECT_EQ(parse_target("::1/-99999999999").prefix_len, INT32_MIN);
  struct Fit {
    const char* target;
    bool fits;
  } fits[] = {{"10.0.0.0/0", true},    {"10.0.0.0/32", true},  {"10.0.0.0/33", false}, {"10.0.0.0/-1", false},
              {"::/0", true},          {"::1/128", true},      {"::1/129", false},     {"::1/2147483647", false},
              {"10.1.2.3", true},      {"2001:db8::1", true}};
  // Parsing keeps a length that is out of range; PrefixLengthFits is what refuses it. Both ends
  // count as fitting: 0 to 32 for IPv4, 0 to 128 for IPv6.
  for (const auto& f : fits) EXPECT_EQ(PrefixLengthFits(parse_target(f.target)), f.fits) << f.target;
}

// A percent sign is refused because it is a wildcard in LIKE, a quote because it ends an SQL
// string. An empty router passes where an empty token does not, and the slash that a prefix needs
// in a token is refused in a router.
TEST(RouteDB, InputChecks) {
  EXPECT_TRUE(safe_token(std::string(128, 'a')));
  EXPECT_FALSE(safe_token(std::string(129, 'a')));
  for (const char* bad : {"", "a-b", "a b", "x'y", "10.%", "*", "caf\xc3\xa9"}) EXPECT_FALSE(safe_token(bad)) << bad;
  EXPECT_TRUE(safe_token("2001:db8::/32"));
  EXPECT_TRUE(ValidRouter(""));
  EXPECT_TRUE(ValidRouter("10.1.1.1"));
  for (const char* bad : {"../x", "a/b", "a-b", "*"}) EXPECT_FALSE(ValidRouter(bad)) << bad;
  // The search ignores case and word boundaries: dRoP is found right behind the 8.
  EXPECT_STREQ(RefusedWord("SELECT 1 10.0.0.0/8dRoP"), "DROP");
  EXPECT_STREQ(RefusedWord("x attach y delete"), "DELETE");  // the list's order decides
  // The program's own statements must get through the same check.
  EXPECT_EQ(RefusedWord(ExactPrefixStatement(IPV6, 3) + AsStatement(IPV4) + CoveringStatement(IPV4, 4)), nullptr);
}

// The peer is what stands before _routes.db.sqlite3 once the directory is taken off, given with or
// without its closing slash. A path outside that directory keeps its own directory part.
TEST(RouteDB, PeerNamesAndListing) {
  EXPECT_EQ(peer_from_path("/r", "/r/10.1.1.1_routes.db.sqlite3.1700000000"), "10.1.1.1");
  EXPECT_EQ(peer_from_path("/r/", "/r/p_routes.db.sqlite3"), "p");
  EXPECT_EQ(peer_from_path("/other", "/r/p_routes.db.sqlite3"), "/r/p");
  EXPECT_EQ(peer_from_path("", "q_routes.db.sqlite3"), "q");

  TempDir dir;
  std::vector<std::string> list;
  std::string pattern;
  // The pattern is filled in even when nothing matches.
  EXPECT_FALSE(ListRouteDatabases(dir.path(), list, pattern));
  EXPECT_EQ(pattern, dir.path() + "/*_routes.db.sqlite3*");
  veltor::test::WriteFile(dir / "a_routes.db.sqlite3", "");
  veltor::test::WriteFile(dir / "a_routes.db.sqlite3.5", "");
  veltor::test::WriteFile(dir / "unrelated.db", "");
  // These side files of SQLite match the glob pattern too, so the listing has to drop them itself.
  for (const char* side : {"a_routes.db.sqlite3-wal", "a_routes.db.sqlite3-shm", "a_routes.db.sqlite3.5-journal"})
    veltor::test::WriteFile(dir / side, "");
  EXPECT_TRUE(ListRouteDatabases(dir.path(), list, pattern));
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{dir / "a_routes.db.sqlite3", dir / "a_routes.db.sqlite3.5"}));
}

// The stamp at the end of the name is decimal or hexadecimal; 0x6553f100 equals T. A file is
// chosen when its stamp is the asked time or less than a day after it. For T + 1 the file at T is
// too early and the one at T + 86400 lies 86399 s ahead, so that one is taken; for T - 86400 the
// file at T lies a full 86400 s ahead and is not.
TEST(RouteDB, RotatedChoice) {
  TempDir dir;
  const uint64_t T = 1700000000;
  veltor::test::WriteFile(dir / ("p_routes.db.sqlite3." + std::to_string(T)), "");
  veltor::test::WriteFile(dir / ("p_routes.db.sqlite3." + std::to_string(T + 86400)), "");
  veltor::test::WriteFile(dir / "p_routes.db.sqlite3.0x10000", "");  // 65536: below one day, never chosen
  // A journal beside a rotated database carries the stamp as well, and is no database.
  veltor::test::WriteFile(dir / "q_routes.db.sqlite3.0x6553f100-journal", "");
  veltor::test::WriteFile(dir / "q_routes.db.sqlite3.0x6553f100", "");
  veltor::test::WriteFile(dir / "r_routes.db.sqlite3.0x6553f100-journal", "");
  veltor::test::WriteFile(dir / "p_routes.db.sqlite3", "");
  bool failed = false;
  std::string pattern;
  struct Case {
    const char* router;
    uint64_t ts;
    std::string chosen;
  } cases[] = {
      {"p", T, "p_routes.db.sqlite3." + std::to_string(T)},
      {"p", T - 86399, "p_routes.db.sqlite3." + std::to_string(T)},
      {"p", T + 1, "p_routes.db.sqlite3." + std::to_string(T + 86400)},
      {"p", T - 86400, ""},
      {"p", 65536, ""},
      {"q", 0x6553f100, "q_routes.db.sqlite3.0x6553f100"},
      {"r", 0x6553f100, ""},
      {"none", T, ""},
  };
  for (const auto& c : cases) {
    std::string got = RotatedRouteDatabase(dir.path(), c.router, c.ts, failed, pattern);
    EXPECT_EQ(got, c.chosen.empty() ? "" : dir / c.chosen) << c.router << " " << c.ts;
  }
  // The loop compares only the chosen path; failed is checked here, for a router that has no file
  // at all.
  RotatedRouteDatabase(dir.path(), "none", T, failed, pattern);
  EXPECT_TRUE(failed);
}

TEST(RouteDB, BestMatchPicksMostSpecificCoveringRow) {
  TempDir dir;
  std::string db = dir / "p_routes.db.sqlite3";
  MakeRouteDb(db,
              {{"10.0.0.0/8", "174 1"}, {"10.1.0.0/16", "174 2"}, {"100.0.0.0/8", "174 3"},
               {"10.1.2.128/25", "174 4"}, {"10.1.0.0/16", "999 9"}},
              {{"2001:db8::/32", "6939 5"}, {"2001:db8:0:1::/64", "6939 6"}});
  sqlite3x::sqlite3_connection con;
  OpenRouteDatabase(con, db);
  struct Case {
    const char* target;
    const char* prefix;  // null: nothing covers it
    const char* aspath;
  } cases[] = {
      {"10.1.2.3", "10.1.0.0/16", "174 2"},  // the first of two equal prefixes is kept
      {"10.1.2.200", "10.1.2.128/25", "174 4"},
      {"10.1.2.0/24", "10.1.0.0/16", "174 2"},
      {"10.200.0.1", "10.0.0.0/8", "174 1"},
      {"100.1.1.1", "100.0.0.0/8", "174 3"},
      {"11.0.0.1", nullptr, nullptr},
      // IPv6 candidates come from at most four patterns, as long as the target's own length allows.
      {"2001:db8:0:1::5/64", "2001:db8:0:1::/64", "6939 6"},
      {"2001:db8:ffff::1/48", "2001:db8::/32", "6939 5"},
      {"2002::1/32", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh row for each case, so a result left from the case before cannot pass.
    RouteRow best;
    bool found = BestMatchRoute(con, parse_target(c.target), best);
    ASSERT_EQ(found, c.prefix != nullptr) << c.target;
    if (!found) continue;
    EXPECT_EQ(best.prefix, c.prefix) << c.target;
    EXPECT_EQ(best.aspath, c.aspath) << c.target;
  }
}

// The receiver may hold the database in WAL mode: committed routes not yet checkpointed must be read.
TEST(RouteDB, ReadOnlyOpenSeesUncheckpointedWalRoutes) {
  TempDir dir;
  std::string db = dir / "p_routes.db.sqlite3";
  MakeRouteDb(db, {}, {});
  // This connection has to stay open to the end: SQLite checkpoints and removes the WAL when the
  // last connection closes, and the reader would then find the row in the main file.
  sqlite3x::sqlite3_connection writer(db);
  writer.executenonquery("PRAGMA journal_mode=WAL");
  writer.executenonquery("PRAGMA wal_autocheckpoint=0");
  writer.executenonquery("INSERT INTO PREFIX_PATHS_V4 VALUES ('10.0.0.0/8', '174 15169')");
  // Shows that the WAL is in use, since the checks below would also pass on a checkpointed
  // database.
  ASSERT_GT(MiscUtils::FileSize(db + "-wal"), 0);
  sqlite3x::sqlite3_connection reader;
  OpenRouteDatabase(reader, db);
  EXPECT_EQ(reader.executeint64(kCountV4Statement), 1);
  RouteRow best;
  EXPECT_TRUE(BestMatchRoute(reader, parse_target("10.9.9.9"), best));
}
