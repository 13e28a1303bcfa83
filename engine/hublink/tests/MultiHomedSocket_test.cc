// The multi-homed push socket between an engine and two stand-in hubs on ipc: every message reaches every
// hub exactly once and in order, also when a hub goes away in the middle of the flushes and comes back.

#include "engine/hublink/MultiHomedSocket.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/DrainedClose.h"
#include "engine/hublink/FlushBuffer.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "idl/FlusherFraming.h"

using veltor::test::CSlowReader;
using veltor::test::CStandInHub;
using veltor::test::LogCapture;
using veltor::test::ReadFile;
using veltor::test::Serialized;
using veltor::test::Tagged;
using veltor::test::TempDir;
using Cmd = FLUSHER::Message;

namespace {

// The engine's end: its flush socket, connected to the multi-homed socket's PULL endpoint and closed as the
// engine closes it, CLOSE_ENGINE its last message. Every message sent is kept, in order, as what each hub
// must end up with.
class Engine {
 public:
  explicit Engine(const std::string& endpoint) : m_context(zmq_ctx_new()), m_push(zmq_socket(m_context, ZMQ_PUSH)) {
    m_closer = std::make_unique<veltor::hublink::CDrainedClose>(m_context, m_push, "[ENGINE]");
    EXPECT_EQ(zmq_connect(m_push, endpoint.c_str()), 0);
  }
  ~Engine() { m_closer->Close(m_context, kCloseQuietMs); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  void Send(Cmd::Command command, const std::string& tag) {
    const FLUSHER::Message msg = Tagged(command, tag);
    if (command == Cmd::CLOSE_ENGINE)
      m_closer->SendLast(Serialized(msg));
    else
      FLUSHER::Send(m_push, msg);
    m_sent.push_back(Serialized(msg));
  }
  // One engine flush: BEGIN, `records` records, END.
  void Flush(const std::string& name, int records) {
    Begin(name);
    Records(name, records);
    End(name);
  }
  void Begin(const std::string& name) { Send(Cmd::BEGIN_ENGINE_FLUSH, name + "-begin"); }
  void Records(const std::string& name, int records) {
    for (int i = 0; i < records; ++i) Send(Cmd::CG_FLUSH, name + "-" + std::to_string(m_next++));
  }
  void End(const std::string& name) { Send(Cmd::END_ENGINE_FLUSH, name + "-end"); }
  const std::vector<std::string>& sent() const { return m_sent; }

 private:
  static constexpr int kCloseQuietMs = 10000;
  void* m_context;
  void* m_push;
  std::unique_ptr<veltor::hublink::CDrainedClose> m_closer;
  std::vector<std::string> m_sent;
  int m_next = 0;
};

std::vector<std::string> ReadRecords(const std::string& path) {
  const std::string file = ReadFile(path);
  std::vector<std::string> out;
  for (size_t pos = 0; pos + kFlushBufferHeaderBytes <= file.size();) {
    uint32_t len = 0;
    for (int b = 3; b >= 0; --b) len = len << 8 | static_cast<unsigned char>(file[pos + 4 + static_cast<size_t>(b)]);
    out.push_back(file.substr(pos + kFlushBufferHeaderBytes, len));
    pos += kFlushBufferHeaderBytes + len;
  }
  return out;
}

class MultiHomed : public ::testing::Test {
 protected:
  void Configure(std::map<std::string, std::string> probe) {
    probe.emplace("App/RunStateDirectory", m_dir.path());
    g_strConfigFile = veltor::test::WriteContextFiles(m_dir.path(), "", probe, {}).config;
    g_strProbeID = "probe7";
  }
  std::string Ipc(const std::string& name) const { return "ipc://" + m_dir.path() + "/" + name; }
  std::string Buffer(int hub) const { return m_dir / ("zmq-flush-buffer-0-" + std::to_string(hub) + ".dat"); }

  // Starts the socket of engine 0 towards `hubs` on its own thread.
  void Start(std::vector<std::string> hubs) {
    m_socket.emplace("0", Ipc("stsck.0"), std::move(hubs));
    m_thread = std::thread(*m_socket);
  }
  // Closes the engine's flush socket first, so that everything it sent has reached the thread, then stops.
  void Stop(std::optional<Engine>& engine) {
    engine.reset();
    m_socket->Stop();
    m_thread.join();
  }

