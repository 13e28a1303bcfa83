// The hub's flush endpoints asked of a stand-in node agent, and the terminate-flush towards stand-in hubs.

#include "engine/hublink/HubEndpoints.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>

#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/tests/support/StandIns.h"

using veltor::test::CSlowReader;
using veltor::test::CStandInAgent;
using veltor::test::CStandInHub;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using veltor::test::ThrownText;
namespace hublink = veltor::hublink;

namespace {

using Endpoints = std::vector<std::string>;

// The agent's answers to CONTEXT_CONFIG_REQUEST by destination node: a list of flush endpoints, or one of
// "error", "ok" (a reply of another command) and "silent".
struct Hubs {
  // A node found in neither map still gets an ordinary reply, with no endpoints in it.
  std::map<std::string, Endpoints> lists;
  // Looked at before lists, so a node named here gets its odd answer even if it has endpoints as
  // well.
  std::map<std::string, std::string> special;

  // The result is chosen by destination node alone, and no message at all stands for an agent that
  // keeps silent.
  std::optional<VRP::Message> operator()(const VRP::Message& request) const {
    const std::string& node = request.destination_node();
    const auto odd = special.find(node);
    VRP::Message reply;
    if (odd != special.end() && odd->second == "silent") return std::nullopt;
    if (odd != special.end() && odd->second == "error") {
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_original_command(request.command());
      reply.mutable_error_response()->set_error_code(-1);
      // The node's name goes into the text so that a test can tell from the log whose error was
      // reported.
      reply.mutable_error_response()->set_error_message("context unknown on " + node);
      return reply;
    }
    if (odd != special.end() && odd->second == "ok") {
      // A valid reply that reports no error but doesn't answer the question either: the lookup has
      // to refuse it by its command.
      reply.set_command(VRP::Message::OK_RESPONSE);
      reply.mutable_ok_response()->set_original_command(request.command());
      return reply;
    }
    reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
    auto* config = reply.mutable_context_config_response();
    config->set_context_name(request.context_config_request().context_name());
    // For an unlisted node the loop is skipped and the reply keeps the right command with an empty
    // list, which is a successful lookup and not a failed one.
    if (const auto it = lists.find(node); it != lists.end())
      for (const std::string& e : it->second) config->add_endpoints_flush(e);
    return reply;
  }
};

class HubEndpoints : public ::testing::Test {
 protected:
  // The lookup sends this global as the request's source node, which the first test checks.
  void SetUp() override { g_strProbeID = "probe7"; }
  // The context's files, its domain file naming the agent.
  std::string Config(const std::string& context, const std::map<std::string, std::string>& probe,
                     const std::string& agent) {
    return veltor::test::WriteContextFiles(m_dir.path(), context, probe, {{"Domain/LocalReq", agent}}).config;
  }
  std::string Ipc(const std::string& name) const { return "ipc://" + m_dir.path() + "/" + name; }
  // Counts over the whole log of the running test, so a check on one later call needs the count
  // from before it.
  size_t Lines(const std::string& piece) const { return veltor::test::Occurrences(m_log.text(), piece); }

  // Must stay declared before m_log, whose initializer takes its path from here; destruction runs
  // the other way, so the log goes before its directory.
  TempDir m_dir;
  LogCapture m_log{m_dir / "log"};
};

}  // namespace

// A hub named under Domain/Hub is asked; a missing entry and an empty one both fall back to hub0.
TEST_F(HubEndpoints, TheConfiguredHubIsAskedForThisContextsFlushEndpoints) {
  struct Case {
    std::string context;
    std::map<std::string, std::string> probe;
    std::string asked;
  } cases[] = {
      {"lab-2", {{"Domain/Hub", "hubA"}}, "hubA"},
      {"", {}, "hub0"},  // the default context is not named in its path
      {"lab-2", {{"Domain/Hub", ""}}, "hub0"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + "/" + c.context);
    // Just the expected hub has endpoints here. A request to another node would come back with an
    // empty list and fail the comparison below.
    CStandInAgent agent(Ipc("agent" + std::to_string(++serial)),
                        Hubs{{{c.asked, {"tcp://10.0.0.1:5000", "tcp://10.0.0.1:5001"}}}, {}});
    const std::string config = Config(c.context, c.probe, agent.endpoint());
    EXPECT_EQ(hublink::GetHubBackendPoints(config), (Endpoints{"tcp://10.0.0.1:5000", "tcp://10.0.0.1:5001"}));
    const std::vector<VRP::Message> requests = agent.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command(), VRP::Message::CONTEXT_CONFIG_REQUEST);
    EXPECT_EQ(requests[0].destination_node(), c.asked);
    EXPECT_EQ(requests[0].source_node(), "probe7");
    EXPECT_EQ(requests[0].context_config_request().context_name(), c.context);
  }
}

