// The mapping test mode of the built program on a subscriber database made from the configuration agent's
// creation script, with mappings of the test's own.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/flowexport/tests/FlowExportFixture.h"

namespace veltor::test {
namespace {

class MappingTest : public FlowExport {
 protected:
  std::string SubscriberDb() {
    const std::string db = tree.Path("IPDRCONTROL.SQDB");
    CommandOutput("sqlite3 " + db + " < " VELTOR_SOURCE_DIR "/cplane/config/sql/cripdr.sql3");
    CommandOutput("sqlite3 " + db +
                  " \"INSERT INTO IPDR_CUSTOMERS VALUES (1, 'Ann \\\"The\\\" O''Brien', 'u1', 'Street 1', '555', '556', "
                  "'ann@x'); INSERT INTO IPDR_CUSTOMERS VALUES (2, 'Bob', 'u2', 'Road 2', '777', '', 'bob@x');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (1, 1, '10.1.2.0/24', 1773100800, 0, 'T1');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (2, 2, '10.1.2.0/24', 1773100800, 0, 'T2');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (3, 2, '::/1', 0, 0, 'T3');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (4, 2, '2001:db8::/32', 1773100800, 1773187199, 'T4');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (5, 2, 'bogus', 0, 0, 'T5');\"");
    return db;
  }
};

TEST_F(MappingTest, EntriesInsideAndOutsideTheMappings) {
  const std::string db = SubscriberDb();
  const std::string entries = tree.Path("entries.txt");
  WriteFile(entries,
            "# addresses and times\n"
            "10.1.2.200 10-03-2026-12:00\n"
            "10.1.2.3 10-03-2026\n"
            "10.1.3.1 10-03-2026\n"
            "10.1.2.9 01-01-2026\n"
            "2001:db8::5 10-03-2026-23:59\n"
            "2001:db8::5 11-03-2026\n"
            "1000::1 01-01-2030\n"
            "justone\n"
            "300.1.1.1 10-03-2026\n");
  ToolRun run = QueryFlowStream(Base({"--subscriber-db", db, "--test-ip-mapping-file", entries}));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("Loaded 7 IP mapping test entries")) << run.output;
  EXPECT_TRUE(run.Has("Invalid format at line 9: justone\nExpected format: <IP> <DD-MM-YYYY[-HH:MM]>")) << run.output;
  EXPECT_TRUE(run.Has("Invalid IP address at line 10: 300.1.1.1")) << run.output;
  EXPECT_TRUE(run.Has("Found duplicate IP Entry ip=10.1.2.0/24 name= Bob")) << run.output;
  EXPECT_TRUE(run.Has("Bad IP CIDR format in DB : bogus")) << run.output;
  const std::string ann = "\"Ann The OBrien\",\"Street 1\",\"ann@x\",\"555\",\"556\",\"u1\",\"T1\",\"1773100800\",\"2222222222\",";
  for (const std::string& line :
       {"10.1.2.200 | 1773144000 | Tue Mar 10 12:00:00 2026-000000 | " + ann,
        "10.1.2.3 | 1773100800 | Tue Mar 10 00:00:00 2026-000000 | " + ann,
        std::string("10.1.3.1 | 1773100800 | Tue Mar 10 00:00:00 2026-000000 | No mapping found"),
        std::string("10.1.2.9 | 1767225600 | Thu Jan  1 00:00:00 2026-000000 | No mapping found"),
        // Two mappings hold it: the first row of the table.
        std::string("2001:db8::5 | 1773187140 | Tue Mar 10 23:59:00 2026-000000 | \"Bob\",\"Road 2\",\"bob@x\",\"777\",\"\","
                    "\"u2\",\"T3\",\"0\",\"2222222222\","),
        std::string("2001:db8::5 | 1773187200 | Wed Mar 11 00:00:00 2026-000000 | \"Bob\",\"Road 2\",\"bob@x\",\"777\",\"\","
                    "\"u2\",\"T3\","),
        std::string("1000::1 | 1893456000 | Tue Jan  1 00:00:00 2030-000000 | \"Bob\""),
        std::string("=== Test completed, exiting ===")})
    EXPECT_TRUE(run.Has(line)) << line << "\n" << run.output;
  // 10.1.3.1 lies between the keys of ::/1 as texts, but an IPv4 key matches only IPv4 ranges.

