// The buffer file of a blackballed hub: records go in whole, come out in order, survive a crash of the
// writer, and a replay never sends a record twice.

#include "engine/hublink/FlushBuffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zmq.h>

#include <csignal>
#include <thread>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "idl/FlusherFraming.h"
#include "idl/ZmqSocket.h"

using veltor::test::CStandInHub;
using veltor::test::LogCapture;
using veltor::test::ReadFile;
using veltor::test::Serialized;
using veltor::test::Tagged;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

std::string Record(int i, size_t padding = 0) {
  FLUSHER::Message m = Tagged(FLUSHER::Message::CLOSE_ENGINE, "r" + std::to_string(i));
  m.mutable_close_engine()->set_text(std::string(padding, 'x'));
  return Serialized(m);
}

std::string Framed(const std::string& payload, uint32_t length) {
  std::string out = "BFRC";
  for (int b = 0; b < 4; ++b) out += static_cast<char>((length >> (8 * b)) & 0xFF);
  return out + payload;
}
std::string Framed(const std::string& payload) { return Framed(payload, static_cast<uint32_t>(payload.size())); }

// A PUSH socket as the multi-homed socket makes them: it takes messages only for a live connection.
VRP::CZmqSocket HubSocket(void* context, const std::string& endpoint, int sndhwm = 1000) {
  VRP::CZmqSocket push(context, ZMQ_PUSH);
  push.SetOption(ZMQ_IMMEDIATE, 1);
  push.SetOption(ZMQ_SNDHWM, sndhwm);
  push.SetOption(ZMQ_LINGER, 5000);
  push.Connect(endpoint.c_str());
  return push;
}

// Replays `path` to a stand-in hub and returns what the hub received once `expected` records came.
std::vector<std::string> ReplayToHub(const std::string& path, const std::string& endpoint, size_t expected,
                                     bool& completed) {
  CStandInHub hub(endpoint);
  {
    VRP::CZmqContext context;
    VRP::CZmqSocket push = HubSocket(context.get(), endpoint);
    CFlushBufferPump pump;
    pump.SetParameters(10000, 500);  // up to 5 s for the connection to come up
    completed = pump.Pump(path, push.get());
  }  // the close delivers what the socket took
  hub.WaitFor(expected);
  return hub.Frames();
}

std::vector<std::string> Payloads(const std::vector<int>& ids) {
  std::vector<std::string> out;
  for (int i : ids) out.push_back(Record(i));
  return out;
}

}  // namespace

TEST(FlushBuffer, ReplaysEveryRecordInOrderThenDeletesTheFile) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    TempDir dir;
    LogCapture log(dir / "log");
    const std::string path = dir / "zmq-flush-buffer-0-1.dat";
    std::vector<int> ids;
    {
      CFlushBufferWriter writer;
      ASSERT_TRUE(writer.Open(path));
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(writer.Append(Record(i)));
        ids.push_back(i);
      }
      EXPECT_EQ(writer.Records(), n);
    }
    bool completed = false;
    EXPECT_EQ(ReplayToHub(path, "ipc://" + dir.path() + "/hub", ids.size(), completed), Payloads(ids));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(MiscUtils::ValidFile(path));
    EXPECT_TRUE(log.Has("[MULTIHOME --> PUMP] Finished Pumping cnt=" + std::to_string(n) + " messages to hub from " + path));
    EXPECT_TRUE(log.Has("[MULTIHOME --> PUMP](COMPLETED) sent=" + std::to_string(n) + " Closing and deleting pump file " + path));
  }
}

TEST(FlushBuffer, RecordsAreMarkerLittleEndianLengthAndPayload) {
  TempDir dir;
  const std::string path = dir / "buf.dat";
  size_t pad = 300 - Record(7).size();
  while (Record(7, pad).size() > 300) --pad;  // the text's length field grows with it
  const std::string payload = Record(7, pad);
  ASSERT_EQ(payload.size(), 300u);
  {
    CFlushBufferWriter writer;
    ASSERT_TRUE(writer.Open(path));
    ASSERT_TRUE(writer.Append(payload));
    EXPECT_FALSE(writer.Append(std::string(FLUSHER::kMaxMessageBytes + 1, 'x')));  // no replay would send it
  }
  EXPECT_EQ(ReadFile(path), std::string("BFRC\x2C\x01\x00\x00", 8) + payload);

  CFlushBufferWriter nowhere;
  EXPECT_FALSE(nowhere.Open(dir / "missing/buf.dat"));
  EXPECT_FALSE(nowhere.Append(payload));
}