  // Waits until every hub has had its expected frames (NOOPs aside), stops, and checks that each hub got
  // exactly those, in that order.
  void StopWhenDelivered(std::optional<Engine>& engine,
                         const std::vector<std::pair<const CStandInHub*, std::vector<std::string>>>& hubs) {
    for (const auto& [hub, expected] : hubs) EXPECT_TRUE(hub->WaitFor(expected.size())) << hub->endpoint();
    Stop(engine);
    for (const auto& [hub, expected] : hubs) EXPECT_EQ(hub->Frames(), expected) << hub->endpoint();
  }

  size_t Lines(const std::string& piece) const { return veltor::test::Occurrences(m_log.text(), piece); }
  // Waits until `piece` has been logged `n` times; the thread's log is the one signal it gives.
  bool WaitForLines(const std::string& piece, size_t n) const {
    for (int i = 0; i < 6000; ++i) {
      if (Lines(piece) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir m_dir;
  LogCapture m_log{m_dir / "log"};
  std::optional<CMultiHomedSocket> m_socket;
  std::thread m_thread;
};

}  // namespace

TEST_F(MultiHomed, BothHubsGetEveryMessageAndTheFlushLineCountsThem) {
  Configure({});
  CStandInHub hub0(Ipc("hub0")), hub1(Ipc("hub1"));
  Start({hub0.endpoint(), hub1.endpoint()});
  std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
  engine->Send(Cmd::OPEN_ENGINE, "open");
  for (int f = 0; f < 3; ++f) engine->Flush("f" + std::to_string(f), 5);
  const std::vector<std::string> sent = engine->sent();
  StopWhenDelivered(engine, {{&hub0, sent}, {&hub1, sent}});
  // The BEGIN message is received before the counters are reset and sent after; the END message is
  // received before the line is written and sent after it.
  int64_t records = 0, end = static_cast<int64_t>(sent[1 + 6].size()), begin = static_cast<int64_t>(sent[1].size());
  for (int i = 2; i < 7; ++i) records += static_cast<int64_t>(sent[static_cast<size_t>(i)].size());
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 msgs_in=6,bytes_in=" + std::to_string(records + end) + ",msgs_ok=12,bytes_ok=" +
                        std::to_string(2 * (begin + records)) + ",msgs_buff=0,bytes_buff=0"))
      << m_log.text();
  EXPECT_FALSE(MiscUtils::ValidFile(Buffer(0)));
  EXPECT_FALSE(MiscUtils::ValidFile(Buffer(1)));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 stopping without the engine's CLOSE_ENGINE, after 200 ms without a message"));
}

// The engine's CLOSE_ENGINE is its last message: the stop ends there without the quiet wait, with
// everything before it on both hubs.
TEST_F(MultiHomed, TheStopEndsAtTheEnginesCloseEngine) {
  Configure({});
  CStandInHub hub0(Ipc("hub0")), hub1(Ipc("hub1"));
  Start({hub0.endpoint(), hub1.endpoint()});
  std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
  engine->Send(Cmd::OPEN_ENGINE, "open");
  engine->Flush("f1", 3);
  engine->Send(Cmd::CLOSE_ENGINE, "close");
  const std::vector<std::string> sent = engine->sent();
  StopWhenDelivered(engine, {{&hub0, sent}, {&hub1, sent}});
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 stopping after the engine's CLOSE_ENGINE")) << m_log.text();
  EXPECT_FALSE(m_log.Has("stopping without the engine's CLOSE_ENGINE"));
}

// Hubs that read one message a millisecond into a queue of 100 still hold most of a long flush in their
// connections when the thread stops: each hub's close waits until it has read everything, CLOSE_ENGINE last,
// for as long as it keeps reading (a close with a linger alone hands over the connection's end, and a hub
// whose queue is full then drops what it has not read yet).
TEST_F(MultiHomed, EachHubGetsAllItsConnectionHeldAtTheStop) {
  constexpr int kRecords = 3000;
  Configure({});
  CSlowReader hub0(Ipc("hub0"), 1, -1, 100), hub1(Ipc("hub1"), 1, -1, 100);
  Start({Ipc("hub0"), Ipc("hub1")});
  ASSERT_TRUE(WaitForLines("connection up to hub [0]", 1) && WaitForLines("connection up to hub [1]", 1));
  std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
  engine->Send(Cmd::OPEN_ENGINE, "open");
  engine->Flush("f", kRecords);
  engine->Send(Cmd::CLOSE_ENGINE, "close");
  const std::vector<std::string> sent = engine->sent();
  Stop(engine);
  for (const CSlowReader* hub : {&hub0, &hub1}) {
    EXPECT_EQ(hub->WaitFor(static_cast<int>(sent.size())), static_cast<int>(sent.size()));
    EXPECT_TRUE(hub->Frames() == sent) << "frames lost, doubled or out of order";
  }
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 stopping after the engine's CLOSE_ENGINE")) << m_log.text();
  EXPECT_FALSE(m_log.Has("ERROR")) << m_log.text();
  EXPECT_FALSE(MiscUtils::ValidFile(Buffer(0)));
  EXPECT_FALSE(MiscUtils::ValidFile(Buffer(1)));
}

// The fault this socket exists for: hub 1 goes away in the middle of a flush and comes back two flushes
// later. Its messages wait in its buffer file meanwhile; the health check at the next flush start finds it
// connected, replays the file, and both hubs end with every message once, in the order sent.
TEST_F(MultiHomed, AHubThatGoesAwayAndComesBackEndsWithEveryMessageOnceInOrder) {
  Configure({{"Domain/HealthCheckSeconds", "0"}, {"Domain/FlushRetries", "3"}, {"Domain/FlushTimeoutUsecs", "20000"}});
  CStandInHub hub0(Ipc("hub0")), hub1(Ipc("hub1"));
  Start({hub0.endpoint(), hub1.endpoint()});
  ASSERT_TRUE(WaitForLines("connection up to hub [1]", 1));
  std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));

