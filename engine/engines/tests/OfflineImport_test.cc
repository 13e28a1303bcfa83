// The offline engine end to end in process: a capture of real clients (curl, dig, ping) recorded in a
// network namespace of the test's own, imported through the built plug-in libraries, metered and flushed
// into a flush socket, against tshark's counts of the same capture.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/engines/TPEOffline.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/TrafficDB.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::TempDir;
using veltor::test::WriteFile;

// The back end of the test: a traffic database over the context's configuration database, flushing into
// the sink. Built on the meter pipe's thread, as the engine builds its back ends.
class SinkBackend final : public IMeterBackend {
 public:
  SinkBackend(const std::string& id, const std::string& configFile, const std::string& configDb,
              const std::string& dbRoot, void* socket, CPMSQueue* feedback, bool& finalFlush)
      : m_final(finalFlush) {
    CTrafficStatsEngine::Settings s;
    s.instanceId = id;
    s.configFile = configFile;
    s.dbRoot = dbRoot;
    s.flushSocket = socket;
    s.feedbackQueue = feedback;
    m_engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    m_trafdb = std::make_unique<CXTrafDB>(m_engine.get());
    if (!m_trafdb->Init(configDb)) throw std::runtime_error("traffic database did not load");
    m_trafdb->SetFlushWindow(60000);
  }
  CXTrafDB& TrafDB() override { return *m_trafdb; }
  void SetFinalFlush() override {
    m_engine->SetFinalFlush();
    m_final = true;
  }
  bool FinalFlush() const override { return m_final; }

 private:
  std::unique_ptr<CTrafficStatsEngine> m_engine;
  std::unique_ptr<CXTrafDB> m_trafdb;
  bool& m_final;
};

class OfflineImport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PinTimeZone("UTC");
    for (const char* d : {"conf", "run", "db", "caps"}) mkdir((dir / d).c_str(), 0755);
    configDb = dir / "VELTORCONFIG.SQDB";
    config = dir / "veltorProbeConfig.xml";
    veltor::test::MakeContextDb(configDb);
    // A sponge window of 0 soaks only within one second, so no packet after a minute mark is stamped into the
    // minute before it, and the per-minute buckets compare exactly with tshark's for any recording time.
    WriteFile(config, "<ZYDASurgeConfig><App><ConfigDB>" + configDb + "</ConfigDB><DBRoot>" + dir.path() +
                          "/db</DBRoot><PluginsLibDirectory>" VELTOR_BIN_DIR "/../plugins</PluginsLibDirectory>"
                          "<PluginsConfDirectory>" + dir.path() + "/conf</PluginsConfDirectory>"
                          "<PluginsDataDirectory>" VELTOR_BIN_DIR "/../plugins/data</PluginsDataDirectory>"
                          "<RunStateDirectory>" + dir.path() + "/run</RunStateDirectory><VeltorMode>standard"
                          "</VeltorMode></App><Tuning><InflightTokens>2</InflightTokens><SpongeWindow>0</SpongeWindow></Tuning>"
                          "<StatsEngine><SQLInsertThresholdMSecs>60000</SQLInsertThresholdMSecs></StatsEngine>"
                          "</ZYDASurgeConfig>\n");
    g_strConfigFile = config;
    g_strProbeID = "probe7";
    ASSERT_TRUE(InitSurgeLogger((dir / "engine.log").c_str(), VeltLogger::INFO));
  }
  void TearDown() override {
    UninitSurgeLogger();
    if (HasFailure()) std::cerr << veltor::test::ReadFile(dir / "engine.log");
  }

  // The plug-ins register their groups in the configuration database the first time a context loads them.
  void RegisterGroups() {
    CXPlugInManager manager(config, -1);
    CXPlugInContext context(&manager, 0);
    veltor::test::ActivateGroups(configDb);
  }

  // Imports the recorded capture with `count` back ends flushing into `sink`, but for back end `failing` (-1:
  // none), which cannot be built; whether the run succeeded.
  bool Import(int count, veltor::test::FlushSink& sink, int failing = -1) {
    auto backends = [&](const std::string& configFile, const std::string& id,
                        CPMSQueue* feedback) -> std::unique_ptr<IMeterBackend> {
      if (id == std::to_string(failing)) throw std::runtime_error("no hub for back end " + id);
      return std::make_unique<SinkBackend>(id, configFile, configDb, dir / "db", sink.socket(), feedback, finalFlush);
    };
    CTPEOffline engine(config, pcap, count, false, "offline", backends);
    EXPECT_TRUE(engine.Start());
    engine.Wait();
    return engine.Succeeded();
  }

  TempDir dir;
  std::string configDb, config;
  const std::string pcap = dir / "caps/clients.pcap";
  bool finalFlush = false;
};

