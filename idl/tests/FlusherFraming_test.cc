// FLUSHER frames on real PUSH/PULL sockets: every message type arrives intact and in order, the 32768-byte
// limit holds on both ends, and a receiver refuses bad frames and keeps going.

#include "idl/FlusherFraming.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "idl/ZmqSocket.h"
#include "idl/tests/support/FlusherSamples.h"
#include "idl/tests/support/ZmqEndpoints.h"

using veltor::test::ThrownText;
using veltor::test::Transport;

namespace {

// Runs FLUSHER::Send and FLUSHER::Recv over a real PUSH/PULL pair and checks both the messages
// that arrive and the errors that are thrown. Connect joins the two sockets on a chosen transport,
// SendRaw puts bytes on the wire without going through FLUSHER::Send, and the captured log shows
// what the framing code reported. The fixture is built anew for each test, so log text and queued
// messages don't carry over from one test to the next.
class FlusherFraming : public ::testing::Test {
 protected:
  // A PULL bound on the transport with a PUSH connected to it.
  void Connect(Transport t) {
    veltor::test::Bounded(pull);
    veltor::test::Bounded(push);
    // The PULL has to be bound first, because the endpoint the PUSH connects to is what BindFresh
    // returns.
    push.Connect(veltor::test::BindFresh(pull, t, dir.path(), "flush").c_str());
  }

  void SendRaw(const std::string& bytes, int flags = 0) {
    // zmq_send returns the number of bytes it queued, so a full match means the frame was taken. A
    // failed ASSERT here leaves this helper but not the calling test.
    ASSERT_EQ(zmq_send(push.get(), bytes.data(), bytes.size(), flags), static_cast<int>(bytes.size()));
  }

  // Members are destroyed in reverse order: the sockets close before their context, which could
  // otherwise wait for them when it terminates, and the log goes before the directory that holds
  // its file.
  veltor::test::TempDir dir;
  veltor::test::LogCapture log{dir / "flusher.log"};
  VRP::CZmqContext ctx;
  VRP::CZmqSocket pull{ctx.get(), ZMQ_PULL};
  VRP::CZmqSocket push{ctx.get(), ZMQ_PUSH};
};

}  // namespace

TEST_F(FlusherFraming, EveryMessageTypeArrivesIntactInOrderOnEveryTransport) {
  const auto samples = veltor::test::FlusherSamples();
  for (Transport t : veltor::test::AllTransports()) {
    SCOPED_TRACE(veltor::test::TransportName(t));
    // New sockets for each transport. A reused PUSH would still be connected to the previous
    // endpoint and would spread messages over both connections, which loses the order checked
    // below.
    pull = VRP::CZmqSocket(ctx.get(), ZMQ_PULL);
    push = VRP::CZmqSocket(ctx.get(), ZMQ_PUSH);
    Connect(t);
    // The whole set is queued before the first read, so comparing position by position checks
    // order as well as content.
    for (const auto& s : samples) FLUSHER::Send(push.get(), s.msg);
    for (const auto& s : samples) {
      FLUSHER::Message got;
      ASSERT_NO_THROW(FLUSHER::Recv(pull.get(), got));
      EXPECT_EQ(got.command(), s.msg.command());
      // Comparing serialized bytes covers each field that is set, without a comparison per message
      // type.
      EXPECT_EQ(got.SerializeAsString(), s.msg.SerializeAsString()) << FLUSHER::Message::Command_Name(got.command());
    }
  }
}

