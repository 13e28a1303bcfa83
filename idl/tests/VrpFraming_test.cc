// VRP framing on real ZeroMQ sockets: the frame sequence of a labelled message (sent waiting or not), how a
// receiver splits frames into labels and body, round trips through ROUTER with DEALER and REQ peers, timed
// receives, interrupted receives, refused bodies, transport errors and the printable names.

#include "idl/VrpFraming.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "idl/ZmqSocket.h"
#include "idl/tests/support/VrpSamples.h"
#include "idl/tests/support/ZmqEndpoints.h"

using veltor::test::Hello;
using veltor::test::ThrownText;
using veltor::test::Transport;
using Labels = std::vector<std::string>;

namespace {

class VrpFraming : public ::testing::Test {
 protected:
  // Two PAIR sockets over inproc: what one writes, frame by frame, the other reads unchanged.
  void Pair() {
    veltor::test::Bounded(a);
    veltor::test::Bounded(b);
    b.Connect(veltor::test::BindFresh(a, Transport::kInproc, dir.path(), "pair").c_str());
  }
  void SendFrames(const Labels& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      ASSERT_GE(zmq_send(b.get(), frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0), 0);
  }
  Labels RecvFrames() { return RecvFrames(a.get()); }
  static Labels RecvFrames(void* socket) {
    Labels frames;
    int more = 1;
    while (more) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      EXPECT_GE(zmq_msg_recv(&m, socket, 0), 0);
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
      more = zmq_msg_more(&m);
      zmq_msg_close(&m);
    }
    return frames;
  }

  veltor::test::TempDir dir;
  veltor::test::LogCapture log{dir / "vrp.log"};
  VRP::CZmqContext ctx;
  VRP::CZmqSocket a{ctx.get(), ZMQ_PAIR};
  VRP::CZmqSocket b{ctx.get(), ZMQ_PAIR};
};

}  // namespace

