// The IPDR daemon with the real veltor_queryflowstream on flow stores that the built veltor_flushd wrote:
// three hourly slices on two probe layers. A request's result is the export run by hand with the same
// arguments; a damaged store ends the request in "ERROR".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hub/flushd/tests/support/FlushdFixture.h"
#include "tools/ipdr/tests/IpdrFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kFlowGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

class IpdrExport : public IpdrOn<FlushdFixture> {
 protected:
  void SetUp() override {
    IpdrOn<FlushdFixture>::SetUp();
    std::filesystem::remove(bin + "/veltor_queryflowstream");
    std::filesystem::create_symlink(std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream",
                                    bin + "/veltor_queryflowstream");
    t0 = DateSeconds("2026-03-10 10:00:00", "UTC");
    Start();
    {
      FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
      probe0.OpenEngine(0);
      probe2.OpenEngine(0);
      int flushes = 0;
      for (int hour = 0; hour < 3; ++hour)
        for (FlusherSender* s : {&probe0, &probe2}) {
          const int64_t ts = t0 + hour * 3600 + 300;
          s->BeginEngineFlush(0, ts);
          BeginFlows(*s, kFlowGroup);
          for (int i = 0; i < 20; ++i) {
            char key[96];
            snprintf(key, sizeof key, "%sA:0A.%02X.%02X.%02X:p-%04X_C0.A8.00.%02X:%s", i % 2 ? "06" : "11", hour,
                     s == &probe0 ? 0 : 2, i, 40000 + i, i % 5, i % 2 ? "p-0050" : "p-0035");
            FLUSHER::Message m;
            m.set_command(FLUSHER::Message::IP_FLOW_FLUSH);
            FLUSHER::IPFlowFlush* f = m.mutable_ip_flow_flush();
            f->set_key(key);
            f->set_start_time(t0 + hour * 3600 + i * 10);
            f->set_last_time(t0 + hour * 3600 + i * 10 + 5);
            f->set_az_bytes(1000 + i);
            f->set_za_bytes(2000 + hour);
            f->set_az_packets(1);
            f->set_za_packets(1);
            for (auto set : {&FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                             &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
              (f->*set)(0);
            s->Send(m);
          }
          EndFlows(*s);
          s->EndEngineFlush(0, ts);
          ++flushes;
        }
      ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << tree.Log();
    }
    Stop();
  }
  // The export by hand with the executor's arguments for a row, into `report`.
  std::string ByHand(const std::vector<std::string>& filter, const std::string& report) {
    std::vector<std::string> argv{std::string(VELTOR_BIN_DIR) + "/veltor_queryflowstream", "-f", "10-03-2026-10:00",
                                  "-t", "10-03-2026-12:59", "-c", tree.config, "-o", report, "--pid-file",
                                  tree.Path("byhand.pid"), "--report-format", "full", "--lookup-userid",
                                  "--show-progress"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    CPeerProcess p(argv);
    EXPECT_EQ(p.WaitFor(120000), 0) << p.output();
    return ReadFile(report);
  }
};

TEST_F(IpdrExport, ResultsAreTheExportsOwnAndADamagedStoreFails) {
  Insert(1, {{"QUERYIP", "10.1.0.3"}});
  Insert(2, {{"QUERYPORT", "53"}, {"QueryProtocol", "11"}});
  Insert(3, {});
  StartDaemon();
  const std::vector<std::vector<std::string>> filters = {
      {"-i", "10.1.0.3", "--subscriber-db", controlDb, ""},
      {"-p", "53", "-l", "11", "--subscriber-db", controlDb, ""},
      {"--subscriber-db", controlDb, "", "-F", "-m", "250000"}};
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(WaitFor([&] { return !Row(id, "ElapsedSeconds").empty(); }, 120000)) << Row(id) << tree.Log();
    const std::string name = Row(id, "IPDRFilename");
    EXPECT_EQ(Row(id), "COMPLETED|Completed " + name);
    const std::string result = ReadFile(outDir + "/" + name);
    EXPECT_EQ(result, ByHand(filters[id - 1], tree.Path("byhand" + std::to_string(id) + ".txt"))) << id;
    EXPECT_EQ(CommandOutput("sha1sum '" + outDir + "/" + name + "'").substr(0, 40) + ".txt", name);
    // The raw CSV copy stays under the temporary name beside it.
    EXPECT_TRUE(std::filesystem::exists(TempOutput(id) + ".csv"));
  }
  EXPECT_NE(ReadFile(outDir + "/" + Row(1, "IPDRFilename")).find("Exported 1 flow records"), std::string::npos);
  EXPECT_NE(ReadFile(outDir + "/" + Row(3, "IPDRFilename")).find("Exported 120 flow records"), std::string::npos);
  // The export's progress reached the row before the final status.
  EXPECT_NE(History(3).find("STARTED|Query prepared and started\n"), std::string::npos);

  // A layer whose flow store is no store: the export fails, and the row says so with its last line.
  const std::string slice = tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID LIMIT 1").substr(0, 12);
  const std::string dir =
      tree.trafficRoot + "/oper/0/" + slice + "/s-99A78737-4B41-4387-8F31-8077DB917336.SQT/layer.2";
  WriteFile(dir + "/0.flw", std::string(4096, 'x'));
  Insert(4, {});
  ASSERT_TRUE(WaitFor([&] { return Row(4).rfind("ERROR|Error ", 0) == 0; }, 120000)) << Row(4) << tree.Log();
  EXPECT_EQ(Row(4, "IFNULL(ElapsedSeconds, 'none')"), "none");
  EXPECT_NE(Row(4).find(". "), std::string::npos) << Row(4);
  EXPECT_TRUE(std::filesystem::exists(TempOutput(4)));
}

}  // namespace
}  // namespace veltor::test
