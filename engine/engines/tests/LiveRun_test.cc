// The built engine in the live run modes on a context tree of the test's own, in a network namespace of the
// test's own: a capture of real clients is replayed into one end of a veth pair while the engine and tcpdump
// capture the other end; SIGTERM stops the engine in order, and what the stand-in hubs received equals what
// tshark counts in tcpdump's file. Also the single-job modes: initdb and crashpcap, and a start that fails in
// capture, into the built flush daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ShmTrail.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/capture/tests/support/CaptureFixture.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::NetLab;
using veltor::test::UntilClosed;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A quiet link hands on its last frames up to a second late (a ring head's wait), and the back end meters
// them in the slice open when they arrive: a replay is kept clear of the minute mark, so that per-minute
// buckets compare with tshark's.
void WaitClearOfMinuteMark() {
  for (;;) {
    const long second = time(nullptr) % 60;
    if (second >= 2 && second <= 50) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// What the end line of a live run says was dropped.
struct RunDrops {
  bool found = false;
  uint64_t kernelFrames = 0, captureFrames = 0, records = 0, routed = 0, unstored = 0;
};

RunDrops EndOfRunDrops(const std::string& log) {
  RunDrops d;
  const std::string head = "PipeT_Online_Queue: drops in this run: kernel ";
  const size_t at = log.rfind(head);
  if (at == std::string::npos) return d;
  unsigned long long k = 0, f = 0, r = 0, t = 0, u = 0;
  d.found = std::sscanf(log.c_str() + at + head.size(),
                        "%llu frames; engine %llu frames at capture, %llu of %llu records to the back ends, %llu "
                        "packets not stored",
                        &k, &f, &r, &t, &u) == 5;
  d.kernelFrames = k, d.captureFrames = f, d.records = r, d.routed = t, d.unstored = u;
  return d;
}

class LiveRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: captures on a veth pair in a network namespace of its own";
    if (const std::string why = NetLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("Ring/SysStatsUpdateSecs", "1");
    tree.SetEmpty("Ring/BaseDiskname");
    tree.Set("Ring/DefaultMode", "NOOP");
    CommandOutput("mkdir -p '" + tree.dbRoot + "/config/local-lua'");
    veltor::test::MakeCaptureProfileTable(tree.configDB);
    veltor::test::ProfileRow row;
    row.adapter = NetLab::kCaptureEnd;
    row.readTimeoutMs = 20;
    veltor::test::AddCaptureProfile(tree.configDB, row);
    veltor::test::RecordClients(pcap);
    lab = std::make_unique<NetLab>();
  }

  // Starts the engine in `mode` with one stand-in hub per endpoint; it has started once each of its `inputs`
  // capture inputs takes frames.
  void StartEngine(const std::string& mode, int backends, int inputs = 1) {
    std::vector<std::string> endpoints;
    for (int i = 0; i < backends; ++i) {
      hubs.push_back(std::make_unique<veltor::test::CStandInHub>("ipc://" + tree.Path("flush" + std::to_string(i))));
      hubs.back()->Start();
      endpoints.push_back(hubs.back()->endpoint());
    }
    agent = std::make_unique<veltor::test::CStandInAgent>(
        "ipc://" + tree.root + "/agent", [endpoints, delay = uploadDelay](const VRP::Message& r) {
          // The upload of the primed configuration, which the engine's set-up makes after its heads exist.
          if (r.command() == VRP::Message::CONTEXT_CONFIG_REQUEST && r.context_config_request().has_config_payload())
            std::this_thread::sleep_for(delay);
          return veltor::test::AgentAnswer(r, endpoints);
        });
    // The log keeps the lines of earlier runs: this run's engine is up when one more pipe has started and its
    // inputs take frames (what comes before they do is not captured).
    const size_t before = Count(tree.Log(), "PipeT_Online_Queue: Started");
    const size_t taking = Count(tree.Log(), " : takes frames from ");
    engine = std::make_unique<veltor::test::CPeerProcess>(
        std::vector<std::string>{veltor::test::VeltorPath(), "-nodemon", tree.config, "-mode", mode});
    ASSERT_TRUE(WaitUntil([&] {
      const std::string log = tree.Log();
      return Count(log, "PipeT_Online_Queue: Started") > before &&
             Count(log, " : takes frames from ") >= taking + (mode == "instant" ? 0 : inputs);
    })) << tree.Log();
  }

  // SIGTERM, then the exit status within a bounded time.
  int StopEngine() {
    engine->Signal(SIGTERM);
    return engine->WaitFor(120000);
  }

  // No ERROR line in `log` but those the scratch set-up makes: its tree has no configured script directory
  // (a downloaded configuration brings one), and the stand-in agent names no publishing endpoint, so the
  // real-time publishing thread, which starts beside the pipeline and may log after it, turns itself off.
  void ExpectNoErrorButTheSetUps(const std::string& log) {
    const std::string expected[] = {"Unable to open source dir " + tree.dbRoot + "/config/lua/",
                                    "[PSTHR] Unable to get PUL end point from domain",
                                    "PubSubMgr thread quitting. Unable to get control and PULL socket information"};
    for (const std::string& line : veltor::test::LogMessages(log)) {
      if (line.rfind("ERROR ", 0) != 0) continue;
      EXPECT_TRUE(std::any_of(std::begin(expected), std::end(expected),
                              [&](const std::string& e) { return line.find(e) != std::string::npos; }))
          << line;
    }
  }

  // Every hub's Hosts buckets, summed.
  veltor::test::HostBuckets FlushedByAll() {
    veltor::test::HostBuckets all;
    for (auto& hub : hubs) {
      const std::vector<FLUSHER::Message> messages = UntilClosed(*hub);
      EXPECT_FALSE(messages.empty() || messages.back().command() != FLUSHER::Message::CLOSE_ENGINE)
          << "a back end did not close " << tree.Log();
      for (const auto& [key, counts] : veltor::test::FlushedHosts(messages)) {
        EXPECT_EQ(all.count(key), 0u) << "two back ends hold host " << key.first;
        all[key] = counts;
      }
    }
    return all;
  }

  veltor::test::ContextTree tree;
  std::chrono::milliseconds uploadDelay{0};  // how late the stand-in agent answers the engine's upload
  const std::string pcap = tree.Path("clients.pcap");
  const std::string seen = tree.Path("seen.pcap");
  std::unique_ptr<NetLab> lab;
  std::vector<std::unique_ptr<veltor::test::CStandInHub>> hubs;
  std::unique_ptr<veltor::test::CStandInAgent> agent;
  std::unique_ptr<veltor::test::CPeerProcess> engine;
};

TEST_F(LiveRun, EveryOnlineModeCapturesAndStopsInOrderOnSigterm) {
  const struct {
    const char* mode;
    int backends;
  } cases[] = {
      {"online_libpcap", 1}, {"online_rxring", 2},     {"online_afpacket", 4},
      {"online_rxring_max", 1}, {"online_afpacket_max", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    veltor::test::ReferenceTries tries;
    size_t logFrom = 0, flowing = 0;
    veltor::test::ReplayReport sent;
    std::string said;
    do {
      hubs.clear();
      veltor::test::TcpdumpRecorder recorder(seen, "");
      logFrom = tree.Log().size();
      StartEngine(c.mode, c.backends);
      WaitClearOfMinuteMark();
      flowing = tree.Log().size();
      sent = veltor::test::Replay(pcap, "--pps=500");
      recorder.StopAfter(sent.packets);
      said = recorder.Said();
      ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
    } while (tries.Again("tcpdump's recording " + seen, veltor::test::PcapRecordCount(seen), sent.packets, said));
    ASSERT_EQ(veltor::test::PcapRecordCount(seen), sent.packets)
        << "the reference stayed incomplete, not the engine: " << said << sent.output;
    // A run that keeps up logs no error while packets flow and it stops (but those of the scratch set-up), and
    // its end says the engine itself dropped nothing.
    const std::string run = tree.Log().substr(logFrom);
    ExpectNoErrorButTheSetUps(tree.Log().substr(flowing));
    const RunDrops drops = EndOfRunDrops(run);
    ASSERT_TRUE(drops.found) << run;
    EXPECT_EQ(drops.captureFrames + drops.records + drops.unstored, 0u) << run;
    EXPECT_GT(drops.routed, 0u);
    const veltor::test::HostBuckets flushed = FlushedByAll();
    EXPECT_EQ(veltor::test::Totals(flushed), veltor::test::TsharkEndpoints(seen)) << tree.Log();
    EXPECT_EQ(flushed, veltor::test::TsharkBuckets(seen));
    const std::string log = tree.Log();
    EXPECT_EQ(Count(log, "stop requested, ending the input"), Count(log, "PipeT_Online_Queue: Started"));
    EXPECT_EQ(Count(log, "every thread of the engine has ended"), Count(log, "PipeT_Online_Queue: Started"));
    // The metronome ran: the system statistics were written.
    EXPECT_EQ(access((tree.runStateDir + "/system.stats").c_str(), R_OK), 0);
    // The PID lock of this run is gone with its process; the next case starts a new engine.
  }
}

// Frames at top speed fill the slabs, and a full slab's records for one back end pass a batch record's size:
// the batch outputs send them in batches no larger than a record may be, without an error.
TEST_F(LiveRun, FullSlabsLeaveInBatchesOfARecordsSize) {
  tree.Set("Tuning/GrainSize", "1024");
  for (const char* mode : {"online_rxring_max", "online_afpacket_max"}) {
    SCOPED_TRACE(mode);
    hubs.clear();
    StartEngine(mode, 1);
    const size_t flowing = tree.Log().size();
    const veltor::test::ReplayReport sent = veltor::test::Replay(pcap, "--topspeed --loop=20");
    ASSERT_GT(sent.packets, 0u) << sent.output;
    ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
    ExpectNoErrorButTheSetUps(tree.Log().substr(flowing));
    const std::map<std::string, uint64_t> pages = veltor::test::StatsPageCounters(tree.runStateDir, "MSGOUTQB");
    EXPECT_GT(pages.count("pushed0") ? pages.at("pushed0") : 0, 0u);
  }
}

// Back-end queues that hold one record cannot take a slab's records: the end of the run says how many of
// them the engine dropped, which with what the output stage's pages count as delivered makes every record it
// routed.
TEST_F(LiveRun, TheEndOfARunSaysWhatTheEngineDroppedInItsQueues) {
  tree.Set("Tuning/AnalysisQueueCapacity", "1");
  const size_t logFrom = tree.Log().size();
  StartEngine("online_afpacket", 1);
  const veltor::test::ReplayReport sent = veltor::test::Replay(pcap, "--topspeed");
  ASSERT_GT(sent.packets, 0u) << sent.output;
  ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
  const std::string run = tree.Log().substr(logFrom);
  const RunDrops drops = EndOfRunDrops(run);
  ASSERT_TRUE(drops.found) << run;
  EXPECT_GT(drops.records, 0u) << run;
  const std::map<std::string, uint64_t> pages = veltor::test::StatsPageCounters(tree.runStateDir, "MSGOUTQ");
  uint64_t pushed = 0;
  for (int q = 0; q < 4; ++q) pushed += pages.count("pushed" + std::to_string(q)) ? pages.at("pushed" + std::to_string(q)) : 0;
  EXPECT_EQ(drops.routed, pushed + drops.records) << run;
}

// The instant mode makes its own traffic: one synthetic SSDP frame over and over, metered and flushed.
TEST_F(LiveRun, InstantModeMetersGeneratedFramesUntilSigterm) {
  StartEngine("instant", 1);
  ASSERT_TRUE(WaitUntil([&] { return hubs[0]->Frames().size() > 2; })) << tree.Log();
  ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
  const veltor::test::HostTotals totals = veltor::test::Totals(FlushedByAll());
  std::string hosts;
  for (const auto& [host, counts] : totals)
    hosts += host + " " + std::to_string(counts.first) + " " + std::to_string(counts.second) + "\n";
  // 10.0.2.15, the frame's source.
  ASSERT_EQ(totals.count("0A.00.02.0F"), 1u) << hosts;
  EXPECT_GT(totals.at("0A.00.02.0F").second, 0);
  EXPECT_EQ(totals.at("0A.00.02.0F").first, totals.at("0A.00.02.0F").second * 175) << hosts;
}

// Each back end announces its own engine number, so the hub sets up engines 0, 1 and 2.
TEST_F(LiveRun, InitdbOpensAndClosesEveryBackEndAtTheHub) {
  std::vector<std::string> endpoints;
  for (int i = 0; i < 3; ++i) {
    hubs.push_back(std::make_unique<veltor::test::CStandInHub>("ipc://" + tree.Path("flush" + std::to_string(i))));
    hubs.back()->Start();
    endpoints.push_back(hubs.back()->endpoint());
  }
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent",
                                    [&](const VRP::Message& r) { return veltor::test::AgentAnswer(r, endpoints); });
  const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "initdb"});
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  std::vector<int64_t> opened;
  for (auto& hub : hubs) {
    const std::vector<FLUSHER::Message> messages = UntilClosed(*hub);
    ASSERT_GE(messages.size(), 2u) << tree.Log();
    EXPECT_EQ(messages.front().command(), FLUSHER::Message::OPEN_ENGINE);
    EXPECT_EQ(messages.back().command(), FLUSHER::Message::CLOSE_ENGINE);
    for (const FLUSHER::Message& m : messages)
      if (m.command() == FLUSHER::Message::OPEN_ENGINE) opened.push_back(m.open_engine().engine_id());
  }
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<int64_t>{0, 1, 2}));
}

