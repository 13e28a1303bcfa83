// veltor_bgpquery as built, on route databases and ASKEYS.SQT written with SQLite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>

#include "idl/tests/support/PeerProcess.h"
#include "tools/geo/tests/GeoTestSupport.h"

using namespace veltor::geo::test;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

const std::string kDashes(48, '-');

class BgpQueryTool : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir / "10.1.1.1_routes.db.sqlite3";
    MakeRouteDb(db,
                {{"10.0.0.0/8", "174 15169"},
                 {"10.1.0.0/16", "174 15169 36040"},
                 {"192.0.2.0/24", "15169 174"},
                 {"198.51.100.0/24", "15169"},
                 {"203.0.113.0/24", "3356 x7"}},
                {{"2001:db8::/32", "6939 15169"}, {"2001:db8:abcd::/48", "6939 174"}});
    MakeAsKeys(dir / "ASKEYS.SQT", {{"174", "NAME-A", "Cogent"}, {"15169", "NAME-B", "Google"}});
  }
  RunResult Tool(const std::string& args) {
    return RunCommand(Program("veltor_bgpquery") + " -b " + dir.path() + " " + args);
  }
  TempDir dir;
  std::string db;
};

TEST_F(BgpQueryTool, ExactQueryLayoutsAndTotals) {
  RunResult r = Tool("-t -p 2001:db8:abcd::/48 10.0.0.0/8 10.0.0.0/9");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Using dbfile : " + db + "\n" +
                       "10.0.0.0/8\t10.0.0.0/8\t174 15169\tNAME-A NAME-B\n"
                       "2001:db8:abcd::/48\t2001:db8:abcd::/48\t6939 174\t6939 NAME-A\n" +
                       kDashes + "\nTotal records 2\n");

  r = Tool("-p 10.0.0.0/8 203.0.113.0/24");
  EXPECT_EQ(r.status, 0) << r.err;
  char line1[256], line2[256];
  std::snprintf(line1, sizeof line1, "%-18s%-18s%6s %6s\t%12s %12s\n", "10.0.0.0/8", "10.0.0.0/8", "174", "15169",
                "NAME-A", "NAME-B");
  std::snprintf(line2, sizeof line2, "%-18s%-18s%6s %6s\t%12s %12s\n", "203.0.113.0/24", "203.0.113.0/24", "3356",
                "x7", "3356", "x7");
  EXPECT_EQ(r.out, "Using dbfile : " + db + "\n" + line1 + line2 + kDashes + "\nTotal records 2\n");

  // Without ASKEYS.SQT the names column repeats the numbers; an empty result is no error.
  unlink((dir / "ASKEYS.SQT").c_str());
  r = Tool("-t -p 10.0.0.0/8 172.16.0.0/12");
  EXPECT_EQ(r.out, "Using dbfile : " + db + "\n10.0.0.0/8\t10.0.0.0/8\t174 15169\t174 15169\n" + kDashes +
                       "\nTotal records 1\n");
  r = Tool("-p 172.16.0.0/12");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Using dbfile : " + db + "\n" + kDashes + "\nTotal records 0\n");
}

TEST_F(BgpQueryTool, AsQueryMatchesInsideAndAtTheEndOnBothTables) {
  RunResult r = Tool("-t -a 15169 174");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Using dbfile : " + db + "\n" +
                       "10.0.0.0/8\t10.0.0.0/8\t174 15169\tNAME-A NAME-B\n"
                       "10.1.0.0/16\t10.1.0.0/16\t174 15169 36040\tNAME-A NAME-B 36040\n"
                       "2001:db8::/32\t2001:db8::/32\t6939 15169\t6939 NAME-B\n" +
                       kDashes + "\nTotal records 3\n");
}

