// A REQ exchange whose reply comes too late must not poison the next one.

#include "idl/ReqClient.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <future>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/VrpSamples.h"
#include "idl/tests/support/ZmqEndpoints.h"

using veltor::test::Hello;

namespace {

// Answers each hello with the station id it carried; the one from "slow" only once `release` is set, by
// when its sender has given up.
void Serve(void* router, int requests, std::shared_future<void> release) {
  for (int i = 0; i < requests; ++i) {
    VRP::Message request;
    std::vector<std::string> labels;
    VRP::RecvWithLabel(router, request, labels);
    if (request.hello_request().station_id() == "slow") release.wait();
    VRP::Message reply;
    reply.set_command(VRP::Message::HELLO_RESPONSE);
    reply.mutable_hello_response()->set_node_id("agent");
    reply.mutable_hello_response()->set_station_id(request.hello_request().station_id());
    VRP::SendWithLabel(router, reply, labels);
  }
}

}  // namespace

TEST(ReqClient, TheExchangeAfterATimeOutGetsItsOwnReply) {
  veltor::test::TempDir dir;
  VRP::CZmqContext ctx;
  for (veltor::test::Transport t : veltor::test::AllTransports()) {
    SCOPED_TRACE(veltor::test::TransportName(t));
    VRP::CZmqSocket router(ctx.get(), ZMQ_ROUTER);
    veltor::test::Bounded(router);
    const std::string endpoint = veltor::test::BindFresh(router, t, dir.path(), "agent");

    // A bare REQ socket is stuck after a time-out: it still waits for the late reply.
    {
      VRP::CZmqSocket req(ctx.get(), ZMQ_REQ);
      veltor::test::Bounded(req);
      req.Connect(endpoint.c_str());
      VRP::Send(req.get(), Hello("ignored"));
      VRP::Message reply;
      EXPECT_THROW(VRP::RecvWithTimeout(req.get(), reply, 0), std::runtime_error);
      EXPECT_THROW(VRP::Send(req.get(), Hello("next")), std::runtime_error);
      VRP::Message drop;
      std::vector<std::string> labels;
      VRP::RecvWithLabel(router.get(), drop, labels);  // take the first request off the router
    }

    std::promise<void> release;
    std::thread server(Serve, router.get(), 2, release.get_future().share());
    VRP::CReqClient client(ctx.get(), endpoint, 0);
    VRP::Message reply;
    try {
      client.Exchange(Hello("slow"), reply, 1);
      ADD_FAILURE() << "the slow exchange did not time out";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Timeout");
    }
    release.set_value();  // the late reply goes out now, to a socket that no longer exists

    client.Exchange(Hello("fast"), reply, 20);
    EXPECT_EQ(reply.command(), VRP::Message::HELLO_RESPONSE);
    EXPECT_EQ(reply.hello_response().station_id(), "fast");
    server.join();
  }
}