// A metering tree whose one capture profile, `row`, captures on the loopback.
void PrepareLoopbackTree(veltor::test::ContextTree& tree, veltor::test::ProfileRow row = {}) {
  veltor::test::PrepareMeteringTree(tree);
  tree.Set("Ring/SysStatsUpdateSecs", "1");
  tree.SetEmpty("Ring/BaseDiskname");
  veltor::test::MakeCaptureProfileTable(tree.configDB);
  row.adapter = "lo";
  veltor::test::AddCaptureProfile(tree.configDB, row);
}

// A live start whose configuration has no active capture profile (only an inactive one here) ends at start-up
// with an error naming what is missing, in each live mode, before any capture socket: root is not needed.
TEST(LiveStart, WithoutAnActiveCaptureProfileEveryLiveModeFailsNamingIt) {
  veltor::test::ContextTree tree;
  veltor::test::ProfileRow inactive;
  inactive.rowStatus = "NotInService";
  PrepareLoopbackTree(tree, inactive);
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint()});
  });
  for (const char* mode : {"online_rxring", "online_afpacket", "online_libpcap", "online_rxring_max"}) {
    SCOPED_TRACE(mode);
    const std::string refusal = "FATAL Unable to create processing engine : no active capture profile in "
                                "VELTOR_CAPTURE_PROFILES of " + tree.configDB;
    const size_t before = Count(tree.Log(), refusal);
    const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", mode});
    EXPECT_NE(run.status, 0) << tree.Log();
    EXPECT_EQ(Count(tree.Log(), refusal), before + 1) << tree.Log();
    EXPECT_EQ(Count(tree.Log(), "PipeT_Online_Queue: Started"), 0u) << tree.Log();
  }
}