TEST_F(VrpFraming, EachLabelIsFollowedByAnEmptyFrameThenTheBody) {
  Pair();
  const VRP::Message msg = Hello("probe-1");
  const std::string body = msg.SerializeAsString();
  struct Case {
    Labels labels;
    Labels frames;
  };
  const std::vector<Case> cases = {
      {{}, {body}},
      {{"A"}, {"A", "", body}},
      {{"A", "B"}, {"A", "", "B", "", body}},
      {{std::string("\x00\x6b\x8b\x45\x67", 5)}, {std::string("\x00\x6b\x8b\x45\x67", 5), "", body}},
  };
  for (const Case& c : cases) {
    VRP::SendWithLabel(b.get(), msg, c.labels);
    EXPECT_EQ(RecvFrames(), c.frames) << VRP::LabelStack(c.labels);
    // Sent without waiting, the same frames; a DEALER framing as a REQ socket puts an empty frame first.
    EXPECT_TRUE(VRP::SendWithLabelNow(b.get(), msg, c.labels));
    EXPECT_EQ(RecvFrames(), c.frames) << VRP::LabelStack(c.labels);
    EXPECT_TRUE(VRP::SendWithLabelNow(b.get(), msg, c.labels, true));
    Labels delimited = {""};
    delimited.insert(delimited.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(RecvFrames(), delimited) << VRP::LabelStack(c.labels);
  }
  VRP::Send(b.get(), msg);
  EXPECT_EQ(RecvFrames(), Labels{body});
}

TEST_F(VrpFraming, ASendNowOnADealerWithNothingToSendOnReturnsAtOnce) {
  const VRP::Message msg = Hello("probe-1");
  // A DEALER with no connection to send on (a refused handshake leaves it so for good) would wait in a send
  // for ever; nothing of the message it did not take goes out once it has one.
  VRP::CZmqSocket router(ctx.get(), ZMQ_ROUTER);
  VRP::CZmqSocket dealer(ctx.get(), ZMQ_DEALER);
  veltor::test::Bounded(router);
  dealer.SetOption(ZMQ_LINGER, 0);
  for (const Labels& labels : {Labels{}, Labels{"A"}}) {
    EXPECT_FALSE(VRP::SendWithLabelNow(dealer.get(), msg, labels, true)) << VRP::LabelStack(labels);
    EXPECT_FALSE(VRP::SendWithLabelNow(dealer.get(), msg, labels)) << VRP::LabelStack(labels);
  }
  dealer.Connect(veltor::test::BindFresh(router, Transport::kInproc, dir.path(), "router").c_str());
  EXPECT_TRUE(VRP::SendWithLabelNow(dealer.get(), Hello("probe-2"), {"B"}, true));
  const Labels frames = RecvFrames(router.get());
  ASSERT_EQ(frames.size(), 5u);  // the router's identity of the dealer first
  EXPECT_EQ(Labels(frames.begin() + 1, frames.end()), (Labels{"", "B", "", Hello("probe-2").SerializeAsString()}));
}

TEST_F(VrpFraming, EveryNonEmptyFrameButTheLastIsALabel) {
  Pair();
  const std::string body = Hello("probe-1").SerializeAsString();
  struct Case {
    Labels frames;
    Labels labels;  // after the one label already in the list
    bool parsed;
  };
  const std::vector<Case> cases = {
      {{body}, {}, true},
      {{"A", "", "B", "", body}, {"A", "B"}, true},
      {{"A", "B", "", body}, {"A", "B"}, true},  // one delimiter after two labels
      {{"A", body}, {"A"}, true},                // no delimiter at all
      {{"", "", "A", body}, {"A"}, true},
      {{""}, {}, false},  // no body: the message is left as it was
      {{"A", ""}, {"A"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VRP::LabelStackHex(c.frames));
    SendFrames(c.frames);
    VRP::Message got;
    got.set_command(VRP::Message::DOMAIN_PING);
    Labels labels = {"kept"};
    VRP::RecvWithLabel(a.get(), got, labels);
    Labels expected = {"kept"};
    expected.insert(expected.end(), c.labels.begin(), c.labels.end());
    EXPECT_EQ(labels, expected);
    if (c.parsed) {
      EXPECT_EQ(got.command(), VRP::Message::HELLO_REQUEST);
      EXPECT_EQ(got.hello_request().station_id(), "probe-1");
    } else {
      EXPECT_EQ(got.command(), VRP::Message::DOMAIN_PING);
      EXPECT_TRUE(log.Has("[VRP] message without a body"));
    }
  }
}

TEST_F(VrpFraming, IncompleteBodiesArePassedOnAndMalformedOnesRefused) {
  Pair();
  // A hello without its required station_id: handed on, with a warning naming the type and command.
  VRP::Message incomplete;
  incomplete.set_command(VRP::Message::HELLO_REQUEST);
  incomplete.mutable_hello_request()->set_message("no station");
  SendFrames({"A", "", incomplete.SerializePartialAsString()});
  VRP::Message got;
  Labels labels;
  VRP::RecvWithLabel(a.get(), got, labels);
  EXPECT_EQ(got.hello_request().message(), "no station");
  EXPECT_FALSE(got.IsInitialized());
  EXPECT_TRUE(log.Has("WARN  [VRP] VRP.Message with command 1 (HELLO_REQUEST) lacks a required field")) << log.text();

  // A command number the schema does not know: the line names the number that came, not the default.
  SendFrames({"A", "", std::string("\x08\x8f\x4e", 3)});  // command 9999
  VRP::RecvWithLabel(a.get(), got, labels);
  EXPECT_TRUE(log.Has("WARN  [VRP] VRP.Message with command 9999 (###UNKNOWN CMD###) lacks a required field"))
      << log.text();

  // Bytes that are no VRP message at all, and a body cut short: refused after the whole message was read,
  // with the labels there for an error reply; the next message reads normally.
  const std::string body = Hello("probe-1").SerializeAsString();
  for (const std::string& bad : {std::string("\x0a\xff\xff\xff\x0f", 5), body.substr(0, body.size() - 2)}) {
    SendFrames({"A", "", bad});
    SendFrames({"B", "", body});
    labels.clear();
    got = Hello("stale");
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { VRP::RecvWithLabel(a.get(), got, labels); }),
              "VRP/recvlabels/parse - malformed body of " + std::to_string(bad.size()) + " bytes");
    EXPECT_EQ(labels, Labels{"A"});
    EXPECT_FALSE(got.has_hello_request());
    labels.clear();
    VRP::RecvWithLabel(a.get(), got, labels);
    EXPECT_EQ(labels, Labels{"B"});
    EXPECT_EQ(got.hello_request().station_id(), "probe-1");
  }
  EXPECT_TRUE(log.Has("ERROR [VRP] refused a body of 5 bytes that is not a VRP.Message, labels=41"));
}