  engine->Flush("f1", 4);
  engine->Begin("f2");
  engine->Records("f2", 2);
  ASSERT_TRUE(hub1.WaitFor(engine->sent().size()));
  hub1.Stop();  // in the middle of flush f2, with everything sent so far delivered
  ASSERT_TRUE(WaitForLines("connection down to hub [1]", 1));
  engine->Records("f2", 3);
  engine->End("f2");
  engine->Flush("f3", 4);  // its health check finds hub 1 still down
  ASSERT_TRUE(hub0.WaitFor(engine->sent().size()));
  EXPECT_TRUE(MiscUtils::ValidFile(Buffer(1)));

  hub1.Start();
  ASSERT_TRUE(WaitForLines("connection up to hub [1]", 2));
  engine->Flush("f4", 3);  // its health check replays the buffer file
  engine->Flush("f5", 2);
  const std::vector<std::string> sent = engine->sent();
  StopWhenDelivered(engine, {{&hub0, sent}, {&hub1, sent}});
  EXPECT_EQ(hub1.Frames().size(), sent.size());
  EXPECT_GE(hub1.Noops(), 1u);
  EXPECT_EQ(hub0.Noops(), 0u);
  EXPECT_FALSE(MiscUtils::ValidFile(Buffer(1)));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 hub [1] connection down will BLACKBALL "));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 Testing with NOOP if the backend is online : id=1 STILLDOWN"));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 ++++ Socket is now open, switching state to data flow id=1"));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 ---- Will pump the buffer file " + Buffer(1)));
  EXPECT_FALSE(m_log.Has(" lost "));
}

// A hub that restarts between two messages may have lost what its old connection still held, and its socket
// cannot tell: from its next message on it is blackballed, and the next health check replays the file.
TEST_F(MultiHomed, AHubThatRestartsBetweenTwoMessagesGetsTheRestThroughItsBufferFile) {
  Configure({{"Domain/HealthCheckSeconds", "0"}, {"Domain/FlushRetries", "3"}, {"Domain/FlushTimeoutUsecs", "20000"}});
  CStandInHub hub0(Ipc("hub0")), hub1(Ipc("hub1"));
  Start({hub0.endpoint(), hub1.endpoint()});
  ASSERT_TRUE(WaitForLines("connection up to hub [1]", 1));
  std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
  engine->Flush("f1", 2);
  ASSERT_TRUE(hub1.WaitFor(engine->sent().size()));
  hub1.Stop();
  ASSERT_TRUE(WaitForLines("connection down to hub [1]", 1));
  hub1.Start();
  ASSERT_TRUE(WaitForLines("connection up to hub [1]", 2));
  engine->Flush("f2", 2);  // the hub is connected again, yet f2 goes to its buffer file
  engine->Flush("f3", 1);  // its health check replays the file
  const std::vector<std::string> sent = engine->sent();
  StopWhenDelivered(engine, {{&hub0, sent}, {&hub1, sent}});
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 hub [1] connection went down and came back will BLACKBALL "));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 ---- Will pump the buffer file " + Buffer(1)));
  EXPECT_FALSE(MiscUtils::ValidFile(Buffer(1)));
  EXPECT_FALSE(m_log.Has(" lost "));
}