// A profile's BPF filter applies in the head: the hub holds what a tcpdump with the same filter recorded, and
// the replay holds frames on both sides of it.
TEST_F(LiveRun, TheProfilesFilterAppliesThroughTheEngine) {
  const std::string filter = "udp";
  CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CAPTURE_PROFILES SET FilterExpression = '" + filter +
                "'\"");
  const long matching = std::stol(CommandOutput("tcpdump -nr '" + pcap + "' " + filter + " 2>/dev/null | wc -l"));
  ASSERT_GT(matching, 0);
  for (const char* mode : {"online_libpcap", "online_afpacket", "online_rxring_max"}) {
    SCOPED_TRACE(mode);
    veltor::test::ReferenceTries tries;
    std::string said;
    do {
      hubs.clear();
      veltor::test::TcpdumpRecorder recorder(seen, filter);
      StartEngine(mode, 1);
      WaitClearOfMinuteMark();
      const veltor::test::ReplayReport sent = veltor::test::Replay(pcap, "--pps=500");
      ASSERT_LT(static_cast<uint64_t>(matching), sent.packets);
      recorder.StopAfter(matching);
      said = recorder.Said();
      ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
    } while (tries.Again("tcpdump's recording " + seen, veltor::test::PcapRecordCount(seen), matching, said));
    ASSERT_EQ(veltor::test::PcapRecordCount(seen), static_cast<uint64_t>(matching))
        << "the reference stayed incomplete, not the engine: " << said;
    EXPECT_EQ(FlushedByAll(), veltor::test::TsharkBuckets(seen)) << tree.Log();
  }
}