TEST_F(BgpQueryTool, PrefixFileAndItsDeletion) {
  const std::string input = dir / "qbgp.prefixes.Ab12345";
  WriteFile(input, "10.0.0.0/8  # comment\n\n  # whole line\n10.1 .0.0/16\n");
  RunResult r = Tool("-t -d -P " + input);
  EXPECT_EQ(r.status, 0) << r.err;
  // "10.0.0.0/8#comment" is a target of its own and finds nothing.
  EXPECT_NE(r.out.find("10.1.0.0/16\t10.1.0.0/16\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total records 1\n"), std::string::npos) << r.out;
  EXPECT_FALSE(veltor::test::ReadFile(input).size() > 0 || access(input.c_str(), F_OK) == 0);

  WriteFile(input, "10.0.0.0/8\n");
  r = Tool("-t -P " + input);
  EXPECT_EQ(access(input.c_str(), F_OK), 0) << "kept without -d";
  EXPECT_NE(r.out.find("Total records 1\n"), std::string::npos);

  // Only the agent's own regular input files go; a link or another name stays, with the reason.
  const std::string other = dir / "routes-list.txt";
  const std::string link = dir / "qbgp.prefixes.link";
  WriteFile(other, "10.0.0.0/8\n");
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  for (const std::string& kept : {other, link}) {
    r = Tool("-d -P " + kept);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Not deleting " + kept), std::string::npos) << r.err;
    EXPECT_EQ(access(kept.c_str(), F_OK), 0) << kept;
  }
  // A prefix file of no prefix gets no answer of no rows: it would pass for prefixes that no route covers.
  WriteFile(input, "# nothing\n\n");
  r = Tool("-P " + input);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Prefix file " + input + " holds no prefix\n");
  r = Tool("-P " + (dir / "missing"));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  // A FIFO that nobody writes would hold the open for ever.
  const std::string fifo = dir / "qbgp.prefixes.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = Tool("-P " + fifo);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Cannot open prefix file " + fifo + " : not a regular file\n"), std::string::npos) << r.err;
}