TEST_F(VrpFraming, RequestsThroughARouterComeBackWithTheirLabels) {
  struct Client {
    int type;
    Labels labels;
  };
  const std::vector<Client> clients = {
      {ZMQ_DEALER, {"hop-1", std::string("\x00\x01", 2)}}, {ZMQ_DEALER, {}}, {ZMQ_REQ, {"via-agent"}}, {ZMQ_REQ, {}}};
  for (Transport t : veltor::test::AllTransports()) {
    for (const Client& c : clients) {
      SCOPED_TRACE(std::string(veltor::test::TransportName(t)) + " " + (c.type == ZMQ_REQ ? "REQ" : "DEALER") + " " +
                   VRP::LabelStack(c.labels));
      VRP::CZmqSocket router(ctx.get(), ZMQ_ROUTER);
      VRP::CZmqSocket client(ctx.get(), c.type);
      veltor::test::Bounded(router);
      veltor::test::Bounded(client);
      client.Connect(veltor::test::BindFresh(router, t, dir.path(), "router").c_str());

      VRP::SendWithLabel(client.get(), Hello("station-9"), c.labels);

      VRP::Message request;
      Labels route;
      std::string peer = "unset";
      VRP::RecvWithLabelAndPeerAddress(router.get(), request, route, peer);
      ASSERT_EQ(route.size(), c.labels.size() + 1);  // the router's identity of the client comes first
      EXPECT_EQ(Labels(route.begin() + 1, route.end()), c.labels);
      EXPECT_EQ(request.hello_request().station_id(), "station-9");
      if (t == Transport::kTcp) {
        EXPECT_EQ(peer, "127.0.0.1");
      } else if (t == Transport::kIpc) {
        EXPECT_NE(peer, "unset");  // the transport's own text for a local peer
      } else {
        EXPECT_EQ(peer, "unset");
      }

      VRP::Message reply;
      reply.set_command(VRP::Message::HELLO_RESPONSE);
      reply.mutable_hello_response()->set_node_id("hub0");
      reply.mutable_hello_response()->set_station_id(request.hello_request().station_id());
      VRP::SendWithLabel(router.get(), reply, route);

      VRP::Message answer;
      Labels back;
      VRP::RecvWithTimeoutLabel(client.get(), answer, back, 20);
      EXPECT_EQ(back, c.labels);
      EXPECT_EQ(answer.command(), VRP::Message::HELLO_RESPONSE);
      EXPECT_EQ(answer.hello_response().node_id(), "hub0");
      EXPECT_EQ(answer.hello_response().station_id(), "station-9");
    }
  }
}

TEST_F(VrpFraming, TimedReceiveWaitsAtMostItsTimeOut) {
  Pair();
  struct Case {
    int32_t seconds;
    bool queued;
  };
  const std::vector<Case> cases = {{0, false}, {0, true}, {1, false}, {5, true}, {-1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + (c.queued ? " queued" : " idle"));
    if (c.queued) {
      VRP::Send(b.get(), Hello("late"));
      zmq_pollitem_t item = {a.get(), 0, ZMQ_POLLIN, 0};
      ASSERT_EQ(zmq_poll(&item, 1, 20000), 1);  // in the queue before the timed receive starts
    }
    VRP::Message got;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ThrownText<std::runtime_error>([&] { VRP::RecvWithTimeout(a.get(), got, c.seconds); });
    if (c.queued) {
      EXPECT_EQ(error, "(no exception)");
      EXPECT_EQ(got.hello_request().station_id(), "late");
    } else {
      EXPECT_EQ(error, "Timeout");
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.seconds));
    }
  }
}

namespace {
void Ignore(int) {}
}  // namespace