// Two active profiles on two veth pairs: two pipelines, each with its own head, whose counts add up at the
// back ends to both replays; each head ends its own input on the stop.
TEST_F(LiveRun, TwoProfilesOnTwoPairsAddUpAtTheBackEnds) {
  lab.reset();
  lab = std::make_unique<NetLab>(2);
  veltor::test::ProfileRow second;
  second.name = "p2";
  second.adapter = NetLab::CaptureEnd(1);
  second.readTimeoutMs = 20;
  veltor::test::AddCaptureProfile(tree.configDB, second);
  const std::string other = tree.Path("synthetic.pcap"), seenOther = tree.Path("seen-other.pcap");
  veltor::test::WriteTestCapture(other, 6, 5, {60, 400, 1514});

  veltor::test::ReferenceTries tries;
  veltor::test::ReplayReport sent, sentOther;
  std::string said;
  size_t stops = 0;
  do {
    hubs.clear();
    veltor::test::TcpdumpRecorder recorder(seen, ""), recorderOther(seenOther, "", NetLab::CaptureEnd(1));
    StartEngine("online_afpacket", 2, 2);
    WaitClearOfMinuteMark();
    sent = veltor::test::Replay(pcap, "--pps=500");
    sentOther = veltor::test::Replay(other, "--pps=500", NetLab::SendEnd(1));
    recorder.StopAfter(sent.packets);
    recorderOther.StopAfter(sentOther.packets);
    said = recorder.Said() + recorderOther.Said();
    ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
    stops += 2;
  } while (tries.Again("tcpdump's recordings " + seen + " and " + seenOther,
                       veltor::test::PcapRecordCount(seen) + veltor::test::PcapRecordCount(seenOther),
                       sent.packets + sentOther.packets, said));
  ASSERT_EQ(veltor::test::PcapRecordCount(seen), sent.packets) << "the reference stayed incomplete: " << said;
  ASSERT_EQ(veltor::test::PcapRecordCount(seenOther), sentOther.packets) << "the reference stayed incomplete: " << said;

  veltor::test::HostBuckets expected = veltor::test::TsharkBuckets(seen);
  for (const auto& [key, counts] : veltor::test::TsharkBuckets(seenOther)) {
    expected[key].first += counts.first;
    expected[key].second += counts.second;
  }
  EXPECT_EQ(FlushedByAll(), expected) << tree.Log();
  EXPECT_EQ(Count(tree.Log(), "stop requested, ending the input"), stops) << tree.Log();
}