// The same error reply ends in two ways: the lookup for the own hub logs it and returns an empty
// list, while the partner's lookup and the direct one throw. A caller of the first can't tell a
// failure from a hub without endpoints except by the log.
TEST_F(HubEndpoints, FailedLookupsAreEmptyForTheHubAndRaisedForThePartner) {
  CStandInAgent agent(Ipc("agent"), Hubs{{}, {{"hub0", "error"}, {"hub1", "error"}, {"hubX", "ok"}}});
  const std::string config = Config("lab", {{"Domain/HAPair/Hub", "hub1"}}, agent.endpoint());

  EXPECT_EQ(hublink::GetHubBackendPoints(config), Endpoints{});
  EXPECT_EQ(Lines("ERROR [CPProtocol][GetBackendPoints]hub0 Error downloading domain config - VRP Error cmd=ERROR_RESPONSE"), 1u);
  EXPECT_EQ(Lines("ERROR [CPProtocol][GetBackendPoints]hub0 Error Response msg=context unknown on hub0"), 1u);
  EXPECT_EQ(ThrownText([&] { hublink::GetHAPairHubBackendPoints(config); }),
            "Unable to get backend ZMQ connection endpoints");
  EXPECT_EQ(ThrownText([&] { hublink::GetBackendPoints(config, "hubX"); }),
            "Unable to get backend ZMQ connection endpoints");
  EXPECT_TRUE(m_log.Has("[CPProtocol][GetBackendPoints]hubX Error downloading domain config - VRP Error cmd=OK_RESPONSE"));

  // Taken after the failures above, so that an equal count afterwards shows the empty reply was
  // accepted without an ERROR line.
  const size_t errors = Lines("ERROR");
  EXPECT_EQ(hublink::GetBackendPoints(config, "hubY"), Endpoints{});  // a reply without endpoints
  EXPECT_EQ(Lines("ERROR"), errors);
}

// A missing partner entry and an empty one give the same result: an empty list, with no request
// sent to the agent.
TEST_F(HubEndpoints, WithoutAPartnerNobodyIsAsked) {
  CStandInAgent agent(Ipc("agent"), Hubs{});
  EXPECT_EQ(hublink::GetHAPairHubBackendPoints(Config("lab", {}, agent.endpoint())), Endpoints{});
  EXPECT_EQ(hublink::GetHAPairHubBackendPoints(Config("lab", {{"Domain/HAPair/Hub", ""}}, agent.endpoint())),
            Endpoints{});
  EXPECT_TRUE(agent.Requests().empty());
  // This domain file has no Domain/LocalReq entry. That raises even though no partner is
  // configured, so having no partner does not excuse a missing agent address.
  const std::string noAgent = veltor::test::WriteContextFiles(m_dir.path(), "lab", {}, {{"Domain/Other", "x"}}).config;
  EXPECT_THROW(hublink::GetHAPairHubBackendPoints(noAgent), std::invalid_argument);
}

// The engine must not hang at start because the agent says nothing.
TEST_F(HubEndpoints, ASilentAgentIsGivenUpOnAfterTenSeconds) {
  CStandInAgent agent(Ipc("agent"), Hubs{{}, {{"hub0", "silent"}}});
  const std::string config = Config("lab", {}, agent.endpoint());
  EXPECT_EQ(ThrownText([&] { hublink::GetBackendPoints(config, "hub0"); }),
            "Unable to get backend ZMQ connection endpoints");
  EXPECT_TRUE(m_log.Has("[CPProtocol][GetBackendPoints]hub0 Error downloading domain config - no reply in 10 s"));
}

