// Subscriber identity in the exports of the built program: AAA lease logs per slice (made by the lease
// database's own writer, rows of the test's own), the AAA-user export, and the subscriber database's IP map
// and customers (made from the configuration agent's creation script).

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "tools/aaa/AAALeaseDB.h"
#include "tools/flowexport/tests/ExportStores.h"

namespace veltor::test {
namespace {

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A time as the reports write it (asctime without its line end; the tests run in UTC).
std::string Asc(int64_t t) {
  const time_t s = t;
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[32];
  asctime_r(&tm, buf);
  return std::string(buf, 24);
}

class QueryFlowStreamSubscribers : public QueryFlowStreamExport {
 protected:
  std::string SliceDir(int k) const {
    const std::string name =
        tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID LIMIT 1 OFFSET " + std::to_string(k)).substr(0, 12);
    return tree.trafficRoot + (k == 2 ? "/archive/" : "/oper/0/") + name;
  }
  // The slice's lease log with the given rows ("'ip', start, end, 'user', record" each).
  std::string Leases(int slice, const std::vector<std::string>& rows) const {
    const std::string dir = SliceDir(slice) + "/IPDR";
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/AAALOG.SQDB";
    std::string why;
    EXPECT_TRUE(aaa::CreateAAADatabase({}, db, why)) << why;
    std::string sql;
    for (const std::string& r : rows) sql += "INSERT INTO VELTOR_IP_AAA VALUES(" + r + ");";
    CommandOutput("sqlite3 " + db + " \"" + sql + "\"");
    return db;
  }
  std::string SubscriberDb() const {
    const std::string db = tree.Path("IPDRCONTROL.SQDB");
    CommandOutput("sqlite3 " + db + " < " VELTOR_SOURCE_DIR "/cplane/config/sql/cripdr.sql3");
    CommandOutput("sqlite3 " + db +
                  " \"INSERT INTO IPDR_CUSTOMERS VALUES (1, 'Seven', 'cust7', 'Addr7', '700', '701', 's@x');"
                  "INSERT INTO IPDR_CUSTOMERS VALUES (2, 'Mapped', 'm8', 'Addr8', '800', '', 'm@x');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (1, 2, '10.0.0.8', " + std::to_string(t0 - 86400) +
                  ", 0, 'T8');\"");
    return db;
  }
  std::string S(int64_t t) const { return std::to_string(t); }
};

TEST_F(QueryFlowStreamSubscribers, UsersOfLeasesCustomersAndPipeFieldsInTheRawAndTraiLines) {
  const int64_t h = t0 + 3600;
  Leases(0, {"'172.20.0.1/100.64.0.9', " + S(t0) + ", " + S(h) + ", 'natuser', NULL",
             "'10.9.0.1', " + S(t0) + ", " + S(h) + ", 'auser', NULL",
             "'10.0.0.1', " + S(t0) + ", " + S(t0 + 100) + ", 'short', NULL",
             "'10.0.0.1', " + S(t0 - 1000) + ", " + S(h) + ", 'long', NULL",
             "'192.168.0.2', " + S(t0) + ", " + S(h) + ", 'zuser', 'rec,BB-123,x'",
             "'10.0.0.3', " + S(t0) + ", " + S(h) + ", 'bbend', 'rec BB-7'",
             "'10.0.0.4', " + S(t0) + ", " + S(h) + ", 'u4|Name4|Addr4|Mail4|Phone4|Alt4', NULL",
             "'10.0.0.5', " + S(t0) + ", " + S(h) + ", 'u5|N5|A5|E5|P5|Alt5|aa:bb:cc:00:11:22', NULL",
             "'10.0.0.6', " + S(t0) + ", " + S(h) + ", 'a|b||c|d|||', NULL",
             "'10.0.0.7', " + S(t0) + ", " + S(h) + ", 'cust7', NULL",
             // ends before the flow of 10.0.0.9 does
             "'10.0.0.9', " + S(t0) + ", " + S(t0 + 50) + ", 'early', NULL"});
  const std::string report = out / "r.txt";
  const ToolRun run = QueryFlowStream(
      {"-c", tree.config, "-f", "10-03-2026-10:00", "-t", "10-03-2026-10:59", "--ip-list",
       "10.9.0.1,10.9.0.2,10.9.0.3,10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9",
       "-u", "--subid-voru-bb", "--mac-in-deviceid", "--subscriber-db", SubscriberDb(), "-r", "trai", "-o", report});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("Pipe symbol in userid field but insufficient tokens 5 pipe 6 Symbols expected  a|b||c|d|||"))
      << run.output;

