// The framing against a peer nobody here wrote: Debian's pyzmq with the Python classes protoc generates
// from the same schemas, on ipc and tcp loopback.

#include <gtest/gtest.h>
#include <zmq.h>

#include <sstream>

#include "common/tests/support/TestSupport.h"
#include "idl/FlusherFraming.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"
#include "idl/tests/support/FlusherSamples.h"
#include "idl/tests/support/PeerProcess.h"
#include "idl/tests/support/PythonSchemas.h"
#include "idl/tests/support/ZmqEndpoints.h"

using veltor::test::CPeerProcess;
using veltor::test::Transport;

namespace {

// Each test runs its whole body once per entry, with sockets and a Python process of its own each
// time. ASSERT macros return from the test, so a fatal failure on ipc means tcp is not tried;
// SCOPED_TRACE puts the transport's name in the failure text.
const std::vector<Transport> kWireTransports = {Transport::kIpc, Transport::kTcp};

// getline drops the newline and yields nothing after a final one, so "a\nb\n" gives two entries
// and empty text gives none. Trailing spaces are kept, and one expected line below depends on
// that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ZmqPeer : public ::testing::Test {
 protected:
  // Puts the interpreter and script ahead of the caller's arguments, so the mode word such as
  // "flusher-echo" comes first after the script path. VELTOR_TEST_DATA has to be a string literal,
  // since it is joined to "/zmq_peer.py" at compile time.
  CPeerProcess Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", VELTOR_TEST_DATA "/zmq_peer.py"});
    return CPeerProcess(std::move(args), veltor::test::PythonSchemaDir());
  }
  // Fills in endpoint as well as returning the socket. Call it before Start, because the peer is
  // told where to connect through its arguments.
  VRP::CZmqSocket Bound(int type, Transport t, const std::string& name, std::string& endpoint) {
    VRP::CZmqSocket s(ctx.get(), type);
    veltor::test::Bounded(s);
    endpoint = veltor::test::BindFresh(s, t, dir.path(), name);
    return s;
  }

  veltor::test::TempDir dir;
  // Built from dir, so it must stay declared after it; members are initialised in declaration
  // order and destroyed in reverse.
  veltor::test::LogCapture log{dir / "peer.log"};
  // Sockets made on this context are locals of the test bodies, so they are gone before it is
  // destroyed. ZeroMQ holds up the termination of a context that still has open sockets.
  VRP::CZmqContext ctx;
};

}  // namespace

TEST_F(ZmqPeer, PythonDecodesEveryFlusherMessageAndSendsItBackUnchanged) {
  const auto samples = veltor::test::FlusherSamples();
  for (Transport t : kWireTransports) {
    SCOPED_TRACE(veltor::test::TransportName(t));
    std::string out, back;
    // PUSH and PULL each carry traffic one way only, so the round trip takes two sockets and two
    // endpoints.
    VRP::CZmqSocket push = Bound(ZMQ_PUSH, t, "to-peer", out);
    VRP::CZmqSocket pull = Bound(ZMQ_PULL, t, "from-peer", back);
    CPeerProcess peer = Start({"flusher-echo", out, back, std::to_string(samples.size())});

    for (const auto& s : samples) FLUSHER::Send(push.get(), s.msg);
    // One peer on each pipe keeps messages in order, so the nth echo is compared with the nth
    // sample.
    for (const auto& s : samples) {
      FLUSHER::Message echoed;
      ASSERT_NO_THROW(FLUSHER::Recv(pull.get(), echoed));
      // Generated messages have no operator==, so the serialized bytes are compared.
      EXPECT_EQ(echoed.SerializeAsString(), s.msg.SerializeAsString());
    }
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    const std::vector<std::string> lines = Lines(peer.output());
    // Fatal, because the loop below indexes lines by sample number.
    ASSERT_EQ(lines.size(), samples.size()) << peer.output();
    for (size_t i = 0; i < samples.size(); ++i) {
      std::istringstream line(lines[i]);
      std::string command, field, probe;
      int number = 0;
      line >> command >> field >> number >> probe;
      EXPECT_EQ(command, FLUSHER::Message::Command_Name(samples[i].msg.command()));
      EXPECT_EQ(number, samples[i].field) << lines[i];
      // Extraction stops at whitespace, so an id of "a b" is read as "a" and compared with the
      // first character of the sample's id.
      EXPECT_EQ(probe, samples[i].msg.probe_id().substr(0, probe.size()));
    }
  }
}

