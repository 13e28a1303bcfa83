// The offline engine end to end in process: a capture of real clients (curl, dig, ping) recorded in a
// network namespace of the test's own, imported through the built plug-in libraries, metered and flushed
// into a flush socket, against tshark's counts of the same capture.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/EngineGlobals.h"
#include "engine/engines/TPEOffline.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/TrafficDB.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "sdk/host/PlugInContext.h"
#include "sdk/host/PlugInManager.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::TempDir;
using veltor::test::WriteFile;

const char* const kHostsGroup = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";

// The back end of the test: a traffic database over the context's configuration database, flushing into
// the sink. Built on the meter pipe's thread, as the engine builds its back ends.
class SinkBackend final : public IMeterBackend {
 public:
  SinkBackend(const std::string& configFile, const std::string& configDb, const std::string& dbRoot, void* socket,
              CPMSQueue* feedback, bool& finalFlush)
      : m_final(finalFlush) {
    CTrafficStatsEngine::Settings s;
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
  void SetFinalFlush() override { m_final = true; }
  bool FinalFlush() const override { return m_final; }

 private:
  std::unique_ptr<CTrafficStatsEngine> m_engine;
  std::unique_ptr<CXTrafDB> m_trafdb;
  bool& m_final;
};

// (host key, bucket end) -> {bytes, packets}
using Buckets = std::map<std::pair<std::string, long>, std::pair<long, long>>;

std::string HostKey(const std::string& address) {
  unsigned a, b, c, d;
  char key[16];
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return {};
  std::snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a, b, c, d);
  return key;
}

// Per host and minute, as tshark counts each frame: its wire length and one packet to source and
// destination (the minute's end is the bucket's stamp).
Buckets TsharkBuckets(const std::string& pcap) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -Y ip -T fields -e frame.time_epoch -e ip.src "
                                       "-e ip.dst -e frame.len 2>/dev/null"));
  Buckets buckets;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    double t = 0;
    std::string src, dst;
    long len = 0;
    if (!(row >> t >> src >> dst >> len)) continue;
    const long end = static_cast<long>(t) / 60 * 60 + 60;
    for (const std::string& a : {src, dst}) {
      auto& [bytes, packets] = buckets[{HostKey(a), end}];
      bytes += len;
      packets += 1;
    }
  }
  return buckets;
}

// tshark -q -z endpoints,ip: host key -> {bytes, packets}.
std::map<std::string, std::pair<long, long>> TsharkEndpoints(const std::string& pcap) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -q -z endpoints,ip 2>/dev/null"));
  std::map<std::string, std::pair<long, long>> hosts;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    std::string address;
    long packets = 0, bytes = 0;
    if (row >> address >> packets >> bytes && !HostKey(address).empty()) hosts[HostKey(address)] = {bytes, packets};
  }
  return hosts;
}

class OfflineImport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PinTimeZone("UTC");
    for (const char* d : {"conf", "run", "db", "caps"}) mkdir((dir / d).c_str(), 0755);
    configDb = dir / "VELTORCONFIG.SQDB";
    config = dir / "veltorProbeConfig.xml";
    // The plug-in host's tables, then the traffic database's (the column and tables the host's lack).
    CommandOutput("sqlite3 '" + configDb + "' < '" VELTOR_SOURCE_DIR "/sdk/tests/data/veltorconfig.sql'");
    CommandOutput("sqlite3 '" + configDb + "' < '" VELTOR_SOURCE_DIR
                  "/engine/metering/tests/data/config_tables.sql' 2>/dev/null; sqlite3 '" + configDb +
                  "' 'ALTER TABLE VELTOR_COUNTER_GROUPS ADD COLUMN TopperTrafficOnly INTEGER DEFAULT 0'");
    WriteFile(config, "<ZYDASurgeConfig><App><ConfigDB>" + configDb + "</ConfigDB><DBRoot>" + dir.path() +
                          "/db</DBRoot><PluginsLibDirectory>" VELTOR_BIN_DIR "/../plugins</PluginsLibDirectory>"
                          "<PluginsConfDirectory>" + dir.path() + "/conf</PluginsConfDirectory>"
                          "<PluginsDataDirectory>" VELTOR_BIN_DIR "/../plugins/data</PluginsDataDirectory>"
                          "<RunStateDirectory>" + dir.path() + "/run</RunStateDirectory><VeltorMode>standard"
                          "</VeltorMode></App><Tuning><InflightTokens>2</InflightTokens></Tuning>"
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
    CommandOutput("sqlite3 '" + configDb + "' \"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
    // Plain counters, so that the hub gets each bucket's sums rather than its per-second rates.
    CommandOutput("sqlite3 '" + configDb + "' \"UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='" +
                  kHostsGroup + "' AND SubItem IN (0, 3)\"");
  }

  TempDir dir;
  std::string configDb, config;
};

TEST_F(OfflineImport, HostsOfARealCaptureReachTheHubAsTsharkCountsThem) {
  const std::string pcap = dir / "caps/clients.pcap";
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/record_loopback.sh' '" + pcap + "'");
  RegisterGroups();
  ASSERT_NE(CommandOutput("sqlite3 '" + configDb + "' \"SELECT COUNT(*) FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID='" +
                          kHostsGroup + "'\""),
            "0\n");

  veltor::test::FlushSink sink;
  bool finalFlush = false;
  const std::string dbRoot = dir / "db";
  auto backends = [&](const std::string& configFile, const std::string&, CPMSQueue* feedback) {
    return std::make_unique<SinkBackend>(configFile, configDb, dbRoot, sink.socket(), feedback, finalFlush);
  };
  {
    CTPEOffline engine(config, pcap, 1, false, "offline", backends);
    ASSERT_TRUE(engine.Start());
    engine.Wait();
    EXPECT_TRUE(engine.Succeeded());
  }
  EXPECT_TRUE(finalFlush);

  Buckets flushed;
  int engineFlushes = 0;
  bool inHosts = false;
  for (const FLUSHER::Message& m : sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_ENGINE_FLUSH) ++engineFlushes;
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) inHosts = m.begin_cg_flush().guid() == kHostsGroup;
    if (m.command() == FLUSHER::Message::END_CG_FLUSH) inHosts = false;
    if (!inHosts || m.command() != FLUSHER::Message::CG_FLUSH || m.cg_flush().key().rfind("SYS:", 0) == 0) continue;
    auto& [bytes, packets] = flushed[{m.cg_flush().key(), m.cg_flush().timestamp()}];
    bytes += m.cg_flush().values(0);
    packets += m.cg_flush().values(3);
  }
  EXPECT_GE(engineFlushes, 1);
  EXPECT_EQ(flushed, TsharkBuckets(pcap));

  std::map<std::string, std::pair<long, long>> totals;
  for (const auto& [key, v] : flushed) {
    totals[key.first].first += v.first;
    totals[key.first].second += v.second;
  }
  EXPECT_EQ(totals, TsharkEndpoints(pcap));
}

}  // namespace