TEST(FlushBuffer, DamagedRecordsAreSkippedAndTheRestStillGoesOut) {
  const std::string r1 = Framed(Record(1)), r2 = Framed(Record(2)), r3 = Framed(Record(3));
  struct Case {
    const char* what;
    std::string file;
    std::vector<int> sent;
    const char* logged;
  } cases[] = {
      {"last header cut", r1 + r2 + r3.substr(0, 5), {1, 2}, nullptr},
      {"last payload cut", r1 + r2 + r3.substr(0, r3.size() - 1), {1, 2}, nullptr},
      {"payload that does not parse", r1 + Framed("\xFF\xFF\xFF garbage") + r3, {1, 3},
       "[MULTIHOME --> PUMP] Protobuf msg parse error len=11"},
      {"length over the limit", r1 + Framed(std::string(64, 'z'), 40000) + r3, {1, 3},
       "[MULTIHOME --> PUMP] MAX length error len=40000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture log(dir / "log");
    const std::string path = dir / "buf.dat";
    WriteFile(path, c.file);
    bool completed = false;
    EXPECT_EQ(ReplayToHub(path, "ipc://" + dir.path() + "/hub", c.sent.size(), completed), Payloads(c.sent));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(MiscUtils::ValidFile(path));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has(c.logged)) << log.text();
    }
  }
}

// A writer killed in the middle of a record (by the file-size limit, which lets the kernel write part of the
// record and then kills the process) leaves whole records and one cut one. The replay takes the whole ones;
// a writer that opens the file again cuts the broken tail off, so that its records follow the whole ones.
TEST(FlushBuffer, AWriterThatDiesWhileAppendingLosesOnlyTheRecordItWasWriting) {
  const size_t record = kFlushBufferHeaderBytes + Record(0).size();
  for (size_t into : {size_t{2}, size_t{6}, record / 2}) {
    SCOPED_TRACE(into);
    TempDir dir;
    const std::string path = dir / "buf.dat";
    const rlim_t limit = static_cast<rlim_t>(3 * record + into);
    const int status = veltor::test::RunInChild([&] {
      const rlimit size = {limit, limit};
      const rlimit core = {0, 0};
      setrlimit(RLIMIT_CORE, &core);
      setrlimit(RLIMIT_FSIZE, &size);
      CFlushBufferWriter writer;
      if (!writer.Open(path)) return 2;
      for (int i = 0; i < 10; ++i) writer.Append(Record(i));
      return 0;  // not reached: the fourth record crosses the limit
    });
    ASSERT_EQ(status, 128 + SIGXFSZ);
    ASSERT_EQ(MiscUtils::FileSize(path), static_cast<long>(limit));
    ASSERT_TRUE(MiscUtils::CopyFile(path, dir / "again.dat"));

    LogCapture log(dir / "log");
    bool completed = false;
    EXPECT_EQ(ReplayToHub(path, "ipc://" + dir.path() + "/hub1", 3, completed), Payloads({0, 1, 2}));
    EXPECT_TRUE(completed);

    {
      CFlushBufferWriter writer;
      ASSERT_TRUE(writer.Open(dir / "again.dat"));
      EXPECT_EQ(writer.Records(), 3);
      ASSERT_TRUE(writer.Append(Record(99)));
    }
    EXPECT_TRUE(log.Has("ends in a cut record: dropping its " + std::to_string(into) + " bytes at offset " +
                        std::to_string(3 * record)));
    EXPECT_EQ(ReplayToHub(dir / "again.dat", "ipc://" + dir.path() + "/hub2", 4, completed), Payloads({0, 1, 2, 99}));
  }
}

// A write that fails halfway (the disk is full, here the file-size limit with its signal ignored) leaves no
// cut record behind, so records appended later are still read back.
TEST(FlushBuffer, AnAppendThatFailsHalfwayLeavesTheFileWhole) {
  TempDir dir;
  const std::string path = dir / "buf.dat";
  const size_t record = kFlushBufferHeaderBytes + Record(0).size();
  const rlim_t limit = static_cast<rlim_t>(3 * record + record / 2);
  const int appended = veltor::test::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit size = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &size);
    CFlushBufferWriter writer;
    if (!writer.Open(path)) return 99;
    int ok = 0;
    for (int i = 0; i < 5; ++i) ok += writer.Append(Record(i)) ? 1 : 0;
    return ok;
  });
  EXPECT_EQ(appended, 3);
  EXPECT_EQ(MiscUtils::FileSize(path), static_cast<long>(3 * record));
  {
    CFlushBufferWriter writer;  // the disk has room again
    ASSERT_TRUE(writer.Open(path));
    ASSERT_TRUE(writer.Append(Record(7)));
  }
  bool completed = false;
  EXPECT_EQ(ReplayToHub(path, "ipc://" + dir.path() + "/hub", 4, completed), Payloads({0, 1, 2, 7}));
}