TEST_F(ZmqPeer, AFlushFromPythonIsReadAndItsBadFramesAreRefused) {
  for (Transport t : kWireTransports) {
    SCOPED_TRACE(veltor::test::TransportName(t));
    std::string endpoint;
    VRP::CZmqSocket pull = Bound(ZMQ_PULL, t, "flush", endpoint);
    CPeerProcess peer = Start({"flusher-flush", endpoint});

    std::vector<FLUSHER::Message> got;
    std::vector<std::string> refused;
    // Eleven frames are expected: nine that parse and two that are refused. A refusal throws out
    // of Recv, is recorded, and the loop goes on to the next frame.
    for (int i = 0; i < 11; ++i) {
      FLUSHER::Message m;
      try {
        FLUSHER::Recv(pull.get(), m);
        got.push_back(m);
      } catch (const std::runtime_error& e) {
        refused.push_back(e.what());
      }
    }
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    // The texts are compared exactly, including the space that ends the first and the one that
    // starts the second. The second frame is refused for its size, 40020 bytes against a limit of
    // 32768.
    EXPECT_EQ(refused, (std::vector<std::string>{"ZMQ/Flusher/ParseFromArray - parse error in pbuf ",
                                                 " ZMQ/Flusher/zmq_recv - msg too big e= 40020 max=32768"}));
    // Fatal, since the checks below index up to got[8].
    ASSERT_EQ(got.size(), 9u);
    std::vector<FLUSHER::Message::Command> order;
    for (const auto& m : got) order.push_back(m.command());
    using M = FLUSHER::Message;
    EXPECT_EQ(order, (std::vector<M::Command>{M::OPEN_ENGINE, M::BEGIN_ENGINE_FLUSH, M::BEGIN_CG_FLUSH, M::CG_FLUSH,
                                              M::END_CG_FLUSH, M::ALERT_FLUSH, M::FTS_FLUSH, M::END_ENGINE_FLUSH,
                                              M::CLOSE_ENGINE}));
    EXPECT_EQ(got[0].probe_id(), "py-probe");
    EXPECT_EQ(got[0].open_engine().run_mode(), "offline");
    EXPECT_EQ(got[3].cg_flush().key(), "C0.A8.00.01");
    ASSERT_EQ(got[3].cg_flush().values_size(), 3);
    EXPECT_EQ(got[3].cg_flush().values(1), -2);
    // Needs more than 32 bits, so a narrowed value would show. The int64_t matters here too:
    // shifting a plain 32-bit int by 40 is undefined.
    EXPECT_EQ(got[3].cg_flush().values(2), int64_t{1} << 40);
    EXPECT_EQ(got[4].end_cg_flush().name(), "Hosts");
    // The two escaped bytes are é in UTF-8. The space after \xa9 ends the escape; a hex digit
    // there would be taken into it.
    EXPECT_EQ(got[5].alert_flush().dispatch_message_1(), "caf\xc3\xa9 alert");
    // Above the signed 32-bit maximum of 2147483647 but within the unsigned one.
    EXPECT_EQ(got[6].fts_flush().doc_id(), 4000000000);
    // Checks presence, not value: a field the sender left unset must not arrive as set to its
    // default.
    EXPECT_FALSE(got[7].end_engine_flush().has_timestamp());
    EXPECT_EQ(got[8].close_engine().text(), "Close Engine sent to flushd");
  }
}