// IDS alerts on the engine's socket while packets flow: the alerts reach the IDS alert group and the hosts'
// alert meters (5 as source, 12 as destination) beside the packet counts. The Snort sender's end datagram
// ends the alert pipe alone; the replay after it is still metered in full. A "barnyard2_alert" socket runs
// the Unified2 pipe.
TEST_F(LiveRun, IdsAlertsReachTheHubBesideThePackets) {
  veltor::test::AddIdsAlertGroup(tree.configDB);
  const struct {
    const char* mode;
    const char* socket;
    int backends;
  } cases[] = {{"online_afpacket", "snort_alert", 1}, {"online_rxring_max", "barnyard2_alert", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool unified2 = std::string(c.socket) == "barnyard2_alert";
    const std::string sock = tree.Path(c.socket);
    tree.Set("IDSAlerts/UnixSocket", sock);
    veltor::test::ReferenceTries tries;
    veltor::test::ReplayReport sent;
    std::string said;
    size_t logFrom = 0;
    do {
      hubs.clear();
      unlink(sock.c_str());
      veltor::test::TcpdumpRecorder recorder(seen, "");
      logFrom = tree.Log().size();
      StartEngine(c.mode, c.backends);
      ASSERT_TRUE(WaitUntil([&] { return access(sock.c_str(), F_OK) == 0; })) << tree.Log();
      WaitClearOfMinuteMark();
      CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/engine/engines/tests/data/ids_sender.py' '" + sock +
                    "' " + (unified2 ? "unified2" : "snort"));
      sent = veltor::test::Replay(pcap, "--pps=500");
      recorder.StopAfter(sent.packets);
      said = recorder.Said();
      ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log();
    } while (tries.Again("tcpdump's recording " + seen, veltor::test::PcapRecordCount(seen), sent.packets, said));
    ASSERT_EQ(veltor::test::PcapRecordCount(seen), sent.packets) << "the reference stayed incomplete: " << said;
    EXPECT_EQ(FlushedByAll(), veltor::test::TsharkBuckets(seen)) << tree.Log();

    std::vector<FLUSHER::Message> messages;
    for (auto& hub : hubs)
      for (const FLUSHER::Message& m : UntilClosed(*hub)) messages.push_back(m);
    EXPECT_EQ(veltor::test::FlushedAlerts(messages), veltor::test::kSentAlerts) << tree.Log();
    EXPECT_EQ(veltor::test::FlushedHostMeter(messages, 5), veltor::test::kSentAlertSources);
    EXPECT_EQ(veltor::test::FlushedHostMeter(messages, 12), veltor::test::kSentAlertDestinations);
    const std::string log = tree.Log().substr(logFrom);
    EXPECT_EQ(log.find("alert pipe ended by an error"), std::string::npos) << log;
    // The one-line choice of the pipe, by the rxring modes only.
    EXPECT_EQ(Count(log, "Switching to UNIFIED2 style alerts from barnyard2_alert"), unified2 ? 1u : 0u);
  }
}