  std::map<std::string, std::vector<std::string>> raw;  // by A-side address
  for (const auto& row : CsvRows(report + ".csv")) raw[row.size() > 1 ? row[1] : ""] = row;
  ASSERT_EQ(raw.size(), 12u) << ReadFile(report + ".csv");  // the empty line of 10.0.0.6 among them
  auto user = [&](const std::string& a) { return raw.count(a) && raw[a].size() > 9 ? raw[a][8] + "/" + raw[a][9] : "-"; };
  EXPECT_EQ(user("10.9.0.1"), "natuser/");  // the NAT address first, stored with its device
  EXPECT_EQ(user("10.0.0.1"), "long/");     // the longest lease that holds the end time
  EXPECT_EQ(user("10.0.0.2"), "zuser/BB-123");
  EXPECT_EQ(user("10.0.0.3"), "bbend/BB-7");
  EXPECT_EQ(user("10.9.0.2"), "tagged/");  // the tag's user
  EXPECT_EQ(user("10.0.0.9"), "zuser/BB-123");  // its own lease ended before the flow: the Z side's
  // A customer of the user id follows the columns, and the address's customer when no lease names a user.
  const std::vector<std::string> seven = raw["10.0.0.7"];
  EXPECT_EQ(std::vector<std::string>(seven.begin() + 13, seven.end()),
            (std::vector<std::string>{"Seven", "Addr7", "s@x", "700", "701", "cust7", "", ""}))
      << ReadFile(report + ".csv");
  const std::vector<std::string> mapped = raw["10.0.0.8"];
  EXPECT_EQ(std::vector<std::string>(mapped.begin() + 13, mapped.end()),
            (std::vector<std::string>{"Mapped", "Addr8", "m@x", "800", "", "m8", "T8", S(t0 - 86400),
                                      "2222222222", "", ""}))
      << ReadFile(report + ".csv");
  // Five pipes: the whole user id, then fields 1, 5, 2, 3, 4. Six: the first field, the seventh as the MAC.
  const std::vector<std::string> four = raw["10.0.0.4"];
  EXPECT_EQ(four[8], "u4|Name4|Addr4|Mail4|Phone4|Alt4");
  EXPECT_EQ(std::vector<std::string>(four.begin() + 13, four.end()),
            (std::vector<std::string>{"Name4", "Alt4", "Addr4", "Mail4", "Phone4"}));
  const std::vector<std::string> five = raw["10.0.0.5"];
  EXPECT_EQ(five[8], "u5");
  EXPECT_EQ(five[12], "aa:bb:cc:00:11:22");
  EXPECT_EQ(std::vector<std::string>(five.begin() + 13, five.end()),
            (std::vector<std::string>{"N5", "Alt5", "A5", "E5", "P5"}));
  // The MAC of the tags, unless it is all zeros.
  EXPECT_EQ(raw["10.9.0.2"][12], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(raw["10.9.0.3"][12], "172.20.0.3");

  // The "trai" lines, column by column.
  std::map<std::string, std::string> trai;
  const std::vector<std::string> lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 14u) << ReadFile(report);
  for (const std::string& line : lines) trai[line.substr(6, 18)] = line;
  const int64_t t = t0 + 600;
  EXPECT_EQ(trai[Pad("10.9.0.2", 18)],
            Pad("TCP", 6) + Pad("10.9.0.2", 18) + Pad("40001", 8) + Pad("198.51.100.1", 18) + Pad("443", 8) +
                Pad(Asc(t + 41), 30) + Pad(Asc(t + 99), 30) + Pad("58", 8) + Pad("tagged", 28) + Pad("", 14) +
                Pad("100.64.0.10", 16) + Pad("999", 12) + "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(trai[Pad("10.0.0.2", 18)],
            Pad("UDP", 6) + Pad("10.0.0.2", 18) + Pad("40002", 8) + Pad("192.168.0.2", 18) + Pad("53", 8) +
                Pad(Asc(t0 + 20), 30) + Pad(Asc(t0 + 25), 30) + Pad("5", 8) + Pad("zuser", 28) + Pad("BB-123", 14) +
                Pad("", 16) + Pad("", 12) + Pad("", 15));
  // Only [addts]: the record's own times; the all-zero MAC is shown here.
  EXPECT_EQ(trai[Pad("10.9.0.3", 18)].substr(0, 6 + 18 + 8 + 18 + 8 + 30 + 30 + 8),
            Pad("TCP", 6) + Pad("10.9.0.3", 18) + Pad("40002", 8) + Pad("198.51.100.1", 18) + Pad("443", 8) +
                Pad(Asc(t + 50), 30) + Pad(Asc(t + 60), 30) + Pad("10", 8));
  EXPECT_NE(trai[Pad("10.9.0.3", 18)].find("00:00:00:00:00:00"), std::string::npos);