TEST_F(ZmqPeer, APythonRouterAnswersLabelledRequests) {
  for (Transport t : kWireTransports) {
    SCOPED_TRACE(veltor::test::TransportName(t));
    std::string endpoint;
    VRP::CZmqSocket dealer = Bound(ZMQ_DEALER, t, "to-router", endpoint);
    // The "2" matches the two requests sent below.
    CPeerProcess peer = Start({"vrp-server", endpoint, "2"});

    VRP::Message hello;
    hello.set_command(VRP::Message::HELLO_REQUEST);
    hello.mutable_hello_request()->set_station_id("cpp-station");
    VRP::SendWithLabel(dealer.get(), hello, {"hop-1", "hop-2"});
    VRP::Message reply;
    std::vector<std::string> labels;
    VRP::RecvWithTimeoutLabel(dealer.get(), reply, labels, 20);
    EXPECT_EQ(labels, (std::vector<std::string>{"hop-1", "hop-2"}));
    EXPECT_EQ(reply.command(), VRP::Message::HELLO_RESPONSE);
    EXPECT_EQ(reply.hello_response().node_id(), "py-server");
    EXPECT_EQ(reply.hello_response().station_id(), "cpp-station");

    // Sent as it stands, without its required station id; the outside parser sees that.
    hello.mutable_hello_request()->clear_station_id();
    VRP::SendWithLabel(dealer.get(), hello, {"hop-3"});
    // Keeps the labels of the first reply from being mistaken for those of the second.
    labels.clear();
    VRP::RecvWithTimeoutLabel(dealer.get(), reply, labels, 20);
    EXPECT_EQ(labels, std::vector<std::string>{"hop-3"});
    EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
    EXPECT_EQ(reply.error_response().original_command(), VRP::Message::HELLO_REQUEST);

    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    // The second line ends in a space because the station id after it is empty.
    EXPECT_EQ(Lines(peer.output()), (std::vector<std::string>{"request hop-1|hop-2 HELLO_REQUEST cpp-station",
                                                              "request hop-3 HELLO_REQUEST "}));
  }
}

TEST_F(ZmqPeer, PythonClientsOfARouterGetTheirAnswers) {
  for (Transport t : kWireTransports) {
    SCOPED_TRACE(veltor::test::TransportName(t));
    std::string endpoint;
    VRP::CZmqSocket router = Bound(ZMQ_ROUTER, t, "router", endpoint);
    CPeerProcess peer = Start({"vrp-client", endpoint});

    // Three requests from the DEALER (one of them no VRP message at all), then one from the REQ. Each
    // gets an answer on the route it came by, as a server loop gives it.
    for (int i = 0; i < 4; ++i) {
      // Fresh for each request, so an error answer leaves no fields behind in the reply that
      // follows it.
      VRP::Message request, reply;
      std::vector<std::string> labels;
      try {
        VRP::RecvWithTimeoutLabel(router.get(), request, labels, 20);
        reply.set_command(VRP::Message::HELLO_RESPONSE);
        reply.mutable_hello_response()->set_node_id("cpp-server");
        reply.mutable_hello_response()->set_station_id(request.hello_request().station_id());
      } catch (const std::runtime_error& e) {
        // The labels are the way back to the sender, so they have to be filled in even when the
        // body is refused. Without them a ROUTER has no one to send the error to.
        ASSERT_FALSE(labels.empty()) << e.what();
        reply.set_command(VRP::Message::ERROR_RESPONSE);
        reply.mutable_error_response()->set_original_command(0);
        reply.mutable_error_response()->set_error_code(-1);
        reply.mutable_error_response()->set_error_message(e.what());
      }
      VRP::SendWithLabel(router.get(), reply, labels);
    }
    // The third answer shows that a request without its station id is not thrown out: it is read
    // with an empty id, answered with HELLO_RESPONSE, and noted in the log. Only the 3-byte body
    // takes the catch branch.
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    EXPECT_EQ(
        Lines(peer.output()),
        (std::vector<std::string>{"dealer route-a HELLO_RESPONSE py-dealer -",
                                  "dealer route-b ERROR_RESPONSE - VRP/recvlabels/parse - malformed body of 3 bytes",
                                  "dealer - HELLO_RESPONSE - -", "req HELLO_RESPONSE py-req"}));
    EXPECT_TRUE(log.Has("refused a body of 3 bytes"));
    EXPECT_TRUE(log.Has("VRP.Message with command 1 (HELLO_REQUEST) lacks a required field"));
  }
}
