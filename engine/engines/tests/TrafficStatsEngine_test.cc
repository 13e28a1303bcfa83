// The traffic stats engine against a stand-in node agent and stand-in hubs (PULL sockets): the hub check,
// the direct and the multi-homed flush socket, OPEN_ENGINE and CLOSE_ENGINE, the run statistics.

#include "engine/engines/TrafficStatsEngine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/TrafficDB.h"
#include "engine/metering/tests/support/ConfigDb.h"

using veltor::test::CStandInAgent;
using veltor::test::CStandInHub;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using veltor::test::ThrownText;

namespace {

constexpr char kHostsGuid[] = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";

// The nodes of the domain: which run the context, and the flush endpoints each hub reports.
struct Domain {
  // Node names; a node that is absent still answers, but reports the context as not running.
  std::set<std::string> running;
  std::map<std::string, std::vector<std::string>> endpoints;

  std::optional<VRP::Message> operator()(const VRP::Message& request) const {
    const std::string& node = request.destination_node();
    VRP::Message reply;
    if (request.command() == VRP::Message::CONTEXT_INFO_REQUEST) {
      reply.set_command(VRP::Message::CONTEXT_INFO_RESPONSE);
      auto* item = reply.mutable_context_info_response()->add_items();
      item->set_context_name(request.context_info_request().context_name());
      item->set_initialized(true);
      item->set_running(running.count(node) != 0);
      return reply;
    }
    reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
    auto* config = reply.mutable_context_config_response();
    config->set_context_name(request.context_config_request().context_name());
    // A node with no entry gets a valid response with an empty endpoint list, not an error.
    if (const auto it = endpoints.find(node); it != endpoints.end())
      for (const std::string& e : it->second) config->add_endpoints_flush(e);
    return reply;
  }
};

// A frame that does not parse fails the test but still takes its place in the result, so indexes
// keep matching the order in which the hub received the frames.
std::vector<FLUSHER::Message> Decoded(const CStandInHub& hub) {
  std::vector<FLUSHER::Message> out;
  for (const std::string& frame : hub.Frames()) {
    FLUSHER::Message msg;
    EXPECT_TRUE(msg.ParseFromString(frame));
    out.push_back(msg);
  }
  return out;
}

std::vector<int> Commands(const CStandInHub& hub) {
  std::vector<int> out;
  for (const FLUSHER::Message& m : Decoded(hub)) out.push_back(m.command());
  return out;
}

// What a hub receives from an engine that opened and went away without flushing in between.
const std::vector<int> kOpenClose = {FLUSHER::Message::OPEN_ENGINE, FLUSHER::Message::CLOSE_ENGINE};

class TrafficStatsEngine : public ::testing::Test {
 public:
  // Some tests call this again for each case. It reassigns the settings, the running set and both
  // endpoint lists, which undoes the changes of the case before. The hubs are appended, though, so
  // a caller has to clear m_hubs first or m_hubs[0] would still be the old hub.
  void SetUp() override {
    m_hubs.emplace_back(std::make_unique<CStandInHub>("ipc://" + m_dir.path() + "/hub0-flush"));
    m_hubs.emplace_back(std::make_unique<CStandInHub>("ipc://" + m_dir.path() + "/hub1-flush"));
    for (auto& hub : m_hubs) hub->Start();
    m_domain.running = {"hub0"};
    m_domain.endpoints["hub0"] = {m_hubs[0]->endpoint()};
    m_domain.endpoints["hub1"] = {m_hubs[1]->endpoint()};
    MiscUtils::EnsureDirExists(m_dir / "run");
    m_configDb = m_dir / "VELTORCONFIG.SQDB";
    // The scratch directory outlives a repeated SetUp, so the database of the previous case has to
    // go before it is made afresh.
    unlink(m_configDb.c_str());
    veltor::test::MakeConfigDb(m_configDb, veltor::test::CounterGroupRow(kHostsGuid, "Hosts") +
                                               veltor::test::CounterVarsRows(kHostsGuid, "11"));
    m_probe = {{"App/ConfigDB", m_configDb},          {"App/DBRoot", m_dir.path()},
               {"App/RunStateDirectory", m_dir.path()}, {"App/PluginsLibDirectory", m_dir / "lib"},
               {"Domain/Hub", "hub0"},                 {"Tuning/FlowMemcapPolicy", "Flexible"}};
    g_strProbeID = "probe7";
    g_strContextName = "context0";
    g_strRunMode = "offline";
  }
  void TearDown() override { m_agent.reset(); }