// Records go to the back end that owns their key: four back ends meter together what one meters alone.
TEST_F(OfflineImport, HostsOfARealCaptureReachTheHubAsTsharkCountsThemOverOneOrFourBackEnds) {
  veltor::test::RecordClients(pcap);
  RegisterGroups();
  ASSERT_NE(CommandOutput("sqlite3 '" + configDb + "' \"SELECT COUNT(*) FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID='" +
                          veltor::test::kHostsGroupGuid + "'\""),
            "0\n");
  const veltor::test::HostBuckets tsharkBuckets = veltor::test::TsharkBuckets(pcap);
  const veltor::test::HostTotals tsharkTotals = veltor::test::TsharkEndpoints(pcap);

  for (int backends : {1, 4}) {
    SCOPED_TRACE(std::to_string(backends) + " back ends");
    // One sink per back end: a flush socket belongs to its meter pipe's thread alone.
    std::vector<std::unique_ptr<veltor::test::FlushSink>> sinks;
    for (int i = 0; i < backends; ++i) sinks.push_back(std::make_unique<veltor::test::FlushSink>());
    bool flagged[MAX_QBACKENDS] = {};
    const std::string dbRoot = dir / "db";
    auto make = [&](const std::string& configFile, const std::string& id, CPMSQueue* feedback) {
      const int i = std::stoi(id);
      return std::make_unique<SinkBackend>(id, configFile, configDb, dbRoot, sinks[i]->socket(), feedback,
                                           flagged[i]);
    };
    {
      CTPEOffline engine(config, pcap, backends, false, "offline", make);
      ASSERT_TRUE(engine.Start());
      engine.Wait();
      EXPECT_TRUE(engine.Succeeded());
    }
    std::vector<FLUSHER::Message> messages;
    for (int i = 0; i < backends; ++i) {
      EXPECT_TRUE(flagged[i]) << "back end " << i;
      const std::vector<FLUSHER::Message> own = sinks[i]->Collect();
      int engineFlushes = 0;
      for (const FLUSHER::Message& m : own) engineFlushes += m.command() == FLUSHER::Message::BEGIN_ENGINE_FLUSH;
      EXPECT_GE(engineFlushes, 1) << "back end " << i;
      messages.insert(messages.end(), own.begin(), own.end());
    }
    const veltor::test::HostBuckets flushed = veltor::test::FlushedHosts(messages);
    EXPECT_EQ(flushed, tsharkBuckets);
    EXPECT_EQ(veltor::test::Totals(flushed), tsharkTotals);
    EXPECT_EQ(veltor::test::FlushedHostToppers(messages), tsharkTotals);
  }
}

// A back end that cannot be built ends the run with an error; the import still ends by itself, and the other
// back end runs its last flush and its final one.
TEST_F(OfflineImport, ABackEndThatFailsEndsTheRunWithAnErrorAndTheOtherStillFlushes) {
  veltor::test::RecordClients(pcap);
  RegisterGroups();
  veltor::test::FlushSink sink;
  EXPECT_FALSE(Import(2, sink, 1));
  EXPECT_TRUE(finalFlush);
  const std::vector<FLUSHER::Message> messages = sink.Collect();
  int engineFlushes = 0;
  for (const FLUSHER::Message& m : messages) engineFlushes += m.command() == FLUSHER::Message::END_ENGINE_FLUSH;
  EXPECT_GE(engineFlushes, 2);  // the last flush of the input and the final one
  const std::string log = veltor::test::ReadFile(dir / "engine.log");
  EXPECT_NE(log.find("meter pipe 1 ended by an error: no hub for back end 1"), std::string::npos);
  EXPECT_NE(log.find("records discarded unmetered"), std::string::npos);
}

}  // namespace