  // Without an output file there is no raw CSV file, but the report still names the users.
  const ToolRun shown = QueryFlowStream({"-c", tree.config, "-f", "10-03-2026-10:00", "-t", "10-03-2026-10:59", "-i",
                                         "10.0.0.2", "-u", "--subid-voru-bb", "-r", "trai"});
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_TRUE(shown.Has(trai[Pad("10.0.0.2", 18)] + "\n")) << shown.output;
}

TEST_F(QueryFlowStreamSubscribers, AnAAAUserExportsTheFlowsOfItsMergedLeases) {
  Leases(0, {// two overlapping leases merge into the first, whatever their addresses
             "'10.0.0.3', " + S(t0) + ", " + S(t0 + 100) + ", 'bob', NULL",
             "'10.0.0.4', " + S(t0 + 50) + ", " + S(t0 + 200) + ", 'bob', NULL",
             // touching the merged lease: a lease of its own
             "'10.0.0.20', " + S(t0 + 200) + ", " + S(t0 + 300) + ", 'bob', NULL",
             "'10.0.0.5', " + S(t0) + ", " + S(t0 + 3600) + ", 'alice', NULL"});
  // Stored by its device; it runs past the window, which clips it.
  Leases(1, {"'172.20.0.1/10.1.0.5', " + S(t0 + 3640) + ", " + S(t0 + 3 * 86400) + ", 'bob', NULL"});
  std::filesystem::create_directories(SliceDir(2) + "/IPDR");
  WriteFile(SliceDir(2) + "/IPDR/AAALOG.SQDB", "not a database");
  const std::string report = out / "r.txt";
  const ToolRun run = QueryFlowStream(Args({"--aaa-user", "bob", "-o", report}));
  // The leases of an unreadable log are missed: the export goes on, but ends as an incomplete one.
  ASSERT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(run.Has("Error merging leases from AAA DB : " + SliceDir(2) + "/IPDR/AAALOG.SQDB is not a database\n"))
      << run.output;
  EXPECT_TRUE(run.Has("1 AAA lease logs could not be read; the export is incomplete\n")) << run.output;
  const std::string day = "Tue Mar 10 ";
  EXPECT_TRUE(run.Has("Spanning query: 0A.00.00.03 " + Asc(t0) + "-000000 " + Asc(t0 + 200) + "-000000")) << run.output;
  EXPECT_TRUE(run.Has("Spanning query: 0A.00.00.14 " + Asc(t0 + 200) + "-000000 " + Asc(t0 + 300) + "-000000"))
      << run.output;
  EXPECT_TRUE(run.Has("Spanning query: 0A.01.00.05 " + Asc(t0 + 3640) + "-000000 " + day + "23:59:59 2026-000000"))
      << run.output;
  EXPECT_EQ(Lines(run.output).size() - Lines(std::regex_replace(run.output, std::regex(".*Spanning query.*\n"), "")).size(),
            3u)
      << run.output;
  std::string closing;
  const auto got = FullCsv(ReadFile(report), closing);
  const auto want = Expected([](const Pushed& p) {
    return p.ipA == "0A.00.00.03" || p.ipA == "0A.00.00.14" || p.ipA == "0A.01.00.05";
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 3u);
  EXPECT_EQ(closing, "Exported 3 flow records\n");

  // A lease log that does not read costs the records whose user it should name: each is logged and dropped,
  // and the export ends as an incomplete one.
  const ToolRun users = QueryFlowStream(Args({"-F", "-u", "-o", report}));
  ASSERT_EQ(users.status, 1) << users.output;
  EXPECT_TRUE(users.Has("Error processing result: " + SliceDir(2) + "/IPDR/AAALOG.SQDB is not a database\n"))
      << users.output;
  EXPECT_TRUE(users.Has(std::to_string(2 * kPerFlush) + " flow records could not be written; the export is incomplete\n"))
      << users.output;
  closing.clear();
  const auto exported = FullCsv(ReadFile(report), closing);
  EXPECT_EQ(exported.size(), flows.size() - 2 * kPerFlush);
  EXPECT_EQ(exported, Expected([](const Pushed& p) { return p.ipA.rfind("0A.02.", 0) != 0; }));
  EXPECT_EQ(closing, "Exported " + std::to_string(exported.size()) + " flow records\n");
}

}  // namespace
}  // namespace veltor::test