// A hub whose socket cannot even be connected refuses every message at once: each one still reaches the
// other hub and this hub's buffer file, and the stop says how many wait there.
TEST_F(MultiHomed, AMessageRefusedByOneHubStillReachesTheOtherAndTheBufferFile) {
  Configure({});
  CStandInHub hub0(Ipc("hub0"));
  Start({hub0.endpoint(), "nosuchtransport://hub1"});
  std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
  engine->Send(Cmd::OPEN_ENGINE, "open");
  engine->Flush("f1", 3);
  const std::vector<std::string> sent = engine->sent();
  StopWhenDelivered(engine, {{&hub0, sent}});
  EXPECT_EQ(ReadRecords(Buffer(1)), sent);
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0zmq_connect to PUSH  [nosuchtransport://hub1] e="));
  EXPECT_TRUE(m_log.Has("[MULTIHOME]0 stopping with hub [1] blackballed: " + std::to_string(sent.size()) +
                        " messages left unsent in " + Buffer(1)));
  EXPECT_FALSE(m_log.Has(" lost "));
}

// Messages that reach neither a hub nor a buffer file are counted in one ERROR line per hub and flush.
TEST_F(MultiHomed, MessagesThatGoNowhereAreCountedOncePerFlush) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> config;
    bool secondHubUp;
    std::vector<std::string> lines;
  } cases[] = {
      {"buffer file cannot be written", {{"App/RunStateDirectory", "/nonexistent/run"}}, false,
       {"[MULTIHOME]0 hub [1] lost 5 messages: buffer file /nonexistent/run/zmq-flush-buffer-0-1.dat cannot be written"}},
      {"retry count 0", {{"Domain/FlushRetries", "0"}}, true,
       {"[MULTIHOME]0 hub [0] lost 5 messages: //Domain/FlushRetries is 0, nothing is sent to it",
        "[MULTIHOME]0 hub [1] lost 5 messages: //Domain/FlushRetries is 0, nothing is sent to it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.config);
    const size_t flushes = Lines("[MULTIHOME]0 msgs_in=4");
    std::vector<size_t> before;
    for (const std::string& line : c.lines) before.push_back(Lines(line));
    CStandInHub hub0(Ipc("hub0"));
    std::optional<CStandInHub> hub1;
    if (c.secondHubUp) hub1.emplace(Ipc("hub1"));
    Start({hub0.endpoint(), c.secondHubUp ? hub1->endpoint() : "nosuchtransport://hub1"});
    std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
    engine->Flush("f1", 3);
    engine->Flush("f2", 3);
    ASSERT_TRUE(WaitForLines("[MULTIHOME]0 msgs_in=4", flushes + 2));
    Stop(engine);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(Lines(c.lines[i]) - before[i], 2u) << c.lines[i];
  }
}

// A buffer file left by an earlier run goes out before anything new: at once when the hub is there at start,
// at the first health check after it comes back otherwise, with the new messages queued behind the old.
TEST_F(MultiHomed, ABufferFileFromAnEarlierRunGoesOutBeforeNewMessages) {
  for (bool upAtStart : {true, false}) {
    SCOPED_TRACE(upAtStart);
    Configure({{"Domain/HealthCheckSeconds", "0"}, {"Domain/FlushRetries", "3"}, {"Domain/FlushTimeoutUsecs", "20000"}});
    std::vector<std::string> earlier;
    {
      CFlushBufferWriter writer;
      ASSERT_TRUE(writer.Open(Buffer(1)));
      for (int i = 0; i < 3; ++i) {
        earlier.push_back(Serialized(Tagged(Cmd::CG_FLUSH, "earlier-" + std::to_string(i))));
        ASSERT_TRUE(writer.Append(earlier.back()));
      }
    }
    const size_t ups = Lines("connection up to hub [1]");
    CStandInHub hub0(Ipc("hub0")), hub1(Ipc("hub1"));
    if (!upAtStart) hub1.Stop();
    Start({hub0.endpoint(), hub1.endpoint()});
    std::optional<Engine> engine(std::in_place, Ipc("stsck.0"));
    engine->Flush("f1", 2);
    if (!upAtStart) {
      ASSERT_TRUE(hub0.WaitFor(engine->sent().size()));
      hub1.Start();
      ASSERT_TRUE(WaitForLines("connection up to hub [1]", ups + 1));
      engine->Flush("f2", 2);
    }
    std::vector<std::string> expected = earlier;
    expected.insert(expected.end(), engine->sent().begin(), engine->sent().end());
    StopWhenDelivered(engine, {{&hub0, engine->sent()}, {&hub1, expected}});
    EXPECT_FALSE(MiscUtils::ValidFile(Buffer(1)));
  }
}