  // Writes the context files and starts the agent with the domain as it stands.
  void Start() {
    const std::string agent = "ipc://" + m_dir.path() + "/agent";
    const auto files = veltor::test::WriteContextFiles(m_dir.path(), "", m_probe, {{"Domain/LocalReq", agent}});
    g_strConfigFile = files.config;
    g_strDomainFile = files.domain;
    // The old agent is released first: make_unique would otherwise construct the new one on the
    // same endpoint while the old one still held it, since assignment destroys the old object
    // last.
    m_agent.reset();
    m_agent = std::make_unique<CStandInAgent>(agent, m_domain);
  }
  // Counts only rows with a start time and an update no earlier than it, so a row left half filled
  // or with LastUpdate at 0 does not count.
  int RunRows() {
    sqlite3x::sqlite3_connection db(m_dir / "RUNSTATS.SQDB");
    return db.executeint("SELECT COUNT(*) FROM VELTOR_RUN_STATS WHERE StartTime > 0 AND LastUpdate >= StartTime;");
  }

  TempDir m_dir;
  std::vector<std::unique_ptr<CStandInHub>> m_hubs;
  Domain m_domain;
  std::string m_configDb;
  std::map<std::string, std::string> m_probe;
  std::unique_ptr<CStandInAgent> m_agent;
};

TEST_F(TrafficStatsEngine, OpensAtTheHubKeepsRunStatisticsAndClosesAtTeardown) {
  m_probe["Tuning/StreamingWindowMSecs"] = "30000";
  Start();
  {
    CTrafficStatsEngine engine("0", nullptr);
    // Decoded(...)[0] below needs at least one frame to have arrived; the ASSERT ends the test
    // rather than let it index an empty vector.
    ASSERT_TRUE(m_hubs[0]->WaitFor(1));
    const FLUSHER::Message open = Decoded(*m_hubs[0])[0];
    EXPECT_EQ(open.command(), FLUSHER::Message::OPEN_ENGINE);
    EXPECT_EQ(open.probe_id(), "probe7");
    EXPECT_EQ(open.open_engine().engine_id(), 0);
    EXPECT_EQ(open.open_engine().run_mode(), "offline");
    EXPECT_GT(open.open_engine().open_time(), 0);
    EXPECT_NE(engine.FlushSocket(), nullptr);
    ASSERT_NE(engine.TrafDB(), nullptr);
    EXPECT_EQ(engine.TrafDB()->CounterGroups().size(), 1u);
    EXPECT_EQ(engine.Config().m_nStreamingWindowMSecs, 30000);
    EXPECT_EQ(engine.Config().m_nFlowMemcapPolicy, 0u);
    EXPECT_EQ(engine.RunStatsRowID(), 1);
    // The counter group's page is in the engine's own statistics file under the database root.
    const std::string stats = engine.StatsFilePath();
    EXPECT_EQ(stats, m_dir / "run/stenginepipe_0");
    EXPECT_NE(veltor::test::ReadFile(stats).find("update-mx"), std::string::npos);
    // Every 60th metronome tick refreshes the run's row.
    const auto lastUpdate = [&] {
      sqlite3x::sqlite3_connection db(m_dir / "RUNSTATS.SQDB");
      return db.executeint("SELECT LastUpdate FROM VELTOR_RUN_STATS WHERE id = 1;");
    };
    // Setting the time to 0 makes a refresh visible: the value written at the start could equal a
    // refreshed one within the same second.
    veltor::test::RunSqlite(m_dir / "RUNSTATS.SQDB", "UPDATE VELTOR_RUN_STATS SET LastUpdate = 0;");
    // 59 is no multiple of 60, so the row stays at 0; 120 is 2 x 60, so the next call writes it.
    engine.TrafDB()->OnMetronome(59, 1);
    EXPECT_EQ(lastUpdate(), 0);
    engine.TrafDB()->OnMetronome(120, 1);
    EXPECT_GT(lastUpdate(), 0);
  }
  // The engine's scope has ended, so the second message is the one its teardown sent.
  ASSERT_TRUE(m_hubs[0]->WaitFor(2));
  const auto messages = Decoded(*m_hubs[0]);
  EXPECT_EQ(messages[1].command(), FLUSHER::Message::CLOSE_ENGINE);
  EXPECT_EQ(messages[1].close_engine().text(), "Close Engine sent to flushd");
  EXPECT_EQ(RunRows(), 1);

  // Only the engine whose number reads exactly "0" keeps the run's row.
  {
    CTrafficStatsEngine again("0", nullptr);
    CTrafficStatsEngine zeroZero("00", nullptr);
    EXPECT_NE(again.StatsFilePath(), zeroZero.StatsFilePath());
  }
  // Two more engines ran but only "0" added a row, which takes the count from 1 to 2.
  EXPECT_EQ(RunRows(), 2);
  // Three engines have come and gone, each with one open and one close: 3 x 2 = 6. The second hub
  // is not configured as a partner here and must have seen nothing.
  ASSERT_TRUE(m_hubs[0]->WaitFor(6));
  EXPECT_TRUE(m_hubs[1]->Frames().empty());
}

TEST_F(TrafficStatsEngine, RefusesToStartAndClosesWhatItOpened) {
  struct Case {
    const char* what;
    // Runs after SetUp and before Start, so its changes reach the context files and the agent.
    std::function<void(TrafficStatsEngine&)> arrange;
    std::string engineId;
    std::string error;
    std::vector<int> hub0;  // what the hub received
  };
  const std::string hint = " - try 'veltorctl_probe start context context0@hub0'";
  const std::vector<Case> cases = {
      {"context not running, no partner", [](TrafficStatsEngine& t) { t.m_domain.running.clear(); }, "0",
       "Context is not running on Hub: hub0" + hint, {}},
      {"context running on neither hub",
       [](TrafficStatsEngine& t) {
         t.m_domain.running.clear();
         t.m_probe["Domain/HAPair/Hub"] = "hub1";
       },
       "0", "Context is not running on Hub: hub0" + hint, {}},
      {"no endpoint for engine 1", [](TrafficStatsEngine&) {}, "1", "out_of_range", {}},
      {"partner list too short for engine 1",
       [](TrafficStatsEngine& t) {
         t.m_probe["Domain/HAPair/Hub"] = "hub1";
         // The primary now lists two endpoints and the partner one, so engine 1 finds its entry at
         // hub0 but none at hub1. The endpoint added has no hub behind it.
         t.m_domain.endpoints["hub0"].push_back("ipc://" + t.m_dir.path() + "/nowhere");
       },
       "1", "unable to connect to veltor_flushd via ZMQ ", {}},
      {"no run directory under the database root",
       [](TrafficStatsEngine& t) { t.m_probe["App/DBRoot"] = t.m_dir / "elsewhere"; }, "0",
       "Unable to open mmap file for engine analytics in run directory", {}},
      {"traffic database cannot initialise",
       [](TrafficStatsEngine& t) { veltor::test::RunSqlite(t.m_configDb, "DROP TABLE VELTOR_CTL_COUNTERVARS;"); },
       "0", "unable to initialize stats engine", kOpenClose},
  };
  for (const Case& c : cases) {
    // The agent and the hubs of the previous case go before SetUp binds the same endpoints again.
    // The new hubs also start with no frames, so each case compares only its own messages.
    m_agent.reset();
    m_hubs.clear();
    SetUp();
    c.arrange(*this);
    Start();
    LogCapture log(m_dir / "log");
    std::string error;
    try {
      CTrafficStatsEngine engine(c.engineId, nullptr);
      error = "(no exception)";
    } catch (const std::out_of_range&) {
      error = "out_of_range";
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.what;
    // When nothing is expected there is no frame to wait for, so the comparison below is made at
    // once.
    if (!c.hub0.empty()) {
      EXPECT_TRUE(m_hubs[0]->WaitFor(c.hub0.size())) << c.what;
    }
    EXPECT_EQ(Commands(*m_hubs[0]), c.hub0) << c.what;
  }
}

TEST_F(TrafficStatsEngine, WithAPartnerHubEveryMessageReachesBothHubs) {
  m_domain.running = {"hub1"};  // the primary is down, the partner serves the context
  m_probe["Domain/HAPair/Hub"] = "hub1";
  Start();
  LogCapture log(m_dir / "log");
  { CTrafficStatsEngine engine("0", nullptr); }
  // Each hub must get both the open and the close, although only the partner reports the context
  // as running.
  for (auto& hub : m_hubs) {
    ASSERT_TRUE(hub->WaitFor(2));
    EXPECT_EQ(Commands(*hub), kOpenClose);
  }
  EXPECT_TRUE(log.Has("[TSE:0]HA HUB UP :hub1 will use that "));
  EXPECT_TRUE(log.Has("[TSE:0]HA Config found. Probe found a HA Hub node , will bind in HA mode "));
}

TEST_F(TrafficStatsEngine, RunStatisticsWaitForALockAndReportATableOfAnotherLayout) {
  Start();
  CTrafficStatsEngine engine("0", nullptr);
  {
    sqlite3x::sqlite3_connection other(m_dir / "RUNSTATS.SQDB");
    // Takes the database lock on a second connection, so the update below starts while the file is
    // locked.
    other.executenonquery("BEGIN EXCLUSIVE;");
    // Lets go after 300 ms. UpdateRunStats therefore has to wait out the lock to return true;
    // giving up at once would fail the test.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.executenonquery("COMMIT;");
    });
    EXPECT_TRUE(engine.UpdateRunStats());
    // The thread uses the connection by reference, so it is joined before the connection leaves
    // its scope.
    release.join();
  }