TEST_F(BgpQueryTool, RefusalsAndTheirStatus) {
  const std::string usage =
      "Usage : veltor_bgpquery [-s -T -B -p -a -d -t P <prefix-file> r <router-id> n <timestamp> ] see man page ";
  struct Case {
    std::string args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // a piece of standard error
  } cases[] = {
      {"-v -x", 0, "8.0.3027\n", ""},
      {"-x -v", 255, "", usage},
      {"-h", 0, "", usage},  // asked for: an answer
      {"-r", 255, "", usage},
      {"-p", 255, "", "Missing AS or Prefix list with the -p|--prefix  and -a|--as  option\n"},
      {"-r nobody -p", 255, "", "Missing AS or Prefix list"},
      {"", 255, "Using dbfile : " + db + "\n", "Specify -p, -a, or -P <prefix-file>\n"},
      {"-p 10.0.0.0/8dRoP", 255, "Using dbfile : " + db + "\n",
       "Error security check: blacklisted SQL statement DROP\n"},
      {"-r ../x -p 10.0.0.0/8", 255, "", "Invalid router id ../x"},
      {"-r '*' -p 10.0.0.0/8", 255, "", "Invalid router id *"},
      {"-r 10.9.9.9 -p 10.0.0.0/8", 255, "",
       "Unable to access database (not exist or not readable) " + dir.path() + "/10.9.9.9_routes.db.sqlite3\n"},
      {"-r 10.1.1.1 -n 16 -p 10.0.0.0/8", 255, "", "Unable to find a ROUTES file for timestamp 16 and peer 10.1.1.1\n"},
      // A time stamp is a whole decimal number: nothing after it, no sign, no other base.
      {"-n 0x10 -p 10.0.0.0/8", 255, "", "Invalid timestamp for -n|--timestamp: '0x10' is not a whole number of 0 or more\n"},
      {"-n 1700000000x -p 10.0.0.0/8", 255, "",
       "Invalid timestamp for -n|--timestamp: '1700000000x' is not a whole number of 0 or more\n"},
      {"-n -5 -p 10.0.0.0/8", 255, "", "Invalid timestamp for -n|--timestamp: '-5' is not a whole number of 0 or more\n"},
      {"-n 18446744073709551616 -p 10.0.0.0/8", 255, "",
       "Invalid timestamp for -n|--timestamp: '18446744073709551616' is not a whole number of 0 or more\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
  // The rotated listing looks under the probe's context directory below the base directory.
  RunResult r = Tool("-r 10.1.1.1 -n 100000 -p 10.0.0.0/8");
  EXPECT_NE(r.err.find("veltor-geo: Glob cannot find any data files for use: " + dir.path() +
                       "/var/lib/veltor-probe/domain0/probe0/context0/10.1.1.1_routes.db.sqlite3*\n"),
            std::string::npos)
      << r.err;
}

// Exact IPv6 prefixes match in the case stored, and a quote in a best-match target finds nothing.
TEST_F(BgpQueryTool, ValuesRunAsGiven) {
  RunResult r = Tool("-t -p 2001:db8::/32");
  EXPECT_NE(r.out.find("Total records 1\n"), std::string::npos) << r.out;
  r = Tool("-t -B -p \"10.1.2.3' OR '1'='1\" 10.1.2.3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Using dbfile : " + db + "\n10.1.2.3\t10.1.0.0/16\t174 15169 36040\tNAME-A NAME-B 36040\n");
}

TEST_F(BgpQueryTool, BestMatchAgreesWithReference) {
  std::mt19937 rng(71);
  Rows v4, v6;
  for (int i = 0; i < 3000; ++i) {
    int len = 8 + static_cast<int>(rng() % 25);
    uint32_t a = (10u << 24) | (rng() & 0x00ffffffu);
    if (i % 7 == 0) a = (100u << 24) | (rng() & 0x00ffffffu);
    a &= len == 32 ? 0xffffffffu : ~(0xffffffffu >> len);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
    v4.push_back({text, std::to_string(174) + " " + std::to_string(64512 + rng() % 50)});
  }
  for (int i = 0; i < 500; ++i) {
    char text[64];
    int len = 16 * (2 + static_cast<int>(rng() % 3));
    unsigned g2 = rng() % 4, g3 = len > 32 ? rng() % 3 : 0;
    std::snprintf(text, sizeof text, "2001:%x:%x::/%d", g2, g3, len > 48 ? 48 : len);
    v6.push_back({text, "6939 " + std::to_string(rng() % 100)});
  }
  const std::string big = dir / "big_routes.db.sqlite3";
  MakeRouteDb(big, v4, v6);
  std::ostringstream targets;
  std::string args;
  for (int i = 0; i < 500; ++i) {
    std::string t;
    if (i % 5 == 0) {
      t = "2001:" + std::to_string(rng() % 5) + ":" + std::to_string(rng() % 4) + "::" + std::to_string(rng() % 9) + "/48";
    } else {
      uint32_t a = ((i % 3 ? 10u : 100u + rng() % 3) << 24) | (rng() & 0x00ffffffu);
      t = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
          "." + std::to_string(a & 255);
    }
    targets << t << "\n";
  }
  const std::string list = dir / "targets";
  WriteFile(list, targets.str());
  RunResult ref = RunCommand("/usr/bin/python3 " VELTOR_TEST_DATA "/best_match.py " + big + " " + list);
  ASSERT_EQ(ref.status, 0) << ref.err;
  RunResult r = Tool("-r big -t -B -P " + list);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream got(r.out);
  std::string line, expected;
  std::getline(got, line);
  EXPECT_EQ(line, "Using dbfile : " + big);
  std::ostringstream mine;
  while (std::getline(got, line)) mine << line.substr(0, line.rfind('\t')) << "\n";
  EXPECT_EQ(mine.str(), ref.out);
  EXPECT_GT(ref.out.size(), 1000u);
}

TEST(BgpQuerySummary, ReportOverTheDefaultDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a scratch /usr/local in a namespace of its own";
  TempDir out;
  const int status = RunWithScratchUsrLocal([&] {
    const std::string ram = "/usr/local/var/ramdisk";
    MakeRouteDb(ram + "/10.1.1.1_routes.db.sqlite3", {{"10.0.0.0/8", "174 1"}, {"10.1.0.0/16", "174 2"},
                                                      {"11.0.0.0/8", "174"}}, {});
    MakeRouteDb(ram + "/10.2.2.2_routes.db.sqlite3.1700000000",
                {{"10.0.0.0/8", "3356 1"}, {"12.0.0.0/8", "x 1"}, {"13.0.0.0/8", "3356 9"}}, {}, false);
    symlink((ram + "/10.1.1.1_routes.db.sqlite3").c_str(), (ram + "/10.3.3.3_routes.db.sqlite3").c_str());
    MakeAsKeys("/usr/local/share/veltor-probe/plugins/ASKEYS.SQT", {{"174", "COGENT", "Cogent Communications"}});
    WriteFile(out / "plain", RunCommand(Program("veltor_bgpquery") + " -s -r 10.9.9.9").out);
    WriteFile("/usr/local/var/log/veltor-probe/zudadar.status", "receiver up");
    WriteFile(out / "status", RunCommand(Program("veltor_bgpquery") + " -s").out);
    WriteFile(out / "twenty", RunCommand(Program("veltor_bgpquery") + " -s -T").out);
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::string rule = "------+--------+-------------------+--------------------------------------\n";
  const std::string hashes = std::string(56, '#') + "\n";
  const std::string header = "Count  ASNumber AS Code             Description\n";
  const std::string peer1 = "\n" + hashes + "Routes from peer 10.1.1.1_routes.db\nIPv4 Prefix Count : 3\n" +
                            "IPv6 Prefix Count : 0\n\nPREFIX COUNT IN ROUTE TABLE BY PEER AS\n" + rule + header +
                            rule + "3      174      COGENT              Cogent Communications\n" + rule;
  const std::string peer2 = "\n" + hashes + "Routes from peer 10.2.2.2_routes.db.1700000000\n" +
                            "IPv4 Prefix Count : 3\nIPv6 Prefix Count : 0\n\n" +
                            "PREFIX COUNT IN ROUTE TABLE BY PEER AS\n" + rule + header + rule +
                            "2      3356     unknown             unknown\n" +
                            "1      0        unknown             unknown\n" + rule;
  const std::string alias = "\n" + hashes + "Routes from peer 10.3.3.3_routes.db\nAlias for BGP peer 10.1.1.1_routes.db\n";
  const std::string plain = veltor::test::ReadFile(out / "plain");
  EXPECT_EQ(plain.rfind("BGP Route Receiver Process Status\nVeltor BGP Route Receiver status file not found\n", 0), 0u);
  for (const std::string& section : {peer1, peer2, alias}) EXPECT_NE(plain.find(section), std::string::npos) << plain;
  EXPECT_EQ(plain.size(), std::string("BGP Route Receiver Process Status\nVeltor BGP Route Receiver status file not "
                                      "found\n").size() + peer1.size() + peer2.size() + alias.size());
  EXPECT_EQ(veltor::test::ReadFile(out / "status").rfind("BGP Route Receiver Status\nreceiver up\n\n", 0), 0u);
  const std::string twenty = veltor::test::ReadFile(out / "twenty");
  EXPECT_NE(twenty.find("IPv6 Prefix Count : 0\nShowing first 20 IPv4 prefixes\nPrefix            AS Path\n"
                        "-----------------+-------------------\n10.0.0.0/8        174 1\n10.1.0.0/16       174 2\n"
                        "11.0.0.0/8        174\n\nPREFIX COUNT"),
            std::string::npos)
      << twenty;
}

// A receiver's directory as it is while it writes: one database in WAL mode and a rotated one in rollback mode,
// each held by a writer with a write it has not committed, so that SQLite's "-wal", "-shm" and "-journal" lie
// beside them; and a damaged database.
TEST(BgpQuerySummary, LiveDirectoryReportsDatabasesNotTheirSideFiles) {
  TempDir dir;
  const std::string wal = dir / "10.1.1.1_routes.db.sqlite3";
  const std::string rotated = dir / "10.2.2.2_routes.db.sqlite3.1700000000";
  const std::string damaged = dir / "10.3.3.3_routes.db.sqlite3";
  MakeRouteDb(rotated, {{"10.0.0.0/8", "3356 1"}, {"11.0.0.0/8", "3356 2"}, {"12.0.0.0/8", "174 3"}}, {});
  WriteFile(damaged, std::string(8192, 'x'));
  const std::string ready = dir / "ready";
  // The uncommitted WAL write spills past a tiny cache, so the log holds frames that no commit covers.
  const char* writer = R"py(
import signal, sqlite3, sys
wal, rotated, ready = sys.argv[1:]
w = sqlite3.connect(wal, isolation_level=None)
w.execute('PRAGMA journal_mode=WAL')
w.execute('CREATE TABLE PREFIX_PATHS_V4 (PREFIX TEXT, ASPATH TEXT)')
w.execute('CREATE TABLE PREFIX_PATHS_V6 (PREFIX TEXT, ASPATH TEXT)')
w.execute("INSERT INTO PREFIX_PATHS_V4 VALUES ('10.0.0.0/8', '174 1'), ('11.0.0.0/8', '174 2')")
w.execute("INSERT INTO PREFIX_PATHS_V6 VALUES ('2001:db8::/32', '6939 1')")
w.execute('PRAGMA cache_size=2')
w.execute('BEGIN')
for i in range(3000):
    w.execute('INSERT INTO PREFIX_PATHS_V4 VALUES (?, ?)', ('20.%d.0.0/16' % (i % 250), '3356 %d' % i))
r = sqlite3.connect(rotated, isolation_level=None)
r.execute('BEGIN')
r.execute("INSERT INTO PREFIX_PATHS_V4 VALUES ('13.0.0.0/8', '174 4')")
open(ready, 'w').close()
signal.pause()
)py";
  veltor::test::CPeerProcess receiver({"/usr/bin/python3", "-c", writer, wal, rotated, ready});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(ready.c_str(), F_OK) != 0) {
    ASSERT_EQ(receiver.WaitFor(20), -1) << "the writer ended early: " << receiver.output();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never held its writes";
  }
  for (const std::string& side : {wal + "-wal", wal + "-shm", rotated + "-journal"})
    ASSERT_EQ(access(side.c_str(), F_OK), 0) << side;

  // AS names of the base directory, found before any installed ones.
  MakeAsKeys(dir / "ASKEYS.SQT", {{"174", "COGENT", "Cogent"}});
  const auto section = [&](const std::string& shown) {
    return "\n" + std::string(56, '#') + "\nRoutes from peer " + (dir / shown) + "\n";
  };
  const auto sections = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("Routes from peer "); at != std::string::npos; at = out.find("Routes from peer ", at + 1))
      ++n;
    return n;
  };
  RunResult r = RunCommand(Program("veltor_bgpquery") + " -s -b " + dir.path());
  // The damaged database is said, and the summary goes on past it; the side files are neither said nor shown.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Cannot read route database " + damaged + " is not a database\n");
  EXPECT_NE(r.out.find(section("10.1.1.1_routes.db") + "IPv4 Prefix Count : 2\nIPv6 Prefix Count : 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(section("10.2.2.2_routes.db.1700000000") + "IPv4 Prefix Count : 3\nIPv6 Prefix Count : 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(section("10.3.3.3_routes.db")), std::string::npos) << r.out;
  EXPECT_EQ(sections(r.out), 3u) << r.out;

  ASSERT_EQ(unlink(damaged.c_str()), 0);
  r = RunCommand(Program("veltor_bgpquery") + " -s -b " + dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sections(r.out), 2u) << r.out;
  // The AS counts read the committed routes only, as the counts do.
  EXPECT_NE(r.out.find("2      174      COGENT              Cogent\n"), std::string::npos) << r.out;
}

}  // namespace