// After a live engine with a packet trail was killed, crashpcap writes the frames it captured last; without
// a trail it fails and says why.
TEST_F(LiveRun, CrashpcapWritesTheTrailOfAKilledEngine) {
  // Run in the tree, where the dump lands.
  auto crashpcap = [&] {
    return CommandOutput("cd '" + tree.root + "' && '" + veltor::test::VeltorPath() + "' -nodemon '" + tree.config +
                         "' -mode crashpcap 2>/dev/null; echo status=$?");
  };
  const std::string dump = tree.root + "/veltcrash.pcap";
  {
    CShmTrail(tree.configDB, 0, SHMTRAIL_REMOVE);
    hubs.push_back(std::make_unique<veltor::test::CStandInHub>("ipc://" + tree.Path("flush0")));
    hubs.back()->Start();
    // The agent's thread answers with a copy of the endpoint, and ends before the hub.
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent",
                                      [endpoint = hubs[0]->endpoint()](const VRP::Message& r) {
                                        return veltor::test::AgentAnswer(r, {endpoint});
                                      });
    const std::string said = crashpcap();
    EXPECT_NE(said.find("Shared Memory Attach Error: See log for details\n"), std::string::npos) << said;
    EXPECT_NE(said.find("status=255"), std::string::npos) << said;
    EXPECT_NE(access(dump.c_str(), F_OK), 0);
  }
  hubs.clear();
  tree.Set("Logging/PacketTrailMB", "1");
  veltor::test::TcpdumpRecorder recorder(seen, "");
  StartEngine("online_libpcap", 1);
  const veltor::test::ReplayReport sent = veltor::test::Replay(pcap, "--pps=500");
  recorder.StopAfter(sent.packets);
  // The trail holds every frame once the head has read them all.
  const std::string probe = tree.Path("probe.pcap");
  ASSERT_TRUE(WaitUntil([&] {
    CShmTrail trail(tree.configDB, 0, SHMTRAIL_ATTACH_EXISTING);
    return trail.DumpPcap(probe) && veltor::test::PcapRecordCount(probe) == sent.packets;
  })) << tree.Log();
  engine->Signal(SIGKILL);
  engine->Wait();
  const std::string said = crashpcap();
  EXPECT_NE(said.find("Wrote crash pcap file to veltcrash.pcap\n"), std::string::npos) << said;
  EXPECT_NE(said.find("status=0"), std::string::npos) << said << tree.Log();
  // Byte for byte: tshark's hex dump of every frame.
  EXPECT_EQ(CommandOutput("tshark -r '" + dump + "' -x 2>&1"), CommandOutput("tshark -r '" + seen + "' -x 2>&1"));
  CShmTrail(tree.configDB, 0, SHMTRAIL_REMOVE);
}

// An engine started while frames arrive takes none into its ring before its pipeline drains it, however long
// its set-up takes (its agent answers the upload of its primed configuration seconds late here, as a busy agent
// does): the kernel drops none before the first frame read, which each capture input says. The run's output
// shows how long after its socket was set up each input began taking frames, and how soon after that it read
// its first frame.
TEST_F(LiveRun, AnEngineStartedUnderTrafficDropsNothingAtItsStart) {
  uploadDelay = std::chrono::milliseconds(3000);
  const std::string frames = tree.Path("frames.pcap");
  veltor::test::WriteTestCapture(frames, 20, 50, {60, 400, 1514});
  // Rings that the traffic fills in well under the set-up's seconds: 16,384 frames (PF_PACKET), about 23,000
  // (AF_PACKET), libpcap's 2 MiB.
  const struct {
    const char* mode;
    int exponent;
    const char* rate;
  } cases[] = {{"online_rxring", 11, "--pps=20000"}, {"online_afpacket", 9, "--pps=20000"},
               {"online_libpcap", 4, "--pps=5000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CAPTURE_PROFILES SET RX_BlockCountExponent = " +
                  std::to_string(c.exponent) + "\"");
    hubs.clear();
    const size_t logFrom = tree.Log().size();
    veltor::test::CPeerProcess traffic({"/usr/bin/tcpreplay", "-q", c.rate, "--loop=0", "-i", NetLab::kSendEnd, frames});
    StartEngine(c.mode, 1);
    const std::string first = "Capture input 0 : first frame read ";
    ASSERT_TRUE(WaitUntil([&] { return tree.Log().find(first, logFrom) != std::string::npos; })) << tree.Log().substr(logFrom);
    traffic.Signal(SIGINT);
    traffic.Wait();
    ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log().substr(logFrom);
    const std::string run = tree.Log().substr(logFrom);
    for (const std::string& line : veltor::test::LogMessages(run))
      if (line.find("Capture input 0 : takes frames") != std::string::npos || line.find(first) != std::string::npos)
        std::cout << "[start] " << c.mode << " " << c.rate << ": " << line << "\n";
    EXPECT_NE(run.find(first), std::string::npos);
    EXPECT_NE(run.find("; the kernel dropped none before it"), std::string::npos) << run;
    EXPECT_NE(access((tree.runStateDir + "/ifilter.faults.0").c_str(), F_OK), 0);
  }
}