  TempDir second;
  // The table already exists under the expected name but has a single column x, so the run's row
  // cannot be written to it.
  veltor::test::RunSqlite(second / "RUNSTATS.SQDB", "CREATE TABLE VELTOR_RUN_STATS (x TEXT);");
  m_probe["App/RunStateDirectory"] = second.path();
  Start();
  LogCapture log(m_dir / "log");
  CTrafficStatsEngine misfit("0", nullptr);
  // The engine is still built: a failure of the run statistics shows as row id 0 and a log line,
  // not as an exception.
  EXPECT_EQ(misfit.RunStatsRowID(), 0);
  EXPECT_TRUE(log.Has("[TSE:0]SQL Error creating run stats "));
}


// The counts of the "ENGINE FLUSH SENT" lines, in order.
std::vector<std::string> FlushesSent(const std::string& log) {
  // Picks out the number of messages in each matching line of engine 0, so two flushes give two
  // entries and the second belongs to the last flush.
  std::vector<std::string> counts;
  static const std::regex kSent(R"(ENGINE FLUSH SENT \[0\] (\d+) messages)");
  for (std::sregex_iterator it(log.begin(), log.end(), kSent), end; it != end; ++it) counts.push_back((*it)[1]);
  return counts;
}

// Its last flush and its teardown, with the hub gone beforehand (its flush daemon stopped first), coming back
// before the teardown, or there all along: an engine whose hub is not there ends by itself after the bound for
// a hub with no connection, however much its last flush holds (more than its socket's queue takes: the send
// that would wait for ever gives up), and names every flush the hub never got; one the hub got is never named.
TEST_F(TrafficStatsEngine, ALastFlushWithItsHubAwayEndsAfterTheBoundNamingWhatTheHubNeverGot) {
  struct Case {
    const char* what;
    int keys;     // hosts metered before the last flush
    bool away;    // the hub is gone at the last flush
    bool back;    // and back before the teardown
  };
  const GUID hosts = MiscUtils::ParseGUIDString(kHostsGuid);
  // The 10-key cases stay small; 3000 keys are meant to go beyond the socket's queue. The last
  // case sends as much with the hub present, so size alone must lose nothing.
  for (const Case& c : {Case{"away, a small flush", 10, true, false}, Case{"away, beyond the queue", 3000, true, false},
                        Case{"back before the teardown", 10, true, true}, Case{"there all along", 3000, false, false}}) {
    SCOPED_TRACE(c.what);
    m_agent.reset();
    m_hubs.clear();
    SetUp();
    Start();
    LogCapture log(m_dir / (std::string("log-") + c.what));
    {
      CTrafficStatsEngine engine("0", nullptr);
      const auto meter = [&](long at) {
        for (int i = 0; i < c.keys; ++i) {
          char key[32];
          // Writes the index as the last two bytes of a hex address key: i = 300 gives
          // 0A.00.01.2C, since 300 = 1 x 256 + 44. Each index gives a different key.
          snprintf(key, sizeof key, "0A.00.%02X.%02X", i / 256, i % 256);
          engine.TrafDB()->UpdateCounter(hosts, key, 0, 100, timeval{at, 0});
        }
      };
      meter(1000);
      engine.TrafDB()->GlobalFlush(timeval{1060, 0});
      // The first flush has to be wholly at the hub before Stop, or its tail could be lost too and
      // the log would name two flushes.
      ASSERT_TRUE(m_hubs[0]->WaitForLast(FLUSHER::Message::END_ENGINE_FLUSH));
      if (c.away) m_hubs[0]->Stop();
      // Metered after the first flush at 1060, so that the last one at 1120 has data of its own to
      // send.
      meter(1070);
      engine.SetFinalFlush();
      try {
        engine.TrafDB()->GlobalFlush(timeval{1120, 0});
      } catch (const std::exception& e) {
        // An exception is accepted only where the hub is away and the flush is large; in the other
        // three cases it fails the test.
        EXPECT_TRUE(c.away && c.keys > 1000) << e.what();  // only the flush whose sends gave the hub up
      }
      // Still inside the engine's scope, so the hub is listening again by the time the destructor
      // runs.
      if (c.back) m_hubs[0]->Start();
    }
    // Read after the engine is gone, because the lines about lost messages may come as late as its
    // teardown.
    const std::string text = log.text();
    const std::vector<std::string> sent = FlushesSent(text);
    if (c.away && !c.back) {
      // The first flush is the hub's and goes unnamed; the last is named whether its end went out or not.
      EXPECT_EQ(text.find("engine flush at "), text.rfind("engine flush at ")) << text;
      const std::regex lost(R"(ERROR \[TSE:0\]not handed to the hub, lost: engine flush at \S+ \S+ \((\d+) messages\), )"
                            R"(the last message, (\d+) messages in all; the hub took nothing for 10000 ms with no )"
                            R"(connection up)");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, lost)) << text;
      // A small flush is queued whole and logged as sent, so the lost count must equal the second
      // logged count. A large one may be given up midway, so its count is not compared.
      if (c.keys < 1000) {
        ASSERT_EQ(sent.size(), 2u) << text;
        EXPECT_EQ(m[1].str(), sent[1]);
      }
      // The total is the lost flush plus the one last message: a flush of 40 messages would have
      // to report 41.
      EXPECT_EQ(std::stol(m[2].str()), std::stol(m[1].str()) + 1);
      // The last frame the hub holds is the end of the first flush, so nothing of the second
      // reached it.
      EXPECT_EQ(Commands(*m_hubs[0]).back(), FLUSHER::Message::END_ENGINE_FLUSH);
    } else {
      EXPECT_EQ(text.find("not handed to the hub"), std::string::npos) << text;
      ASSERT_TRUE(m_hubs[0]->WaitForLast(FLUSHER::Message::CLOSE_ENGINE));
      const std::vector<int> got = Commands(*m_hubs[0]);
      // One end for each of the two flushes: the last flush is neither missing nor delivered twice
      // after the hub's return.
      EXPECT_EQ(std::count(got.begin(), got.end(), FLUSHER::Message::END_ENGINE_FLUSH), 2);
      ASSERT_EQ(sent.size(), 2u) << text;
    }
  }
}

}  // namespace
