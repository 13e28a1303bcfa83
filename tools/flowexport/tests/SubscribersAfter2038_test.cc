// Subscribers of flows from 2038 on (seconds of 2^31 or more): a slice the built veltor_flushd made in 2040,
// a lease the built veltor_aaainj loaded into it from an AAA log, a subscriber database's IP map, and the
// built veltor_queryflowstream's export of those flows, read back with Python's csv module.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hub/flushd/tests/support/FlushdFixture.h"
#include "idl/tests/support/PeerProcess.h"
#include "tools/flowexport/tests/ExportStores.h"

namespace veltor::test {
namespace {

ToolRun AAAInject(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(VELTOR_BIN_DIR) + "/veltor_aaainj"};
  argv.insert(argv.end(), args.begin(), args.end());
  CPeerProcess p(argv);
  const int status = p.WaitFor(120000);
  return {status, p.output()};
}

class SubscribersAfter2038 : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    PinTimeZone("UTC");
    t0 = DateSeconds("2040-03-10 10:00:00", "UTC");
    ASSERT_GT(t0, int64_t{1} << 31);
    Start();
    {
      FlusherSender probe(tree.endpoint, "probe0");
      probe.OpenEngine(0);
      // An empty flush opens the hour, so that the flows' times fall inside the slice's range.
      probe.BeginEngineFlush(0, t0 + 1);
      BeginFlows(probe, kFlowGroup);
      EndFlows(probe);
      probe.EndEngineFlush(0, t0 + 1);
      probe.BeginEngineFlush(0, t0 + 900);
      BeginFlows(probe, kFlowGroup);
      // 10.0.0.1 holds a lease, 10.0.0.2 only a subscriber mapping.
      for (const Pushed& p :
           {Pushed{"0A.00.00.01", "p-9C40", "C0.A8.00.01", "p-0050", "06", t0 + 100, t0 + 160, 1000, 2000},
            Pushed{"0A.00.00.02", "p-9C41", "C0.A8.00.01", "p-0035", "11", t0 + 200, t0 + 205, 300, 400}})
        SendFlow(probe, p);
      EndFlows(probe);
      probe.EndEngineFlush(0, t0 + 900);
      ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
    }
    Stop();
    PinTimeZone("UTC");
    slice = tree.trafficRoot + "/oper/0/" + tree.Catalog("SELECT NAME FROM SLICES").substr(0, 12);
  }
  std::string SubscriberDb() const {
    const std::string db = tree.Path("IPDRCONTROL.SQDB");
    CommandOutput("sqlite3 " + db + " < " VELTOR_SOURCE_DIR "/cplane/config/sql/cripdr.sql3");
    CommandOutput("sqlite3 " + db +
                  " \"INSERT INTO IPDR_CUSTOMERS VALUES (2, 'Mapped', 'm2', 'Addr2', '200', '', 'm@x');"
                  "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (1, 2, '10.0.0.2', " + std::to_string(t0 - 86400) +
                  ", " + std::to_string(t0 + 86400) + ", 'T2');\"");
    return db;
  }

  std::string slice;
};

TEST_F(SubscribersAfter2038, ALeaseAndFlowsOf2040AreExportedWithTheirSubscriber) {
  // The AAA log, named for a time within the slice's flushes: its header, then alice's session of 10:00 to
  // 10:50, its end written as the built-in format reads it.
  const std::string log = tree.Path("elite_2040-03-10_1010.csv");
  WriteFile(log, "END,A,ACCT,USER,IP,NAS,G,H,I,DURATION\nSat Mar 10 10:50:00 UTC 2040,x,acct,alice,10.0.0.1,"
                 "10.9.9.9,BB-42,h,i,3000\n");
  const ToolRun inj = AAAInject({"-c", tree.config, "-i", log, "-s"});
  ASSERT_EQ(inj.status, 0) << inj.output;
  const std::string leases = slice + "/IPDR/AAALOG.SQDB";
  // The lease database holds the seconds themselves, as every other reader of an INTEGER column takes them.
  EXPECT_EQ(Sql(leases, "SELECT IPADDR, LEASE_START, LEASE_END, USERID FROM VELTOR_IP_AAA"),
            "10.0.0.1|" + std::to_string(t0) + "|" + std::to_string(t0 + 3000) + "|alice\n");
  EXPECT_EQ(Sql(leases, "SELECT FIRST_TS, LAST_TS FROM VELTOR_AAA_FILES"),
            std::to_string(t0) + "|" + std::to_string(t0 + 3000) + "\n");

  TempDir out;
  const std::string report = out / "r.txt";
  const ToolRun run = QueryFlowStream({"-c", tree.config, "-f", "10-03-2040-10:00", "-t", "10-03-2040-10:59",
                                       "--ip-list", "10.0.0.1,10.0.0.2", "-u", "--subid-voru-bb", "--subscriber-db",
                                       SubscriberDb(), "-o", report});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(run.Has("No slice for this time")) << run.output;
  std::map<std::string, std::vector<std::string>> raw;  // by A-side address
  for (const auto& row : CsvRows(report + ".csv"))
    if (row.size() > 1) raw[row[1]] = row;
  ASSERT_EQ(raw.size(), 2u) << ReadFile(report + ".csv");
  const std::vector<std::string>& leased = raw["10.0.0.1"];
  ASSERT_GT(leased.size(), 9u) << ReadFile(report + ".csv");
  EXPECT_EQ(leased[8] + "/" + leased[9], "alice/BB-42") << ReadFile(report + ".csv");
  const std::vector<std::string>& mapped = raw["10.0.0.2"];
  ASSERT_GT(mapped.size(), 13u) << ReadFile(report + ".csv");
  EXPECT_EQ(std::vector<std::string>(mapped.begin() + 13, mapped.end()),
            (std::vector<std::string>{"Mapped", "Addr2", "m@x", "200", "", "m2", "T2", std::to_string(t0 - 86400),
                                      std::to_string(t0 + 86400), "", ""}))
      << ReadFile(report + ".csv");

  // The AAA user's export finds the lease and exports the flow it covers.
  const ToolRun user = QueryFlowStream(
      {"-c", tree.config, "-f", "10-03-2040-10:00", "-t", "10-03-2040-10:59", "--aaa-user", "alice", "-o", report});
  ASSERT_EQ(user.status, 0) << user.output;
  const std::vector<std::string> lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(report);
  EXPECT_EQ(Split(lines[0])[1], "0A.00.00.01") << ReadFile(report);
  EXPECT_EQ(lines[1], "Exported 1 flow records");
}

}  // namespace
}  // namespace veltor::test