// The capture interface removed under traffic: the engine says so at once (ERROR, the interface and the
// system's reason) and names it in the note its agent shows in info context. Once an interface of that name
// is back, the capture takes it again by itself, and what is sent on it then reaches the hub as tcpdump
// recorded it; the traffic before (other hosts) is left out of the comparison. A fanout member cannot be bound
// to the new interface: its engine ends by itself with a non-zero status, which its agent reports.
TEST_F(LiveRun, ACaptureInterfaceThatGoesAwayIsSaidAndTakenAgainWhenItIsBack) {
  const std::string before = tree.Path("before.pcap");
  veltor::test::WriteTestCapture(before, 20, 50, {60, 400, 1514});  // hosts 10.0.0.x and 10.9.0.1
  const std::string note = tree.runStateDir + "/ifilter.faults.0";
  const struct {
    const char* mode;
    const char* page;
    int fanoutGroup;
    bool down;  // set down and up again, not removed and made again
  } cases[] = {{"online_rxring", "FRXRING", 0, false}, {"online_afpacket", "FAFPKT", 0, false},
               {"online_libpcap", "FLPCAP", 0, false}, {"online_afpacket", "FAFPKT", 5, false},
               {"online_rxring", "FRXRING", 0, true}, {"online_afpacket", "FAFPKT", 5, true},
               {"online_libpcap", "FLPCAP", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " fanout " + std::to_string(c.fanoutGroup) + (c.down ? " down" : ""));
    CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CAPTURE_PROFILES SET AF_FanoutGroupID = " +
                  std::to_string(c.fanoutGroup) + "\"");
    veltor::test::ReferenceTries tries;
    veltor::test::ReplayReport sent;
    std::string said, run;
    do {
      hubs.clear();
      const size_t logFrom = tree.Log().size();
      StartEngine(c.mode, 1);
      {
        veltor::test::CPeerProcess traffic(
            {"/usr/bin/tcpreplay", "-q", "--pps=2000", "--loop=0", "-i", NetLab::kSendEnd, before});
        ASSERT_TRUE(WaitUntil([&] {
          const auto pages = veltor::test::StatsPageCounters(tree.runStateDir, c.page);
          return pages.count("packets") && pages.at("packets") > 0;
        })) << tree.Log().substr(logFrom);
        CommandOutput(c.down ? "ip link set vcap1 down" : "ip link del " + std::string(NetLab::kSendEnd));
        traffic.Signal(SIGINT);  // it goes on trying its gone interface
        traffic.Wait();
      }
      const std::string lost = std::string("Capture input 0 : lost its interface vcap1, which is ") + (c.down ? "down" : "gone");
      ASSERT_TRUE(WaitUntil([&] { return tree.Log().find(lost, logFrom) != std::string::npos; })) << tree.Log().substr(logFrom);
      for (const std::string& line : veltor::test::LogMessages(tree.Log().substr(logFrom)))
        if (line.find(lost) != std::string::npos) {
          EXPECT_EQ(line.rfind("ERROR ", 0), 0u) << line;
        }
      if (c.fanoutGroup > 0 && !c.down) {
        // It cannot capture again: it ends without being asked to, and says why.
        EXPECT_NE(engine->WaitFor(120000), 0) << tree.Log().substr(logFrom);
        EXPECT_NE(tree.Log().find("a fanout member cannot be bound to another interface", logFrom), std::string::npos)
            << tree.Log().substr(logFrom);
        NetLab::MakePair(0);
        break;
      }
      ASSERT_TRUE(WaitUntil([&] { return veltor::test::ReadFile(note).find("capture input 0: no interface vcap1") == 0; }))
          << veltor::test::ReadFile(note) << tree.Log().substr(logFrom);
      if (c.down)
        CommandOutput("ip link set vcap1 up");
      else
        NetLab::MakePair(0);
      ASSERT_TRUE(WaitUntil([&] { return tree.Log().find("Capture input 0 : capture resumed on vcap1", logFrom) != std::string::npos; }))
          << tree.Log().substr(logFrom);
      EXPECT_NE(access(note.c_str(), F_OK), 0) << veltor::test::ReadFile(note);
      veltor::test::TcpdumpRecorder recorder(seen, "");
      WaitClearOfMinuteMark();
      sent = veltor::test::Replay(pcap, "--pps=500");
      recorder.StopAfter(sent.packets);
      said = recorder.Said();
      ASSERT_EQ(StopEngine(), 0) << engine->output() << tree.Log().substr(logFrom);
      run = tree.Log().substr(logFrom);
    } while (tries.Again("tcpdump's recording " + seen, veltor::test::PcapRecordCount(seen), sent.packets, said));
    if (c.fanoutGroup > 0 && !c.down) continue;
    ASSERT_EQ(veltor::test::PcapRecordCount(seen), sent.packets) << "the reference stayed incomplete: " << said;
    veltor::test::HostBuckets after = FlushedByAll();
    for (auto it = after.begin(); it != after.end();) it = it->first.first.rfind("0A.", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, veltor::test::TsharkBuckets(seen)) << run;
    EXPECT_NE(access(note.c_str(), F_OK), 0);
  }
}

