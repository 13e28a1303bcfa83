#include "engine/engines/TPEFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "common/FileUtils.h"
#include "common/SurgeLog.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

namespace {

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

// The hub as the domain would report it.
struct StandInHub : IHubBackendPoints {
  std::vector<std::string> primary, partner;
  bool partnerFails = false;
  std::vector<std::string> GetHubBackendPoints(const std::string&) const override { return primary; }
  std::vector<std::string> GetHAPairHubBackendPoints(const std::string&) const override {
    if (partnerFails) throw std::runtime_error("Unable to connect to domain ");
    return partner;
  }
};

constexpr const char* kNoRunStateDirectory = "Node not found: //App/RunStateDirectory";
// The metronome's own reading of the same setting.
constexpr const char* kNoMetronomeRunState = "Node not found: ZYDASurgeConfig/App/RunStateDirectory";

class TPEFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = dir / "veltorProbeConfig.xml";
    WriteConfig();
    hub.primary = {"tcp://127.0.0.1:5001", "tcp://127.0.0.1:5002"};
    ASSERT_TRUE(InitSurgeLogger((dir / "engine.log").c_str(), VeltLogger::DEBUG));
  }
  void TearDown() override { UninitSurgeLogger(); }

  void WriteConfig() {
    WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + dir.path() + "/db</DBRoot><PluginsLibDirectory>" + dir.path() +
                          "/plugins</PluginsLibDirectory><ConfigDB>" + dir.path() +
                          "/VELTORCONFIG.SQDB</ConfigDB></App></ZYDASurgeConfig>\n");
  }

  std::unique_ptr<CTPE> Create(const std::string& mode, const std::string& input = "") {
    return CTPEFactory::Create(mode, config, input, "", "--x 1", "keypass", hub);
  }
  // What Create throws, "(null)" when it returns no engine.
  std::string Outcome(const std::string& mode, const std::string& input = "") {
    try {
      return Create(mode, input) ? "(engine)" : "(null)";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::string Log() { return ReadFile(dir / "engine.log"); }

  TempDir dir;
  std::string config;
  StandInHub hub;
};

TEST_F(TPEFactoryTest, EveryRunModeIsBuiltOrAnsweredAsOneThisBuildCannotMake) {
  const struct {
    const char* mode;
    const char* input;
    const char* outcome;
  } cases[] = {
      // The live engines are built, up to the first setting this context lacks.
      {"online_libpcap", "", kNoRunStateDirectory},
      {"online_rxring", "", kNoRunStateDirectory},
      {"online_afpacket", "", kNoRunStateDirectory},
      {"online_rxring_max", "", kNoRunStateDirectory},
      {"online_afpacket_max", "", kNoRunStateDirectory},
      {"online_pfring", "", "PF_RING run mode not supported in Veltor 8.0"},
      {"offline", "/caps/a.pcap", "(engine)"},
      {"offlineoverlay", "/caps", "(engine)"},
      // The script is loaded before the engine is built.
      {"lua", "/scripts/in.lua",
       "LUA inputfilter script /scripts/in.lua error. Exiting err=Error loading lua filter surrogate "
       "lasterror=cannot open /scripts/in.lua: No such file or directory"},
      // The Snort-record engines build their metronome in both modes.
      {"idsalert", "", kNoMetronomeRunState},
      {"idsalertoverlay", "", kNoMetronomeRunState},
      {"initdb", "", "(engine)"},
      {"crashpcap", "", "(engine)"},
      {"instant", "", kNoRunStateDirectory},
      // Refused by the factory itself.
      {"offline", "", "(null)"},
      {"offlineoverlay", "", "(null)"},
      {"migratedb", "", "(null)"},
      {"LUA", "", "(null)"},
      {"online", "", "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.mode, c.input), c.outcome) << c.mode;

  const std::string log = Log();
  EXPECT_NE(log.find("INFO  Creating Engine Type = online_libpcap Queue Count = 2 with config " + config),
            std::string::npos);
  EXPECT_NE(log.find("FATAL Expected parameter ConfigFile and/or OfflinePcap  missing"), std::string::npos);
  for (const char* mode : {"migratedb", "LUA", "online"})
    EXPECT_NE(log.find(std::string("FATAL Unknown run mode ") + mode + " quitting "), std::string::npos) << mode;
  EXPECT_EQ(log.find("[TPEFACTORY]"), std::string::npos) << "the hub reported its engines";
}

TEST_F(TPEFactoryTest, BackEndCountComesFromTheHubOrItsPartner) {
  // Neither hub knows the context.
  hub.primary.clear();
  EXPECT_EQ(Outcome("online_libpcap"), "(null)");
  std::string log = Log();
  EXPECT_NE(log.find("WARN  [TPEFACTORY]Unable to determine number of backend engines from Paired primary hub  "
                     " Likely paired hub is down. Checking if a HA hub is available"),
            std::string::npos);
  EXPECT_NE(log.find("INFO  [TPEFACTORY]Primary hub down, got number of backend engines from HA node = 0"),
            std::string::npos);
  EXPECT_NE(log.find("FATAL [TPEFACTORY]Unable to determine number of backend engines  0 Likely paired hub is "
                     "down, or in HA mode both hubs are down "),
            std::string::npos);
  EXPECT_EQ(log.find("Creating Engine Type"), std::string::npos);

  // The partner answers.
  hub.partner = {"tcp://127.0.0.1:6001", "tcp://127.0.0.1:6002"};
  EXPECT_EQ(Outcome("idsalert"), kNoMetronomeRunState);
  log = Log();
  EXPECT_NE(log.find("got number of backend engines from HA node = 2"), std::string::npos);
  EXPECT_NE(log.find("Creating Engine Type = idsalert Queue Count = 2 with config "), std::string::npos);

  // A failing partner lookup reaches the caller.
  hub.partnerFails = true;
  EXPECT_EQ(Outcome("idsalert"), "Unable to connect to domain ");

  // Without a configuration path nothing is built.
  hub.primary = {"tcp://127.0.0.1:5001"};
  EXPECT_EQ(CTPEFactory::Create("instant", "", "", "", "", "", hub), nullptr);
  EXPECT_NE(Log().find("FATAL Expected parameter ConfigFile missing"), std::string::npos);
}

// A "barnyard2_alert" socket selects the Barnyard2 engine, which has no metronome; more back ends than the
// IDS engines hold are refused before anything is built.
TEST_F(TPEFactoryTest, IdsAlertModesPickTheirEngineAndRefuseTooManyBackEnds) {
  WriteFile(config, "<ZYDASurgeConfig><App><ConfigDB>" + dir.path() + "/VELTORCONFIG.SQDB</ConfigDB></App>"
                    "<IDSAlerts><UnixSocket>" + dir.path() + "/barnyard2_alert</UnixSocket></IDSAlerts>"
                    "</ZYDASurgeConfig>\n");
  for (const char* mode : {"idsalert", "idsalertoverlay"}) EXPECT_EQ(Outcome(mode), "(engine)") << mode;
  hub.primary.assign(9, "tcp://127.0.0.1:5001");
  EXPECT_EQ(Outcome("idsalert"), "CTPEIDSAlertU2: nBackends > MAX_QBACKENDS");
  WriteConfig();
  EXPECT_EQ(Outcome("idsalertoverlay"), "CTPEIDSAlert: nBackends > MAX_QBACKENDS");
  EXPECT_NE(Log().find("FATAL [IDSALERT] CTPEIDSAlert: nBackends 9 >  MAX_QBACKENDS 8"), std::string::npos);
}

TEST_F(TPEFactoryTest, LuaModeWithoutScriptTakesTheActiveCaptureProfile) {
  // No database at all: read-only, so none is created either.
  EXPECT_EQ(Outcome("lua"), "(null)");
  std::string log = Log();
  EXPECT_NE(log.find("WARN  Expected lua file on command line missing, will search Veltor Capture Profiles  "),
            std::string::npos);
  EXPECT_NE(log.find("FATAL lua runmode , error reading from DB unable to open database"), std::string::npos);
  EXPECT_NE(log.find("FATAL lua runmode , supply lua script on command line or insert as capture profile  quitting "),
            std::string::npos);
  struct stat st;
  EXPECT_NE(stat((dir / "VELTORCONFIG.SQDB").c_str(), &st), 0);

  // A database without an active lua adapter.
  {
    sqlite3x::sqlite3_connection db(dir / "VELTORCONFIG.SQDB");
    db.executenonquery("CREATE TABLE VELTOR_CAPTURE_PROFILES (Adapter TEXT, RowStatus TEXT)");
    db.executenonquery("INSERT INTO VELTOR_CAPTURE_PROFILES VALUES ('eth0', 'Active'), ('filter.lua', 'Inactive')");
  }
  EXPECT_EQ(Outcome("lua"), "(null)");
  EXPECT_NE(Log().find("FATAL lua runmode , error reading from DB nothing to read quitting "), std::string::npos);

  // An active adapter whose script is found nowhere.
  {
    sqlite3x::sqlite3_connection db(dir / "VELTORCONFIG.SQDB");
    db.executenonquery("UPDATE VELTOR_CAPTURE_PROFILES SET RowStatus = 'ACTIVE' WHERE Adapter = 'filter.lua'");
  }
  EXPECT_EQ(Outcome("lua"), "(null)");
  log = Log();
  EXPECT_NE(log.find("INFO  lua runmode : found LUA adapter filter.lua"), std::string::npos);
  EXPECT_NE(log.find("FATAL Unable to find in any of the lua search paths : filter.lua"), std::string::npos);

  // Found in two directories: the local one is walked first. A script without an input filter cannot feed
  // the engine, which the profile search reports as its own failure.
  for (const char* sub : {"/db/config/local-lua", "/db/config/lua"}) {
    ASSERT_TRUE(MiscUtils::EnsureDirExists_P(dir.path() + sub));
    WriteFile(dir.path() + sub + "/filter.lua", "VeltorPlugin = {}\n");
  }
  const std::string local = dir.path() + "/db/config/local-lua//filter.lua";
  EXPECT_EQ(Outcome("lua"), "(null)");
  log = Log();
  EXPECT_NE(log.find("INFO  Found file " + local), std::string::npos);
  EXPECT_EQ(log.find("Found file " + dir.path() + "/db/config/lua//filter.lua"), std::string::npos);
  EXPECT_NE(log.find("lua runmode : Using LUA inputfilter script at : " + local), std::string::npos);
  EXPECT_NE(log.find("FATAL lua runmode , error reading from DB LUA inputfilter script " + local +
                     " error. Exiting err=Error loading lua filter surrogate lasterror="),
            std::string::npos)
      << log;

  // With one, the engine is built.
  WriteFile(local, "VeltorPlugin = { id = { name = 'feed' }, inputfilter = { step = function() end } }\n");
  EXPECT_EQ(Outcome("lua"), "(engine)");
}

}  // namespace