// A hub that stops taking records halfway: the replay fails, the file keeps exactly the records the hub
// has not got, and the next replay sends those, so the hub ends with every record once, in order.
TEST(FlushBuffer, AReplayThatStopsResumesWhereItStopped) {
  TempDir dir;
  const std::string path = dir / "buf.dat";
  const int n = 40;
  std::vector<int> ids;
  {
    CFlushBufferWriter writer;
    ASSERT_TRUE(writer.Open(path));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(writer.Append(Record(i, 30000)));
      ids.push_back(i);
    }
  }
  std::vector<std::string> all;
  for (int i : ids) all.push_back(Record(i, 30000));

  const std::string endpoint = "ipc://" + dir.path() + "/hub";
  VRP::CZmqContext context;
  VRP::CZmqSocket hub(context.get(), ZMQ_PULL);  // reads nothing until the first replay has given up
  hub.SetOption(ZMQ_RCVHWM, 1);
  hub.SetOption(ZMQ_LINGER, 0);
  hub.SetOption(ZMQ_RCVTIMEO, 20000);
  hub.Bind(endpoint.c_str());
  VRP::CZmqSocket push = HubSocket(context.get(), endpoint, 1);

  int32_t first = 0;
  {
    CFlushBufferPump pump;
    pump.SetParameters(10000, 100);
    EXPECT_FALSE(pump.Pump(path, push.get()));
    first = pump.Count();
    EXPECT_FALSE(pump.Completed());
  }
  ASSERT_GT(first, 0);
  ASSERT_LT(first, n);
  ASSERT_TRUE(MiscUtils::ValidFile(path));  // NODELETE
  std::string rest;
  for (int i = first; i < n; ++i) rest += Framed(all[static_cast<size_t>(i)]);
  EXPECT_EQ(ReadFile(path), rest);

  std::vector<std::string> got;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < n; ++i) {
      const int rc = zmq_recv(hub.get(), buf.data(), buf.size(), 0);
      if (rc < 0) return;
      got.emplace_back(buf.data(), static_cast<size_t>(rc));
    }
  });
  {
    CFlushBufferPump pump;
    pump.SetParameters(10000, 2000);
    EXPECT_TRUE(pump.Pump(path, push.get()));
    EXPECT_EQ(pump.Count(), n - first);
  }
  reader.join();
  EXPECT_EQ(got, all);
  EXPECT_FALSE(MiscUtils::ValidFile(path));
}

TEST(FlushBuffer, AReplayThatCannotStartLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "buf.dat";
  const std::string content = Framed(Record(1)) + Framed(Record(2));
  WriteFile(path, content);
  VRP::CZmqContext context;
  // Nobody listens at the endpoint: no record can be handed to a connected hub.
  VRP::CZmqSocket push = HubSocket(context.get(), "ipc://" + dir.path() + "/nobody");
  push.SetOption(ZMQ_LINGER, 0);
  {
    CFlushBufferPump pump;
    pump.SetParameters(1000, 3);
    EXPECT_FALSE(pump.Pump(path, push.get()));
    EXPECT_EQ(pump.Count(), 0);
    EXPECT_FALSE(pump.Pump(dir / "absent.dat", push.get()));
  }
  EXPECT_EQ(ReadFile(path), content);
}

// The multi-homed socket stops a replay when the hub's connection goes down: the records not yet sent stay
// in the file, and the next replay sends exactly those.
TEST(FlushBuffer, AReplayStoppedBeforeARecordKeepsThatRecordAndTheRest) {
  for (int taken : {0, 2}) {
    SCOPED_TRACE(taken);
    TempDir dir;
    const std::string path = dir / "buf.dat";
    const std::vector<std::string> all = Payloads({0, 1, 2, 3, 4});
    {
      CFlushBufferWriter writer;
      ASSERT_TRUE(writer.Open(path));
      for (const std::string& r : all) ASSERT_TRUE(writer.Append(r));
    }
    const std::string endpoint = "ipc://" + dir.path() + "/hub";
    {
      CStandInHub hub(endpoint);
      VRP::CZmqContext context;
      VRP::CZmqSocket push = HubSocket(context.get(), endpoint);
      CFlushBufferPump pump;
      pump.SetParameters(10000, 500);
      int asked = 0;
      EXPECT_FALSE(pump.Pump(path, push.get(), [&] { return asked++ < taken; }));
      EXPECT_EQ(pump.Sent(), taken);
      EXPECT_TRUE(hub.WaitFor(static_cast<size_t>(taken)));
      EXPECT_EQ(hub.Frames(), std::vector<std::string>(all.begin(), all.begin() + taken));
    }
    std::string rest;
    for (size_t i = static_cast<size_t>(taken); i < all.size(); ++i) rest += Framed(all[i]);
    EXPECT_EQ(ReadFile(path), rest);

    bool completed = false;
    EXPECT_EQ(ReplayToHub(path, endpoint, all.size() - static_cast<size_t>(taken), completed),
              std::vector<std::string>(all.begin() + taken, all.end()));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(MiscUtils::ValidFile(path));
  }
}
