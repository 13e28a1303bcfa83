// veltor_geoserver as built, on data of the test's own, asked by an outside Python client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <random>

#include "idl/tests/support/PeerProcess.h"
#include "idl/tests/support/PythonSchemas.h"
#include "tools/geo/tests/GeoTestSupport.h"

using namespace veltor::geo::test;
using veltor::test::CPeerProcess;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

const std::string kClient = "/usr/bin/python3 " VELTOR_TEST_DATA "/geo_client.py";

std::string Config(const TempDir& dir, const std::string& zmq, int reloadSecs) {
  return "<veltorGeo><App><User>root.root</User></App><Logging><Logdir>" + dir.path() +
         "/log</Logdir><GeoLoglevel>DBG</GeoLoglevel></Logging><GeoServer><ZmqConnection>" + zmq +
         "</ZmqConnection><BaseDir>" + dir.path() + "/data</BaseDir><BGPRoutesDir>" + dir.path() +
         "/routes</BGPRoutesDir><ReloadSecs>" + std::to_string(reloadSecs) + "</ReloadSecs><PidFile>" + dir.path() +
         "/gs.pid</PidFile></GeoServer></veltorGeo>";
}

TEST(GeoServerStart, CommandLineAndConfiguration) {
  TempDir dir;
  const std::string good = dir / "good.xml";
  WriteFile(good, Config(dir, "ipc://" + dir.path() + "/s/geo", 0));
  WriteFile(dir / "nozmq.xml", "<c><GeoServer><BaseDir>/x</BaseDir></GeoServer></c>");
  WriteFile(dir / "emptyzmq.xml", "<c><GeoServer><ZmqConnection></ZmqConnection></GeoServer></c>");
  WriteFile(dir / "baduser.xml", "<c><App><User>nosuchuser.nosuchgroup</User></App><GeoServer><ZmqConnection>"
                                 "ipc:///nonexistent/x</ZmqConnection></GeoServer></c>");
  const std::string usage = "Usage : veltor_geoserver [ --version ] [-demon | -nodemon ]  config-file \n";
  struct Case {
    std::string args;
    int status;
    std::string out, err;  // pieces
  } cases[] = {
      {"--version", 0, "8.0.3027\n", ""},
      {"--version extra", 0, "8.0.3027\n", ""},
      {"--help", 0, usage, ""},
      {"", 255, usage, ""},
      {"-nodemon", 255, usage, ""},
      {"-demon", 255, usage, ""},
      {"-nodemon " + good + " x", 255, usage, ""},
      {"-other " + good, 255, usage, ""},
      {"-nodemon " + (dir / "missing.xml"), 255, usage, "\n\nInvalid config file " + dir.path() + "/missing.xml\n"},
      {"-demon good.xml", 255, "", "Specify full pathnames with -demon : good.xml \n"},
      {"-nodemon " + (dir / "nozmq.xml"), 255, "", "Node not found: //GeoServer/ZmqConnection"},
      {"-nodemon " + (dir / "emptyzmq.xml"), 255, "",
       "Missing //GeoServer/ZmqConnection in config file " + dir.path() + "/emptyzmq.xml"},
  };
  for (const auto& c : cases) {
    RunResult r = RunCommand("cd " + dir.path() + " && " + Program("veltor_geoserver") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
  if (geteuid() == 0) {
    RunResult r = RunCommand(Program("veltor_geoserver") + " -nodemon " + (dir / "baduser.xml"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("veltor_geoserver: "), std::string::npos) << r.err;
    EXPECT_NE(access("/nonexistent", F_OK), 0);
  }
}

class GeoServer : public ::testing::Test {
 protected:
  void Start(int reloadSecs) {
    mkdir((dir / "data").c_str(), 0755);
    mkdir((dir / "routes").c_str(), 0755);
    mkdir((dir / "log").c_str(), 0755);
    ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 1 11").status, 0);
    ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 3 12").status, 0);
    MakeAsKeys(dir / "data/ASKEYS.SQT", {{"64501", "AS-ONE", "First network"},
                                         {"64502", "AS-TWO", ""},
                                         {"64503", "OLD", "old row"},
                                         {"64503", "NEW", "later row"},
                                         {"AS64504", "LETTERS", "reads as zero"}});
    endpoint = "ipc://" + dir.path() + "/not/yet/geo.sock";
    WriteFile(dir / "geo.xml", Config(dir, endpoint, reloadSecs));
    server = std::make_unique<CPeerProcess>(
        std::vector<std::string>{Program("veltor_geoserver"), "-nodemon", dir / "geo.xml"});
    ASSERT_TRUE(WaitForFileText(Log(), "veltor_geoserver ready : ROUTER bind() on " + endpoint)) << Log();
  }
  void TearDown() override {
    if (server) server->Signal(SIGKILL);
  }
  std::string Log() const { return dir / "log/gs-001.log"; }
  std::vector<std::string> Ask(const std::string& requests) {
    RunResult r = RunCommand(kClient + " " + veltor::test::PythonSchemaDir() + " " + endpoint + " " + requests);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t pos = 0, end;
    while ((end = r.out.find('\n', pos)) != std::string::npos) {
      lines.push_back(r.out.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  TempDir dir;
  std::string endpoint;
  std::unique_ptr<CPeerProcess> server;
};

TEST_F(GeoServer, GreetsLooksUpAndRefuses) {
  Start(0);
  EXPECT_TRUE(WaitForFileText(Log(), "Preloaded GeoIP data in "));
  EXPECT_TRUE(WaitForFileText(Log(), "PID " + std::to_string(server->pid()) + " written to file "));
  EXPECT_EQ(veltor::test::ReadFile(dir / "gs.pid"), std::to_string(server->pid()));

  auto hello = Ask("hello:station-9");
  ASSERT_EQ(hello.size(), 1u);
  const std::string prefix = "command: HELLO_RESPONSE hello_response { node_id: \"veltor_geoserver\" station_id: "
                             "\"station-9\" greeting: \"hello from veltor_geoserver\" local_time_secs: ";
  ASSERT_EQ(hello[0].rfind(prefix, 0), 0u) << hello[0];
  EXPECT_LE(std::labs(std::stol(hello[0].substr(prefix.size())) - static_cast<long>(time(nullptr))), 1);

  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});

  EXPECT_EQ(Ask("asn:64501,64502,64503,0,99"),
            std::vector<std::string>{
                "command: ASN_LOOKUP_RESPONSE asn_lookup_response { details { as_number: 64501 label: \"AS-ONE\" "
                "description: \"First network\" } details { as_number: 64502 label: \"AS-TWO\" description: \"\" } "
                "details { as_number: 64503 label: \"NEW\" description: \"later row\" } details { as_number: 0 "
                "label: \"LETTERS\" description: \"reads as zero\" } details { as_number: 99 } }"});

  // An unserved command, a body that does not decode, and the server answering on after both.
  auto refused = Ask("code:3 hex:0aff hello:after");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], "command: ERROR_RESPONSE error_response { original_command: 3 error_code: -1 "
                        "error_message: \"veltor_geoserver: unsupported command\" }");
  EXPECT_NE(refused[1].find("error_message: \"Error handling VRP Request : "), std::string::npos) << refused[1];
  EXPECT_NE(refused[2].find("station_id: \"after\""), std::string::npos) << refused[2];
  EXPECT_EQ(Ask("twice"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(GeoServer, ReloadsNewerData) {
  Start(2);
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});
  ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 0x10 13").status, 0);
  ASSERT_TRUE(WaitForFileText(Log(), "reloaded " + dir.path() + "/data/incoming_0x10_GeoLite2-ASN-Blocks-IPv6.csv "
                                     "prefixes="));
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 0x10"), std::vector<std::string>{"ok"});

  // The loaded file goes and a lower-numbered copy is left: that copy is taken again.
  for (const char* feed : {"Country-Blocks-IPv4", "Country-Blocks-IPv6", "ASN-Blocks-IPv4", "ASN-Blocks-IPv6"})
    unlink((dir.path() + "/data/incoming_0x10_GeoLite2-" + feed + ".csv").c_str());
  ASSERT_TRUE(WaitForFileText(Log(), "reloaded " + dir.path() + "/data/incoming_3_GeoLite2-ASN-Blocks-IPv6.csv"));
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});

  // A newer file that cannot be read is refused and the data in use answers on.
  ASSERT_EQ(symlink("gone", (dir / "data/incoming_20_GeoLite2-ASN-Blocks-IPv4.csv").c_str()), 0);
  ASSERT_TRUE(WaitForFileText(Log(), "GeoServerData: failed to load " + dir.path() +
                                         "/data/incoming_20_GeoLite2-ASN-Blocks-IPv4.csv err="));
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});

  // ASKEYS.SQT replaced by a rename is read again.
  MakeAsKeys(dir / "data/ASKEYS.new", {{"64501", "RENAMED", "Renamed network"}});
  ASSERT_EQ(rename((dir / "data/ASKEYS.new").c_str(), (dir / "data/ASKEYS.SQT").c_str()), 0);
  ASSERT_TRUE(WaitForFileText(Log(), "GeoServerData: reloaded 1 ASN names from " + dir.path() + "/data/ASKEYS.SQT"));
  EXPECT_NE(Ask("asn:64501")[0].find("RENAMED"), std::string::npos);
}

}  // namespace