// A signal that interrupts a blocking receive (a daemon's SIGHUP, say) costs no message.
TEST_F(FlusherFraming, AReceiveInterruptedByASignalIsRetried) {
  Connect(Transport::kInproc);
  struct sigaction quiet = {};
  // The handler does nothing but has to exist: an ignored signal would not interrupt the call, and
  // the default action of SIGUSR1 would end the process.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);  // no SA_RESTART: the blocking call sees EINTR
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
  const FLUSHER::Message sent = veltor::test::FlusherSamples().front().msg;
  FLUSHER::Message got;
  // Cleared once Recv has returned, so an empty string at the end proves a completed receive, and
  // other text is the exception.
  std::string error = "(none)";
  // Atomic because the main thread polls it while the receiver runs. The plain variables got and
  // error are read after join().
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    try {
      FLUSHER::Recv(pull.get(), got);
      error.clear();
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  // Signals until the receiver has been interrupted in its receive at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Nothing has been sent yet, so done can become true here only if Recv throws. One signal may
  // land before the thread blocks in its receive and interrupt nothing, hence the repetition.
  while (!done && !log.Has("interrupted system call will retry") && std::chrono::steady_clock::now() < deadline) {
    pthread_kill(receiver.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sent after the signalling loop, so the message is taken by a receive that was retried. It must
  // also come before join(), since the receiver is waiting for it.
  FLUSHER::Send(push.get(), sent);
  receiver.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(error, "");
  EXPECT_EQ(got.SerializeAsString(), sent.SerializeAsString());
  EXPECT_TRUE(log.Has("ERROR [FLUSHER] ZMQ/Flusher/zmq_recv - interrupted system call will retry")) << log.text();
}

TEST_F(FlusherFraming, TheSizeLimitHoldsOnBothEnds) {
  Connect(Transport::kInproc);
  // The size is that of the serialized message, the same count that the error texts below report.
  const FLUSHER::Message atLimit = veltor::test::FlusherOfSize(32768);
  const FLUSHER::Message overLimit = veltor::test::FlusherOfSize(32769);
  const FLUSHER::Message small = veltor::test::FlusherOfSize(64);
  FLUSHER::Message got;

  // Exactly at the limit: sent and taken.
  FLUSHER::Send(push.get(), atLimit);
  FLUSHER::Recv(pull.get(), got);
  EXPECT_EQ(got.SerializeAsString(), atLimit.SerializeAsString());

  // One byte over: the sender refuses it and sends nothing, so the next message is the first to arrive.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { FLUSHER::Send(push.get(), overLimit); }),
            " ZMQ/Flusher/zmq_send - msg too big e= 32769 max=32768");
  // If any part of the refused message had been queued, the next Recv would not return this one.
  FLUSHER::Send(push.get(), small);
  FLUSHER::Recv(pull.get(), got);
  EXPECT_EQ(got.SerializeAsString(), small.SerializeAsString());

  // A peer that sends it anyway: the receiver consumes and refuses it, then takes the next one.
  SendRaw(overLimit.SerializeAsString());
  // Queued behind the oversized frame before anything is read, so it is reached only if the
  // refusal also removes that frame.
  FLUSHER::Send(push.get(), small);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { FLUSHER::Recv(pull.get(), got); }),
            " ZMQ/Flusher/zmq_recv - msg too big e= 32769 max=32768");
  FLUSHER::Recv(pull.get(), got);
  EXPECT_EQ(got.SerializeAsString(), small.SerializeAsString());
  EXPECT_TRUE(log.Has("[FLUSHER] refused a frame of 32769 bytes, over the limit"));
}

TEST_F(FlusherFraming, BadFramesAreRefusedAndTheReceiverGoesOn) {
  Connect(Transport::kIpc);
  const std::string good = veltor::test::FlusherSamples()[0].msg.SerializeAsString();
  FLUSHER::Message noProbe = veltor::test::FlusherSamples()[0].msg;
  // With a required field gone the message has to be serialized with the Partial call below, as
  // the normal one insists on complete messages.
  noProbe.clear_probe_id();
  const char* kParse = "ZMQ/Flusher/ParseFromArray - parse error in pbuf ";

  struct Case {
    const char* what;
    std::vector<std::string> frames;
    std::string error;
    const char* logged;
  };
  // Only the first two single-frame cases fail as bytes. The others parse but are incomplete:
  // protobuf sets an unknown enum value aside and leaves command unset, and an empty frame is a
  // valid message with no field at all.
  const std::vector<Case> cases = {
      {"garbage", {"\xff\xff\xff\xff"}, kParse, "that is not a FLUSHER.Message"},
      {"truncated", {good.substr(0, good.size() - 3)}, kParse, "that is not a FLUSHER.Message"},
      {"no probe_id", {noProbe.SerializePartialAsString()}, kParse, "with a required field missing"},
      {"unknown command", {std::string("\x08\x04\x12\x01p", 5)}, kParse, "with a required field missing"},
      {"empty frame", {""}, kParse, "with a required field missing"},
      {"multipart", {good, good}, " ZMQ/Flusher/zmq_recv - msg has more frames", "refused a multipart message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ZMQ_SNDMORE goes on each frame but the last, so the two-frame case travels as one message.
    for (size_t i = 0; i < c.frames.size(); ++i) SendRaw(c.frames[i], i + 1 < c.frames.size() ? ZMQ_SNDMORE : 0);
    SendRaw(good);
    FLUSHER::Message got;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { FLUSHER::Recv(pull.get(), got); }), c.error);
    ASSERT_NO_THROW(FLUSHER::Recv(pull.get(), got));
    EXPECT_EQ(got.SerializeAsString(), good);
    EXPECT_TRUE(log.Has(c.logged));
  }
}

TEST_F(FlusherFraming, SocketFailuresCarryTheSystemTextAndTheStep) {
  Connect(Transport::kInproc);
  FLUSHER::Message m = veltor::test::FlusherOfSize(64);
  // A PULL cannot send and a PUSH cannot receive, which gives a socket error without breaking a
  // connection. The system text stands before the step here, while the size refusals have none and
  // start with a space.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { FLUSHER::Send(pull.get(), m); }),
            "Operation not supported : ZMQ/Flusher/zmq_send");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { FLUSHER::Recv(push.get(), m); }),
            "Operation not supported : ZMQ/Flusher/zmq_recv");
}