TEST_F(VrpFraming, AnInterruptedReceiveIsLoggedAndRetried) {
  Pair();
  struct sigaction sa = {};
  sa.sa_handler = Ignore;  // no SA_RESTART: the blocked receive sees EINTR
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  VRP::Message got;
  Labels labels;
  std::atomic<bool> done{false};
  std::string error;
  std::thread receiver([&] {
    error = ThrownText<std::runtime_error>([&] { VRP::RecvWithLabel(a.get(), got, labels); });
    done = true;
  });
  // Signal the blocked receiver until the retry shows in the log (bounded, in case of trouble).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!log.Has("VRP/flipcopy/recv - interrupted system call will retry") &&
         std::chrono::steady_clock::now() < deadline) {
    pthread_kill(receiver.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(done);
  VRP::SendWithLabel(b.get(), Hello("after signal"), {"L"});
  receiver.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(error, "(no exception)");
  EXPECT_EQ(labels, Labels{"L"});
  EXPECT_EQ(got.hello_request().station_id(), "after signal");
  EXPECT_TRUE(log.Has("ERROR [VRP] VRP/flipcopy/recv - interrupted system call will retry"));
}

TEST_F(VrpFraming, TransportFailuresNameTheStep) {
  VRP::CZmqSocket push(ctx.get(), ZMQ_PUSH);
  VRP::CZmqSocket pull(ctx.get(), ZMQ_PULL);
  veltor::test::Bounded(push);
  veltor::test::Bounded(pull);
  const char* kNotSupported = "Operation not supported : Err zmq=Operation not supported loc=";
  struct Case {
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { VRP::SendWithLabel(pull.get(), Hello("x"), {"A"}); },
       std::string(kNotSupported) + "VRP/sendwithlabel/send1"},
      {[&] { VRP::Send(pull.get(), Hello("x")); }, std::string(kNotSupported) + "VRP/sendwithlabel/sendbody"},
      {[&] {
         VRP::Message m;
         VRP::Recv(push.get(), m);
       },
       std::string(kNotSupported) + "VRP/flipcopy/recv<0"},
      {[&] {
         VRP::Message m;
         VRP::Recv(pull.get(), m);  // nothing comes within the socket's receive time-out
       },
       "Resource temporarily unavailable : Err zmq=Resource temporarily unavailable loc=VRP/flipcopy/recv<0"},
  };
  pull.SetOption(ZMQ_RCVTIMEO, 0);
  for (const Case& c : cases) EXPECT_EQ(ThrownText<std::runtime_error>(c.call), c.error);
}

TEST(VrpNames, CommandAndOperationNames) {
  struct Case {
    int32_t value;
    const char* name;
  };
  const std::vector<Case> commands = {
      {1, "HELLO_REQUEST"},
      {3, "OK_RESPONSE "},
      {5, "ERROR_RESPONSE "},
      {80, "STAB_PUBSUB_CTL "},
      {108, "CONTEXT_CREATE_REQUEST"},
      {156, "COUNTER_ITEM_NG_REQUEST "},
      {163, "BGP_QUERY_RESPONSE"},
      {4, "###UNKNOWN CMD###"},
      {153, "###UNKNOWN CMD###"},
      {154, "###UNKNOWN CMD###"},
      {155, "###UNKNOWN CMD###"},
      {0, "###UNKNOWN CMD###"},
      {-1, "###UNKNOWN CMD###"},
      {164, "###UNKNOWN CMD###"},
      {1000, "###UNKNOWN CMD###"},
  };
  for (const Case& c : commands) EXPECT_STREQ(VRP::CommandName(c.value), c.name) << c.value;

  // The printable names agree with the schema's own names for every code, bar the three the printer
  // does not know.
  for (int32_t v = -2; v <= 170; ++v) {
    const std::string printed = VRP::CommandName(v);
    if (!VRP::Message_Command_IsValid(v) || v == 153 || v == 154 || v == 155) {
      EXPECT_EQ(printed, "###UNKNOWN CMD###") << v;
      continue;
    }
    std::string trimmed = printed;
    if (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    EXPECT_EQ(trimmed, VRP::Message_Command_Name(static_cast<VRP::Message_Command>(v))) << v;
    EXPECT_NE(trimmed.back(), ' ') << v;
  }

  const std::vector<Case> operations = {{1, "GETNODES"},    {2, "HEARTBEAT"},   {3, "REGISTER"},
                                        {4, "GETSERVICES"}, {0, "##UNKNOWN##"}, {5, "##UNKNOWN##"}};
  for (const Case& c : operations) EXPECT_STREQ(VRP::DomainOperationName(c.value), c.name) << c.value;
}

TEST(VrpNames, LabelStacks) {
  struct Case {
    Labels labels;
    std::string plain;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"x", "y"}, "x|y", "78|79"},
      {{"\x0a"}, "\x0a", "0A"},
      {{std::string("\x00\xff", 2), ""}, std::string("\x00\xff|", 3), "00FF|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VRP::LabelStack(c.labels), c.plain);
    EXPECT_EQ(VRP::LabelStackHex(c.labels), c.hex);
  }
}