// A failed connect and an absent hub differ. The bogus endpoint makes the call fail before
// anything is sent, so hub b gets nothing although it is up. An ipc endpoint with nobody behind it
// can still be connected: its message stays unsent, b gets its own, and the result is false with 1
// of 2 left. With no endpoints nothing is left unsent, which counts as success.
TEST_F(HubEndpoints, TerminateFlushTellsEveryEndpointOfTheHub) {
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;  // "up:<name>" a stand-in hub, "down:<name>" nobody, else as it stands
    bool result;
    std::vector<bool> told;              // per endpoint: whether its hub got the message
    const char* logged;
  } cases[] = {
      {"two hubs", {"up:a", "up:b"}, true, {true, true}, "[CPProtocol]TERMINATE-ENGINE sent to "},
      {"first cannot be connected", {"bogus://hub", "up:b"}, false, {false, false},
       "[CPProtocol]zmq_connect  PUSH  [bogus://hub] e="},
      {"first hub down", {"down:a", "up:b"}, false, {false, true},
       "[CPProtocol]TerminateFlush: 1 of 2 TERMINATE-ENGINE messages left unsent"},
      {"no endpoints", {}, true, {}, "[CPProtocol]TerminateFlush called"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<CStandInHub>> hubs;
    Endpoints endpoints;
    for (const std::string& e : c.endpoints) {
      // The number keeps socket names apart across the cases: up:a and up:b of the first case
      // become a1 and b2.
      const std::string ipc = Ipc(e.substr(e.find(':') + 1) + std::to_string(++serial));
      hubs.push_back(e.rfind("up:", 0) == 0 ? std::make_unique<CStandInHub>(ipc) : nullptr);
      endpoints.push_back(e.rfind("up:", 0) == 0 || e.rfind("down:", 0) == 0 ? ipc : e);
    }
    CStandInAgent agent(Ipc("agent" + std::to_string(serial)), Hubs{{{"hub0", endpoints}}, {}});
    EXPECT_EQ(hublink::TerminateFlush(Config("lab", {}, agent.endpoint())), c.result);
    for (size_t i = 0; i < hubs.size(); ++i) {
      if (!hubs[i]) continue;
      if (c.told[i]) {
        ASSERT_TRUE(hubs[i]->WaitFor(1));
      }
      const std::vector<std::string> frames = hubs[i]->Frames();
      ASSERT_EQ(frames.size(), c.told[i] ? 1u : 0u) << i;
      if (frames.empty()) continue;
      FLUSHER::Message msg;
      ASSERT_TRUE(msg.ParseFromString(frames[0]));
      EXPECT_EQ(msg.command(), FLUSHER::Message::TERMINATE_ENGINE);
      // A fixed text, not the probe7 that SetUp puts into the global.
      EXPECT_EQ(msg.probe_id(), "probe shutting");
      EXPECT_EQ(msg.terminate_engine().text(), "TERMINATE ENGINE send to Flushd ");
    }
    EXPECT_TRUE(m_log.Has(c.logged)) << m_log.text();
  }
}

// The terminate-flush closes its socket plainly. A hub whose queue is full drops, at a hang-up, what the
// kernel still held for that connection; but the queue's bound holds per connection, and the terminate's
// connection carries its one message, which the hub reads before the hang-up however far behind it is on
// another.
TEST_F(HubEndpoints, TheTerminateReachesAHubFarBehindOnAnotherConnection) {
  constexpr int kBacklog = 1000;
  const std::string hub = Ipc("slowhub");
  // Reads one message a millisecond without a limit, through a queue of 100, so the backlog of
  // 1,000 keeps it busy for about a second.
  CSlowReader reader(hub, 1, -1, 100);
  void* context = zmq_ctx_new();
  void* engine = zmq_socket(context, ZMQ_PUSH);
  ASSERT_EQ(zmq_connect(engine, hub.c_str()), 0);
  for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(zmq_send(engine, "backlog", 7, 0), 7);
  CStandInAgent agent(Ipc("agent"), Hubs{{{"hub0", {hub}}}, {}});
  EXPECT_TRUE(hublink::TerminateFlush(Config("lab", {}, agent.endpoint())));
  // Checks the premise: had the reader already taken all 1,000 when the call returned, the
  // terminate would have had no backlog to get past.
  EXPECT_LT(reader.count(), kBacklog) << "the hub was not behind";
  EXPECT_EQ(reader.WaitFor(kBacklog + 1), kBacklog + 1);
  const std::vector<std::string> frames = reader.Frames();
  // Looks for the terminate anywhere among the 1,001 frames, because a PULL socket takes turns
  // between its connections and the message may arrive ahead of older backlog.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const std::string& f) { return f.find("TERMINATE ENGINE") != std::string::npos; }),
            1);
  // With no linger the context's termination can't wait for unsent messages; the socket must be
  // closed first, since zmq_ctx_term blocks while one is open.
  const int linger = 0;
  zmq_setsockopt(engine, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(engine);
  zmq_ctx_term(context);
}