// A context that captures on the loopback, with its hub's built flush daemon running and its agent naming it.
struct LoopbackContext {
  void Start() {
    PrepareLoopbackTree(tree);
    hub.probes = {{"probe7", 0}};
    hub.Write();
    flushd = std::make_unique<veltor::test::FlushdProcess>(hub);
    ASSERT_TRUE(hub.WaitForLog("Thread entering loop")) << hub.Log();
    agent = std::make_unique<veltor::test::CStandInAgent>(
        "ipc://" + tree.root + "/agent", [this](const VRP::Message& r) { return veltor::test::AgentAnswer(r, {hub.endpoint}); });
  }

  veltor::test::ContextTree tree;
  veltor::test::HubTree hub;
  std::unique_ptr<veltor::test::FlushdProcess> flushd;
  std::unique_ptr<veltor::test::CStandInAgent> agent;
};

// A live start that fails in capture (its input's first slab cannot make its statistics file, as on a full
// disk) has taken no record, or only the metronome's ticks of its clock: it sends the hub no engine flush
// stamped before it started, and the flush daemon makes no slice of 1970.
TEST(LiveStart, AStartThatFailsInCaptureLeavesTheHubNoSliceBeforeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: opens a capture on the loopback";
  LoopbackContext live;
  ASSERT_NO_FATAL_FAILURE(live.Start());
  veltor::test::ContextTree& tree = live.tree;
  veltor::test::HubTree& hub = live.hub;
  veltor::test::FlushdProcess& flushd = *live.flushd;
  ASSERT_EQ(mkdir((tree.runStateDir + "/lpcappipe_00").c_str(), 0755), 0);
  const int64_t started = time(nullptr);
  const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "online_libpcap"});
  EXPECT_NE(run.status, 0) << tree.Log();
  EXPECT_NE(tree.Log().find("FATAL Context: Cannot open mmap file for stats " + tree.runStateDir + "/lpcappipe_00"),
            std::string::npos)
      << tree.Log();
  ASSERT_TRUE(hub.WaitForLog("CloseEngine  Request")) << hub.Log();
  const std::string log = hub.Log();
  const std::string begin = "BEGIN-ENGINE-FLUSH  engineid=0, timestamp= ";
  for (size_t at = log.find(begin); at != std::string::npos; at = log.find(begin, at + 1))
    EXPECT_GE(std::stoll(log.substr(at + begin.size())), started) << log;
  if (MiscUtils::ValidFile(hub.trafficRoot + "/METASLICE.SQDB")) {
    EXPECT_EQ(hub.Catalog("SELECT COUNT(*) FROM SLICES WHERE FIRST_FLUSH_TS < " + std::to_string(started)), "0\n")
        << log;
  }
  flushd.Signal(SIGTERM);
  EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
}

// A detached live engine says it runs (its starter ends with 0) only once its capture has come up: its first slab's
// statistics file is there by then. One whose capture fails first (that file cannot be made, as on a full disk)
// ends its start as a failed one: its starter ends with the engine's status and the lines naming its log.
TEST(LiveStart, ADetachedEngineSaysItRunsOnlyOnceItsCaptureIsUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: opens a capture on the loopback";
  LoopbackContext live;
  ASSERT_NO_FATAL_FAILURE(live.Start());
  veltor::test::ContextTree& tree = live.tree;
  veltor::test::FlushdProcess& flushd = *live.flushd;
  const std::string slabStats = tree.runStateDir + "/lpcappipe_00";
  const auto engineEnded = [&] {
    for (int i = 0; i < 600; ++i) {
      if (veltor::utils::proc::ProcessesRunningOn("veltor", tree.config).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  ASSERT_EQ(mkdir(slabStats.c_str(), 0755), 0);
  const veltor::test::RunResult failed = veltor::test::RunVeltor({"-demon", tree.config, "-mode", "online_libpcap"});
  EXPECT_EQ(failed.status, 255) << failed.output << tree.Log();
  EXPECT_NE(failed.output.find("Error starting veltor : check log file below for exact cause"), std::string::npos)
      << failed.output;
  EXPECT_NE(tree.Log().find("FATAL Context: Cannot open mmap file for stats " + slabStats), std::string::npos) << tree.Log();
  EXPECT_TRUE(engineEnded());
  ASSERT_EQ(rmdir(slabStats.c_str()), 0);

  const veltor::test::RunResult started = veltor::test::RunVeltor({"-demon", tree.config, "-mode", "online_libpcap"});
  EXPECT_EQ(started.status, 0) << started.output << tree.Log();
  EXPECT_TRUE(MiscUtils::ValidFile(slabStats)) << "said it runs before its capture came up";
  EXPECT_NE(veltor::test::SignalFromPidFile(tree.pidFile, SIGTERM, tree.root), 0) << tree.Log();
  EXPECT_TRUE(engineEnded()) << tree.Log();
  flushd.Signal(SIGTERM);
  EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
}

}  // namespace
