// The drained close over real sockets: a PUSH socket that queues a large backlog for a PULL reader in
// another context, which reads slowly or stops. Over ipc a PULL socket whose queue is full when its peer
// closes drops what the kernel still held, so these readers keep their queue full on purpose.

#include "engine/hublink/DrainedClose.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/hublink/HubSend.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "idl/tests/support/PeerProcess.h"

namespace {

using veltor::hublink::CDrainedClose;
using veltor::test::CSlowReader;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kQuietMs = 1000;
// What ZeroMQ's socket reads from a connection at a time.
constexpr size_t kSocketRead = 8192;

// Whether every frame begins with its index, 0 first.
bool InOrder(const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    int index = -1;
    if (frames[i].size() >= sizeof index) memcpy(&index, frames[i].data(), sizeof index);
    if (index != static_cast<int>(i)) return false;
  }
  return true;
}

// A PUSH socket with the closer and a queue of `hwm` messages, in which the closer sees progress at every
// half. Its connection holds about a quarter of a socket buffer (some 50 KB).
struct Sender {
  explicit Sender(const std::string& endpoint, int hwm = 1000)
      : context(zmq_ctx_new()), socket(zmq_socket(context, ZMQ_PUSH)) {
    zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
    closer = std::make_unique<CDrainedClose>(context, socket, "[TEST]");
    EXPECT_EQ(zmq_connect(socket, endpoint.c_str()), 0);
  }
  // Messages 0 .. n-2 of `size` bytes (each begins with its index), then the last one through the closer.
  void Send(int n, size_t size) {
    std::string bytes(size, 'x');
    for (int i = 0; i < n; ++i) {
      memcpy(bytes.data(), &i, sizeof i);
      if (i + 1 < n)
        ASSERT_EQ(zmq_send(socket, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
      else
        closer->SendLast(bytes);
    }
  }
  // Messages 0 .. n-1 of 16 bytes as Send does, then more, each once the one before was written, until the
  // connection takes no more (the bytes it holds reach its socket buffer), then the last one: ZeroMQ takes it
  // from the queue into a write the connection has no room for, until the hub has read it down to a quarter.
  // Returns how many were sent in all.
  int SendUntilFull(int n) {
    int fd = -1;
    for (const auto until = Clock::now() + std::chrono::seconds(10); fd < 0 && Clock::now() < until;)
      if ((fd = closer->ConnectionFd()) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int buffer = 0;
    socklen_t length = sizeof buffer;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
    const auto held = [fd] {
      int outq = 0;
      return ioctl(fd, SIOCOUTQ, &outq) == 0 ? outq : -1;
    };
    std::string bytes(16, 'x');
    int i = 0;
    for (; i < n || (held() < buffer && i < 2 * n); ++i) {
      const int before = held();
      memcpy(bytes.data(), &i, sizeof i);
      EXPECT_EQ(zmq_send(socket, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (i >= n && held() == before && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    memcpy(bytes.data(), &i, sizeof i);
    closer->SendLast(bytes);
    return i + 1;
  }
  void* context;
  void* socket;
  std::unique_ptr<CDrainedClose> closer;
};

class DrainedClose : public ::testing::Test {
 protected:
  std::string Endpoint() const { return "ipc://" + (m_dir / "hub"); }
  TempDir m_dir;
  LogCapture m_log{m_dir / "log"};
};

// What the sender still holds at its close (its queue of 100 and some 2,500 messages of 16 bytes in its
// connection) takes the reader, which reads one every millisecond into a queue of 100, several times the
// bound, but it never pauses that long: it gets every message, the last one included, in order, and the
// close reports success without an ERROR line. So it does when the last message waits in ZeroMQ's last write
// behind a connection that was full: the connection has room again only once the reader has read most of it,
// seconds later, and a close that let the socket's linger run out meanwhile lost that write, the last
// messages, while the connection drained and the close said all was read. The premise is the reader's own
// longest pause as the connection shows it: its socket reads the connection 8 KB (some 450 of these messages)
// at a time, so the sender sees it take nothing while it takes less than that. The reader keeps its pace on a
// loaded machine, but one that holds its threads back for most of the bound makes the hub take nothing for
// that long: a run whose close failed while the reader paused for three quarters of the bound or more, or
// whose close took less than the bound, is recorded again (three runs at most) before the close is judged.
TEST_F(DrainedClose, AReaderThatKeepsTakingGetsEverythingHoweverLongItTakes) {
  constexpr int kMessages = 5000;
  constexpr int kRuns = 3;
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "the last message behind a full connection" : "the last message queued");
    for (int run = 1;; ++run) {
      SCOPED_TRACE(run);
      const size_t logged = m_log.text().size();
      const std::string endpoint = Endpoint() + (full ? "full" : "") + std::to_string(run);
      CSlowReader reader(endpoint, 1, -1, 100);
      Sender sender(endpoint, 100);
      int sent = kMessages;
      if (full)  // fewer at first: a connection already full then holds a write back that is not the last
        sent = sender.SendUntilFull(kMessages * 3 / 5);
      else
        sender.Send(kMessages, 16);
      const auto start = Clock::now();
      const CDrainedClose::Outcome outcome = sender.closer->Close(sender.context, kQuietMs);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      const int taken = reader.WaitFor(sent);
      const bool whole = outcome.lastTaken && outcome.drained && outcome.bytesLeft == 0 && taken == sent;
      const long paused = reader.LongestPauseMs(kSocketRead);
      // The case is only worth its name when the reader took longer than the bound: a sender held back on a
      // loaded machine leaves it less to take at the close.
      if ((!whole && paused >= kQuietMs * 3 / 4) || (whole && took <= kQuietMs)) {
        ASSERT_LT(run, kRuns) << "no run shows the case in " << kRuns << " runs; in the last the reader paused for "
                              << paused << " ms and the close took " << took << " ms";
        continue;
      }
      EXPECT_TRUE(outcome.lastTaken);
      EXPECT_TRUE(outcome.drained);
      EXPECT_EQ(outcome.bytesLeft, 0);
      EXPECT_EQ(taken, sent);
      EXPECT_TRUE(InOrder(reader.Frames()));
      EXPECT_EQ(m_log.text().find("ERROR", logged), std::string::npos)
          << m_log.text().substr(logged) << "the reader's longest pause: " << paused << " ms";
      break;
    }
  }
}

// A reader that stops taking (connected, its queue full) ends the close after the bound, at each stage: with
// the last message still queued in the socket, and with everything handed to the connection but not read. The
// bound is one for the whole close: a close that waited it out for the socket's queue and again for the
// connection took two, which the agent that stops an engine does not wait for. A bound of 3 s leaves a loaded
// machine 3 s of its own between the two.
TEST_F(DrainedClose, AReaderThatStopsEndsTheCloseAfterTheBoundWithAnErrorLine) {
  constexpr int kBoundMs = 3000;
  struct Case {
    int messages;
    bool lastTaken;
    const char* line;
  };
  // Messages of 1,000 bytes: the reader queues 10 and reads 8 ahead, the connection holds about 50 (a quarter
  // of a socket buffer), the sender's queue up to 1,000.
  for (const Case& c : {Case{700, false, "not handed to the hub, lost: the last message and up to 1000 queued before it"},
                        Case{140, true, "not handed to the hub, lost: "}}) {
    SCOPED_TRACE(c.messages);
    CSlowReader reader(Endpoint(), 0, 100, 10);
    Sender sender(Endpoint());
    sender.Send(c.messages, 1000);
    reader.WaitFor(100);
    const auto start = Clock::now();
    const CDrainedClose::Outcome outcome = sender.closer->Close(sender.context, kBoundMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(outcome.lastTaken, c.lastTaken);
    EXPECT_FALSE(outcome.drained);
    EXPECT_GT(outcome.bytesLeft, 0);
    EXPECT_GE(took, kBoundMs);
    EXPECT_LT(took, 2 * kBoundMs);
    EXPECT_TRUE(m_log.Has(std::string("ERROR [TEST]") + c.line) && m_log.Has("the hub took nothing for 3000 ms"))
        << m_log.text();
    EXPECT_EQ(reader.count(), 100);
  }
}

// A hub that stops reading altogether (its whole process held by SIGSTOP, as a flush daemon stopped so) while its
// connection stays up: what was written to the connection after it stopped is what the close names, counted back
// from the stream's end over the unmarked frames between, and nothing it had read before. The reader is Python's
// ZeroMQ in a process of its own, which takes the first frames, says so in a file, and is stopped then.
TEST_F(DrainedClose, AHubThatStoppedReadingIsToldWhichMarkedFramesItNeverRead) {
  const std::string took = m_dir / "took";
  veltor::test::CPeerProcess reader({"/usr/bin/python3", "-c",
                                     "import sys, time, zmq\n"
                                     "s = zmq.Context().socket(zmq.PULL)\n"
                                     "s.bind(sys.argv[1])\n"
                                     "for _ in range(int(sys.argv[2])): s.recv()\n"
                                     "open(sys.argv[3], 'w').close()\n"
                                     "time.sleep(600)\n",
                                     Endpoint(), "10", took},
                                    "", true);
  Sender sender(Endpoint());
  // A marked frame, then a plain one of the same flush, through the flush link's one send.
  const auto flush = [&](char name) {
    sender.closer->SendMarked(std::string(300, name), std::string("flush ") + name, 2);
    zmq_msg_t frame;
    std::string bytes(700, name);
    ASSERT_EQ(zmq_msg_init_size(&frame, bytes.size()), 0);
    memcpy(zmq_msg_data(&frame), bytes.data(), bytes.size());
    veltor::hublink::SendFlushFrame(sender.socket, frame);
  };
  for (const char name : {'A', 'B', 'C', 'D', 'E'}) flush(name);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (access(took.c_str(), F_OK) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(access(took.c_str(), F_OK), 0) << "the reader took none of the first flushes";
  ASSERT_TRUE(reader.Stop());
  for (const char name : {'F', 'G', 'H'}) flush(name);
  sender.closer->SendLast("close");
  const CDrainedClose::Outcome outcome = sender.closer->Close(sender.context, kQuietMs);
  EXPECT_TRUE(outcome.lastTaken);
  EXPECT_FALSE(outcome.drained);
  EXPECT_EQ(outcome.notHandedOver, (std::vector<std::string>{"flush F", "flush G", "flush H", "the last message"}));
  EXPECT_EQ(outcome.messagesNotHandedOver, 7);
  EXPECT_TRUE(m_log.Has("ERROR [TEST]not handed to the hub, lost: flush F, flush G, flush H, the last message, 7 "
                        "messages in all; the hub took nothing for 1000 ms"))
      << m_log.text();
  EXPECT_FALSE(m_log.Has("flush E")) << m_log.text();
}

}  // namespace