  run = QueryFlowStream(Base({"--test-ip-mapping-file", entries}));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("10.1.2.3 | 1773100800 | Tue Mar 10 00:00:00 2026-000000 | No subscriber database configured"))
      << run.output;
}

// The export and the mapping test read one database. A mapping that is no address or prefix ends the export's
// load, and the export is refused rather than run without that mapping's subscriber; the mapping test, which
// shows what the database maps, names the row and goes on.
TEST_F(MappingTest, AMappingOfNoAddressEndsTheExportsLoadAndNotTheTest) {
  const std::string entries = tree.Path("entries.txt");
  WriteFile(entries, "10.1.2.3 10-03-2026\n");
  const std::vector<std::string> exportRun = {"-F", "-f", "10-03-2026-10:00", "-t", "10-03-2026-10:59"};
  for (const char* subnet : {"bogus", "", "10.1.2.0/33", "2001:db8::/x", "2001:db8::/99999999999"}) {
    SCOPED_TRACE(subnet);
    const std::string db = SubscriberDb();
    CommandOutput("sqlite3 " + db + " \"UPDATE IPDR_CUSTOMER_MAPPINGS SET IPSUBNET = '" + subnet + "' WHERE ID = 5\"");
    ToolRun run = QueryFlowStream(Base({"--subscriber-db", db, "--test-ip-mapping-file", entries}));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has(std::string("Bad IP CIDR format in DB : ") + subnet + "\n")) << run.output;
    EXPECT_TRUE(run.Has("10.1.2.3 | 1773100800 | Tue Mar 10 00:00:00 2026-000000 | \"Ann The OBrien\"")) << run.output;

    std::vector<std::string> args = {"--subscriber-db", db};
    args.insert(args.end(), exportRun.begin(), exportRun.end());
    run = QueryFlowStream(Base(args));
    EXPECT_EQ(run.status, 255) << run.output;
    const std::string why = db + ": IPSUBNET " + subnet + " is no IPv4 or IPv6 address or prefix";
    EXPECT_TRUE(run.Has("Proc_Cursor Error : " + why)) << run.output;
    EXPECT_TRUE(run.Has("Unable to load the subscriber database: " + why)) << run.output;
    EXPECT_FALSE(run.Has("Bad IP CIDR format")) << run.output;
    std::remove(db.c_str());
  }
  // Without it the same export goes ahead.
  const std::string db = SubscriberDb();
  CommandOutput("sqlite3 " + db + " \"DELETE FROM IPDR_CUSTOMER_MAPPINGS WHERE ID = 5\"");
  std::vector<std::string> args = {"--subscriber-db", db};
  args.insert(args.end(), exportRun.begin(), exportRun.end());
  const ToolRun run = QueryFlowStream(Base(args));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(run.Has("Unable to load the subscriber database")) << run.output;
}

// Double quotes delimit the subscriber's values in the raw CSV line: a terminal id keeps its single quotes
// and loses only those.
TEST_F(MappingTest, TerminalIdsKeepTheirSingleQuotes) {
  const std::string db = SubscriberDb();
  CommandOutput("sqlite3 " + db +
                " \"INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (6, 1, '10.9.0.0/16', 1773100800, 0, 'T''6\\\"x');\"");
  const std::string entries = tree.Path("entries.txt");
  WriteFile(entries, "10.9.1.1 10-03-2026\n");
  const ToolRun run = QueryFlowStream(Base({"--subscriber-db", db, "--test-ip-mapping-file", entries}));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("10.9.1.1 | 1773100800 | Tue Mar 10 00:00:00 2026-000000 | \"Ann The OBrien\",\"Street 1\","
                      "\"ann@x\",\"555\",\"556\",\"u1\",\"T'6x\",\"1773100800\",\"2222222222\",\n"))
      << run.output;
}

}  // namespace
}  // namespace veltor::test
